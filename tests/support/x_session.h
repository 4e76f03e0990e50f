// support/x_session: a private X display for tests (a virtual frame-buffer
// server on a display number it picks itself); ended by its pid.
//
//   XSession x;                              // one 1920x1080x24 screen
//   setenv("DISPLAY", x.display().c_str(), 1);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tolvex::testing {

struct XSessionOptions {
  std::string screen = "1920x1080x24";  // the geometry of screen 0
};

class XSession {
 public:
  // Starts the server and waits until it names its display; throws
  // std::runtime_error (with the server's output) when it does not in 10 s.
  explicit XSession(XSessionOptions options = {});
  // Ends the server (SIGTERM, then SIGKILL if it lingers) and reaps it.
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // ":<n>", the value of DISPLAY for clients.
  [[nodiscard]] const std::string& display() const { return display_; }
  // This process's environment with DISPLAY naming the session.
  [[nodiscard]] std::vector<std::string> client_environment() const;
  [[nodiscard]] pid_t pid() const { return process_->pid(); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

// desktop_environment(home, also_drop) for the windowed backend on `x`, with
// `bus_address` as the session bus (GDK on X11, no accessibility bus).
[[nodiscard]] std::vector<std::string> windowed_environment(const std::filesystem::path& home, const XSession& x,
                                                            const std::string& bus_address,
                                                            std::initializer_list<std::string_view> also_drop = {});

// The X id of the first window whose title matches `title` (a pattern) on the
// display of `env`, waiting up to 10 s for one; empty when there is none.
// `dir` takes the tool's output.
[[nodiscard]] std::string x_window_id(const std::string& title, const std::vector<std::string>& env,
                                      const std::filesystem::path& dir);

}  // namespace tolvex::testing
