// The packed web interface and its serving: over the tables the build packs
// (the fixture folder with one file of each type, and the embedded web
// interface), and over the headless server with a plain HTTP client.
#include "host/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/app_host.h"
#include "host/headless/headless_backend.h"
#include "platform/files.h"
#include "runtime/executor.h"
#include "support/https_client.h"
#include "tolvex/test_web_assets.h"
#include "tolvex/web_assets.h"

namespace tolvex::host {
namespace {

// Follows a web request from its URL to the answer: the path becomes a key, the key is looked up
// in the packed table with fallbacks that end at the root index, the stored bytes are unpacked,
// and a content type and headers are added. One list of requests is run twice, straight through
// serve_app_asset and over HTTP against a headless server, so both ways have to give the same
// files and types. The folders set by the build hold the source files that the served bytes are
// compared with.
const std::filesystem::path kFixtureDir = TOLVEX_TEST_WEB_DIR;
const std::filesystem::path kWebUiDir = TOLVEX_WEB_UI_DIR;

std::string text_of(const AssetBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// An unreadable file becomes a marker text, so a wrong path shows up as a mismatch in the
// comparison that used it.
std::string file_text(const std::filesystem::path& path) { return platform::read_file(path).value_or("<unreadable>"); }

// Every packed file is the source file, byte for byte, and every source file is packed.
TEST(PackedAssets, EveryFileIsByteEqualToItsSource) {
  for (const auto& [assets, folder] : {std::pair{generated::test_web_assets(), kFixtureDir},
                                       std::pair{generated::web_assets(), kWebUiDir}}) {
    SCOPED_TRACE(folder.string());
    AssetProvider provider(assets);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      // Keys start with a slash and use forward slashes on each platform, which is why
      // generic_string is taken and not the native form.
      std::string key = "/" + std::filesystem::relative(entry.path(), folder).generic_string();
      SCOPED_TRACE(key);
      const EmbeddedEntry* found = provider.find(key);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->key, key);
      auto bytes = provider.get(key);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(text_of(*bytes), file_text(entry.path()));
      // file_size is the size after unpacking; the packed length is kept apart from it in
      // stored_size.
      EXPECT_EQ(found->file_size, bytes->size());
    }
    // The loop proves that no source file is missing from the table. The equal count proves the
    // reverse, that the table has no entry without a source.
    EXPECT_EQ(provider.iter().size(), files);
    EXPECT_TRUE(provider.csp_hashes("/index.html").empty());
    // Keys compare exactly.
    EXPECT_EQ(provider.find("/INDEX.HTML"), nullptr);
    // find() does not add the leading slash; asset_key_from_path is what brings a path into the
    // form of a key.
    EXPECT_EQ(provider.find("index.html"), nullptr);
    EXPECT_EQ(provider.find(""), nullptr);
  }
  // A provider made without a table is simply empty and answers nothing for any key.
  EXPECT_EQ(AssetProvider().get("/index.html"), std::nullopt);
}

// Empty and "." parts and a trailing slash are dropped and one slash is put in front, so
// "assets//./app.js/" gives "/assets/app.js". A ".." is kept as an ordinary part and not resolved:
// "a/../b" becomes "/a/../b", not "/b".
TEST(AssetKeys, Normalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "/index.html"}, {"/index.html", "/index.html"},     {"", "/"},
      {"/", "/"},                    {"assets//./app.js/", "/assets/app.js"}, {"a/../b", "/a/../b"},
      {"./x", "/x"},
  };
  for (const auto& [path, key] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(asset_key_from_path(path), key);
  }
}

TEST(ContentTypes, SignatureFirstThenExtension) {
  // Gives a view and copies nothing, which is fine here because the data are literals that live as
  // long as the program.
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  using namespace std::string_view_literals;
  struct Case {
    // The rows use sv literals because some signatures contain zero bytes. Made from a plain
    // pointer, the icon's data would end before its first byte.
    std::string_view data;
    std::string_view path;
    std::string_view type;
  };
  // The rows show the order of the checks. A .svg path settles the type without a look at the
  // data, otherwise a known signature wins, then the extension decides, and whatever is left is
  // text/html, down to empty data with an empty path.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n...."sv, "a.js", "image/png"},  // the signature wins over the extension
      {"GIF87a.."sv, "x", "image/gif"},
      {"\x00\x00\x01\x00\x01\x00"sv, "favicon.ico", "image/vnd.microsoft.icon"},
      {"\x00\x01\x00\x00\x00\x0a"sv, "fonts/Work-Sans.ttf", "application/font-sfnt"},
      {"wOF2\x00\x01"sv, "f.woff2", "font/woff2"},
      {" \n<!DOCTYPE html><html>"sv, "toolbar", "text/html"},
      {"<pre>text"sv, "notes.txt", "text/plain"},                // "<P" needs a blank or ">" after it
      {"<p>text"sv, "notes.json", "text/html"},                  // "<p>" sniffs as HTML
      {"<!-- c --><svg/>"sv, "g.svg", "image/svg+xml"},          // no signature check for .svg
      {"<script>"sv, "a.svg", "image/svg+xml"},
      {"body{}"sv, "a.css", "text/css"},
      {"x"sv, "a.less", "text/css"},
      {"x"sv, "a.csv", "text/csv"},
      {"x"sv, "a.mjs", "text/javascript"},
      {"{}"sv, "a.json", "application/json"},
      {"{}"sv, "a.jsonld", "application/ld+json"},
      {"x"sv, "a.mp4", "video/mp4"},
      {"x"sv, "a.bin", "application/octet-stream"},
      {"x"sv, "a.rtf", "application/rtf"},
      {"x"sv, "a.JS", "text/html"},  // extensions compare case-sensitively
      {"x"sv, "a.wasm", "text/html"},
      {"x"sv, "toolbar", "text/html"},
      {""sv, "", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(guess_content_type(bytes(c.data), c.path), c.type);
  }
}

// served_file is relative to the fixture folder and names the file whose bytes must come back,
// which for a route or a missing file is not the one the path asks for.
struct ServeCase {
  std::string name;
  std::string path;  // after the scheme and host
  std::string served_file;
  std::string type;
};

// The requests of the serving table and what they are answered with.
std::vector<ServeCase> serve_cases() {
  // A path that matches no key still gets a page. "/help" finds help/index.html, while "/toolbar",
  // "/assets/nothing.js" and the capitals end at the root index with type text/html, so a missing
  // script is not reported as an error.
  return {
      {"root", "/", "index.html", "text/html"},
      {"empty path", "", "index.html", "text/html"},
      {"the toolbar's route", "/toolbar", "index.html", "text/html"},
      {"the notification route", "/notifications/idle", "index.html", "text/html"},
      {"the first fallback", "/index", "index.html", "text/html"},
      {"a folder's index", "/help", "help/index.html", "text/html"},
      {"query and fragment", "/assets/index-CFVywlkk.js?v=1#top", "assets/index-CFVywlkk.js", "text/javascript"},
      {"a trailing slash", "/assets/index-CFVywlkk.js/", "assets/index-CFVywlkk.js", "text/javascript"},
      {"an encoded slash", "/assets%2Findex-CFVywlkk.js", "assets/index-CFVywlkk.js", "text/javascript"},
      {"a missing file", "/assets/nothing.js", "index.html", "text/html"},
      {"capitals", "/ASSETS/INDEX-CFVYWLKK.JS", "index.html", "text/html"},
      {"style sheet", "/assets/index-I9GxFYTt.css", "assets/index-I9GxFYTt.css", "text/css"},
      {"png", "/assets/logo-4ZYrWyNZ.png", "assets/logo-4ZYrWyNZ.png", "image/png"},
      {"gif", "/assets/wave-yLf7XWui.gif", "assets/wave-yLf7XWui.gif", "image/gif"},
      {"svg", "/assets/graphic-DIWF3I_U.svg", "assets/graphic-DIWF3I_U.svg", "image/svg+xml"},
      {"icon", "/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon"},
      {"font", "/fonts/Work-Sans.ttf", "fonts/Work-Sans.ttf", "application/font-sfnt"},
      {"woff2", "/fonts/icons.woff2", "fonts/icons.woff2", "font/woff2"},
  };
}

TEST(ServeAppAsset, OverThePackedTable) {
  AssetProvider assets(generated::test_web_assets());
  for (const auto& c : serve_cases()) {
    SCOPED_TRACE(c.name);
    // The case's path is appended as it stands, so the empty one asks for the bare origin. The
    // last argument is the origin that comes back in the allow-origin header.
    auto response = serve_app_asset(assets, "tolvex://localhost" + c.path, "tolvex://localhost");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(text_of(response.body), file_text(kFixtureDir / c.served_file));
    EXPECT_EQ(response.header("Content-Type"), c.type);
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "tolvex://localhost");
    // The policy goes out with pages alone; scripts, styles, images and fonts must come without
    // one.
    const bool html = c.served_file.ends_with(".html");
    EXPECT_EQ(response.header("Content-Security-Policy"),
              html ? std::optional<std::string_view>(kContentSecurityPolicy) : std::nullopt);
  }
  // A URL of another scheme is the empty path; without a policy none is sent.
  auto other = serve_app_asset(assets, "https://elsewhere.example/favicon.ico", "x", {.csp = ""});
  EXPECT_EQ(other.key, "/index.html");
  EXPECT_EQ(other.header("Content-Security-Policy"), std::nullopt);
  // Invalid UTF-8 in the path is replaced, and the index still answers.
  EXPECT_EQ(serve_app_asset(assets, "tolvex://localhost/%FF%FE", "x").status, 200u);
}

TEST(ServeAppAsset, CorruptedEntriesFallThroughToTheIndexAndAMissingIndexIs500) {
  const EmbeddedAssets packed = generated::test_web_assets();
  std::vector<std::uint8_t> blob(packed.blob.begin(), packed.blob.end());
  std::vector<EmbeddedEntry> entries(packed.entries.begin(), packed.entries.end());
  EmbeddedAssets copy = packed;
  // From here the copy refers to the two local vectors instead of the packed data. The provider
  // keeps looking into them, so bytes changed later in the test take effect, but the vectors must
  // not be resized while it is in use.
  copy.blob = blob;
  copy.entries = entries;
  AssetProvider provider(copy);
  const EmbeddedEntry* script = provider.find("/assets/index-CFVywlkk.js");
  ASSERT_NE(script, nullptr);
  // Spoils the whole stored stream of the script and leaves its entry alone, so the key is still
  // found and the failure comes from the unpacking.
  for (std::uint64_t i = 0; i < script->stored_size; ++i) blob[script->offset + i] ^= 0x5a;
  EXPECT_EQ(provider.get("/assets/index-CFVywlkk.js"), std::nullopt);
  // An entry that cannot be unpacked is treated like a missing one: the request falls back to the
  // index, and type and key are those of the index, not of the script.
  auto response = serve_app_asset(provider, "tolvex://localhost/assets/index-CFVywlkk.js", "o");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.key, "/index.html");
  EXPECT_EQ(response.header("Content-Type"), "text/html");

  // A stream cut short is absent too.
  const EmbeddedEntry* css = provider.find("/assets/index-I9GxFYTt.css");
  ASSERT_NE(css, nullptr);
  // One missing byte at the end is enough. The result is nothing at all, not the part that could
  // still be read.
  EXPECT_EQ(brotli_decompress(provider.stored(*css).first(css->stored_size - 1)), std::nullopt);

  const EmbeddedEntry* index = provider.find("/index.html");
  ASSERT_NE(index, nullptr);
  // Spoiled last, since the fallback checked above needs an intact index. With it gone no fallback
  // is left for the route.
  blob[index->offset] ^= 0xff;
  blob[index->offset + 1] ^= 0xff;
  auto missing = serve_app_asset(provider, "tolvex://localhost/toolbar", "tolvex://localhost");
  EXPECT_EQ(missing.status, 500u);
  // The text names the path that was asked for, without its leading slash, and not the index that
  // failed in the end.
  EXPECT_EQ(text_of(missing.body), "asset not found: toolbar");
  // The error carries the origin header as well, so a page of that origin can read it.
  EXPECT_EQ(missing.header("Access-Control-Allow-Origin"), "tolvex://localhost");
  EXPECT_EQ(serve_app_asset(AssetProvider(), "tolvex://localhost/", "o").status, 500u);
}

// The same table through the headless server, read with a plain HTTP client.
TEST(ServeAppAsset, OverTheHeadlessServer) {
  runtime::Runtime runtime(runtime::Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  HeadlessBackend backend(HeadlessOptions{.assets = AssetProvider(generated::test_web_assets())});
  // The server has to be started before the app is built, because the app takes the server's
  // origin as its own in the options below.
  ASSERT_TRUE(backend.start().has_value());
  AppHost app(AppOptions{.runtime = &runtime,
                         .backend = &backend,
                         .windows = {WindowConfig{.label = "main", .title = "Tolvex", .url = "index.html"}},
                         .own_origins = {backend.origin()},
                         .end_process = [](int) {}});
  backend.serve(app);
  std::promise<void> ready;
  app.set_run_event_handler([&ready](AppHost&, const RunEvent& e) {
    // A promise can be set once, so the other run events have to be passed over.
    if (e.kind == RunEvent::Kind::ready) ready.set_value();
  });
  // run() keeps its thread until the app exits, so it gets one of its own while the test acts as
  // the client.
  std::thread main([&app] { app.run(); });
  // The first request waits for the ready event, so that it does not meet an app that is still
  // starting.
  ready.get_future().wait();

  auto client = tolvex::testing::HttpClient::http("127.0.0.1", backend.port());
  for (const auto& c : serve_cases()) {
    SCOPED_TRACE(c.name);
    // The token goes into the query, before any fragment.
    std::string target = c.path.empty() ? "/" : c.path;
    std::string fragment;
    if (auto hash = target.find('#'); hash != std::string::npos) {
      fragment = target.substr(hash);
      target.resize(hash);
    }
    // With a token T, "/toolbar" becomes "/toolbar?token=T", while
    // "/assets/index-CFVywlkk.js?v=1#top" becomes "/assets/index-CFVywlkk.js?v=1&token=T#top". Put
    // after the fragment, the token would no longer be part of the query.
    target += (target.find('?') == std::string::npos ? "?token=" : "&token=") + backend.token() + fragment;
    auto response = client.get(target);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, file_text(kFixtureDir / c.served_file));
    EXPECT_EQ(response->header("Content-Type"), c.type);
    // Over HTTP the allowed origin is the server's own and not the app scheme used in the direct
    // test.
    EXPECT_EQ(response->header("Access-Control-Allow-Origin"), backend.origin());
    const bool html = c.served_file.ends_with(".html");
    EXPECT_EQ(response->header("Content-Security-Policy").has_value(), html);
    if (html) {
      // The policy has to let the page open a web socket to the local server. The check stops
      // before the port number.
      EXPECT_NE(response->header("Content-Security-Policy")->find("connect-src 'self' ws://127.0.0.1:"),
                std::string::npos);
    }
  }
  // The order matters: exit() lets run() return, the join waits for that, and the server and the
  // runtime are taken down after the app has stopped using them.
  app.exit(0);
  main.join();
  backend.stop();
  runtime.shutdown();
}

}  // namespace
}  // namespace tolvex::host
