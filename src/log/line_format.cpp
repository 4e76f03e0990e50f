/*
 * Builds the text of one log line from a target, a level, a message and a UTC time. format_line
 * does the assembly: it shortens the target, looks up the level's name and escapes the message
 * through the other functions here. Nothing keeps state between calls.
 */
#include "log/line_format.h"

#include <chrono>
#include <iterator>

#include <fmt/format.h>

namespace tolvex::log {
namespace {
constexpr std::string_view kRootPrefix = "tolvex_desktop::";
}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::string_view display_target(std::string_view target) noexcept {
  // A target equal to the bare prefix stays whole, so the name shown is not empty.
  if (target.size() > kRootPrefix.size() && target.starts_with(kRootPrefix)) {
    target.remove_prefix(kRootPrefix.size());
  }
  return target;
}

std::string escape_control_characters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1) c = static_cast<unsigned char>(text[++i]);
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F || c1) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string format_line(std::string_view target, Level level, std::string_view message, runtime::SystemTime utc) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so the time of day left over is never negative.
  const auto day = floor<days>(utc);
  const year_month_day date{day};
  const hh_mm_ss clock_time{floor<seconds>(utc - day)};
  std::string out;
  out.reserve(40 + target.size() + message.size());
  fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock_time.hours().count(), clock_time.minutes().count(),
                 clock_time.seconds().count(), display_target(target), level_name(level),
                 escape_control_characters(message));
  return out;
}

}  // namespace tolvex::log
