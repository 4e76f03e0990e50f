/*
 * Turns a request URL into a complete response out of a table of Brotli-compressed files.
 * serve_app_asset reduces the URL to a path, resolve_asset tries up to four keys for it,
 * AssetProvider hashes a key to its slot and cuts out the blob range, and brotli_decompress fills
 * a fresh buffer that moves into the response. Failure travels back as an empty optional, so a
 * missing key and a broken stream look alike and both lead to the next fallback. The table is only
 * read, so requests share no changing state and need no order among themselves.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "host/asset_hash.h"
#include "json/writer.h"
#include "log/log.h"

namespace tolvex::host {

namespace {

constexpr std::string_view kLogTarget = "tolvex_desktop::host::assets";
constexpr std::size_t kBufferBytes = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

// The size test comes first, so memcmp does not read past the end of a file shorter than the
// signature.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view signature) {
  return bytes.size() >= signature.size() && std::memcmp(bytes.data(), signature.data(), signature.size()) == 0;
}

// The HTML patterns of the WHATWG MIME Sniffing standard: after leading
// white space, one of the tags (letters in any case) followed by a blank or ">".
bool sniffs_as_html(std::span<const std::uint8_t> bytes) {
  // Short tags that begin longer ones need no special order, because the byte after the tag is
  // checked too: "<BODY>" fails "<B" on the "O" and matches "<BODY" later.
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  std::size_t start = 0;
  while (start < bytes.size() && (bytes[start] == 0x09 || bytes[start] == 0x0A || bytes[start] == 0x0C ||
                                  bytes[start] == 0x0D || bytes[start] == 0x20)) {
    ++start;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()) + start, bytes.size() - start);
  for (std::string_view tag : kTags) {
    // Equal length is skipped as well: the terminator is read at text[tag.size()], so a file
    // holding just "<HTML" does not count.
    if (text.size() <= tag.size()) continue;
    if (!ascii_iequals(text.substr(0, tag.size()), tag)) continue;
    char next = text[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

std::optional<std::string> type_by_signature(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return "image/gif";
  // The sv suffix keeps the zero bytes in the literal. Converted from a plain C string, this
  // signature would end at its first byte, become empty and match every file.
  if (starts_with(bytes, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with(bytes, "\x00\x01\x00\x00\x00"sv)) return "application/font-sfnt";
  if (starts_with(bytes, "wOF2"sv)) return "font/woff2";
  if (sniffs_as_html(bytes)) return "text/html";
  return std::nullopt;
}

std::string type_by_extension(std::string_view path) {
  auto dot = path.rfind('.');
  // Without a dot the whole path is compared, so "css" gives "text/css" while "toolbar" falls
  // through to the default.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Row, 16> kTable = {{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (const auto& row : kTable) {
    if (row.ext == ext) return std::string(row.type);
  }
  return "text/html";
}

std::optional<AssetBytes> lookup(const AssetProvider& assets, const std::string& key) {
  return assets.get(key);
}

}  // namespace

// ---- AssetProvider ---------------------------------------------------------------------

const EmbeddedEntry* AssetProvider::find(std::string_view key) const noexcept {
  const auto& entries = assets_.entries;
  // Also guards the modulo in asset_slot, which would divide by zero for an empty table.
  if (entries.empty()) return nullptr;
  const AssetHash h = asset_hash(key, assets_.seed);
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
  // With no displacements both values stay 0 and the slot is simply f1 % n; the test also avoids a
  // modulo by zero.
  if (!assets_.displacements.empty()) {
    const auto& pair = assets_.displacements[h.bucket % assets_.displacements.size()];
    d1 = pair.d1;
    d2 = pair.d2;
  }
  // For example, f1 = 7, f2 = 3, d1 = 2, d2 = 1 and 5 entries give (7 + 2 * 3 + 1) % 5 = 4. An
  // absent key also lands on some slot, so the key comparison below is what rejects it.
  const EmbeddedEntry& entry = entries[asset_slot(h, d1, d2, entries.size())];
  return entry.key == key ? &entry : nullptr;
}

std::span<const std::uint8_t> AssetProvider::stored(const EmbeddedEntry& entry) const noexcept {
  // Compares by subtraction because offset + stored_size could wrap around; the first test keeps
  // the subtraction from going below zero. With a blob of 100 bytes, offset 90 and size 20, 20 >
  // 10 yields an empty span, which then fails to decompress as a stream cut short.
  if (entry.offset > assets_.blob.size() || entry.stored_size > assets_.blob.size() - entry.offset) return {};
  return assets_.blob.subspan(entry.offset, entry.stored_size);
}

std::optional<AssetBytes> AssetProvider::get(std::string_view key) const {
  const EmbeddedEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(stored(*entry));
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetProvider::iter() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(assets_.entries.size());
  // The pairs are views into the table's keys and blob, so they stay valid as long as that data,
  // independent of this provider.
  for (const auto& entry : assets_.entries) out.emplace_back(entry.key, stored(entry));
  return out;
}

std::vector<CspHash> AssetProvider::csp_hashes(std::string_view) const { return {}; }

std::optional<AssetBytes> brotli_decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  AssetBytes out;
  // The compressed size is just a starting capacity; the vector grows when the output is larger.
  out.reserve(stored.size());
  std::array<std::uint8_t, kBufferBytes> in_buffer{};
  std::array<std::uint8_t, kBufferBytes> out_buffer{};
  std::size_t consumed = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = in_buffer.data();
  for (;;) {
    // Refills only once the decoder has used up the buffer, since it may stop with input left
    // over. 10000 stored bytes arrive as 4096, 4096 and 1808.
    if (available_in == 0 && consumed < stored.size()) {
      std::size_t n = std::min(kBufferBytes, stored.size() - consumed);
      std::memcpy(in_buffer.data(), stored.data() + consumed, n);
      consumed += n;
      next_in = in_buffer.data();
      available_in = n;
    }
    // Each round offers the whole output buffer again. The decoder advances next_out, so the bytes
    // between the buffer's start and next_out are this round's output, appended before the result
    // is judged.
    std::size_t available_out = out_buffer.size();
    std::uint8_t* next_out = out_buffer.data();
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out,
                                                nullptr);
    out.insert(out.end(), out_buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what was packed.
        if (available_in != 0 || consumed != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Without this test a truncated stream would loop forever, asking for input that never
        // comes.
        if (available_in == 0 && consumed == stored.size()) return std::nullopt;  // cut short
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

// ---- Keys and resolution ---------------------------------------------------------------

std::string asset_key_from_path(std::string_view path) {
  std::string key;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    // A leading, doubled or trailing "/" produces an empty segment, which is dropped below. For
    // "a/" the second round starts at i == path.size(), where substr is still valid and returns an
    // empty view.
    std::string_view segment = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!segment.empty() && segment != ".") {
      key.push_back('/');
      key.append(segment);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

std::optional<ResolvedAsset> resolve_asset(const AssetProvider& assets, std::string_view request_path) {
  const std::string path(request_path);
  std::string key = asset_key_from_path(path);
  if (auto bytes = lookup(assets, key)) return ResolvedAsset{.key = std::move(key), .bytes = std::move(*bytes)};
  // For "toolbar" the keys tried are "/toolbar", "/toolbar.html", "/toolbar/index.html" and
  // "/index.html". The suffixes go onto the path as received, before it is normalised into a key.
  for (const std::string& candidate : {path + ".html", path + "/index.html", std::string("index.html")}) {
    std::string fallback = asset_key_from_path(candidate);
    log::debug(kLogTarget, "asset {} not found; trying {}", key, fallback);
    if (auto bytes = lookup(assets, fallback)) {
      return ResolvedAsset{.key = std::move(fallback), .bytes = std::move(*bytes)};
    }
    // Keeps the key that just failed, so the next log line names it rather than the first one.
    key = std::move(fallback);
  }
  return std::nullopt;
}

std::string guess_content_type(std::span<const std::uint8_t> bytes, std::string_view path) {
  // SVG is text that may open with a comment; "<!-- " would be sniffed as HTML, so the extension
  // decides here.
  if (!path.ends_with(".svg")) {
    if (auto type = type_by_signature(bytes)) return *type;
  }
  return type_by_extension(path);
}

// ---- Serving ---------------------------------------------------------------------------

std::optional<std::string_view> AssetResponse::header(std::string_view name) const {
  // The first match wins. The returned view points into this response and lasts only while its
  // headers are unchanged.
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::string content_security_policy(std::span<const std::string> extra_connect_sources) {
  std::string policy(kContentSecurityPolicy);
  if (extra_connect_sources.empty()) return policy;
  constexpr std::string_view kConnect = "connect-src 'self'";
  // The search relies on kContentSecurityPolicy containing this exact text; keep the two in step,
  // or the insert position below is meaningless. Each source brings its own leading space, so the
  // list lands between 'self' and the semicolon.
  auto at = policy.find(kConnect);
  std::string extra;
  for (const auto& source : extra_connect_sources) extra += " " + source;
  policy.insert(at + kConnect.size(), extra);
  return policy;
}

AssetResponse serve_app_asset(const AssetProvider& assets, std::string_view url, std::string_view window_origin,
                              const ServeOptions& options) {
  std::string_view raw;
  if (url.starts_with(options.prefix)) {
    raw = url.substr(options.prefix.size());
    // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the path.
    // "/toolbar?x=1" becomes "/toolbar" here and "toolbar" below; a lone "/" ends up empty and
    // becomes "index.html".
    raw = raw.substr(0, raw.find_first_of("?#"));
  }
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = json::utf8_lossy(percent_decode(raw, false));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  AssetResponse response;
  // Added before the lookup so that the 500 answer carries it too.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));
  auto resolved = resolve_asset(assets, path);
  if (!resolved) {
    std::string text = "asset not found: " + path;
    log::error(kLogTarget, "{}", text);
    response.status = 500;
    response.body.assign(text.begin(), text.end());
    return response;
  }
  // Judged by the key found, not the one requested, so "toolbar" answered with "/index.html" still
  // gets the policy.
  const bool html = resolved->key.ends_with(".html");
  if (html) {
    std::string_view text(reinterpret_cast<const char*>(resolved->bytes.data()), resolved->bytes.size());
    std::string clean = json::utf8_lossy(text);
    resolved->bytes.assign(clean.begin(), clean.end());
  }
  // Must run before the bytes are moved into the body. It receives the request path, so a fallback
  // page served for "app.js" is typed as HTML through its opening tag, not its name.
  response.headers.emplace_back("Content-Type", guess_content_type(resolved->bytes, path));
  if (html && !options.csp.empty()) response.headers.emplace_back("Content-Security-Policy", options.csp);
  response.status = 200;
  response.key = std::move(resolved->key);
  response.body = std::move(resolved->bytes);
  return response;
}

}  // namespace tolvex::host
