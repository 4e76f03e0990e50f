// The line format shared by every output of the logger.
#pragma once

#include <string>
#include <string_view>

#include "log/log.h"
#include "runtime/clock.h"

namespace tolvex::log {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
[[nodiscard]] std::string_view level_name(Level level) noexcept;

// The target as written in a line: "tolvex_desktop::" is dropped when the
// target is strictly longer than that prefix and starts with it.
[[nodiscard]] std::string_view display_target(std::string_view target) noexcept;

// One line without its newline, date and time in UTC, all numbers zero-padded:
// "[2025-03-02][09:05:07][shared::updater][WARN] message".
[[nodiscard]] std::string format_line(std::string_view target, Level level, std::string_view message,
                                      runtime::SystemTime utc);

}  // namespace tolvex::log
