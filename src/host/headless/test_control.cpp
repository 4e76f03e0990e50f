// Boost.Asio executor comparisons trip a false positive of this warning at -O2.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "host/headless/test_control.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "log/log.h"
#include "runtime/threads.h"

namespace tolvex::host {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr std::string_view kLogTarget = "tolvex_desktop::host::test_control";
// Longest request line, newline included. When this many bytes arrive without a newline, the read
// in `session` fails and the connection is closed without an answer line.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// `value_text` is spliced in as it stands, so it must already be JSON text: "null" gives
// {"ok":true,"value":null}. Plain messages go through `error_text_line`, which quotes and escapes
// them first.
std::string ok_line(std::string_view value_text) { return "{\"ok\":true,\"value\":" + std::string(value_text) + "}\n"; }
std::string error_line(std::string_view value_text) {
  return "{\"ok\":false,\"error\":" + std::string(value_text) + "}\n";
}
std::string error_text_line(std::string_view message) { return error_line(json_string(message)); }

// A text answer already holds JSON and is passed on as it is. Bytes are written as decimal
// numbers, so the two bytes 0x00 0xff become {"ok":true,"bytes":[0,255]} and no bytes give an
// empty array.
std::string answer_line(const Answer& answer) {
  switch (answer.kind()) {
    case Answer::Kind::json:
      return ok_line(answer.text());
    case Answer::Kind::failure:
      return error_line(answer.text());
    case Answer::Kind::bytes: {
      std::string out = "{\"ok\":true,\"bytes\":[";
      bool first = true;
      for (std::uint8_t b : answer.data()) {
        if (!first) out += ",";
        first = false;
        out += std::to_string(b);
      }
      return out + "]}\n";
    }
  }
  return error_text_line("unknown answer");
}

// One client connection. Everything but `Gate::post_line` runs on the
// control thread; lines are written one at a time in queue order.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(local::socket s) : socket(std::move(s)) {}

  // `after` runs once the line has been written.
  void queue(std::string line, std::function<void()> after = {}) {
    // After `close` the line is dropped and its `after` never runs.
    if (!open) return;
    outbox.emplace_back(std::move(line), std::move(after));
    pump();
  }
  // Starts the next write when none is in progress. It is called after each queued line, after
  // each finished write and by `stop`, so it has to cope with a busy, an empty and a closed
  // connection.
  void pump() {
    if (writing || !open) return;
    if (outbox.empty()) {
      if (close_when_written) close();
      return;
    }
    writing = true;
    // The buffer only points into the front string. Adding to the back of a deque leaves
    // references to its elements valid, so lines may be queued during the write, but the front
    // entry must not be removed before the handler runs. The captured `self` keeps the connection
    // alive until then.
    asio::async_write(socket, asio::buffer(outbox.front().first),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing = false;
                        // Moved out before the pop destroys the entry it lives in.
                        auto after = std::move(self->outbox.front().second);
                        self->outbox.pop_front();
                        // A failed write, or a close during the write, discards `after` along with
                        // the rest of the queue. An "exit" whose answer could not be written
                        // therefore does not end the app.
                        if (ec || !self->open) {
                          self->close();
                          return;
                        }
                        if (after) after();
                        self->pump();
                      });
  }
  // The line being written stays until its write ends: its handler takes it
  // off the queue.
  void close() {
    // Cleared first, so nothing more is queued. Calling `close` again does no harm, which matters
    // because closing the socket aborts a pending write, and that write's handler calls `close`
    // once more.
    open = false;
    // With three lines queued and the first being written, this erases the second and third. With
    // no write in progress it erases the whole queue.
    outbox.erase(writing && !outbox.empty() ? std::next(outbox.begin()) : outbox.begin(), outbox.end());
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  local::socket socket;
  std::deque<std::pair<std::string, std::function<void()>>> outbox;
  bool writing = false;
  bool open = true;
  bool close_when_written = false;  // the server stops: close once the queue is written
  std::vector<std::uint32_t> listeners;  // subscriptions of this connection
};

// Lets other threads (command tasks, event listeners, the main thread) hand
// lines to the control thread, and nothing once the server stopped.
struct Gate {
  // Holds only a weak reference, so a pending command or a subscription does not keep a connection
  // alive; a line for one that is gone is dropped when the control thread gets to it.
  void post_line(const std::weak_ptr<Connection>& connection, std::string line) {
    // Held across the post as well as the test, so once `close` has returned no thread is still
    // using the io_context through the gate, and it may be destroyed.
    std::lock_guard lock(mutex);
    if (io == nullptr) return;
    asio::post(*io, [connection, line = std::move(line)]() mutable {
      if (auto c = connection.lock()) c->queue(std::move(line));
    });
  }
  void close() {
    std::lock_guard lock(mutex);
    io = nullptr;
  }

  std::mutex mutex;  // guards io
  asio::io_context* io = nullptr;
};

// A flag that cannot be read is reported as null, while a size, position or zoom that cannot be
// read is left out. A client must therefore expect those keys to be missing.
json::Value window_entry(Window& window) {
  json::Object entry;
  entry.set("label", window.label());
  auto flag = [](const Result<bool>& r) { return r ? json::Value(*r) : json::Value(); };
  entry.set("visible", flag(window.is_visible()));
  entry.set("minimized", flag(window.is_minimized()));
  entry.set("focused", flag(window.is_focused()));
  if (auto size = window.inner_size()) {
    entry.set("width", size->width);
    entry.set("height", size->height);
  }
  if (auto position = window.outer_position()) {
    entry.set("x", position->x);
    entry.set("y", position->y);
  }
  if (auto zoom = window.page_zoom()) entry.set("zoom", *zoom);
  if (const auto& min = window.config().min_inner_size) {
    entry.set("min_width", static_cast<std::uint64_t>(min->width));
    entry.set("min_height", static_cast<std::uint64_t>(min->height));
  }
  return entry;
}

// FNV-1a over the RGBA bytes alone; width and height do not enter the hash, which is why
// `tray_entry` reports them beside it.
std::string picture_hash(const TrayPicture& picture) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : picture.rgba) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills the digits from the right, four bits at a time, and keeps leading zeros: a hash of 0x1f
  // would read 000000000000001f. The result always has 16 digits.
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = kHex[hash & 0xf];
  return out;
}

json::Value tray_entry(const InMemoryTray& tray) {
  auto icon = tray.icon();
  if (!icon) return json::Value();
  json::Object entry;
  entry.set("id", icon->id);
  entry.set("tooltip", icon->tooltip);
  entry.set("builds", static_cast<std::uint64_t>(tray.builds()));
  entry.set("menu_on_left_click", icon->menu_on_left_click);
  json::Object picture;
  picture.set("width", icon->picture.width);
  picture.set("height", icon->picture.height);
  picture.set("hash", picture_hash(icon->picture));
  entry.set("picture", json::Value(std::move(picture)));
  json::Array menu;
  for (const auto& e : icon->menu.entries()) {
    json::Object item;
    // An entry that is not a `TrayMenuItem` is reported as a separator, so a new kind of menu
    // entry needs its own branch here.
    if (const auto* i = std::get_if<TrayMenuItem>(&e)) {
      item.set("id", i->id);
      item.set("label", i->label);
      item.set("enabled", i->enabled);
    } else {
      item.set("separator", true);
    }
    menu.push_back(json::Value(std::move(item)));
  }
  entry.set("menu", json::Value(std::move(menu)));
  return entry;
}

}  // namespace

// One control thread runs `io_`: `accept_loop` starts a `session` for each client, and `handle`
// carries out its lines. Work that needs the main thread is posted there, and its answer comes
// back through the gate. `connections_`, and each connection's queue and listeners, are touched
// only on the control thread and so need no lock. An object serves one start and stop: the gate is
// not reopened, and `ran_out_` can be set only once.
class TestControl::Impl {
 public:
  Impl(AppHost& app, TestControlOptions options) : app_(app), options_(std::move(options)) {
    gate_->io = &io_;
  }
  // Joins the control thread before the members it uses are destroyed; destroying a `std::thread`
  // that is still joinable would end the process.
  ~Impl() { stop(); }

  Result<void> start() {
    const std::string where = "test control socket " + options_.socket_path.string();
    // A socket left at the path by an earlier run is replaced; anything else
    // there is not ours to remove.
    std::error_code fs_ec;
    // `symlink_status` does not follow links, so a symbolic link at the path counts as something
    // else and fails the start, even when it points to a socket.
    const auto existing = std::filesystem::symlink_status(options_.socket_path, fs_ec).type();
    if (existing == std::filesystem::file_type::socket) {
      std::filesystem::remove(options_.socket_path, fs_ec);
    } else if (existing != std::filesystem::file_type::not_found) {
      return fail(where + ": " + (fs_ec ? fs_ec.message() : "the path exists and is not a socket"));
    }
    boost::system::error_code ec;
    local::endpoint endpoint(options_.socket_path.string());
    if (acceptor_.open(endpoint.protocol(), ec); ec) return fail(where + ": " + ec.message());
    keep_from_children(acceptor_.native_handle());
    if (acceptor_.bind(endpoint, ec); ec) return fail(where + ": " + ec.message());
    // Done between bind and listen: bind creates the file, and no client can connect before
    // listen, so the socket never accepts anyone under wider permissions.
    std::filesystem::permissions(options_.socket_path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, fs_ec);
    if (fs_ec) return fail(where + ": " + fs_ec.message());
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(where + ": " + ec.message());
    bound_ = true;
    // Spawned before the thread starts, so `run` finds work waiting; with nothing to do it would
    // return at once.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] {
      runtime::name_this_thread("test-control");
      io_.run();
      ran_out_.set_value();
    });
    log::info(kLogTarget, "test control listening on {}", options_.socket_path.string());
    return {};
  }

  void stop() {
    // Closed first, so lines from other threads can no longer extend the shutdown. Those posted
    // earlier are ahead of the handler posted below and still reach their queues.
    gate_->close();
    if (thread_.joinable()) {
      // What was handed over before the gate closed (the answer to the call
      // that ended the program) is written before the connections close: the
      // acceptor closes, each connection once its queue is written, and the
      // control thread ends when nothing is left to do, or after a second.
      auto ran_out = ran_out_.get_future();
      // Posted rather than done here because the acceptor and the connections belong to the
      // control thread.
      asio::post(io_, [this] {
        boost::system::error_code ignored;
        // Ends the pending accept with `operation_aborted`, on which `accept_loop` returns.
        acceptor_.close(ignored);
        for (const auto& weak : connections_) {
          if (auto connection = weak.lock()) {
            connection->close_when_written = true;
            // An idle connection has an empty queue and closes right here; a busy one closes when
            // the handler of its last write calls `pump`. Closing the socket also fails the
            // session's pending read, so the session ends and removes its listeners.
            connection->pump();
          }
        }
      });
      // A client that does not read can hold a write open indefinitely. Stopping the loop then
      // leaves its session unfinished and its listeners registered; they hold the closed gate, so
      // the events they receive go nowhere.
      if (ran_out.wait_for(std::chrono::seconds(1)) != std::future_status::ready) io_.stop();
      thread_.join();
    }
    // Only a path this object bound is removed, so a start that failed because of a foreign file
    // leaves that file alone after `stop` too.
    if (bound_) {
      std::error_code ignored;
      if (std::filesystem::symlink_status(options_.socket_path, ignored).type() == std::filesystem::file_type::socket) {
        std::filesystem::remove(options_.socket_path, ignored);
      }
      bound_ = false;
    }
  }

 private:
  // The control sockets are closed on exec: a program this instance starts
  // (the web view's processes, which outlive it for a moment) must not keep
  // the listening socket open, or a client of the next instance at the same
  // path connects to a socket nobody serves.
  static void keep_from_children(int fd) { (void)::fcntl(fd, F_SETFD, FD_CLOEXEC); }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      keep_from_children(socket.native_handle());
      auto connection = std::make_shared<Connection>(std::move(socket));
      // The running session owns its connection; this list only lets `stop` find the live ones.
      // Dropping expired entries at each accept keeps it from growing with every client ever
      // served.
      std::erase_if(connections_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
      connections_.push_back(connection);
      asio::co_spawn(io_, session(std::move(connection)), asio::detached);
    }
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> connection) {
    std::string buffer;
    for (;;) {
      // The read may bring in more than one line. `n` counts up to and including the first
      // newline: with "ab\ncd" buffered it is 3, the line is "ab", and "cd" stays as the start of
      // the next one.
      auto [ec, n] = co_await asio::async_read_until(connection->socket, asio::dynamic_buffer(buffer, kMaxLineBytes),
                                                     '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      // Accepts lines ending in CR LF. Blank lines are skipped without an answer.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      // Does not wait for the answer. One that comes through the gate, such as that of "invoke",
      // can arrive after the answer to a later request, and answers carry no request id.
      handle(connection, line);
    }
    // Reached at end of input as well as on errors. `close` drops unwritten answers, so a client
    // must keep its sending side open until it has read them.
    for (std::uint32_t id : connection->listeners) app_.events().unlisten(id);
    connection->listeners.clear();
    connection->close();
  }

  void handle(const std::shared_ptr<Connection>& connection, std::string_view line) {
    auto request = json::parse(line);
    if (!request) return connection->queue(error_text_line(request.error().with_context("invalid request").message()));
    if (!request->is_object()) return connection->queue(error_text_line("invalid request: expected an object"));
    const std::string* op = (*request)["op"].as_string();
    if (op == nullptr) return connection->queue(error_text_line("invalid request: `op` must be a string"));

    if (*op == "invoke") return invoke(connection, *request);
    if (*op == "show_notification") return show_notification(connection, *request);
    if (*op == "emit") {
      const std::string* event = (*request)["event"].as_string();
      if (event == nullptr) return connection->queue(error_text_line("emit needs `event`"));
      auto r = app_.events().emit(*event, (*request)["payload"]);
      return connection->queue(r ? ok_line("null") : error_text_line(r.error().message()));
    }
    if (*op == "subscribe") {
      const std::string* event = (*request)["event"].as_string();
      if (event == nullptr) return connection->queue(error_text_line("subscribe needs `event`"));
      std::weak_ptr<Connection> weak = connection;
      // The listener may be called on another thread, so it goes through the gate. `e.payload` is
      // spliced in unquoted and must be JSON text.
      auto id = app_.events().listen(*event, [gate = gate_, weak](const Event& e) {
        gate->post_line(weak, "{\"event\":" + json_string(e.name) + ",\"payload\":" + e.payload + "}\n");
      });
      if (!id) return connection->queue(error_text_line(id.error().message()));
      connection->listeners.push_back(*id);
      // Queued directly, while event lines are posted and run only after this handler returns. The
      // client therefore reads the listener id before the first event, and an "emit" is likewise
      // answered before its own event line.
      return connection->queue(ok_line(std::to_string(*id)));
    }
    if (*op == "windows") return windows(connection);
    if (*op == "tray") return tray(connection, *request);
    if (*op == "plugins") {
      json::Array names;
      for (auto& name : app_.plugins().names()) names.emplace_back(std::move(name));
      return connection->queue(ok_line(json_text(json::Value(std::move(names)))));
    }
    if (*op == "exit") {
      auto code = (*request)["code"].as_i64();
      // A missing or null `code` means 0; any other value that is not an integer is refused and
      // the app keeps running.
      if (!(*request)["code"].is_null() && !code) return connection->queue(error_text_line("exit needs an integer `code`"));
      AppHost* app = &app_;
      int exit_code = static_cast<int>(code.value_or(0));
      // Answered first: the process may end as soon as the exit is delivered.
      return connection->queue(ok_line("null"), [app, exit_code] { app->exit(exit_code); });
    }
    if (*op == "advance") {
      if (!options_.clock) return connection->queue(error_text_line("advance needs TOLVEX_CLOCK=manual"));
      auto ms = (*request)["ms"].as_u64();
      if (!ms) return connection->queue(error_text_line("advance needs a non-negative integer `ms`"));
      options_.clock->advance(std::chrono::milliseconds(*ms));
      // Posted, so that lines of the events the advance caused go first.
      asio::post(io_, [connection] { connection->queue(ok_line("null")); });
      return;
    }
    if (*op == "dialog") {
      if (!options_.dialog) return connection->queue(error_text_line("dialog needs TOLVEX_DIALOGS=sim"));
      auto shown = options_.dialog(*request);
      return connection->queue(shown ? ok_line(json_text(*shown)) : error_text_line(shown.error().message()));
    }
    connection->queue(error_text_line("unknown op `" + *op + "`"));
  }

  // Runs on the control thread and returns without an answer unless the request is refused; the
  // responder delivers the command's answer later, from whichever thread finishes it.
  void invoke(const std::shared_ptr<Connection>& connection, const json::Value& request) {
    const std::string* label = request["window"].as_string();
    const std::string* command = request["cmd"].as_string();
    if (label == nullptr || command == nullptr) {
      return connection->queue(error_text_line("invoke needs `window` and `cmd`"));
    }
    auto window = app_.windows().get(*label);
    if (!window) return connection->queue(error_text_line("window `" + *label + "` not found"));
    const json::Value& args = request["args"];
    std::weak_ptr<Connection> weak = connection;
    Invocation invocation{
        .command = *command,
        .body = args.is_null() ? json::Value(json::Object{}) : args,
        .webview = window->webview(),
        .app = &app_,
        .responder = Responder(*command, [gate = gate_, weak](Answer answer) { gate->post_line(weak, answer_line(answer)); }),
    };
    // Checked as a call of that window's own page.
    app_.handle_call(std::move(invocation), true);
  }

  // Calls the program's handler directly instead of going through `handle_call`, with no webview.
  // The request's `payload` is wrapped as {"payload":P}.
  void show_notification(const std::shared_ptr<Connection>& connection, const json::Value& request) {
    if (!options_.native_commands) return connection->queue(error_text_line("show_notification needs the program's commands"));
    static constexpr std::string_view kCommand = "show_notification";
    std::weak_ptr<Connection> weak = connection;
    Invocation invocation{
        .command = std::string(kCommand),
        .body = json::Value(json::Object{{"payload", request["payload"]}}),
        .webview = nullptr,
        .app = &app_,
        .responder = Responder(std::string(kCommand),
                               [gate = gate_, weak](Answer answer) { gate->post_line(weak, answer_line(answer)); }),
    };
    auto posted = app_.run_on_main_thread([handler = options_.native_commands, invocation]() mutable {
      // The handler returns false for a command it does not know; without this answer the client
      // would wait for a line that never comes.
      if (!handler(invocation)) invocation.respond(Answer::error("Command " + invocation.command + " not found"));
    });
    if (!posted) connection->queue(error_text_line(posted.error().message()));
  }

  void windows(const std::shared_ptr<Connection>& connection) {
    AppHost* app = &app_;
    std::weak_ptr<Connection> weak = connection;
    // Window state is read on the main thread. A label whose window can no longer be found is left
    // out of the list.
    auto posted = app_.run_on_main_thread([app, gate = gate_, weak] {
      json::Array list;
      for (const auto& label : app->windows().labels()) {
        if (auto window = app->windows().get(label)) list.push_back(window_entry(*window));
      }
      gate->post_line(weak, ok_line(json_text(json::Value(std::move(list)))));
    });
    if (!posted) connection->queue(error_text_line(posted.error().message()));
  }

  void tray(const std::shared_ptr<Connection>& connection, const json::Value& request) {
    InMemoryTray* tray = options_.tray;
    if (tray == nullptr) return connection->queue(error_text_line("no in-memory tray"));
    const json::Value& click = request["click"];
    const json::Value& point = request["point"];
    if (!click.is_null() && click.as_string() == nullptr) return connection->queue(error_text_line("tray `click` must be a string"));
    std::optional<TrayPointerEvent> pointer;
    if (!point.is_null()) {
      const std::string* button = point.as_string();
      static constexpr std::pair<std::string_view, TrayPointerEvent::Button> kButtons[] = {
          {"left", TrayPointerEvent::Button::left},
          {"right", TrayPointerEvent::Button::right},
          {"middle", TrayPointerEvent::Button::middle}};
      // A `point` that is not a string leaves `button` null and matches nothing, so it gets the
      // same error as an unknown button name.
      for (const auto& [name, b] : kButtons) {
        if (button != nullptr && *button == name) pointer = TrayPointerEvent{.button = b};
      }
      if (!pointer) return connection->queue(error_text_line("tray `point` must be \"left\", \"right\" or \"middle\""));
      if (request["double"].as_bool().value_or(false)) pointer->kind = TrayPointerEvent::Kind::double_click;
    }
    std::optional<std::string> item;
    if (const std::string* id = click.as_string()) item = *id;
    std::weak_ptr<Connection> weak = connection;
    // Read and acted on on the main thread, after what was queued there before.
    auto posted = app_.run_on_main_thread([tray, item, pointer, gate = gate_, weak] {
      // Starts out as success, so a request with neither `click` nor `point` falls through to
      // reading the icon. When both are given, only the menu click is carried out.
      Result<void> acted;
      if (item) acted = tray->click(*item);
      else if (pointer) acted = tray->point(*pointer);
      if (!acted) return gate->post_line(weak, error_text_line(acted.error().message()));
      if (item || pointer) return gate->post_line(weak, ok_line("null"));
      gate->post_line(weak, ok_line(json_text(tray_entry(*tray))));
    });
    // When the main thread does not take the work, the lambda never runs, so the error is answered
    // here.
    if (!posted) connection->queue(error_text_line(posted.error().message()));
  }

  AppHost& app_;
  TestControlOptions options_;
  // Shared because responders and event listeners hold it too and can outlive this object.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // The hint of 1 tells Asio that a single thread runs the loop. Declared before the acceptor,
  // which uses it and must be destroyed first.
  asio::io_context io_{1};
  local::acceptor acceptor_{io_};
  std::vector<std::weak_ptr<Connection>> connections_;  // the control thread's
  std::thread thread_;
  std::promise<void> ran_out_;  // set when the control thread's loop has nothing left
  bool bound_ = false;
};

TestControl::TestControl(AppHost& app, TestControlOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

// Defined here because `unique_ptr` needs the complete `Impl` to delete it; that deletion also
// stops the server.
TestControl::~TestControl() = default;

Result<void> TestControl::start() { return impl_->start(); }

void TestControl::stop() { impl_->stop(); }

}  // namespace tolvex::host
