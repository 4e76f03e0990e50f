// host/assets: the web interface carried in the program. The build packs the
// front-end folder (tools/asset-pack): every file Brotli-compressed into one
// read-only blob, indexed by a perfect hash of its key. `AssetProvider` looks
// files up and decompresses them; `serve_app_asset` answers a web view's
// request for the app's own URL scheme, with the single-page fallbacks, and
// is what every backend serves pages with (the headless server, the windowed
// backend's scheme handler).
//
// A key is the file's path relative to the front-end folder with a leading
// "/" ("/index.html", "/assets/index-1a2b.js").
//
// Everything here is read-only and may be called from any thread at once;
// each call decompresses into a buffer of its own.
//
//   host::AssetProvider assets(tolvex::generated::web_assets());
//   auto response = host::serve_app_asset(assets, "tolvex://localhost/toolbar", "tolvex://localhost", {});
//   // response.status == 200, the index document, typed "text/html"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::host {

using AssetBytes = std::vector<std::uint8_t>;

// One packed file: its key and where its compressed bytes are in the blob.
struct EmbeddedEntry {
  std::string_view key;
  std::uint64_t offset = 0;       // into the blob
  std::uint64_t stored_size = 0;  // compressed bytes
  std::uint64_t file_size = 0;    // bytes of the original file
};

// A displacement pair of the perfect hash (host/asset_hash.h).
struct AssetDisplacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// The packed table as the generator writes it: entries sit at the slot the
// hash gives their key. Views into constant data of the program.
struct EmbeddedAssets {
  std::uint64_t seed = 0;
  std::span<const AssetDisplacement> displacements;
  std::span<const EmbeddedEntry> entries;
  std::span<const std::uint8_t> blob;
};

// A content-security-policy hash (kind and "'sha256-...'" text).
struct CspHash {
  enum class Kind : std::uint8_t { script, style };
  Kind kind = Kind::script;
  std::string text;
};

class AssetProvider {
 public:
  // No files: every lookup is absent.
  AssetProvider() noexcept = default;
  explicit AssetProvider(EmbeddedAssets assets) noexcept : assets_(assets) {}

  // Nothing to prepare.
  void setup() const noexcept {}
  // The decompressed file under `key`; none when the key is absent or its
  // stream does not decompress. Nothing is cached.
  [[nodiscard]] std::optional<AssetBytes> get(std::string_view key) const;
  // The entry under exactly `key`: one hash and one comparison, no allocation.
  [[nodiscard]] const EmbeddedEntry* find(std::string_view key) const noexcept;
  // The compressed bytes of an entry.
  [[nodiscard]] std::span<const std::uint8_t> stored(const EmbeddedEntry& entry) const noexcept;
  // Every entry (key and compressed bytes) in table order.
  [[nodiscard]] std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iter() const;
  // The script and style hashes of an HTML page's policy: the table does not
  // carry them, so always empty.
  [[nodiscard]] std::vector<CspHash> csp_hashes(std::string_view html_key) const;

  [[nodiscard]] const EmbeddedAssets& table() const noexcept { return assets_; }

 private:
  EmbeddedAssets assets_;
};

// Decompresses a Brotli stream through 4 KiB input and output buffers; none
// when the stream is broken or incomplete.
[[nodiscard]] std::optional<AssetBytes> brotli_decompress(std::span<const std::uint8_t> stored);

// The key of a path: "/" + its segments joined by "/"; repeated separators
// and "." segments vanish, ".." stays, no trailing separator; the root alone
// is "/".
//
//   asset_key_from_path("assets//./app.js/") == "/assets/app.js"
[[nodiscard]] std::string asset_key_from_path(std::string_view path);

// A request path resolved to a file.
struct ResolvedAsset {
  std::string key;
  AssetBytes bytes;
};
// The file for a request path (already stripped, decoded and without its
// leading "/"): the path itself, then path + ".html", path + "/index.html" and
// "index.html", each fallback logged at debug level. None only when even the
// index cannot be produced.
[[nodiscard]] std::optional<ResolvedAsset> resolve_asset(const AssetProvider& assets, std::string_view request_path);

// The content type: unless the path ends in ".svg", by the bytes' signature
// (PNG, GIF, ICO, TrueType, WOFF2, and HTML by the WHATWG sniffing patterns);
// otherwise by the path's extension, compared case-sensitively ("js" and
// "mjs" "text/javascript", "css" "text/css", ..., anything else "text/html").
[[nodiscard]] std::string guess_content_type(std::span<const std::uint8_t> bytes, std::string_view path);

// The answer to one request of the app scheme.
struct AssetResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  AssetBytes body;
  std::string key;  // the key that was served ("/index.html" for a fallback); empty on 500
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// The policy every HTML answer carries: the pages render texts from
// calendars and the service, so scripts, styles, fonts and connections are
// kept to the app's own origin.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
// The policy with further connect-src sources ("ws://127.0.0.1:4321").
[[nodiscard]] std::string content_security_policy(std::span<const std::string> extra_connect_sources);

struct ServeOptions {
  // What precedes the path in a request URL of the app scheme.
  std::string_view prefix = "tolvex://localhost";
  // The "Content-Security-Policy" of HTML answers; empty: none.
  std::string csp = std::string(kContentSecurityPolicy);
};

// Answers a request: the path after the prefix up to "?" or "#" (a URL without
// the prefix is the empty path), one trailing "/" removed, percent-decoded
// (bytes that are not UTF-8 become U+FFFD), the empty path "index.html", else
// one leading "/" removed; then resolve_asset. Found: 200 with
// "Access-Control-Allow-Origin" (`window_origin`), "Content-Type"
// (guess_content_type of the bytes and the request path) and, for an HTML
// document (passed through as UTF-8 text), the policy. Not found: 500 with
// "asset not found: " + the request path, logged at error level.
[[nodiscard]] AssetResponse serve_app_asset(const AssetProvider& assets, std::string_view url,
                                            std::string_view window_origin, const ServeOptions& options = {});

}  // namespace tolvex::host
