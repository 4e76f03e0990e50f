// local-service/http_message: the service's own view of one HTTP request and of
// the answer a handler gives, including the scripted ways of answering badly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/request.h"

namespace tolvex::local_service {

enum class Listener { https, http };

// A header line as the program's HTTP layer has it: the name as sent, the
// value; `net::find_header` looks one up without regard to the name's case.
using net::Header;

// One request as it arrived: the raw target as sent, the decoded-free path and
// query split off it, every header in arrival order, and the whole body.
struct Request {
  Listener listener = Listener::https;
  std::string method;
  std::string target;
  std::string path;   // target before '?', not decoded
  std::string query;  // target after '?', empty when none
  std::vector<Header> headers;
  std::string body;

  // First header of that name (case-insensitive).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // First query pair with that key, value form-decoded.
  [[nodiscard]] std::optional<std::string> query_param(std::string_view key) const;
  // The token after "Bearer " in Authorization, when present.
  [[nodiscard]] std::optional<std::string> bearer_token() const;
};

// What a handler answers. The plain fields make a normal response; the rest
// describe misbehaviour that tests script (see README.md, "Scripts").
struct Reply {
  unsigned status = 200;
  std::vector<Header> headers;  // written in order; a Content-Type belongs here
  std::string body;

  std::optional<std::uint64_t> declared_length;  // Content-Length to declare instead of body.size()
  bool omit_length = false;                      // no Content-Length; the close ends the body
  std::size_t chunk_size_bytes = 0;              // > 0: chunked transfer in chunks of this size
  std::chrono::milliseconds chunk_pause{0};      // pause between two chunks
  std::chrono::milliseconds delay{0};            // wait before answering
  bool no_answer = false;                        // never answer; hold the connection open
  bool close_before_answer = false;              // close the connection instead of answering
  std::optional<std::size_t> close_after_body_bytes;  // close after this many body bytes

  // A compact JSON body with its Content-Type.
  [[nodiscard]] static Reply json(unsigned status, std::string json_text);
  [[nodiscard]] static Reply text(unsigned status, std::string text);
  [[nodiscard]] static Reply empty(unsigned status);
};

// The consumer of one streamed request body: the bytes in arrival order,
// then the answer once the body is complete. A sink dropped without `finish`
// (the connection broke) must leave nothing behind.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void write(std::string_view bytes) = 0;
  [[nodiscard]] virtual Reply finish() = 0;
};

}  // namespace tolvex::local_service
