// net/response: the answer of the HTTP client: status, headers and final URL of
// the final response after redirects, and its body read in chunks or whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/request.h"
#include "runtime/executor.h"

namespace tolvex::net {

namespace detail {
struct Exchange;
}

// The body of a response as it arrives. One task reads it at a time; a body
// that is dropped before its end stops the transfer (the connection is not
// reused). Move-only.
//
//   for (;;) {
//     Result<std::optional<std::string>> chunk = co_await response->body.next_chunk();
//     if (!chunk) co_return fail(chunk.error());
//     if (!*chunk) break;   // end of the body
//     consume(**chunk);
//   }
//   // or: Result<std::string> all = co_await response->body.read_all();
class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::shared_ptr<detail::Exchange> exchange);
  ResponseBody(ResponseBody&&) noexcept = default;
  ResponseBody& operator=(ResponseBody&& other) noexcept;
  ~ResponseBody();

  // The next bytes received (never empty), std::nullopt at the end, or the
  // transfer's error (time-out, "cancelled", a dropped connection...).
  [[nodiscard]] runtime::Awaitable<Result<std::optional<std::string>>> next_chunk();
  // Everything from here to the end.
  [[nodiscard]] runtime::Awaitable<Result<std::string>> read_all();

 private:
  void abandon();
  std::shared_ptr<detail::Exchange> exchange_;
};

// The final response of an exchange (after any redirects the client followed).
struct Response {
  unsigned status = 0;
  Headers headers;  // in the order received; repeated names kept
  std::string url;  // the final URL
  ResponseBody body;

  // "404 Not Found", or "<code> <unknown status code>".
  [[nodiscard]] std::string status_text() const;
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  [[nodiscard]] std::vector<std::string_view> headers_named(std::string_view name) const {
    return find_headers(headers, name);
  }
};

}  // namespace tolvex::net
