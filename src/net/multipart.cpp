/*
 * Builds a multipart form body as a list of pieces and streams it. Each added part becomes one
 * piece: its delimiter, headers and any in-memory content, then optionally a pull source.
 * into_body moves the list into a cursor whose pull function copies fixed bytes and drains sources
 * in order. Parts must be added before that call, which appends the closing delimiter.
 */
#include "net/multipart.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace tolvex::net {
namespace {

// "--<boundary>". Each part's closing CRLF goes in front of whatever follows
// it, so every delimiter but the body's first starts with it.
std::string delimiter(bool first, const std::string& boundary) {
  return (first ? std::string() : std::string("\r\n")) + "--" + boundary;
}

std::string part_head(bool first, const std::string& boundary, const Headers& headers) {
  std::string head = delimiter(first, boundary) + "\r\n";
  for (const auto& h : headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartBody::add_part(Headers headers, std::string content) {
  pieces_.push_back({part_head(pieces_.empty(), boundary_, headers) + content, nullptr, std::nullopt});
}

void MultipartBody::add_part(Headers headers, PullSource content, std::optional<std::uint64_t> size_bytes) {
  pieces_.push_back({part_head(pieces_.empty(), boundary_, headers), std::move(content), size_bytes});
}

// With boundary "b" this is 9 bytes after a part, and 7 when there are no parts.
std::string MultipartBody::closing() const { return delimiter(pieces_.empty(), boundary_) + "--\r\n"; }

std::string MultipartBody::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::optional<std::uint64_t> MultipartBody::size_bytes() const {
  std::uint64_t total = 0;
  for (const auto& p : pieces_) {
    total += p.bytes.size();
    if (p.source) {
      // One source of unknown length makes the whole total unknown.
      if (!p.source_size_bytes) return std::nullopt;
      total += *p.source_size_bytes;
    }
  }
  return total + closing().size();
}

RequestBody MultipartBody::into_body() && {
  // Measured before the closing piece is appended, because size_bytes already counts it.
  const auto size = size_bytes();
  pieces_.push_back({closing(), nullptr, std::nullopt});
  // Walks the pieces: each one's fixed bytes, then its source until it ends.
  struct Cursor {
    std::vector<Piece> pieces;
    std::size_t index = 0;
    std::size_t offset = 0;  // into pieces[index].bytes
    bool in_source = false;
  };
  auto cursor = std::make_shared<Cursor>(Cursor{std::move(pieces_)});
  PullSource pull = [cursor](std::span<char> buffer) -> Result<std::size_t> {
    auto& c = *cursor;
    std::size_t written = 0;
    while (written < buffer.size() && c.index < c.pieces.size()) {
      Piece& p = c.pieces[c.index];
      if (!c.in_source) {
        const std::size_t take = std::min(buffer.size() - written, p.bytes.size() - c.offset);
        std::memcpy(buffer.data() + written, p.bytes.data() + c.offset, take);
        written += take;
        c.offset += take;
        // Bytes remain only when the buffer is full; the next call resumes at offset. A 10-byte
        // piece read through 4-byte buffers moves it to 4, 8, then 10.
        if (c.offset < p.bytes.size()) break;
        c.in_source = true;
        continue;
      }
      if (p.source) {
        auto got = p.source(buffer.subspan(written));
        if (!got) return fail(got.error());
        // A short read loops again; zero means the source has ended, since the loop condition
        // keeps the span non-empty.
        if (*got > 0) {
          written += *got;
          continue;
        }
      }
      ++c.index;
      c.offset = 0;
      c.in_source = false;
    }
    // For a non-empty buffer, zero comes back only once the pieces are spent.
    return written;
  };
  return RequestBody::pull(std::move(pull), size);
}

}  // namespace tolvex::net
