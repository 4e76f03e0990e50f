// Boost.Asio executor comparisons trip a false positive of this warning at -O2.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "host/headless/headless_backend.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <utility>

#include "base/text.h"
#include "host/bridge.h"
#include "json/reader.h"
#include "log/log.h"
#include "platform/files.h"
#include "runtime/threads.h"

namespace tolvex::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "tolvex_desktop::host::headless";
constexpr std::string_view kBridgeScriptPath = "/__tolvex__/bridge.js";
constexpr std::string_view kBridgePath = "/bridge";
// The largest message a page may send (text or bytes), and the piece size it
// is read in.
constexpr std::size_t kMaxPageMessage = 64 * 1024 * 1024;
constexpr std::size_t kReadPiece = 1024 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("no random bytes for the token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

// A request target split into its path and decoded query parameters.
struct Target {
  std::string path;
  std::map<std::string, std::string, std::less<>> query;

  [[nodiscard]] std::optional<std::string> param(std::string_view name) const {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
  }
};

Target split_target(std::string_view target) {
  Target out;
  auto question = target.find('?');
  out.path = percent_decode(target.substr(0, question), true);
  if (question == std::string_view::npos) return out;
  std::string_view rest = target.substr(question + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    out.query.emplace(std::move(key), std::move(value));  // the first of repeated keys wins
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

std::optional<std::string> cookie(const Request& req, std::string_view name) {
  auto [first, last] = req.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = view(field->value());
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      pair = ascii_trim_start(pair, " ");
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      rest = rest.substr(semi + 1);
    }
  }
  return std::nullopt;
}

// The path a window's page is served under, from its configured URL:
// "tolvex://localhost/toolbar" and "/toolbar" give "/toolbar", "index.html"
// gives "/index.html".
std::string page_path_of(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    auto slash = url.find('/', scheme + 3);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  url = url.substr(0, url.find_first_of("?#"));
  if (url.empty() || url == "/") return "/index.html";
  if (url.front() != '/') return "/" + std::string(url);
  return std::string(url);
}

// Loads the bridge before anything else of the page: right after the opening
// head tag, or at the very start when there is none. The script is a
// same-origin request of the page, which carries the run's cookie.
std::string inject_bridge(std::string html, std::string_view label) {
  std::string tag = "<script src=\"" + std::string(kBridgeScriptPath) + "?label=" + percent_encode(label) +
                    "\"></script>";
  std::size_t at = 0;
  for (std::size_t i = 0; i + 5 <= html.size(); ++i) {
    if (ascii_iequals(std::string_view(html).substr(i, 5), "<head")) {
      auto close = html.find('>', i);
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  html.insert(at, tag);
  return html;
}

// The page side of the transport: one WebSocket per page to /bridge, at the
// address the server put in the config (its own origin, never the page's
// location). It holds no token: the socket is a same-origin request that
// carries the run's cookie.
constexpr std::string_view kTransportScript = R"tolvex_js((function () {
  if (window.__TOLVEX_TRANSPORT__) return;
  var config = __TOLVEX_CONFIG__;
  var socket = null;
  var open = false;
  var outbox = [];
  var awaiting = null;  // a message whose bytes come in the next binary frame
  function post(frame) {
    if (open) socket.send(frame); else outbox.push(frame);
  }
  function connect() {
    socket = new WebSocket(config.socket);
    socket.binaryType = 'arraybuffer';
    socket.onopen = function () {
      open = true;
      var waiting = outbox;
      outbox = [];
      waiting.forEach(function (frame) { socket.send(frame); });
    };
    socket.onmessage = function (e) {
      if (typeof e.data === 'string') {
        var message = JSON.parse(e.data);
        if (message.kind !== 'event' && !('value' in message)) { awaiting = message; return; }
        window.__TOLVEX_BRIDGE__.receive(message, null);
      } else if (awaiting) {
        var m = awaiting;
        awaiting = null;
        window.__TOLVEX_BRIDGE__.receive(m, new Uint8Array(e.data));
      }
    };
    socket.onclose = function () { open = false; };
  }
  window.__TOLVEX_TRANSPORT__ = {
    label: config.label,
    send: function (request, bytes) {
      post(request);
      if (bytes) post(bytes);
    },
  };
  connect();
})();
)tolvex_js";

// `host` is the request's Host, one of the server's own names.
std::string transport_script(std::string_view label, std::string_view host) {
  const std::string socket = "ws://" + std::string(host) + std::string(kBridgePath) + "?label=" + percent_encode(label);
  std::string config = "{\"label\":" + json_string(label) + ",\"socket\":" + json_string(socket) + "}";
  std::string script(kTransportScript);
  static constexpr std::string_view kPlaceholder = "__TOLVEX_CONFIG__";
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), config);
  return script;
}

}  // namespace

// ---- The window ---------------------------------------------------------------------

// An in-memory window whose page lives behind the server.
class HeadlessBackend::PageWindow final : public NativeWindow, public PageSink {
 public:
  PageWindow(HeadlessBackend& backend, const WindowConfig& config, WindowEventSink events,
             std::shared_ptr<std::vector<Monitor>> monitors)
      : backend_(backend),
        label_(config.label),
        path_(page_path_of(config.url)),
        model_(config, std::move(events), std::move(monitors)) {}
  ~PageWindow() override { backend_.forget(this); }

  [[nodiscard]] const std::string& label() const noexcept { return label_; }
  [[nodiscard]] InMemoryWindow::State state() const { return model_.state(); }
  [[nodiscard]] InMemoryWindow& model() noexcept { return model_; }

  Result<void> show() override { return model_.show(); }
  Result<void> hide() override { return model_.hide(); }
  Result<void> set_focus() override { return model_.set_focus(); }
  Result<void> unminimize() override { return model_.unminimize(); }
  Result<void> set_size(Size size) override { return model_.set_size(size); }
  Result<void> set_position(Position position) override { return model_.set_position(position); }
  Result<void> set_always_on_top(bool on_top) override { return model_.set_always_on_top(on_top); }
  Result<void> set_skip_taskbar(bool skip) override { return model_.set_skip_taskbar(skip); }
  Result<void> set_topmost_tool(bool no_activate) override { return model_.set_topmost_tool(no_activate); }
  Result<void> show_topmost_no_activate() override { return model_.show_topmost_no_activate(); }
  Result<void> set_visible_on_all_workspaces(bool all) override { return model_.set_visible_on_all_workspaces(all); }
  Result<void> set_page_zoom(double zoom) override { return model_.set_page_zoom(zoom); }
  Result<double> page_zoom() override { return model_.page_zoom(); }
  Result<void> open_devtools() override { return model_.open_devtools(); }
  Result<void> start_dragging() override { return model_.start_dragging(); }
  Result<void> destroy() override { return model_.destroy(); }
  Result<bool> is_visible() override { return model_.is_visible(); }
  Result<bool> is_minimized() override { return model_.is_minimized(); }
  Result<bool> is_visible_and_not_minimized() override { return model_.is_visible_and_not_minimized(); }
  Result<bool> is_focused() override { return model_.is_focused(); }
  Result<bool> is_fullscreen() override { return model_.is_fullscreen(); }
  Result<PhysicalSize> inner_size() override { return model_.inner_size(); }
  Result<PhysicalSize> outer_size() override { return model_.outer_size(); }
  Result<PhysicalPosition> outer_position() override { return model_.outer_position(); }
  Result<double> scale_factor() override { return model_.scale_factor(); }
  Result<std::optional<Monitor>> current_monitor() override { return model_.current_monitor(); }

  std::string url() override { return backend_.origin() + path_ + "?label=" + percent_encode(label_); }
  PageSink& page() override { return *this; }
  void deliver(PageMessage message) override;

 private:
  HeadlessBackend& backend_;
  const std::string label_;
  const std::string path_;
  InMemoryWindow model_;
};

// ---- The server ---------------------------------------------------------------------

// The loopback HTTP and WebSocket server. Everything below runs on the
// server's one thread except `listen`, `start`, `stop` and `send`.
class HeadlessBackend::Server {
 public:
  Server(HeadlessBackend& backend, AssetProvider assets) : backend_(backend), assets_(std::move(assets)) {}
  ~Server() { stop(); }

  Result<std::uint16_t> listen() {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    if (acceptor_.open(endpoint.protocol(), ec); ec) return fail("cannot open the loopback socket: " + ec.message());
    if (acceptor_.bind(endpoint, ec); ec) return fail("cannot bind 127.0.0.1: " + ec.message());
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) {
      return fail("cannot listen on 127.0.0.1: " + ec.message());
    }
    auto local = acceptor_.local_endpoint(ec);
    if (ec) return fail("cannot read the listening port: " + ec.message());
    return local.port();
  }

  void start() {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] {
      runtime::name_this_thread("headless-serve");
      io_.run();
    });
  }

  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Any thread: queues a message for the current page of `label`.
  void send(std::string label, EncodedPageMessage message) {
    asio::post(io_, [this, label = std::move(label), message = std::move(message)]() mutable {
      auto it = pages_.find(label);
      if (it != pages_.end()) it->second->queue(std::move(message));
    });
  }

 private:
  // One page's WebSocket. Writes go one at a time from the outbox.
  struct Page : std::enable_shared_from_this<Page> {
    Page(beast::tcp_stream stream, std::string page_label) : ws(std::move(stream)), label(std::move(page_label)) {}

    void queue(EncodedPageMessage message) {
      if (!open) return;
      outbox.emplace_back(true, std::move(message.json));
      if (message.bytes) outbox.emplace_back(false, std::string(message.bytes->begin(), message.bytes->end()));
      pump();
    }
    void pump() {
      if (writing || outbox.empty() || !open) return;
      writing = true;
      ws.text(outbox.front().first);
      ws.async_write(asio::buffer(outbox.front().second),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->writing = false;
                       if (ec || !self->open) {
                         self->close();
                         return;
                       }
                       self->outbox.pop_front();
                       self->pump();
                     });
    }
    // The message being written stays until its write ends (the write reads
    // it, and its end takes it off): a page replaced while a write to it was
    // under way freed it twice before.
    void close() {
      open = false;
      if (writing) {
        outbox.erase(std::next(outbox.begin()), outbox.end());
      } else {
        outbox.clear();
      }
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    }

    websocket::stream<beast::tcp_stream> ws;
    const std::string label;
    std::deque<std::pair<bool, std::string>> outbox;  // (text frame?, data)
    bool writing = false;
    bool open = true;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // Bridge messages are small and answer each other: no coalescing delay.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io_, http_session(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  // Why a request is refused, or empty when it passes the checks.
  [[nodiscard]] std::optional<std::string_view> refusal(const Request& req, const Target& target, bool upgrade) const {
    const std::string port = std::to_string(backend_.port_);
    std::string_view host = view(req[http::field::host]);
    if (host != "127.0.0.1:" + port && !ascii_iequals(host, "localhost:" + port)) return "wrong host";
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) {
      if (upgrade) return "no origin";
    } else {
      std::string_view o = view(origin->value());
      if (o != "http://127.0.0.1:" + port && !ascii_iequals(o, "http://localhost:" + port)) return "wrong origin";
    }
    if (auto query_token = target.param("token"); query_token && same_secret(*query_token, backend_.token_)) {
      return std::nullopt;
    }
    auto cookie_token = cookie(req, cookie_name());
    if (!cookie_token || !same_secret(*cookie_token, backend_.token_)) return "no valid token";
    // The cookie reaches this server from any page of this host (the ports of
    // one host are one site), so alone it proves nothing: it counts for a
    // request of one of this server's own pages (the browser's Sec-Fetch-Site,
    // or for the socket the Origin checked above, which a page cannot forge)
    // and for a top-level navigation, whose answer the navigating page cannot
    // read (a reload or a bookmark of a page).
    if (view(req["Sec-Fetch-Site"]) == "same-origin" || (upgrade && origin != req.end())) return std::nullopt;
    const std::string_view dest = view(req["Sec-Fetch-Dest"]);
    if (view(req["Sec-Fetch-Mode"]) == "navigate" && (dest.empty() || dest == "document")) return std::nullopt;
    return "the token cookie alone, from another page";
  }

  [[nodiscard]] std::string cookie_name() const { return "tolvex_token_" + std::to_string(backend_.port_); }

  // The pages' policy: their bridge socket is on this server's ws:// origin.
  [[nodiscard]] std::string csp() const {
    const std::string port = std::to_string(backend_.port_);
    const std::string sources[] = {"ws://127.0.0.1:" + port, "ws://localhost:" + port};
    return content_security_policy(sources);
  }

  static Response respond(const Request& req, http::status status, std::string_view content_type, std::string body) {
    Response res(status, req.version());
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }
  static Response plain(const Request& req, http::status status, std::string text) {
    return respond(req, status, "text/plain; charset=utf-8", std::move(text) + "\n");
  }

  Response route(const Request& req, const Target& target) {
    if (req.method() != http::verb::get) return plain(req, http::status::method_not_allowed, "Method Not Allowed");
    auto label = target.param("label");
    bool known = label && backend_.has_window(*label);
    Response res;
    if (target.path == kBridgeScriptPath) {
      if (!known) return plain(req, http::status::not_found, "Unknown window");
      res = respond(req, http::status::ok, "text/javascript; charset=utf-8",
                    backend_.options_.page_script + transport_script(*label, view(req[http::field::host])) +
                        std::string(bridge_script()));
    } else if (target.path == kBridgePath) {
      return plain(req, http::status::bad_request, "WebSocket upgrade expected");
    } else {
      const std::string origin = backend_.origin();
      AssetResponse asset = serve_app_asset(assets_, origin + std::string(view(req.target())), origin,
                                            ServeOptions{.prefix = origin, .csp = csp()});
      std::string body(asset.body.begin(), asset.body.end());
      if (known && asset.key == "/index.html") body = inject_bridge(std::move(body), *label);
      std::string content_type(asset.header("Content-Type").value_or("text/plain; charset=utf-8"));
      res = respond(req, static_cast<http::status>(asset.status), content_type, std::move(body));
      for (const auto& [name, value] : asset.headers) {
        if (name != "Content-Type") res.set(name, value);
      }
    }
    // A page opened with the token in its address keeps it for its own
    // requests (scripts, styles, the socket) in a cookie of this port.
    if (target.param("token")) {
      res.set(http::field::set_cookie, cookie_name() + "=" + backend_.token_ + "; Path=/; HttpOnly; SameSite=Strict");
    }
    return res;
  }

  asio::awaitable<void> http_session(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      Request req;
      stream.expires_after(std::chrono::seconds(60));
      auto [read_ec, read_n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      (void)read_n;
      if (read_ec) break;
      Target target = split_target(view(req.target()));
      bool upgrade = websocket::is_upgrade(req);
      Response res;
      if (auto why = refusal(req, target, upgrade)) {
        log::debug(kLogTarget, "refused a request for {}: {}", target.path, *why);
        res = plain(req, http::status::forbidden, "Forbidden");
      } else if (upgrade) {
        auto label = target.param("label");
        if (target.path == kBridgePath && label && backend_.has_window(*label)) {
          stream.expires_never();
          co_await bridge_session(std::make_shared<Page>(std::move(stream), *label), std::move(req));
          co_return;
        }
        res = plain(req, http::status::not_found, "Not Found");
      } else {
        res = route(req, target);
      }
      bool keep_alive = res.keep_alive();
      auto [write_ec, write_n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      (void)write_n;
      if (write_ec || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> bridge_session(std::shared_ptr<Page> page, Request req) {
    page->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The size limit is kept by the reading loop below, which drops an
    // oversized message and keeps the bridge (Beast's own limit would close it).
    page->ws.read_message_max(0);
    auto [accept_ec] = co_await page->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return;
    // The newest page of a window replaces an older one (a reload).
    if (auto it = pages_.find(page->label); it != pages_.end()) it->second->close();
    pages_[page->label] = page;
    // Reported before this page's first request is read, so that its calls
    // and listeners belong to the new document.
    co_await page_loaded(page->label);
    log::debug(kLogTarget, "page of window `{}` connected", page->label);

    beast::flat_buffer buffer;
    std::optional<std::string> awaiting_bytes;  // a request whose bytes come in the next frame
    bool open = true;
    while (open) {
      // One message, read in pieces; past the limit the rest is read and dropped.
      std::string data;
      bool too_large = false;
      do {
        auto [ec, n] = co_await page->ws.async_read_some(buffer, kReadPiece, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
          open = false;
          break;
        }
        if (!too_large && data.size() + buffer.size() > kMaxPageMessage) {
          too_large = true;
          std::string().swap(data);
        }
        if (!too_large) data += beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
      } while (!page->ws.is_message_done());
      if (!open) break;
      if (too_large) {
        log::error(kLogTarget, "bridge: dropped a message of `{}`: larger than {} bytes{}", page->label,
                   kMaxPageMessage, awaiting_bytes ? " (with the request it carried the bytes of)" : "");
        awaiting_bytes.reset();
        continue;
      }
      if (page->ws.got_text()) {
        if (awaiting_bytes) log::warn(kLogTarget, "bridge: a raw-bytes request of `{}` came without its bytes", page->label);
        awaiting_bytes.reset();
        auto value = json::parse(data);
        if (value && value->is_object() && !value->as_object()->contains("payload")) {
          awaiting_bytes = std::move(data);
          continue;
        }
        dispatch(page->label, data, std::nullopt);
      } else if (awaiting_bytes) {
        std::string text = std::move(*awaiting_bytes);
        awaiting_bytes.reset();
        dispatch(page->label, text, Bytes(data.begin(), data.end()));
      }
    }
    if (auto it = pages_.find(page->label); it != pages_.end() && it->second == page) pages_.erase(it);
    page->close();
    log::debug(kLogTarget, "page of window `{}` disconnected", page->label);
  }

  // Reports the new page and resumes once the report is done, however long
  // the main thread takes; the other pages are served meanwhile. (A page's
  // request read before it would belong to the old document: its answer and
  // its listeners would be dropped with that document's.)
  asio::awaitable<void> page_loaded(const std::string& label) {
    std::shared_ptr<const PageLoadedHook> hook;
    {
      std::lock_guard lock(backend_.mutex_);
      hook = backend_.page_loaded_;
    }
    if (!hook || !*hook) co_return;
    auto reported = std::make_shared<std::atomic<bool>>(false);
    (*hook)(label, [reported] { reported->store(true); });
    asio::steady_timer poll(io_);
    while (!reported->load()) {
      poll.expires_after(std::chrono::milliseconds(2));
      auto [ec] = co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  void dispatch(const std::string& label, std::string_view text, std::optional<Bytes> bytes) {
    auto request = parse_page_request(text, std::move(bytes));
    if (!request) {
      log::warn(kLogTarget, "bridge: dropped a request of `{}`: {}", label, request.error().message());
      return;
    }
    std::shared_ptr<const PageRequestHandler> handler;
    {
      std::lock_guard lock(backend_.mutex_);
      handler = backend_.handler_;
    }
    if (handler && *handler) (*handler)(label, std::move(*request));
  }

  HeadlessBackend& backend_;
  AssetProvider assets_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::map<std::string, std::shared_ptr<Page>, std::less<>> pages_;  // server thread only; the current page per label
};

void HeadlessBackend::PageWindow::deliver(PageMessage message) {
  backend_.server_->send(label_, encode_page_message(message));
}

// ---- The backend --------------------------------------------------------------------

HeadlessBackend::HeadlessBackend(HeadlessOptions options)
    : options_(std::move(options)),
      monitors_(std::make_shared<std::vector<Monitor>>(std::vector<Monitor>{Monitor{
          .name = "headless-0",
          .size = {1920, 1080},
          .position = {0, 0},
          .work_area = {.position = {0, 0}, .size = {1920, 1040}},
          .scale_factor = 1.0,
      }})) {
  server_ = std::make_unique<Server>(*this, options_.assets);
}

HeadlessBackend::~HeadlessBackend() { stop(); }

Result<void> HeadlessBackend::start() {
  auto token = random_token();
  if (!token) return fail(token.error().with_context("headless backend"));
  token_ = std::move(*token);
  auto port = server_->listen();
  if (!port) return fail(port.error().with_context("headless backend"));
  port_ = *port;
  server_->start();
  log::info(kLogTarget, "headless backend serving on {}", origin());
  return {};
}

void HeadlessBackend::stop() { server_->stop(); }

Result<void> HeadlessBackend::publish_state() {
  if (options_.state_file.empty()) return {};
  std::string state = "{\"url\":" + json_string(origin() + "/") + ",\"token\":" + json_string(token_) + "}\n";
  std::lock_guard lock(mutex_);
  if (auto r = platform::write_file_atomic(options_.state_file, state); !r) {
    return fail(r.error().with_context("headless backend"));
  }
  published_ = true;
  return {};
}

void HeadlessBackend::withdraw_state() {
  std::lock_guard lock(mutex_);
  if (!std::exchange(published_, false)) return;
  std::error_code ec;
  std::filesystem::remove(options_.state_file, ec);
  if (ec) log::warn(kLogTarget, "failed to remove {}: {}", options_.state_file.string(), ec.message());
}

std::string HeadlessBackend::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HeadlessBackend::page_url(std::string_view label) const {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [l, window] : windows_) {
      if (l == label) return window->url();
    }
  }
  return origin() + "/index.html?label=" + percent_encode(label);
}

void HeadlessBackend::set_request_handler(PageRequestHandler handler) {
  auto shared = std::make_shared<const PageRequestHandler>(std::move(handler));
  std::lock_guard lock(mutex_);
  handler_ = std::move(shared);
}

void HeadlessBackend::serve(AppHost& app) {
  set_request_handler([&app](const std::string& label, PageRequest request) {
    auto window = app.windows().get(label);
    if (!window) return;  // closed meanwhile: the page goes with it
    app.handle_page_request(window->webview(), std::move(request));
  });  // The window's model reports the new page on the main thread; the server
  // reads the page's first call only after it (or once the task is dropped
  // unrun, as the closing queue drops tasks at exit).
  auto hook = std::make_shared<const PageLoadedHook>([this, &app](const std::string& label, std::function<void()> done) {
    // Called once: by the task, or when a task dropped unrun is destroyed.
    struct Done {
      std::function<void()> call;
      void fire() {
        if (auto c = std::exchange(call, nullptr)) c();
      }
      ~Done() { fire(); }
    };
    auto reported = std::make_shared<Done>();
    reported->call = std::move(done);
    (void)app.run_on_main_thread([this, label, reported] {
      if (InMemoryWindow* window = model(label)) window->page_loaded();
      reported->fire();
    });
  });
  std::lock_guard lock(mutex_);
  page_loaded_ = std::move(hook);
}

Result<std::unique_ptr<NativeWindow>> HeadlessBackend::create_window(const WindowConfig& config,
                                                                     WindowEventSink events) {
  auto window = std::make_unique<PageWindow>(*this, config, std::move(events), monitors_);
  std::lock_guard lock(mutex_);
  windows_.emplace_back(config.label, window.get());
  return std::unique_ptr<NativeWindow>(std::move(window));
}

Result<std::optional<Monitor>> HeadlessBackend::primary_monitor() {
  if (monitors_->empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors_->front());
}

Result<std::vector<Monitor>> HeadlessBackend::available_monitors() { return *monitors_; }

std::vector<std::string> HeadlessBackend::labels() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, window] : windows_) out.push_back(label);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<InMemoryWindow::State> HeadlessBackend::window_state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& [l, window] : windows_) {
    if (l == label) return window->state();
  }
  return std::nullopt;
}

InMemoryWindow* HeadlessBackend::model(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& [l, window] : windows_) {
    if (l == label) return &window->model();
  }
  return nullptr;
}

void HeadlessBackend::forget(const PageWindow* window) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [window](const auto& entry) { return entry.second == window; });
}

bool HeadlessBackend::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return std::any_of(windows_.begin(), windows_.end(), [label](const auto& entry) { return entry.first == label; });
}

// ---- Backend choice -----------------------------------------------------------------

bool no_display(const std::function<std::optional<std::string>(std::string_view)>& env) {
  auto set = [&env](std::string_view name) {
    auto value = env(name);
    return value && !value->empty();
  };
  return !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}

bool headless_requested(const std::function<std::optional<std::string>(std::string_view)>& env) {
  return env("TOLVEX_HOST") == std::optional<std::string>("headless") || no_display(env);
}

}  // namespace tolvex::host
