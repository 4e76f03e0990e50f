// The headless backend's loopback server, over real HTTP and WebSocket
// connections on 127.0.0.1: the checks of token, Host and Origin, the pages
// and scripts it serves, and the bridge between a page and the host.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/app_host.h"
#include "host/bridge.h"
#include "host/headless/headless_backend.h"
#include "json/reader.h"
#include "log/log.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tolvex/test_web_assets.h"

namespace tolvex::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Runs a real AppHost over the headless backend inside the test process and talks to it as a
// browser would, so the tests judge what goes over the wire. The fixture starts the backend first,
// because the host needs its origin, then connects the two and lets a test begin once the main
// thread has reported ready. Plain requests go through http_get; bridge checks go through
// BridgeClient, whose request frames reach the fixture's commands and come back as answer frames
// with the same callback ids. The last test needs no server and only feeds environments to
// headless_requested.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// One GET over a fresh connection. `host` empty: the server's own Host.
HttpAnswer http_get(std::uint16_t port, const std::string& target, std::map<std::string, std::string> headers = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  http::request<http::empty_body> req(http::verb::get, target, 11);
  // The default Host goes in before the caller's headers. Since set replaces a field of the same
  // name, a "Host" entry in `headers` takes its place, which is how the foreign-host cases are
  // made.
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) req.set(name, value);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // These calls take no error code, so a refused or broken connection throws and fails the test;
  // an HTTP refusal such as 403 is an ordinary answer here.
  http::read(socket, buffer, res);
  HttpAnswer out{.status = res.result_int(), .body = res.body(), .headers = {}};
  // The map keeps one value per name, the last one if a field repeats. Its keys are
  // case-sensitive, unlike HTTP field names, so a test must look a header up in the spelling the
  // server sends.
  for (const auto& field : res) out.headers[std::string(field.name_string())] = std::string(field.value());
  return out;
}

// A page's side of the bridge: one WebSocket to /bridge.
class BridgeClient {
 public:
  struct Frame {
    bool text = true;
    std::string data;
  };

  // Connects and performs the handshake; returns the handshake's HTTP status
  // (101 when the server accepted it).
  unsigned open(std::uint16_t port, const std::string& target, std::optional<std::string> origin,
                std::optional<std::string> cookie = std::nullopt) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    // Turns off Nagle's algorithm, so that a small frame goes out at once and does not wait for
    // the acknowledgement of the one before.
    ws_.next_layer().set_option(tcp::no_delay(true));
    // The stream keeps the decorator and runs it when the handshake request is built, so it holds
    // copies of the origin and cookie. An absent value adds no header at all, which differs from
    // sending an empty one.
    ws_.set_option(websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
      if (cookie) req.set(http::field::cookie, *cookie);
    }));
    websocket::response_type res;
    beast::error_code ec;
    // The overload with an error code is needed because a refusal counts as a handshake error. It
    // would otherwise throw, while the tests want the 403 or 404 that `res` still receives.
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    return res.result_int();
  }

  void send_text(const std::string& text) {
    // The text or binary mode stays on the stream for later messages, so both senders set it each
    // time; a test may mix them, as a raw-bytes request does.
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send_binary(const std::vector<std::uint8_t>& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }

  // The next frame, or none within ten seconds.
  std::optional<Frame> read() {
    beast::flat_buffer buffer;
    std::optional<Frame> frame;
    // Reads asynchronously only to get a deadline, which a blocking read lacks. A closed
    // connection or a read error leaves `frame` empty just as the timeout does, so a caller cannot
    // tell these apart.
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      if (!ec) frame = Frame{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    });
    // After an earlier read the context has run out of work and counts as stopped. Without the
    // restart, run_for would return at once and the second read would find nothing.
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    return frame;
  }

  // The next frame as JSON (null when none came or it is not text).
  json::Value read_json() {
    auto frame = read();
    if (!frame || !frame->text) return json::Value();
    auto value = json::parse(frame->data);
    // Text that does not parse gives null as well, so a bad answer shows up as a failed comparison
    // in the test. The frame is used up in either case.
    return value ? *value : json::Value();
  }

 private:
  // Must stay above ws_, which is built on it and has to be destroyed before it.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

// A running host over the headless backend with a few test commands.
class HeadlessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::init({.stdout_output = false}).has_value());
    // The hook copies the text under the mutex because lines can be logged on other threads than
    // the one running the test. It captures the fixture, so TearDown has to remove it before the
    // fixture goes.
    log::set_webview_hook([this](const log::HookLine& line) {
      std::lock_guard lock(log_mutex_);
      log_lines_.emplace_back(line.line);
    });
    // The backend starts before the host is built because the host's options take the backend's
    // origin, which contains the port it listens on.
    ASSERT_TRUE(backend_.start().has_value());
    app_ = std::make_unique<AppHost>(AppOptions{
        .runtime = &runtime_,
        .backend = &backend_,
        .windows = {WindowConfig{.label = "main", .title = "Tolvex", .url = "index.html"}},
        .own_origins = {backend_.origin()},
        .end_process = [](int) {},
    });
    commands_.at_once("echo", args(Required<json::Value>{"value"}), [](json::Value v) { return v; });
    commands_.at_once("bytes", args(), [] { return Bytes{0, 1, 2, 255}; });
    // count_bytes is answered here, ahead of the command table, because it inspects the raw body
    // of the invocation: it answers the size if the body holds bytes and an error otherwise. Other
    // commands go to the table, including unknown ones such as "nope".
    app_->set_invoke_handler([this](Invocation& invocation) {
      if (invocation.command == "count_bytes") {
        const Bytes* bytes = std::get_if<Bytes>(&invocation.body);
        invocation.respond(bytes ? Answer::json(std::to_string(bytes->size())) : Answer::error("no bytes"));
        return true;
      }
      return commands_.dispatch(invocation);
    });
    backend_.serve(*app_);
    // The handler keeps a reference to this local promise. That holds because SetUp waits for the
    // ready event before it returns, and the handler touches the promise for that event alone.
    std::promise<void> ready;
    app_->set_run_event_handler([&ready](AppHost&, const RunEvent& e) {
      if (e.kind == RunEvent::Kind::ready) ready.set_value();
    });
    main_ = std::thread([this] { app_->run(); });
    ready.get_future().wait();
  }

  void TearDown() override {
    // TearDown also runs after an assertion in SetUp has failed. The main thread may then never
    // have started and app_ may be null, so both are touched only if there is a thread to join.
    if (main_.joinable()) {
      app_->exit(0);
      main_.join();
    }
    // The server's thread reaches the host (page requests, page-loaded notices):
    // it ends before the host goes.
    backend_.stop();
    app_.reset();
    runtime_.shutdown();
    // Removed only after the host and the runtime have ended, so lines logged while they shut down
    // are still recorded.
    log::set_webview_hook({});
    log::shutdown();
  }

  std::uint16_t port() const { return backend_.port(); }
  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Appends the token with the separator the target needs: "/assets/a.js" becomes
  // "/assets/a.js?token=...", while "/index.html?label=main" becomes
  // "/index.html?label=main&token=...".
  std::string with_token(const std::string& target) const {
    return target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + backend_.token();
  }
  std::string bridge_target() const { return with_token("/bridge?label=main"); }
  std::vector<std::string> log_lines() {
    // Returns a copy made under the lock, so a test can walk the lines while other threads go on
    // logging.
    std::lock_guard lock(log_mutex_);
    return log_lines_;
  }

  // Declared before backend_, whose state file path is taken from it, so the folder is created
  // first and removed after the backend is gone.
  testing::TempDir dir_;
  runtime::Runtime runtime_{runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  HeadlessBackend backend_{HeadlessOptions{.state_file = dir_.path() / "headless.json",
                                           .assets = AssetProvider(generated::test_web_assets())}};
  Commands commands_;
  // A pointer, because the host can be built only once the backend has started, and because
  // TearDown destroys it at a fixed point, between the backend's stop and the runtime's shutdown.
  std::unique_ptr<AppHost> app_;
  std::thread main_;
  std::mutex log_mutex_;
  std::vector<std::string> log_lines_;
};

TEST_F(HeadlessServer, RefusesRequestsWithoutTokenOrWithForeignHostOrOrigin) {
  const std::string port_text = std::to_string(port());
  struct Case {
    std::string name;
    std::string target;
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  const std::string page = "/index.html?label=main";
  const std::string cookie = "a=b; tolvex_token_" + port_text + "=" + backend_.token();
  // The wrong token has the full 64 characters and the shortened one 63, so both a content and a
  // length mismatch are covered. The Sec-Fetch rows matter because a page on another port of this
  // machine is still the same site: the browser would attach even a strict cookie to its requests,
  // so the cookie alone must not be enough.
  const std::vector<Case> cases = {
      {"no token", page, {}, 403},
      {"wrong token", page + "&token=" + std::string(64, '0'), {}, 403},
      {"token of another length", page + "&token=" + backend_.token().substr(1), {}, 403},
      {"foreign host", with_token(page), {{"Host", "example.com:" + port_text}}, 403},
      {"loopback host on another port", with_token(page), {{"Host", "127.0.0.1:1"}}, 403},
      {"foreign origin", with_token(page), {{"Origin", "http://example.com"}}, 403},
      {"own origin on another port", with_token(page), {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"wrong cookie", page, {{"Cookie", "tolvex_token_" + port_text + "=nope"}}, 403},
      {"token cookie of another port", page, {{"Cookie", "tolvex_token_1=" + backend_.token()}}, 403},
      {"token in the query", with_token(page), {}, 200},
      // The cookie alone serves a top-level navigation and the own pages' requests.
      {"token cookie alone", page, {{"Cookie", cookie}}, 403},
      {"token cookie, navigation", page, {{"Cookie", cookie}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 200},
      {"token cookie, navigation of a frame", page,
       {{"Cookie", cookie}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, 403},
      {"token cookie, own page's request", "/__tolvex__/bridge.js?label=main",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "no-cors"}}, 200},
      {"token cookie, script of another port's page", "/__tolvex__/bridge.js?label=main",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "script"}}, 403},
      {"token cookie, fetch of another site", page, {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"own origin", with_token(page), {{"Origin", own_origin()}}, 200},
      {"localhost host and origin", with_token(page),
       {{"Host", "localhost:" + port_text}, {"Origin", "http://localhost:" + port_text}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_get(port(), c.target, c.headers).status, c.status);
  }

  struct WsCase {
    std::string name;
    std::string target;
    // Unset means no Origin header. The bridge refuses that even with a valid token, whereas a
    // plain GET with the token in its query is served without one.
    std::optional<std::string> origin;
    unsigned status;
    std::optional<std::string> cookie = std::nullopt;
  };
  // The unknown window is asked for with a valid token and origin, so its 404 shows that the label
  // is judged separately from the access checks, which answer 403.
  const std::vector<WsCase> ws_cases = {
      {"no origin", bridge_target(), std::nullopt, 403},
      {"foreign origin", bridge_target(), "http://example.com", 403},
      {"no token", "/bridge?label=main", own_origin(), 403},
      {"token cookie, own origin", "/bridge?label=main", own_origin(), 101, cookie},
      {"token cookie, another port's origin", "/bridge?label=main", "http://127.0.0.1:1", 403, cookie},
      {"token cookie, no origin", "/bridge?label=main", std::nullopt, 403, cookie},
      {"unknown window", with_token("/bridge?label=nowhere"), own_origin(), 404},
      {"accepted", bridge_target(), own_origin(), 101},
  };
  for (const auto& c : ws_cases) {
    SCOPED_TRACE(c.name);
    BridgeClient client;
    EXPECT_EQ(client.open(port(), c.target, c.origin, c.cookie), c.status);
  }
}

TEST_F(HeadlessServer, ServesPagesAssetsAndTheBridgeScriptAndWritesItsAddress) {
  auto page = http_get(port(), with_token("/index.html?label=main"));
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers["Content-Type"], "text/html");
  // The bridge loads first, right inside the head element.
  EXPECT_NE(page.body.find("<head><script src=\"/__tolvex__/bridge.js?label=main\"></script>"), std::string::npos)
      << page.body;
  EXPECT_EQ(page.headers["Set-Cookie"],
            "tolvex_token_" + std::to_string(port()) + "=" + backend_.token() + "; Path=/; HttpOnly; SameSite=Strict");
  // The policy lets the page reach its bridge socket on this server.
  const std::string ws = "ws://127.0.0.1:" + std::to_string(port()) + " ws://localhost:" + std::to_string(port());
  // Compares the whole header with the host's own policy builder. The check after it looks for the
  // literal connect-src text, so a change inside the builder that lost the sockets would still be
  // noticed.
  EXPECT_EQ(page.headers["Content-Security-Policy"], content_security_policy(std::vector<std::string>{
                                                         "ws://127.0.0.1:" + std::to_string(port()),
                                                         "ws://localhost:" + std::to_string(port())}));
  EXPECT_NE(page.headers["Content-Security-Policy"].find("connect-src 'self' " + ws + ";"), std::string::npos);
  EXPECT_EQ(page.headers["Access-Control-Allow-Origin"], own_origin());

  // A route of the web UI shows the window's page too; an asset is served as is.
  EXPECT_NE(http_get(port(), with_token("/notifications/idle?label=main")).body.find("bridge.js"), std::string::npos);
  auto asset = http_get(port(), with_token("/assets/index-CFVywlkk.js"));
  EXPECT_EQ(asset.status, 200u);
  EXPECT_EQ(asset.body, platform::read_file(std::string(TOLVEX_TEST_WEB_DIR) + "/assets/index-CFVywlkk.js").value());
  EXPECT_EQ(asset.headers["Content-Type"], "text/javascript");
  // Uses count because operator[] would insert an empty entry, and so could not tell a missing
  // header from an empty one.
  EXPECT_EQ(asset.headers.count("Content-Security-Policy"), 0u);
  // Unknown files get the index document; without a known window it carries no bridge.
  auto missing = http_get(port(), with_token("/assets/missing.js"));
  EXPECT_EQ(missing.status, 200u);
  EXPECT_EQ(missing.headers["Content-Type"], "text/html");
  EXPECT_EQ(missing.body.find("bridge.js"), std::string::npos);
  EXPECT_EQ(http_get(port(), with_token("/index.html?label=nowhere")).body.find("bridge.js"), std::string::npos);

  auto script = http_get(port(), with_token("/__tolvex__/bridge.js?label=main"));
  ASSERT_EQ(script.status, 200u);
  // The script holds no token, and its socket is on the server's own origin
  // (the name the page used), whatever the page's location says.
  EXPECT_EQ(script.body.find(backend_.token()), std::string::npos);
  EXPECT_NE(script.body.find("var config = {\"label\":\"main\",\"socket\":\"ws://127.0.0.1:" + std::to_string(port()) +
                             "/bridge?label=main\"}"),
            std::string::npos);
  EXPECT_EQ(script.body.find("location"), std::string::npos);
  auto by_name = http_get(port(), with_token("/__tolvex__/bridge.js?label=main"),
                          {{"Host", "localhost:" + std::to_string(port())}});
  EXPECT_NE(by_name.body.find("\"socket\":\"ws://localhost:" + std::to_string(port()) + "/bridge?label=main\""),
            std::string::npos);
  EXPECT_NE(script.body.find("window.__TOLVEX_TRANSPORT__ = {"), std::string::npos);
  EXPECT_NE(script.body.find(std::string(bridge_script())), std::string::npos);

  // The window's web view reports its page on the server's own origin.
  EXPECT_EQ(app_->windows().get("main")->webview()->url(), own_origin() + "/index.html?label=main");

  // The address is written only when published (by the single instance) and
  // withdrawn once.
  const auto state_file = dir_.path() / "headless.json";
  EXPECT_FALSE(std::filesystem::exists(state_file));
  ASSERT_TRUE(backend_.publish_state().has_value());
  auto state = platform::read_file(state_file);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*json::parse(*state), json::Value(json::Object{{"url", own_origin() + "/"}, {"token", backend_.token()}}));
  struct stat info {};
  ASSERT_EQ(::stat(state_file.c_str(), &info), 0);
  // The file contains the token, so only its owner may read or write it; the mask drops the file
  // type bits from the mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  backend_.withdraw_state();
  EXPECT_FALSE(std::filesystem::exists(state_file));
  // Puts a foreign file at the same path after the withdrawal. The second withdraw_state must
  // leave it alone, or an ending instance would delete the address of the one that followed it.
  ASSERT_TRUE(platform::write_file_atomic(state_file, "another instance's address").has_value());
  backend_.withdraw_state();
  EXPECT_TRUE(std::filesystem::exists(state_file));
  EXPECT_EQ(backend_.token().size(), 64u);
  EXPECT_EQ(backend_.token().find_first_not_of("0123456789abcdef"), std::string::npos);

  for (const auto& line : log_lines()) EXPECT_EQ(line.find(backend_.token()), std::string::npos) << line;
}

TEST_F(HeadlessServer, BridgesCallsEventsAndRawBytes) {
  BridgeClient page;
  ASSERT_EQ(page.open(port(), bridge_target(), own_origin()), 101u);

  page.send_text(R"({"cmd":"echo","callback":1,"error":2,"payload":{"value":{"a":[1,"x"]}}})");
  EXPECT_EQ(page.read_json(), *json::parse(R"({"kind":"answer","callback":1,"error":2,"ok":true,"value":{"a":[1,"x"]}})"));

  page.send_text(R"({"cmd":"nope","callback":3,"error":4,"payload":{}})");
  EXPECT_EQ(page.read_json(), *json::parse(R"({"kind":"answer","callback":3,"error":4,"ok":false,"value":"Command nope not found"})"));

  // A raw-bytes answer: the message without "value", then the bytes.
  page.send_text(R"({"cmd":"bytes","callback":5,"error":6,"payload":{}})");
  EXPECT_EQ(page.read_json(), *json::parse(R"({"kind":"answer","callback":5,"error":6,"ok":true})"));
  auto bytes = page.read();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_FALSE(bytes->text);
  // The length is given because the first byte is zero; built from the literal alone, the string
  // would be empty.
  EXPECT_EQ(bytes->data, std::string("\x00\x01\x02\xff", 4));

  // A raw-bytes request: the request without "payload", then the bytes.
  page.send_text(R"({"cmd":"count_bytes","callback":7,"error":8})");
  page.send_binary({9, 8, 7, 6, 5});
  EXPECT_EQ(page.read_json(), *json::parse(R"({"kind":"answer","callback":7,"error":8,"ok":true,"value":5})"));

  // A page listener receives a native emission.
  page.send_text(R"({"cmd":"plugin:event|listen","callback":9,"error":10,)"
                 R"("payload":{"event":"tick","target":{"kind":"Any"},"handler":11}})");
  // The listen answer is read before anything is emitted, so the listener is known to be
  // registered. Its value is the listener's id, which the event must carry next to the handler
  // number 11 from the request.
  json::Value listened = page.read_json();
  ASSERT_EQ(listened["ok"], json::Value(true)) << json_text(listened);
  ASSERT_TRUE(app_->events().emit("tick", json::Value(json::Object{{"n", 1}})).has_value());
  json::Value event = page.read_json();
  EXPECT_EQ(event["kind"], json::Value("event"));
  EXPECT_EQ(event["handler"], json::Value(11));
  EXPECT_EQ(event["event"], json::Value("tick"));
  EXPECT_EQ(event["id"], listened["value"]);
  EXPECT_EQ(event["payload"], json::Value(json::Object{{"n", 1}}));
}

// A message over 64 MiB (text, or the bytes of a raw-bytes request) is read,
// dropped and reported; the bridge stays open and answers the next call.
TEST_F(HeadlessServer, AMessageOverTheLimitIsDroppedAndTheBridgeStaysOpen) {
  tolvex::testing::LogCapture log;
  BridgeClient page;
  ASSERT_EQ(page.open(port(), bridge_target(), own_origin()), 101u);
  const std::string head = R"({"cmd":"echo","callback":1,"error":2,"payload":{"value":")";
  const std::string tail = R"("}})";
  // The padding fills what head and tail leave over, which makes the whole message 67108865 bytes,
  // one more than the limit.
  page.send_text(head + std::string(64 * 1024 * 1024 + 1 - head.size() - tail.size(), 'x') + tail);
  page.send_text(R"({"cmd":"count_bytes","callback":3,"error":4})");
  page.send_binary(std::vector<std::uint8_t>(64 * 1024 * 1024 + 1, 7));
  // Exactly at the limit is taken.
  page.send_text(R"({"cmd":"count_bytes","callback":5,"error":6})");
  page.send_binary(std::vector<std::uint8_t>(64 * 1024 * 1024, 7));
  // The first frame to arrive belongs to callback 5, so the oversized calls with callbacks 1 and 3
  // got no answer ahead of it.
  EXPECT_EQ(page.read_json(), *json::parse(R"({"kind":"answer","callback":5,"error":6,"ok":true,"value":67108864})"));
  page.send_text(R"({"cmd":"echo","callback":7,"error":8,"payload":{"value":true}})");
  EXPECT_EQ(page.read_json(), *json::parse(R"({"kind":"answer","callback":7,"error":8,"ok":true,"value":true})"));
  // The second warning begins with the text of the first, so a count of one for each holds only if
  // entire messages are matched, not parts of them.
  EXPECT_EQ(log.count("bridge: dropped a message of `main`: larger than 67108864 bytes"), 1U);
  EXPECT_EQ(log.count("bridge: dropped a message of `main`: larger than 67108864 bytes (with the request it carried "
                      "the bytes of)"),
            1U);
}

TEST_F(HeadlessServer, ANewPageOfAWindowReplacesTheOldOne) {
  BridgeClient first;
  // Both clients connect with the label main, as a reloaded page would; a window has one bridge at
  // a time and the newer connection gets it.
  ASSERT_EQ(first.open(port(), bridge_target(), own_origin()), 101u);
  BridgeClient second;
  ASSERT_EQ(second.open(port(), bridge_target(), own_origin()), 101u);
  EXPECT_FALSE(first.read().has_value());  // closed by the server
  second.send_text(R"({"cmd":"echo","callback":1,"error":2,"payload":{"value":true}})");
  EXPECT_EQ(second.read_json()["value"], json::Value(true));
}

// A page that connects while the main thread is busy (a loaded machine, a long main-thread
// task) has its calls read only once the main thread has taken it for the window's new
// document: read before, they would belong to the old one and their answers be dropped.
TEST_F(HeadlessServer, APageConnectingWhileTheMainThreadIsBusyHasItsFirstCallAnswered) {
  // Two signals frame the busy period: `holding` says that the main thread is occupied and
  // `release` lets it go. If an assertion ends the test early, destroying `release` also makes the
  // shared future ready, so the join in TearDown does not hang.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  ASSERT_TRUE(app_->run_on_main_thread([released, &holding] {
    holding.set_value();
    released.wait();
  }));
  // Without this wait the page could connect before the main thread is really blocked, and the
  // case would not be exercised.
  holding.get_future().wait();
  BridgeClient page;
  // The handshake has to succeed while the main thread is still held, so accepting a bridge must
  // not depend on it.
  ASSERT_EQ(page.open(port(), bridge_target(), own_origin()), 101u);
  page.send_text(R"({"cmd":"echo","callback":1,"error":2,"payload":{"value":"first"}})");
  // Longer than the server ever waited for the main thread before it read on.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  release.set_value();
  EXPECT_EQ(page.read_json()["value"], json::Value("first"));
}

TEST(HeadlessChoice, HeadlessWhenAskedForOrWithoutDisplay) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool headless;
  };
  const std::vector<Case> cases = {
      {"no display", {}, true},
      {"empty display", {{"DISPLAY", ""}}, true},
      {"X display", {{"DISPLAY", ":0"}}, false},
      {"Wayland display", {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {"asked for", {{"DISPLAY", ":0"}, {"TOLVEX_HOST", "headless"}}, true},
      {"another host", {{"DISPLAY", ":0"}, {"TOLVEX_HOST", "gtk"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the process environment, so the cases do not depend on the machine's display.
    // An unset variable gives no value and an empty one gives "", and the first two cases expect
    // both to count as no display.
    auto env = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(headless_requested(env), c.headless);
  }
}

}  // namespace
}  // namespace tolvex::host
