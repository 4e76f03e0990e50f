// platform/linux: opening through xdg-open and revealing through the
// file manager's bus interface.
#pragma once

#include <chrono>
#include <string>

#include "platform/opener.h"

namespace tolvex::platform::linux_impl {

struct XdgOpenerOptions {
  std::string program = "xdg-open";  // looked up on PATH unless it holds a '/'
  std::string bus_address;           // empty: the session bus
  std::chrono::milliseconds bus_timeout{5000};
};

// `open` starts `xdg-open <target>` with an argument vector (no shell) and
// does not wait for it; a reaper thread collects its exit. A target that is
// empty or starts with "-" is refused, as xdg-open would take it for an option.
// `reveal` calls org.freedesktop.FileManager1.ShowItems with the files' URIs;
// when no file manager answers, it opens each distinct parent folder instead.
//
// Threading: any thread; `reveal` blocks for at most `bus_timeout` on the bus.
//
//   linux_impl::XdgOpener opener;
//   (void)opener.open("/home/u/Recordings/meeting 1.wav");
class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(XdgOpenerOptions options = {});

  [[nodiscard]] Result<void> open(std::string_view target) override;
  [[nodiscard]] Result<void> reveal(std::span<const std::filesystem::path> paths) override;

 private:
  [[nodiscard]] Result<void> show_items(std::span<const std::filesystem::path> paths) const;

  XdgOpenerOptions options_;
};

}  // namespace tolvex::platform::linux_impl
