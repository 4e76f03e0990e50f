// Helpers the command bodies of several files share (private to the module).
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "core/recording_error.h"

namespace tolvex::commands::bodies_detail {

inline constexpr std::string_view kManagerTarget = "tolvex_desktop::recording::manager";

// The recording error as its display text.
template <class T>
Result<T> plain(core::RecordingResult<T> result) {
  if (!result) return fail(result.error().display_text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace tolvex::commands::bodies_detail
