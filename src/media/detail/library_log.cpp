#include "media/detail/library_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <string>

#include "log/log.h"

namespace tolvex::media::detail {
namespace {

constexpr std::string_view kLogTarget = "tolvex_desktop::media::library";

// A message may come in pieces (a line prefix, then its text): each thread
// gathers its pieces until the line ends.
void forward(void* object, int level, const char* format, va_list args) {
  if (level > AV_LOG_INFO) return;  // verbose, debug and trace messages are not formatted at all
  thread_local std::string pending;
  thread_local int print_prefix = 1;
  char piece[1024];
  va_list copy;
  va_copy(copy, args);
  av_log_format_line2(object, level, format, copy, piece, sizeof piece, &print_prefix);
  va_end(copy);
  pending += piece;
  if (pending.empty() || pending.back() != '\n') return;
  while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
  if (!pending.empty()) log::debug(kLogTarget, "{}", pending);
  pending.clear();
}

}  // namespace

void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(forward); });
}

}  // namespace tolvex::media::detail
