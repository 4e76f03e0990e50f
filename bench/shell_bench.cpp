// The desktop shell on a private X display (Xvfb, openbox, a private session
// bus), each case beside the bare peer `bare_webview` (the toolkit and the web
// view alone, three views of one page), both measured in the same run:
//
// - idle: the program (a full instance against the local service, signed out)
//   and the peer side by side, each with its three windows and only `main`
//   shown, left to settle and then measured over `--seconds` (60): CPU time
//   (nanosecond process clocks) and private dirty memory (smaps_rollup) of
//   each one's own processes, its web processes (the web view's helpers)
//   reported apart, against the goal of 0.2 % of one core and 40 MB, with the
//   busiest threads of each main process;
// - start-up: from the start of the process to Ready (the program's
//   initialisation state answers true; the peer prints "ready" once its views
//   are made and `main` is shown), the median of `--starts` (5) each;
// - bridge: a page -> native -> page round trip, timed by the page itself:
//   the program's bridge (bridge script, message handler, host dispatch,
//   answer evaluated back) in this binary's own host mode beside the peer's
//   postMessage and evaluate, `--trips` (2000) each, median of batches of 100.
//
// Prints "ratio: <case> <ours/peer>" for idle_cpu, private_dirty,
// startup_ready and bridge_round_trip.
//
// With `--signed-in` it measures the signed-in idle instead, as on a desktop
// (a private sound server and a notification-area watcher on the bus): the
// program signed in (the developer tokens of the local service), its main
// window closed (Ctrl+W) or, with `--main minimised`, minimised, and the
// toolbar shown, nothing recording; the peer with only its toolbar view shown.
// Both are left to settle for 60 s by default before the span: the web
// engine's processes collect and scavenge for about a minute after a page's
// last work (the program's, measured after 10 s, used 0.24 to 0.35 % of one
// core, after 60 s less than 0.001 %). Measured over `--seconds` as above,
// against the goals of 0.3 % of one core
// for all of the program's processes (web processes included) and 36 MB of
// private dirty memory for its own (the main process and the crash
// reporter). Prints "ratio: signed_in_idle_cpu" (all processes) and
// "ratio: signed_in_private_dirty" (own processes).
//
// Each idle case also lists the main process's threads by name.
//
// With `--timer-tick` it measures, in this process and with no display, what
// the signed-in idle's main cost is made of: a 33 ms loop on the runtime's
// timer thread (an interval whose ticks do nothing) beside the bare peer, one
// thread running an Asio context whose one timer re-arms itself at its last
// expiry + 33 ms. Both run side by side over `--seconds` (30); prints each
// one's CPU per tick (the thread's scheduler clock, in nanoseconds), its
// context switches a second and its share of one core, and
// "ratio: timer_tick_cpu <ours/peer>".
//
//   shell_bench [--seconds N] [--settle S] [--starts N] [--trips N]
//   shell_bench --signed-in [--main closed|minimised] [--seconds N] [--settle S (60)]
//   shell_bench --timer-tick [--seconds N (30)]
//   shell_bench --bridge-host N      (the program's host with the bench page)
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "bench_support.h"
#include "host/app_host.h"
#include "host/gtk/gtk_backend.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/files.h"
#include "runtime/executor.h"
#include "runtime/timers.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/local_service.h"
#include "support/private_bus.h"
#include "support/pulse_daemon.h"
#include "support/status_notifier_watcher.h"
#include "support/temp_dir.h"
#include "support/test_control_client.h"
#include "support/x_session.h"
#include "tolvex/bench_shell_page.h"

#ifndef TOLVEX_DESKTOP_BINARY
#error "TOLVEX_DESKTOP_BINARY must name the application binary"
#endif
#ifndef TOLVEX_BARE_WEBVIEW
#error "TOLVEX_BARE_WEBVIEW must name the peer program"
#endif
#ifndef TOLVEX_BENCH_PAGE_DIR
#error "TOLVEX_BENCH_PAGE_DIR must name the bench page's folder"
#endif

namespace fs = std::filesystem;
using namespace tolvex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kIdleCpuGoalPercent = 0.2;
constexpr double kPrivateDirtyGoalKb = 40.0 * 1024;
// Signed in, main window hidden, toolbar shown: all processes; own processes.
constexpr double kSignedInCpuGoalPercent = 0.3;
constexpr double kSignedInDirtyGoalKb = 36.0 * 1024;
// How often a start asks whether it is ready, for the program and the peer
// alike: a coarser step would add up to a step to each start-up.
constexpr auto kReadyPoll = std::chrono::milliseconds(2);

// A failure: thrown so that every process started so far is ended on the
// way out (by its owner, by pid).
struct Failure {
  std::string message;
};

[[noreturn]] void die(const std::string& message) { throw Failure{message}; }

void note(const std::string& what) {
  std::fprintf(stderr, "shell_bench: %s\n", what.c_str());
}

std::string text_of(const fs::path& file) { return platform::read_file(file).value_or(""); }

// ---------------------------------------------------------------------------
// The program's host with the bench page in its three windows: "echo" answers
// {n: n + 1}; "bench_done" prints the page's result and ends the host.

int run_bridge_host(int trips) {
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  auto gtk = host::make_gtk_backend({.assets = host::AssetProvider(generated::bench_shell_page()),
                                     .runtime_dir = fs::temp_directory_path()});
  if (!gtk) die(gtk.error().message());
  std::unique_ptr<host::GtkBackend> backend = std::move(*gtk);
  auto window = [](std::string label, std::string url, double width, double height, bool visible) {
    return host::WindowConfig{
        .label = std::move(label), .title = "Bench", .url = std::move(url), .inner_size = {width, height}, .visible = visible};
  };
  std::vector<host::WindowConfig> windows;
  windows.push_back(window("main", "index.html?trips=" + std::to_string(trips), 1200, 1000, true));
  windows.push_back(window("toolbar", "index.html", 320, 55, false));
  windows.push_back(window("notification", "index.html", 600, 1000, false));
  int code = 0;
  {
    host::AppHost app(host::AppOptions{.runtime = &rt,
                                       .backend = backend.get(),
                                       .event_loop = &backend->event_loop(),
                                       .windows = std::move(windows),
                                       .own_origins = {std::string(host::kAppOrigin)},
                                       .end_process = [](int) {}});
    app.set_invoke_handler([&app](host::Invocation& call) {
      if (call.command == "echo") {
        const auto& body = std::get<json::Value>(call.body);
        call.respond(host::Answer::json(R"({"n":)" + std::to_string(body["n"].as_u64().value_or(0) + 1) + "}"));
        return true;
      }
      if (call.command == "bench_done") {
        const auto& body = std::get<json::Value>(call.body);
        const std::string* result = body["result"].as_string();
        std::printf("bridge %s\n", result != nullptr ? result->c_str() : "{}");
        std::fflush(stdout);
        call.respond(host::Answer::null());
        app.exit(0);
        return true;
      }
      return false;
    });
    backend->serve(app);
    code = app.run();
  }
  backend.reset();
  rt.shutdown();
  return code;
}

// ---------------------------------------------------------------------------
// Processes.

struct ProcInfo {
  pid_t parent = -1;
  std::string name;
};

// Every process now, by pid: its parent and its name.
std::map<pid_t, ProcInfo> process_table() {
  std::map<pid_t, ProcInfo> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcInfo info;
    info.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    rest >> state >> info.parent;
    out[static_cast<pid_t>(std::stol(pid_text))] = std::move(info);
  }
  return out;
}

// `root` and every process below it.
std::map<pid_t, std::string> tree_of(pid_t root) {
  const auto table = process_table();
  std::map<pid_t, std::string> out;
  if (auto it = table.find(root); it != table.end()) out[root] = it->second.name;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : table) {
      if (!out.contains(pid) && out.contains(info.parent)) {
        out[pid] = info.name;
        grew = true;
      }
    }
  }
  return out;
}

// The web view's own helpers (its web and network processes and their sandbox).
bool is_web_helper(const std::string& name) {
  return name.starts_with("WebKit") || name == "bwrap" || name == "xdg-dbus-proxy";
}

// The CPU time of a whole process (every thread, ended ones too) from its
// process clock, which counts in nanoseconds where /proc's stat counts ticks;
// none when the process is gone.
std::optional<double> process_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  if (clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return std::nullopt;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Private_Dirty of smaps_rollup in kB; none when it cannot be read.
std::optional<double> private_dirty_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Private_Dirty:")) return std::stod(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

// One program's processes measured over a span: the CPU each used meanwhile
// (a process that came up meanwhile counts from its start) and its private
// dirty memory at the end.
struct Usage {
  struct Proc {
    pid_t pid;
    std::string name;
    double cpu_s;
    std::optional<double> dirty_kb;
  };
  std::vector<Proc> procs;
  // The first process's threads, the busiest first: (CPU s, name).
  std::vector<std::pair<double, std::string>> threads;

  [[nodiscard]] double cpu(bool web) const {
    double total = 0;
    for (const auto& p : procs) total += is_web_helper(p.name) == web ? p.cpu_s : 0.0;
    return total;
  }
  [[nodiscard]] double dirty(bool web) const {
    double total = 0;
    for (const auto& p : procs) total += is_web_helper(p.name) == web ? p.dirty_kb.value_or(0.0) : 0.0;
    return total;
  }
};

// The threads of a process ("main" or "<name> <tid>") with the CPU time each
// has used (from their stat files, in clock ticks: a breakdown, not a total).
std::map<std::string, double> thread_cpu_seconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // After the name: state (field 3) ... utime (14), stime (15).
    if (fields.size() < 13) continue;
    const std::string tid = task.path().filename().string();
    const std::string name = tid == std::to_string(pid) ? "main" : line.substr(open + 1, close - open - 1) + " " + tid;
    out[name] = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return out;
}

// The threads of a process by name (the kernel's 15-character names), with
// how many share each.
std::map<std::string, int> thread_names(pid_t pid) {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = text_of(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ++out[name];
  }
  return out;
}

void print_threads(const char* who, pid_t pid) {
  const auto names = thread_names(pid);
  int total = 0;
  std::string list;
  for (const auto& [name, count] : names) {
    total += count;
    list += " " + name + (count > 1 ? " x" + std::to_string(count) : "") + ",";
  }
  if (!list.empty()) list.pop_back();
  std::printf("%s main process threads %d:%s\n", who, total, list.c_str());
}

class Span {
 public:
  explicit Span(pid_t root) : root_(root), threads_start_(thread_cpu_seconds(root)) {
    for (const auto& [pid, name] : tree_of(root)) start_[pid] = process_cpu_seconds(pid).value_or(0.0);
  }
  [[nodiscard]] Usage end() const {
    Usage out;
    for (const auto& [pid, name] : tree_of(root_)) {
      auto now = process_cpu_seconds(pid);
      if (!now) continue;
      auto it = start_.find(pid);
      out.procs.push_back({pid, name, *now - (it != start_.end() ? it->second : 0.0), private_dirty_kb(pid)});
    }
    for (const auto& [name, cpu] : thread_cpu_seconds(root_)) {
      auto it = threads_start_.find(name);
      const double used = cpu - (it != threads_start_.end() ? it->second : 0.0);
      if (used > 0) out.threads.emplace_back(used, name);
    }
    std::sort(out.threads.rbegin(), out.threads.rend());
    return out;
  }

 private:
  pid_t root_;
  std::map<pid_t, double> start_;
  std::map<std::string, double> threads_start_;
};

void print_usage(const char* who, const Usage& usage, int seconds) {
  for (const auto& p : usage.procs) {
    std::printf("%s %s %d (%s): cpu_s %.4f (%.4f %% of one core), private_dirty %.1f MB\n", who,
                is_web_helper(p.name) ? "web" : "own", static_cast<int>(p.pid), p.name.c_str(), p.cpu_s,
                100.0 * p.cpu_s / seconds, p.dirty_kb.value_or(-1024.0) / 1024.0);
  }
  for (std::size_t i = 0; i < usage.threads.size() && i < 5; ++i) {
    std::printf("%s own thread %s: cpu_s %.2f\n", who, usage.threads[i].second.c_str(), usage.threads[i].first);
  }
  for (bool web : {false, true}) {
    std::printf("%s %s total: cpu_s %.4f (%.4f %% of one core), private_dirty %.1f MB\n", who, web ? "web" : "own",
                usage.cpu(web), 100.0 * usage.cpu(web) / seconds, usage.dirty(web) / 1024.0);
  }
}

double ratio(double ours, double peer) { return peer > 0 ? ours / peer : 0.0; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// ---------------------------------------------------------------------------
// The two programs.

// The configuration override pointing every service at the local one.
std::string override_text(testing::LocalService& service) {
  return json::to_string(json::Value(service.program_override()));
}

// What both programs run in: the private display and bus.
struct Display {
  testing::XSession x;
  testing::PrivateBus bus;
  testing::TempDir dir;
  std::unique_ptr<testing::ChildProcess> wm;

  // The environment of a windowed instance of the program in `home`.
  [[nodiscard]] std::vector<std::string> environment(const fs::path& home) const {
    std::vector<std::string> env;
    for (auto& e : testing::desktop_environment(home, {"DBUS_SESSION_BUS_ADDRESS=", "GDK_BACKEND=", "NO_AT_BRIDGE="})) {
      if (e != "TOLVEX_HOST=headless") env.push_back(std::move(e));
    }
    env.push_back("DISPLAY=" + x.display());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    env.push_back("GDK_BACKEND=x11");
    env.push_back("NO_AT_BRIDGE=1");
    // The web view's storage and caches stay in the run's folder.
    env.push_back("XDG_DATA_HOME=" + (home / "data-home").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache-home").string());
    return env;
  }
};

// A started program that has reached Ready, and how long that took.
class Started {
 public:
  virtual ~Started() = default;
  [[nodiscard]] virtual pid_t pid() const = 0;
  [[nodiscard]] double ready_s() const { return ready_s_; }

 protected:
  double ready_s_ = 0;
};

// How a program starts signed in: the developer tokens (taken once a .env is
// found from its working folder up) and the sound server it talks to.
struct SignIn {
  testing::TokenPair tokens;
  std::string pulse_server;
};

class Ours final : public Started {
 public:
  Ours(const Display& display, const fs::path& home, const fs::path& override_file,
       const SignIn* sign_in = nullptr)
      : home_(home), env_(display.environment(home)) {
    fs::create_directories(home_);
    std::optional<fs::path> work;
    if (sign_in != nullptr) {
      work = home_ / "work";
      fs::create_directories(*work);
      if (!platform::write_file_atomic(*work / ".env", "# developer sign-in\n")) die("cannot write the .env");
      std::erase_if(env_, [](const std::string& e) {
        return e.starts_with("DEV_") || e.starts_with("PULSE_SERVER=") || e.starts_with("DISABLE_KEYRING=");
      });
      env_.push_back("DEV_ACCESS_TOKEN=" + sign_in->tokens.access_token);
      env_.push_back("DEV_REFRESH_TOKEN=" + sign_in->tokens.refresh_token);
      env_.push_back("PULSE_SERVER=" + sign_in->pulse_server);
    }
    auto env = env_;
    env.push_back("TOLVEX_CONFIG_OVERRIDE=" + override_file.string());
    env.push_back("DISABLE_KEYRING=1");
    const auto begun = Clock::now();
    process_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{TOLVEX_DESKTOP_BINARY, "--full-app"},
                                                       std::move(env), home_ / "output.txt", work);
    auto client = testing::TestControlClient::connect(home_ / "ctl.sock", 30s, kReadyPoll);
    if (!client) die("no test control: " + client.error().message());
    std::string last;
    const bool ready = testing::eventually(
        [&] {
          auto answer = client->invoke("main", "get_app_initialization_state");
          last = answer ? json::to_string(*answer) : answer.error().message();
          return answer && (*answer)["value"] == json::Value(true);
        },
        30s, kReadyPoll);
    if (!ready) die("the program never became ready (" + last + "); see " + (home_ / "output.txt").string());
    ready_s_ = std::chrono::duration<double>(Clock::now() - begun).count();
    client_.emplace(std::move(*client));
  }
  ~Ours() override {
    process_->signal(SIGTERM);
    if (!process_->wait_exit()) process_->signal(SIGKILL);
  }
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;

  [[nodiscard]] pid_t pid() const override { return process_->pid(); }

  // Its windows as the program sees them: label -> the entry of the list.
  [[nodiscard]] std::map<std::string, json::Value> window_entries() {
    std::map<std::string, json::Value> out;
    auto answer = client_->windows();
    if (!answer) return out;
    if (const auto* list = (*answer)["value"].as_array()) {
      for (const auto& w : *list) {
        if (const std::string* label = w["label"].as_string()) out[*label] = w;
      }
    }
    return out;
  }
  // Its windows as the program sees them: label -> shown.
  [[nodiscard]] std::map<std::string, bool> windows() {
    std::map<std::string, bool> out;
    for (const auto& [label, w] : window_entries()) out[label] = w["visible"] == json::Value(true);
    return out;
  }

  // Closes the main window as the user does (Ctrl+W in it) or minimises it
  // through the window manager, and waits until the program sees it so and
  // shows its toolbar.
  void hide_main(bool minimise) {
    const std::string id = testing::x_window_id("^Tolvex$", env_, home_);
    if (id.empty()) die("the main window is not on the display");
    std::vector<std::string> argv{"/usr/bin/xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers",
                                  "ctrl+w"};
    if (minimise) argv = {"/usr/bin/xdotool", "windowminimize", "--sync", id};
    testing::ChildProcess tool(std::move(argv), env_, home_ / "xdotool.txt");
    if (tool.wait_exit() != 0) die("xdotool failed; see " + (home_ / "xdotool.txt").string());
    std::string seen;
    const bool hidden = testing::eventually(
        [&] {
          const auto entries = window_entries();
          seen.clear();
          for (const auto& [label, w] : entries) seen += " " + label + " " + json::to_string(w);
          const auto main = entries.find("main");
          const auto toolbar = entries.find("toolbar");
          if (main == entries.end() || toolbar == entries.end()) return false;
          const bool main_gone = minimise ? main->second["minimized"] == json::Value(true)
                                          : main->second["visible"] == json::Value(false);
          return main_gone && toolbar->second["visible"] == json::Value(true);
        },
        20s, 50ms);
    if (!hidden) die("the main window did not go or the toolbar did not show:" + seen);
  }

 private:
  fs::path home_;
  std::vector<std::string> env_;
  std::unique_ptr<testing::ChildProcess> process_;
  std::optional<testing::TestControlClient> client_;
};

class Peer final : public Started {
 public:
  // Its output goes to a file of its own each start: an earlier start's
  // "ready" must not be read before the new process has truncated it.
  Peer(const Display& display, const fs::path& dir, std::vector<std::string> extra = {}) {
    static int starts = 0;
    output_ = dir / ("peer-" + std::to_string(++starts) + ".txt");
    fs::create_directories(dir);
    std::vector<std::string> argv{TOLVEX_BARE_WEBVIEW, TOLVEX_BENCH_PAGE_DIR};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto begun = Clock::now();
    process_ = std::make_unique<testing::ChildProcess>(std::move(argv), display.environment(dir), output_);
    if (!testing::eventually([&] { return text_of(output_).find("ready\n") != std::string::npos; }, 30s,
                             kReadyPoll)) {
      die("the peer never became ready; see " + output_.string());
    }
    ready_s_ = std::chrono::duration<double>(Clock::now() - begun).count();
  }
  ~Peer() override {
    process_->signal(SIGTERM);
    if (!process_->wait_exit()) process_->signal(SIGKILL);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] pid_t pid() const override { return process_->pid(); }

 private:
  fs::path output_;
  std::unique_ptr<testing::ChildProcess> process_;
};

// The page's result line ("bridge <json>") of a program run with round trips.
json::Value bridge_result(std::vector<std::string> argv, const Display& display, const fs::path& dir,
                          const char* who) {
  fs::create_directories(dir);
  const fs::path output = dir / "bridge.txt";
  testing::ChildProcess program(std::move(argv), display.environment(dir), output);
  (void)testing::eventually([&] { return text_of(output).find("bridge ") != std::string::npos; }, 60s, 50ms);
  const std::string text = text_of(output);
  const auto at = text.find("bridge ");
  if (at == std::string::npos) die(std::string(who) + " gave no round-trip result; see " + output.string());
  const auto line = text.substr(at + 7, text.find('\n', at) - at - 7);
  auto result = json::parse(line);
  if (!result || (*result)["median_ms"].as_double() == std::nullopt) die(std::string(who) + ": " + line);
  if ((*result)["answered"] != (*result)["trips"]) die(std::string(who) + " lost answers: " + line);
  program.signal(SIGTERM);
  (void)program.wait_exit();
  return std::move(*result);
}

// The signed-in idle: see the top of the file.
void run_signed_in(const Display& display, testing::LocalService& service, const fs::path& override_file,
                   bool minimise, int seconds, int settle) {
  auto tokens = service.mint_tokens();
  if (!tokens) die(tokens.error().message());
  testing::PulseDaemon pulse;
  testing::StatusNotifierWatcher watcher(display.bus.address());
  const fs::path root = display.dir.path();
  const SignIn sign_in{*tokens, pulse.server()};
  Ours ours(display, root / "ours-signed-in", override_file, &sign_in);
  // The sign-in is restored once the program has fetched its user.
  const bool user_fetched = testing::eventually([&] { return service.has_logged("GET", "/users/me"); }, 30s, 100ms);
  if (!user_fetched) die("the program never fetched its user");
  ours.hide_main(minimise);
  Peer peer(display, root / "peer-signed-in", {"--show", "toolbar"});
  note(std::string("signed in: main ") + (minimise ? "minimised" : "closed") + ", toolbar shown; settling " +
       std::to_string(settle) + " s, then measuring " + std::to_string(seconds) + " s");
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  Span ours_span(ours.pid());
  Span peer_span(peer.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Usage ours_usage = ours_span.end();
  const Usage peer_usage = peer_span.end();
  if (!ours.windows()["toolbar"]) die("the toolbar was not shown at the end of the span");
  print_usage("ours", ours_usage, seconds);
  print_threads("ours", ours.pid());
  print_usage("peer", peer_usage, seconds);
  print_threads("peer", peer.pid());
  const double all_ours = ours_usage.cpu(false) + ours_usage.cpu(true);
  const double all_peer = peer_usage.cpu(false) + peer_usage.cpu(true);
  const double cpu_percent = 100.0 * all_ours / seconds;
  std::printf("goal signed_in_idle_cpu %.4f %% of one core, all processes (at most %.1f %%): %s\n", cpu_percent,
              kSignedInCpuGoalPercent, cpu_percent <= kSignedInCpuGoalPercent ? "met" : "missed");
  std::printf("goal signed_in_private_dirty %.1f MB, main process and crash reporter (at most %.0f MB): %s\n",
              ours_usage.dirty(false) / 1024.0, kSignedInDirtyGoalKb / 1024.0,
              ours_usage.dirty(false) <= kSignedInDirtyGoalKb ? "met" : "missed");
  std::printf("ratio: signed_in_idle_cpu %.3f\n", ratio(all_ours, all_peer));
  std::printf("ratio: signed_in_private_dirty %.3f\n", ratio(ours_usage.dirty(false), peer_usage.dirty(false)));
}

// ---------------------------------------------------------------------------
// The timer thread's tick beside a bare Asio timer loop.

constexpr auto kTickPeriod = std::chrono::milliseconds(33);

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// One thread of this process as the scheduler counts it: CPU time (ns) and
// context switches.
struct ThreadCount {
  double cpu_ns = 0;
  double switches = 0;
};

ThreadCount thread_count(pid_t tid) {
  const fs::path task = "/proc/self/task/" + std::to_string(tid);
  ThreadCount out;
  std::istringstream(text_of(task / "schedstat")) >> out.cpu_ns;
  std::istringstream status(text_of(task / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      out.switches += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return out;
}

// What one loop's thread did over the span.
struct TickLoop {
  std::atomic<pid_t> tid{0};
  std::atomic<long> ticks{0};
};

void print_tick_loop(const char* who, const ThreadCount& start, const ThreadCount& end, long ticks, int seconds) {
  const double cpu_ns = end.cpu_ns - start.cpu_ns;
  std::printf("%s timer_tick %.1f us of CPU per tick, %.1f context switches/s, %.4f %% of one core (%ld ticks)\n", who,
              ticks > 0 ? cpu_ns / 1000.0 / static_cast<double>(ticks) : 0.0, (end.switches - start.switches) / seconds,
              100.0 * cpu_ns / 1e9 / seconds, ticks);
}

int run_timer_tick(int seconds) {
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 4, .blocking_threads = 1});
  TickLoop ours;
  auto loop = [](TickLoop& counts) -> runtime::Awaitable<void> {
    auto ticks = runtime::interval(kTickPeriod);
    for (;;) {
      co_await ticks.tick();
      if (counts.tid == 0) counts.tid = this_thread_id();
      ++counts.ticks;
    }
  };
  auto ours_task = rt.spawn_on_timer_thread(loop(ours));

  TickLoop peer;
  boost::asio::io_context peer_io(1);
  // Bound to the context's own executor, as a bare program would hold it.
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::io_context::executor_type>
      peer_timer(peer_io.get_executor());
  std::function<void(boost::system::error_code)> on_expiry = [&](boost::system::error_code ec) {
    if (ec) return;
    ++peer.ticks;
    peer_timer.expires_at(peer_timer.expiry() + kTickPeriod);
    peer_timer.async_wait(on_expiry);
  };
  peer_timer.expires_at(std::chrono::steady_clock::now());
  peer_timer.async_wait(on_expiry);
  std::thread peer_thread([&] {
    peer.tid = this_thread_id();
    peer_io.run();
  });

  // Both threads known and past their first ticks.
  if (!testing::eventually([&] { return ours.tid != 0 && peer.tid != 0 && ours.ticks > 3 && peer.ticks > 3; }, 30s,
                           10ms)) {
    die("the tick loops did not start");
  }
  note("timer tick: measuring " + std::to_string(seconds) + " s");
  const ThreadCount ours_start = thread_count(ours.tid);
  const ThreadCount peer_start = thread_count(peer.tid);
  const long ours_ticks = ours.ticks;
  const long peer_ticks = peer.ticks;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ThreadCount ours_end = thread_count(ours.tid);
  const ThreadCount peer_end = thread_count(peer.tid);
  const long ours_count = ours.ticks - ours_ticks;
  const long peer_count = peer.ticks - peer_ticks;
  boost::asio::post(peer_io, [&] { peer_timer.cancel(); });
  peer_thread.join();
  ours_task.abort();
  rt.shutdown();

  print_tick_loop("ours", ours_start, ours_end, ours_count, seconds);
  print_tick_loop("peer", peer_start, peer_end, peer_count, seconds);
  const double ours_per_tick = (ours_end.cpu_ns - ours_start.cpu_ns) / static_cast<double>(std::max(1L, ours_count));
  const double peer_per_tick = (peer_end.cpu_ns - peer_start.cpu_ns) / static_cast<double>(std::max(1L, peer_count));
  std::printf("ratio: timer_tick_cpu %.3f\n", ratio(ours_per_tick, peer_per_tick));
  return 0;
}

}  // namespace

static int run(int argc, char** argv) {
  int seconds = 60;
  std::optional<int> settle_arg;
  int starts = 5;
  int trips = 2000;
  bool signed_in = false;
  bool timer_tick = false;
  bool minimise = false;
  std::optional<int> seconds_arg;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--signed-in") signed_in = true;
    if (std::string(argv[i]) == "--timer-tick") timer_tick = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bridge-host") return run_bridge_host(std::max(100, std::atoi(argv[i + 1])));
    if (arg == "--seconds") seconds_arg = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--settle") settle_arg = std::max(0, std::atoi(argv[i + 1]));
    if (arg == "--starts") starts = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--trips") trips = std::max(100, std::atoi(argv[i + 1]));
    if (arg == "--main") {
      const std::string how = argv[i + 1];
      if (how != "closed" && how != "minimised") die("--main is closed or minimised, not " + how);
      minimise = how == "minimised";
    }
  }
  if (timer_tick) return run_timer_tick(seconds_arg.value_or(30));
  seconds = seconds_arg.value_or(seconds);
  const int settle = settle_arg.value_or(signed_in ? 60 : 10);
  for (const char* tool : {"Xvfb", "openbox", "dbus-daemon", "xdotool"}) {
    if (!bench::find_program(tool)) die(std::string("needs ") + tool + " on PATH");
  }
  // A program just linked has its pages dirty in the page cache until they
  // are written back, and smaps counts dirty file pages that one process
  // alone maps as its private dirty memory (megabytes of the executable's
  // text and tables): they are written back before anything starts.
  ::sync();
  Display display;
  display.wm = std::make_unique<testing::ChildProcess>(std::vector<std::string>{*bench::find_program("openbox")},
                                                       display.environment(display.dir.path()),
                                                       display.dir.path() / "wm.txt");
  auto started = testing::LocalService::start();
  if (!started) die(started.error().message());
  auto& service = **started;
  const fs::path root = display.dir.path();
  const fs::path override_file = root / "override.json";
  if (!platform::write_file_atomic(override_file, override_text(service))) die("cannot write the override");
  if (signed_in) {
    run_signed_in(display, service, override_file, minimise, seconds, settle);
    display.wm->signal(SIGTERM);
    (void)display.wm->wait_exit();
    return 0;
  }

  // Idle, side by side.
  {
    Ours ours(display, root / "ours", override_file);
    Peer peer(display, root / "peer");
    const auto windows = ours.windows();
    if (windows.size() != 3 || !windows.contains("main") || !windows.at("main")) {
      std::string seen;
      for (const auto& [label, shown] : windows) seen += " " + label + (shown ? "(shown)" : "");
      die("the program does not have its three windows with main shown:" + seen);
    }
    note("idle: both ready (program " + std::to_string(ours.ready_s()) + " s, peer " + std::to_string(peer.ready_s()) +
         " s); settling " + std::to_string(settle) + " s, then measuring " + std::to_string(seconds) + " s");
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    Span ours_span(ours.pid());
    Span peer_span(peer.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage ours_usage = ours_span.end();
    const Usage peer_usage = peer_span.end();
    print_usage("ours", ours_usage, seconds);
    print_threads("ours", ours.pid());
    print_usage("peer", peer_usage, seconds);
    print_threads("peer", peer.pid());
    const double cpu_percent = 100.0 * ours_usage.cpu(false) / seconds;
    std::printf("goal idle_cpu %.4f %% of one core (at most %.1f %%): %s\n", cpu_percent, kIdleCpuGoalPercent,
                cpu_percent <= kIdleCpuGoalPercent ? "met" : "missed");
    std::printf("goal private_dirty %.1f MB (at most %.0f MB): %s\n", ours_usage.dirty(false) / 1024.0,
                kPrivateDirtyGoalKb / 1024.0, ours_usage.dirty(false) <= kPrivateDirtyGoalKb ? "met" : "missed");
    std::printf("ratio: idle_cpu %.3f\n", ratio(ours_usage.cpu(false), peer_usage.cpu(false)));
    std::printf("ratio: private_dirty %.3f\n", ratio(ours_usage.dirty(false), peer_usage.dirty(false)));
  }

  // Start-up to Ready, one program at a time, alternating; the program
  // keeps its home (the first start makes its data folder).
  {
    std::vector<double> ours_s;
    std::vector<double> peer_s;
    for (int i = 0; i < starts; ++i) {
      note("start-up " + std::to_string(i + 1) + " of " + std::to_string(starts));
      ours_s.push_back(Ours(display, root / "ours", override_file).ready_s());
      peer_s.push_back(Peer(display, root / "peer").ready_s());
    }
    std::printf("startup_ready ours %.1f ms, peer %.1f ms (median of %d)\n", 1000 * median(ours_s),
                1000 * median(peer_s), starts);
    std::printf("ratio: startup_ready %.3f\n", ratio(median(ours_s), median(peer_s)));
  }

  // The bridge round trip, one program at a time.
  {
    note("bridge: " + std::to_string(trips) + " round trips each");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const json::Value ours = bridge_result({self, "--bridge-host", std::to_string(trips)}, display, root / "bridge-ours",
                                           "the program's host");
    const json::Value peer = bridge_result({TOLVEX_BARE_WEBVIEW, TOLVEX_BENCH_PAGE_DIR, "--trips", std::to_string(trips)},
                                           display, root / "bridge-peer", "the peer");
    const double ours_ms = ours["median_ms"].as_double().value_or(0);
    const double peer_ms = peer["median_ms"].as_double().value_or(0);
    std::printf("bridge_round_trip ours %.4f ms (best batch %.4f), peer %.4f ms (best batch %.4f), %d trips each\n",
                ours_ms, ours["best_ms"].as_double().value_or(0), peer_ms, peer["best_ms"].as_double().value_or(0), trips);
    std::printf("ratio: bridge_round_trip %.3f\n", ratio(ours_ms, peer_ms));
  }
  display.wm->signal(SIGTERM);
  (void)display.wm->wait_exit();
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "shell_bench: %s\n", failure.message.c_str());
    return 1;
  }
}
