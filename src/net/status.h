// net/status: the standard reason phrases of HTTP status codes and the status
// text used in messages ("404 Not Found").
#pragma once

#include <string>
#include <string_view>

namespace tolvex::net {

// The reason phrase the HTTP status code registry gives `code` ("Not Found"),
// or an empty view for a code without one. Pure; any thread.
//
//   reason_phrase(404) == "Not Found";  reason_phrase(799).empty();
[[nodiscard]] std::string_view reason_phrase(unsigned code) noexcept;

// The code, a blank and its reason phrase ("404 Not Found"); a code without a
// phrase gives "<code> <unknown status code>".
[[nodiscard]] std::string status_text(unsigned code);

}  // namespace tolvex::net
