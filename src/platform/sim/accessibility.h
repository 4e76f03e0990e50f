// platform/sim: a scripted desktop of accessible windows for the speaker
// identification's tests and benchmark: each window holds a sequence of
// element trees, one per snapshot, written as JSON.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"

namespace tolvex::platform::sim {

// One element tree as JSON: an object with the optional members "role",
// "role_description", "name", "url" (the element's value: it becomes `url`
// only when URL-like), "id" (the automation id), "subrole", "class" (a
// white-space separated text, split as the system's reader splits it),
// "rect" ([x, y, width, height]), "geometry_ready" (boolean) and "children"
// (an array of such objects). Any other member or type is a fixture error:
// the parse throws std::invalid_argument naming the element's path.
//
//   parse_sim_tree(R"({"role":"AXGroup","class":"tile lit","children":[{"role":"AXStaticText","name":"Ada"}]})")
[[nodiscard]] AxNode parse_sim_tree(std::string_view json);

// One window: the process it belongs to and its trees. Each snapshot (or
// find) takes the window's next tree; once the sequence is used up the last
// tree stays. An absent entry (none) makes the window missing for that
// snapshot.
struct SimAxWindow {
  std::string executable;  // the process image ("chromium", "/usr/bin/zoom")
  std::uint32_t pid = 0;
  std::string title;
  std::int64_t area = 0;
  bool visible = true;
  std::vector<std::optional<AxNode>> trees;
};

// Threading: any thread; the readers it makes are used by one thread each.
//
//   auto desktop = std::make_shared<sim::SimAccessibility>(std::vector{window});
//   auto reader = desktop->reader(target, match);
//   desktop->fail_next("bus gone");          // the next snapshot answers that error
//   desktop->set_delay(2s);                  // each snapshot takes 2 s of process-clock time
class SimAccessibility {
 public:
  explicit SimAccessibility(std::vector<SimAxWindow> windows = {});

  [[nodiscard]] std::unique_ptr<AccessibilityReader> reader(WindowTarget target, ImageMatch match);

  void set_windows(std::vector<SimAxWindow> windows);
  // The next `count` snapshots or finds answer `error`.
  void fail_next(std::string error, std::size_t count = 1);
  // Every later snapshot or find takes `delay` of process-clock time (a
  // plain-thread sleep), before it reads the windows.
  void set_delay(std::chrono::nanoseconds delay);
  // Makes the service unreachable (every operation answers no window).
  void set_available(bool available);
  // Snapshots and finds taken so far.
  [[nodiscard]] std::size_t reads() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvex::platform::sim
