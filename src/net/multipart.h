// net/multipart: a multipart body whose bytes the caller fixes (boundary and
// each part's header lines), sent as a streamed request body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/request.h"

namespace tolvex::net {

// Builds "--<boundary>\r\n<headers>\r\n\r\n<content>\r\n" per part and the
// closing "--<boundary>--\r\n". Part headers are written exactly as given, in
// order, as "Name: value". A part's content is bytes or a pull source of
// declared size; the body's size is known when every part's size is. Not
// thread-safe; the finished body is sent on the transport's thread.
//
//   net::MultipartBody form("----tolvex-boundary");
//   form.add_part({{"Content-Disposition", "form-data; name=\"subject\""}}, subject);
//   form.add_part({{"Content-Disposition", "form-data; name=\"file\"; filename=\"a.zip\""},
//                  {"Content-Type", "application/zip"}}, std::move(file_source), file_size);
//   request.headers.push_back({"Content-Type", form.content_type()});
//   request.body = std::move(form).into_body();
class MultipartBody {
 public:
  explicit MultipartBody(std::string boundary);

  void add_part(Headers headers, std::string content);
  void add_part(Headers headers, PullSource content, std::optional<std::uint64_t> size_bytes);

  [[nodiscard]] const std::string& boundary() const noexcept { return boundary_; }
  // "multipart/form-data; boundary=<boundary>".
  [[nodiscard]] std::string content_type() const;
  // The exact size of the whole body, when every part's size is known.
  [[nodiscard]] std::optional<std::uint64_t> size_bytes() const;

  [[nodiscard]] RequestBody into_body() &&;

 private:
  struct Piece {
    std::string bytes;           // fixed bytes, sent first
    PullSource source;           // then this content, when set
    std::optional<std::uint64_t> source_size_bytes;
  };
  // The closing delimiter after the parts added so far.
  [[nodiscard]] std::string closing() const;

  std::string boundary_;
  std::vector<Piece> pieces_;
};

}  // namespace tolvex::net
