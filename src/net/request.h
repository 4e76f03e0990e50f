// net/request: what a caller hands to the HTTP client: method, URL, ordered
// headers, body (none, bytes or streamed), progress and cancellation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "runtime/channels.h"

namespace tolvex::net {

// One header line. Names keep their case as given; comparisons ignore case.
struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// Headers in order; a name may repeat (each value is one entry).
using Headers = std::vector<Header>;

// The first value of `name` (case-insensitive), or none.
[[nodiscard]] std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// Every value of `name` (case-insensitive), in order.
[[nodiscard]] std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name);
// True when `value` can be sent as a header value: no control byte but the
// horizontal tab (no byte 0-8, 10-31 or 127). The transport refuses a request
// with any other value; callers that build a value from outside text check it
// first and leave the header out.
[[nodiscard]] bool is_valid_header_value(std::string_view value) noexcept;
// Replaces every header named `name` (case-insensitive) with one entry, added
// at the end.
void set_header(Headers& headers, std::string_view name, std::string value);

// A cancellation signal shared by copies of the token. `cancel` may be called
// from any thread, before or during a request; the request's pending call
// (send, next_chunk, read_all) then ends with the error "cancelled".
//
//   net::CancelToken cancel;
//   auto r = co_await client.send({.url = url, .cancel = cancel});   // elsewhere: cancel.cancel();
class CancelToken {
 public:
  CancelToken();

  // Idempotent; runs the registered reactions once, on the calling thread.
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const;

  // For the transport: registers `reaction` to run once on cancellation (at
  // once, on this thread, when already cancelled). Returns an id for
  // `unsubscribe`; 0 means the reaction already ran.
  [[nodiscard]] std::uint64_t subscribe(std::function<void()> reaction) const;
  void unsubscribe(std::uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Transfer progress in bytes. A total of 0 means "not known (yet)".
struct Progress {
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t upload_total_bytes = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t download_total_bytes = 0;

  friend bool operator==(const Progress&, const Progress&) = default;
};

// Called on the transport's worker thread whenever the counts change; it must
// return quickly and must not block.
using ProgressCallback = std::function<void(const Progress&)>;

// Fills `buffer` with the next bytes of a request body and returns how many it
// wrote; 0 ends the body. An error aborts the request with that error. Called
// on the transport's worker thread: it must not block for long.
using PullSource = std::move_only_function<Result<std::size_t>(std::span<char> buffer)>;

// A request body: none, bytes in memory, a pull source, or a channel of chunks
// (the body ends when every sender is gone). A streamed body of known size is
// sent with Content-Length, one of unknown size with chunked transfer coding.
// A streamed body is read once: a redirect that must resend it (307, 308)
// fails the request. Move-only.
//
//   auto body = net::RequestBody::bytes(json_text);
//   auto [tx, rx] = runtime::channel<std::string>(8);
//   auto streamed = net::RequestBody::chunks(std::move(rx));
class RequestBody {
 public:
  RequestBody() = default;

  [[nodiscard]] static RequestBody bytes(std::string data);
  [[nodiscard]] static RequestBody pull(PullSource source, std::optional<std::uint64_t> size_bytes = std::nullopt);
  [[nodiscard]] static RequestBody chunks(runtime::Receiver<std::string> chunks,
                                          std::optional<std::uint64_t> size_bytes = std::nullopt);

  [[nodiscard]] bool empty() const noexcept { return std::holds_alternative<std::monostate>(source_); }
  // The size when known (bytes, or a streamed body of declared size).
  [[nodiscard]] std::optional<std::uint64_t> size_bytes() const;

  using Source = std::variant<std::monostate, std::string, PullSource, runtime::Receiver<std::string>>;
  // For the transport: takes the body's source.
  [[nodiscard]] Source take_source() && { return std::move(source_); }

 private:
  Source source_;
  std::optional<std::uint64_t> declared_size_bytes_;
};

// One HTTP request. `method` is sent exactly as written ("HEAD" sends no body
// and reads none); headers go out in order after the transport's own
// (Host, and User-Agent when the client has one). Move-only.
//
//   net::Request request{.method = "POST", .url = base + "/sessions",
//                        .headers = {{"Content-Type", "application/json"}},
//                        .body = net::RequestBody::bytes(text)};
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  RequestBody body;
  ProgressCallback on_progress;
  std::optional<CancelToken> cancel;
  // Names of headers sent only to the request's own origin (scheme, host and
  // port): once a followed redirect leaves it, they are no longer sent, as
  // Authorization and Cookie are not.
  std::vector<std::string> origin_only_headers;
};

}  // namespace tolvex::net
