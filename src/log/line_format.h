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

// `text` with its control characters escaped, so that no text can end a line
// or start one of its own, nor reach a terminal as an escape sequence: \n, \r
// and \t by name, every other C0 character, DEL and the C1 characters
// (U+0080-U+009F, NEL among them) as \u00XX. Everything else, invalid UTF-8
// included, is kept as it is.
[[nodiscard]] std::string escape_control_characters(std::string_view text);

// One line without its newline (the message's control characters escaped), date and time in UTC, all numbers zero-padded:
// "[2025-03-02][09:05:07][shared::updater][WARN] message".
[[nodiscard]] std::string format_line(std::string_view target, Level level, std::string_view message,
                                      runtime::SystemTime utc);

}  // namespace tolvex::log
