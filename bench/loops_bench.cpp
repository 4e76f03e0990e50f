// The background loops idling: two full instances of the program started side
// by side against the local service, one signed in (the developer tokens) and
// one signed out, each left to settle and then measured over the same
// `--seconds` (60 by default). The signed-in one runs every loop of the
// service manager; the signed-out one only the always-run group, so the
// difference is what the sign-in group's loops cost at rest. Each instance
// counts with its direct children. The pair is measured twice: where no sound
// server answers, and beside a private sound server as on a desktop. Prints,
// for each, the requests both made meanwhile, the CPU of each as a share of
// one core, the difference as a share of the 0.2 % idle budget of one core,
// and "ratio: loops_idle_<N>s_<no_sound_server|sound_server> <signed in /
// signed out>".
//
//   loops_bench [--seconds N] [--settle S]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/local_service.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/test_control_client.h"

#ifndef TOLVEX_DESKTOP_BINARY
#error "TOLVEX_DESKTOP_BINARY must name the application binary"
#endif

namespace fs = std::filesystem;
using namespace tolvex;
using namespace std::chrono_literals;

namespace {

constexpr double kIdleBudgetPercent = 0.2;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "loops_bench: %s\n", message.c_str());
  std::exit(1);
}

// The configuration override pointing every service at the local one.
std::string override_text(testing::LocalService& service) {
  return json::to_string(json::Value(service.program_override()));
}

// The parent pid in a /proc/<pid> folder; -1 when it cannot be read.
pid_t parent_of(const fs::path& proc_dir) {
  std::ifstream in(proc_dir / "stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// One full instance in its own home and working folder (where the developer
// sign-in looks for its .env); killed when it goes away.
class Instance {
 public:
  Instance(const fs::path& root, const std::string& name, const fs::path& override_file,
           const testing::TokenPair* tokens, const std::string& pulse_server)
      : home_(root / name), work_(root / (name + "-work")) {
    fs::create_directories(home_);
    fs::create_directories(work_);
    if (!platform::write_file_atomic(work_ / ".env", "# developer sign-in\n")) die("cannot write .env");
    auto env = testing::desktop_environment(home_, {"DEV_", "DISABLE_KEYRING=", "PULSE_SERVER="});
    env.push_back("PULSE_SERVER=" + pulse_server);
    env.push_back("TOLVEX_CONFIG_OVERRIDE=" + override_file.string());
    env.push_back("DISABLE_KEYRING=1");
    if (tokens != nullptr) {
      env.push_back("DEV_ACCESS_TOKEN=" + tokens->access_token);
      env.push_back("DEV_REFRESH_TOKEN=" + tokens->refresh_token);
    }
    process_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{TOLVEX_DESKTOP_BINARY, "--full-app"}, std::move(env), home_ / "output.txt", work_);
  }
  ~Instance() {
    process_->signal(SIGTERM);
    if (!process_->wait_exit()) process_->signal(SIGKILL);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  void wait_ready() {
    auto client = testing::TestControlClient::connect(home_ / "ctl.sock");
    if (!client || !client->wait_ready(30s)) die("an instance never became ready; see " + (home_ / "output.txt").string());
  }
  // The instance and its direct children (the crash reporter's server).
  [[nodiscard]] double cpu_seconds() const {
    const pid_t own = process_->pid();
    auto cpu = bench::stat_cpu_seconds("/proc/" + std::to_string(own) + "/stat");
    if (!cpu) die("cannot read the CPU time of the instance");
    double total = *cpu;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || parent_of(entry.path()) != own) continue;
      total += bench::stat_cpu_seconds(entry.path() / "stat").value_or(0.0);
    }
    return total;
  }

 private:
  fs::path home_;
  fs::path work_;
  std::unique_ptr<testing::ChildProcess> process_;
};

// One signed-in and one signed-out instance with `pulse_server`, settled and
// measured over `seconds`; prints its lines under `label`.
void measure(testing::LocalService& service, const testing::TokenPair& tokens, const fs::path& override_file,
             const std::string& label, const std::string& pulse_server, int seconds, int settle) {
  testing::TempDir root;
  Instance signed_in(root.path(), "in", override_file, &tokens, pulse_server);
  Instance signed_out(root.path(), "out", override_file, nullptr, pulse_server);
  signed_in.wait_ready();
  signed_out.wait_ready();
  if (!service.clear_requests()) die("cannot clear the request log");
  // The signed-in instance has restored its sign-in once it fetched the user.
  const bool user_fetched = testing::eventually([&] { return service.has_logged("GET", "/users/me"); }, 30s, 100ms);
  if (!user_fetched) die("the signed-in instance never fetched its user");
  std::this_thread::sleep_for(std::chrono::seconds(settle));

  if (!service.clear_requests()) die("cannot clear the request log");
  const double in_start = signed_in.cpu_seconds();
  const double out_start = signed_out.cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double in_cpu = signed_in.cpu_seconds() - in_start;
  const double out_cpu = signed_out.cpu_seconds() - out_start;

  // What both instances asked of the service meanwhile.
  std::map<std::string, int> asked;
  if (auto requests = service.requests()) {
    for (const auto& r : *requests) ++asked[r.method + " " + r.path()];
  }
  for (const auto& [what, count] : asked) std::printf("%s requests %s %d\n", label.c_str(), what.c_str(), count);
  const double in_percent = 100.0 * in_cpu / seconds;
  const double out_percent = 100.0 * out_cpu / seconds;
  const double loops_percent = in_percent - out_percent;
  std::printf("%s signed_in cpu_s %.3f (%.4f %% of one core)\n", label.c_str(), in_cpu, in_percent);
  std::printf("%s signed_out cpu_s %.3f (%.4f %% of one core)\n", label.c_str(), out_cpu, out_percent);
  std::printf("%s sign_in_loops %.4f %% of one core, %.1f %% of the %.1f %% idle budget\n", label.c_str(),
              loops_percent, 100.0 * loops_percent / kIdleBudgetPercent, kIdleBudgetPercent);
  std::printf("ratio: loops_idle_%ds_%s %.3f\n", seconds, label.c_str(), out_cpu > 0 ? in_cpu / out_cpu : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int settle = 15;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--settle") settle = std::max(0, std::atoi(argv[i + 1]));
  }
  auto started = testing::LocalService::start();
  if (!started) die(started.error().message());
  auto& service = **started;
  auto tokens = service.mint_tokens();
  if (!tokens) die(tokens.error().message());
  testing::TempDir root;
  const fs::path override_file = root.path() / "override.json";
  if (!platform::write_file_atomic(override_file, override_text(service))) die("cannot write the override");

  // A socket nobody listens on: no sound server answers.
  measure(service, *tokens, override_file, "no_sound_server", "unix:" + (root.path() / "no-server" / "native").string(),
          seconds, settle);
  testing::PulseDaemon pulse;
  measure(service, *tokens, override_file, "sound_server", pulse.server(), seconds, settle);
  return 0;
}
