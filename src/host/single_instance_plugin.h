// host/single_instance_plugin: one full instance per user and TOLVEX_HOME. A
// later start's arguments go to the deep-link facility first, then to the
// program's second-instance callback.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/single_instance.h"

namespace tolvex::host {

class DeepLink;
struct Plugin;

// Owns the program's use of the platform single instance.
//
// Threading: start and release are called from the start-up thread, the
// relaunch flow and the Exit path. Hand-overs run on the platform facility's listener thread,
// one at a time: `DeepLink::handle_arguments`, then the callback. The
// callback must not call release().
//
//   auto single = std::make_shared<host::SingleInstancePlugin>(instance, links, on_second_instance);
//   auto outcome = single->start({args, cwd});
//   if (outcome && *outcome == platform::AcquireOutcome::handed_over) return 0;
class SingleInstancePlugin {
 public:
  using SecondInstanceCallback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // `deep_link` may be null (no deep-link facility registered).
  SingleInstancePlugin(std::shared_ptr<platform::SingleInstance> instance, std::shared_ptr<DeepLink> deep_link,
                       SecondInstanceCallback on_second_instance);
  // Releases the lock: hand-overs call into this object.
  ~SingleInstancePlugin();
  SingleInstancePlugin(const SingleInstancePlugin&) = delete;
  SingleInstancePlugin& operator=(const SingleInstancePlugin&) = delete;

  // Becomes the single instance, or hands `self` to the running one; on
  // handed_over the caller ends the process with status 0.
  [[nodiscard]] Result<platform::AcquireOutcome> start(const platform::StartRequest& self);

  // Frees the lock so that a relaunched process can take it. While the lock
  // is held, the hook set by `set_before_release` runs first.
  void release();
  // What only the lock holder may publish is withdrawn by `hook`, which runs
  // once per held lock, right before it is freed (release() or destruction).
  // Set once, before the host runs.
  void set_before_release(std::function<void()> hook);
  [[nodiscard]] bool holds_lock() const;

 private:
  void on_start_request(platform::StartRequest request);

  std::shared_ptr<platform::SingleInstance> instance_;
  std::shared_ptr<DeepLink> deep_link_;
  SecondInstanceCallback on_second_instance_;
  std::function<void()> before_release_;
};

// The host plugin "single-instance": registers `single` as a service (the
// relaunch flow finds it there to release the lock).
[[nodiscard]] Plugin single_instance_plugin(std::shared_ptr<SingleInstancePlugin> single);

}  // namespace tolvex::host
