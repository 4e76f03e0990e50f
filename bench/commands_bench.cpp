// commands_bench: the web UI's command table, each case beside a peer in the
// same run.
//
// Dispatch, in process, through the table's handler as the host calls it
// (window check, row lookup, argument taking, body, answer):
//   - at once: cmd_set_forced_update_blocker {"blocking": true}, beside a
//     direct call of its body with the argument and the service in hand and
//     the same answer through the same kind of responder;
//   - task: cmd_is_mixpanel_enabled, beside the body spawned directly on the
//     runtime in a task that answers the same way (batches of calls, timed
//     until the last one is answered).
// The operator new of this binary counts allocations: the dispatch up to the
// body of the chosen row (a probe row in a second table under each name) must
// allocate nothing; the count is printed and a non-zero count fails the run.
//
// Round trip: get_app_initialization_state from the main window's page
// through the headless backend's WebSocket bridge on 127.0.0.1 (request to
// answer, p50 and p99), beside a WebSocket echo server on loopback built on
// the same library, sent the same request bytes.
//
// Each case prints "ratio: <case> <ours/peer>".
//
//   build/main/bench/commands_bench [calls] [round trips]   (default 200000, 4000)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/bodies.h"
#include "commands/commands.h"
#include "core/analytics_opt_in.h"
#include "core/app_state.h"
#include "core/forced_update_blocker.h"
#include "host/app_host.h"
#include "host/headless/headless_backend.h"
#include "json/reader.h"
#include "log/log.h"

// ---- Counting allocations ---------------------------------------------------

namespace {
std::atomic<std::uint64_t> g_allocations{0};  // every thread
thread_local std::uint64_t t_allocations = 0;  // the calling thread

void* counted(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* counted_aligned(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  const auto a = std::max(static_cast<std::size_t>(align), sizeof(void*));
  void* p = nullptr;
  if (::posix_memalign(&p, a, size == 0 ? 1 : size) == 0) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_aligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tolvex;

constexpr std::string_view kAtOnce = "cmd_set_forced_update_blocker";
constexpr std::string_view kTask = "cmd_is_mixpanel_enabled";
constexpr std::size_t kBatch = 1000;

double ns_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The analytics opt-in, held in memory.
class OptIn final : public core::AnalyticsOptIn {
 public:
  bool is_enabled() override { return enabled_.load(); }
  void set_enabled(bool enabled) override { enabled_.store(enabled); }

 private:
  std::atomic<bool> enabled_{true};
};

// The host over the headless backend, with the command table installed and
// the services the measured bodies use; the main thread runs while it lives.
class Program {
 public:
  Program() {
    if (auto r = backend_.start(); !r) {
      std::fprintf(stderr, "commands_bench: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    app_ = std::make_unique<host::AppHost>(host::AppOptions{
        .runtime = &runtime_,
        .backend = &backend_,
        .windows = {host::WindowConfig{.label = "main", .title = "Tolvex", .url = "index.html"}},
        .own_origins = {backend_.origin()},
        .end_process = [](int) {},
    });
    commands::install(table_);
    app_->set_invoke_handler(commands::handler(table_));
    (void)app_->manage(std::make_shared<core::ForcedUpdateBlocker>());
    (void)app_->manage(std::shared_ptr<core::AnalyticsOptIn>(std::make_shared<OptIn>()));
    auto initialized = std::make_shared<core::AppInitializationState>();
    initialized->set(true);
    (void)app_->manage(initialized);
    backend_.serve(*app_);
    std::promise<void> ready;
    app_->set_run_event_handler([&ready](host::AppHost&, const host::RunEvent& e) {
      if (e.kind == host::RunEvent::Kind::ready) ready.set_value();
    });
    main_ = std::thread([this] { app_->run(); });
    ready.get_future().wait();
  }
  ~Program() {
    app_->exit(0);
    main_.join();
    // The server's thread reaches the host: it ends before the host goes.
    backend_.stop();
    app_.reset();
    runtime_.shutdown();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  host::AppHost& app() { return *app_; }
  runtime::Runtime& runtime() { return runtime_; }
  const host::Commands& table() const { return table_; }
  std::shared_ptr<host::WebView> main_webview() { return app_->windows().get("main")->webview(); }
  std::uint16_t port() const { return backend_.port(); }
  std::string origin() const { return backend_.origin(); }
  std::string bridge_target() const { return "/bridge?label=main&token=" + backend_.token(); }

 private:
  runtime::Runtime runtime_{runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  host::HeadlessBackend backend_;
  host::Commands table_;
  std::unique_ptr<host::AppHost> app_;
  std::thread main_;
};

// Counts the answers of a batch; a failure answer is kept to be reported.
struct Answers {
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> failures{0};
  std::atomic<bool> kept{false};
  std::string first_text;  // the text of the first answer; read once `count` is complete

  host::Responder responder(std::string command) {
    return host::Responder(std::move(command), [this](host::Answer answer) {
      if (!answer.ok()) failures.fetch_add(1);
      if (!kept.exchange(true)) first_text = answer.text();
      count.fetch_add(1, std::memory_order_acq_rel);
    });
  }
  void wait_for(std::size_t n) const {
    while (count.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
};

host::Invocation make_call(Program& program, std::string_view command, const json::Value& body, Answers& answers) {
  host::Invocation call;
  call.command = std::string(command);
  call.body = body;
  call.webview = program.main_webview();
  call.app = &program.app();
  call.responder = answers.responder(call.command);
  return call;
}

// A direct call of the task body in a task of its own, answering as the
// table's task does.
runtime::Awaitable<void> direct_task(host::AppHost* app, host::Responder responder) {
  responder.respond(host::to_answer(co_await commands::cmd_is_mixpanel_enabled(app)));
}

struct Measured {
  double ns_per_call = 0;
  double allocations_per_call = 0;
};

void print_case(const char* label, const char* name, const Measured& ours, const Measured& peer) {
  std::printf("  %-8s %s: table %.0f ns/call (%.1f allocations), direct %.0f ns/call (%.1f allocations)\n", label,
              name, ours.ns_per_call, ours.allocations_per_call, peer.ns_per_call, peer.allocations_per_call);
}

// The allocations the handler makes between its entry and the body of the
// row it chose, for `command` from the main window: a second table whose row
// under that name reads the count when its body starts.
std::uint64_t allocations_before_choosing(Program& program, std::string_view command, const json::Value& body) {
  host::Commands probe_table;
  commands::install(probe_table);
  std::optional<std::uint64_t> at_body;
  probe_table.at_once(std::string(command), host::args(), [&at_body] { at_body = t_allocations; });
  host::InvokeHandler handler = commands::handler(probe_table);
  Answers answers;
  std::uint64_t most = 0;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t unbuilt = t_allocations;
    host::Invocation call = make_call(program, command, body, answers);
    if (t_allocations == unbuilt) {  // building a call allocates: a counter that saw nothing counts nothing
      std::fprintf(stderr, "commands_bench: the allocation counter does not count\n");
      std::exit(1);
    }
    at_body.reset();
    const std::uint64_t before = t_allocations;
    if (!handler(call) || !at_body) {
      std::fprintf(stderr, "commands_bench: %.*s did not reach its row\n", static_cast<int>(command.size()),
                   command.data());
      std::exit(1);
    }
    most = std::max(most, *at_body - before);
  }
  return most;
}

// ---- Dispatch -----------------------------------------------------------------

Measured table_at_once(Program& program, const host::InvokeHandler& handler, const json::Value& body,
                       std::size_t rounds) {
  double ns = 0;
  std::uint64_t allocations = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    Answers answers;
    std::vector<host::Invocation> calls;
    calls.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) calls.push_back(make_call(program, kAtOnce, body, answers));
    const std::uint64_t before = t_allocations;
    const auto start = Clock::now();
    for (auto& call : calls) handler(call);
    ns += ns_since(start);
    allocations += t_allocations - before;
    if (answers.count != kBatch || answers.failures != 0 || answers.first_text != "null") {
      std::fprintf(stderr, "commands_bench: %.*s answered %s\n", static_cast<int>(kAtOnce.size()), kAtOnce.data(),
                   answers.first_text.c_str());
      std::exit(1);
    }
  }
  const auto n = static_cast<double>(rounds * kBatch);
  return {ns / n, static_cast<double>(allocations) / n};
}

Measured direct_at_once(Program& program, std::size_t rounds) {
  auto blocker = program.app().try_state<core::ForcedUpdateBlocker>();
  double ns = 0;
  std::uint64_t allocations = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    Answers answers;
    std::vector<host::Responder> responders;
    responders.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) responders.push_back(answers.responder(std::string(kAtOnce)));
    const std::uint64_t before = t_allocations;
    const auto start = Clock::now();
    for (auto& responder : responders) {
      commands::cmd_set_forced_update_blocker(true, blocker);
      responder.respond(host::Answer::null());
    }
    ns += ns_since(start);
    allocations += t_allocations - before;
  }
  const auto n = static_cast<double>(rounds * kBatch);
  return {ns / n, static_cast<double>(allocations) / n};
}

Measured table_task(Program& program, const host::InvokeHandler& handler, std::size_t rounds) {
  const json::Value body{json::Object{}};
  double ns = 0;
  std::uint64_t allocations = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    Answers answers;
    std::vector<host::Invocation> calls;
    calls.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) calls.push_back(make_call(program, kTask, body, answers));
    const std::uint64_t before = g_allocations.load();
    const auto start = Clock::now();
    for (auto& call : calls) handler(call);
    answers.wait_for(kBatch);
    ns += ns_since(start);
    allocations += g_allocations.load() - before;
    if (answers.failures != 0 || answers.first_text != "true") {
      std::fprintf(stderr, "commands_bench: %.*s answered %s\n", static_cast<int>(kTask.size()), kTask.data(),
                   answers.first_text.c_str());
      std::exit(1);
    }
  }
  const auto n = static_cast<double>(rounds * kBatch);
  return {ns / n, static_cast<double>(allocations) / n};
}

Measured direct_spawned_task(Program& program, std::size_t rounds) {
  double ns = 0;
  std::uint64_t allocations = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    Answers answers;
    std::vector<host::Responder> responders;
    responders.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) responders.push_back(answers.responder(std::string(kTask)));
    const std::uint64_t before = g_allocations.load();
    const auto start = Clock::now();
    for (auto& responder : responders) (void)program.runtime().spawn(direct_task(&program.app(), std::move(responder)));
    answers.wait_for(kBatch);
    ns += ns_since(start);
    allocations += g_allocations.load() - before;
  }
  const auto n = static_cast<double>(rounds * kBatch);
  return {ns / n, static_cast<double>(allocations) / n};
}

// ---- Round trips ------------------------------------------------------------

// A WebSocket server on 127.0.0.1 that sends every message back as it came,
// on a thread of its own (one io_context thread, no coalescing delay, as the
// headless backend's server).
class EchoServer {
 public:
  EchoServer() {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io_, echo(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }
  static asio::awaitable<void> echo(beast::tcp_stream stream) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(64 * 1024 * 1024);
    auto [accept_ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_ec, read_n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)read_n;
      if (read_ec) co_return;
      ws.text(ws.got_text());
      auto [write_ec, write_n] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
      (void)write_n;
      if (write_ec) co_return;
      buffer.consume(buffer.size());
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A page's side of a WebSocket: sends a text message and reads the next one.
class Client {
 public:
  Client(std::uint16_t port, const std::string& target, const std::string& origin) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    ws_.text(true);
  }
  ~Client() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `text`, returns the next message.
  std::string round_trip(const std::string& text) {
    ws_.write(asio::buffer(text));
    buffer_.clear();
    ws_.read(buffer_);
    return beast::buffers_to_string(buffer_.data());
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
};

std::string request_text(std::uint64_t callback) {
  return R"({"cmd":"get_app_initialization_state","callback":)" + std::to_string(callback) +
         R"(,"error":)" + std::to_string(callback + 1) + R"(,"payload":{}})";
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[index];
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
  const long trips = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 4000;
  if (calls < static_cast<long>(kBatch) || trips < 100) {
    std::fprintf(stderr, "usage: commands_bench [calls >= %zu] [round trips >= 100]\n", kBatch);
    return 2;
  }
  if (auto r = log::init({.stdout_output = false}); !r) {
    std::fprintf(stderr, "commands_bench: %s\n", r.error().message().c_str());
    return 1;
  }
  int status = 0;
  {
    Program program;
    auto at_once_body = json::parse(R"({"blocking":true})");
    if (!at_once_body) return 1;
    const json::Value no_args{json::Object{}};

    // Nothing is allocated before a row is chosen.
    const std::uint64_t before_at_once = allocations_before_choosing(program, kAtOnce, *at_once_body);
    const std::uint64_t before_task = allocations_before_choosing(program, kTask, no_args);
    std::printf("allocations before the command is chosen: %.*s %llu, %.*s %llu\n", static_cast<int>(kAtOnce.size()),
                kAtOnce.data(), static_cast<unsigned long long>(before_at_once), static_cast<int>(kTask.size()),
                kTask.data(), static_cast<unsigned long long>(before_task));
    if (before_at_once != 0 || before_task != 0) status = 1;

    // Dispatch beside direct calls, alternating in rounds so both see the
    // same machine.
    const auto rounds = static_cast<std::size_t>(calls) / kBatch;
    const host::InvokeHandler handler = commands::handler(program.table());
    Measured ours_now, peer_now, ours_task, peer_task;
    (void)table_at_once(program, handler, *at_once_body, 2);  // warm-up
    (void)direct_at_once(program, 2);
    (void)table_task(program, handler, 2);
    (void)direct_spawned_task(program, 2);
    const std::size_t slices = std::min<std::size_t>(10, rounds);
    for (std::size_t s = 0; s < slices; ++s) {
      const std::size_t n = rounds / slices + (s < rounds % slices ? 1 : 0);
      auto add = [n, rounds](Measured& total, const Measured& m) {
        const double share = static_cast<double>(n) / static_cast<double>(rounds);
        total.ns_per_call += m.ns_per_call * share;
        total.allocations_per_call += m.allocations_per_call * share;
      };
      add(ours_now, table_at_once(program, handler, *at_once_body, n));
      add(peer_now, direct_at_once(program, n));
      add(ours_task, table_task(program, handler, n));
      add(peer_task, direct_spawned_task(program, n));
    }
    std::printf("dispatch, %zu calls each, from the main window:\n", rounds * kBatch);
    print_case("at once", kAtOnce.data(), ours_now, peer_now);
    print_case("task", kTask.data(), ours_task, peer_task);
    std::printf("ratio: dispatch_at_once %.2f\n", ours_now.ns_per_call / peer_now.ns_per_call);
    std::printf("ratio: dispatch_task %.2f\n", ours_task.ns_per_call / peer_task.ns_per_call);

    // Round trips through the bridge beside the echo, alternating in slices.
    EchoServer echo;
    Client bridge(program.port(), program.bridge_target(), program.origin());
    Client echo_client(echo.port(), "/", "http://127.0.0.1");
    std::vector<double> ours_us, peer_us;
    ours_us.reserve(static_cast<std::size_t>(trips));
    peer_us.reserve(static_cast<std::size_t>(trips));
    std::uint64_t callback = 1;
    const std::string sample = request_text(1);
    for (int i = 0; i < 100; ++i) {  // warm-up
      (void)bridge.round_trip(request_text(callback));
      callback += 2;
      (void)echo_client.round_trip(sample);
    }
    for (long done = 0; done < trips;) {
      const long slice = std::min(100L, trips - done);
      for (long i = 0; i < slice; ++i) {
        const std::string request = request_text(callback);
        const auto start = Clock::now();
        const std::string answer = bridge.round_trip(request);
        ours_us.push_back(ns_since(start) / 1000);
        const std::string expected = R"({"kind":"answer","callback":)" + std::to_string(callback) + R"(,"error":)" +
                                     std::to_string(callback + 1) + R"(,"ok":true,"value":true})";
        if (answer != expected) {
          std::fprintf(stderr, "commands_bench: the bridge answered %s\n", answer.c_str());
          return 1;
        }
        callback += 2;
      }
      for (long i = 0; i < slice; ++i) {
        const std::string request = request_text(callback - 2);
        const auto start = Clock::now();
        const std::string echoed = echo_client.round_trip(request);
        peer_us.push_back(ns_since(start) / 1000);
        if (echoed != request) {
          std::fprintf(stderr, "commands_bench: the echo answered %s\n", echoed.c_str());
          return 1;
        }
      }
      done += slice;
    }
    const double ours_p50 = percentile(ours_us, 0.50), ours_p99 = percentile(ours_us, 0.99);
    const double peer_p50 = percentile(peer_us, 0.50), peer_p99 = percentile(peer_us, 0.99);
    std::printf("round trip, %ld each, %zu-byte request:\n", trips, sample.size());
    std::printf("  get_app_initialization_state through the headless bridge: p50 %.1f us, p99 %.1f us\n", ours_p50,
                ours_p99);
    std::printf("  WebSocket echo of the same bytes on loopback:             p50 %.1f us, p99 %.1f us\n", peer_p50,
                peer_p99);
    std::printf("ratio: bridge_round_trip_p50 %.2f\n", ours_p50 / peer_p50);
    std::printf("ratio: bridge_round_trip_p99 %.2f\n", ours_p99 / peer_p99);
  }
  if (status != 0) std::puts("the dispatch allocated before choosing the command");
  log::shutdown();
  return status;
}
