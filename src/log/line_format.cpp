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
  if (target.size() > kRootPrefix.size() && target.starts_with(kRootPrefix)) {
    target.remove_prefix(kRootPrefix.size());
  }
  return target;
}

std::string format_line(std::string_view target, Level level, std::string_view message, runtime::SystemTime utc) {
  using namespace std::chrono;
  const auto day = floor<days>(utc);
  const year_month_day date{day};
  const hh_mm_ss clock_time{floor<seconds>(utc - day)};
  std::string out;
  out.reserve(40 + target.size() + message.size());
  fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock_time.hours().count(), clock_time.minutes().count(),
                 clock_time.seconds().count(), display_target(target), level_name(level), message);
  return out;
}

}  // namespace tolvex::log
