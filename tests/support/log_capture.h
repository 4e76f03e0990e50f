// support/log_capture: collects the lines the process-wide logger writes, for
// tests that check a log line.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tolvex::testing {

// Collects the lines the logger writes (no file, no standard output).
class LogCapture {
 public:
  LogCapture() {
    (void)log::init({.log_dir = {}, .stdout_output = false});
    log::set_webview_hook([this](const log::HookLine& line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line.line);
    });
  }
  ~LogCapture() { log::set_webview_hook({}); }
  // Lines that end with `message` (the part after the bracketed prefix).
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) {
      auto pos = l.find("] ");
      if (pos != std::string::npos && std::string_view(l).substr(pos + 2) == message) ++n;
    }
    return n;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tolvex::testing
