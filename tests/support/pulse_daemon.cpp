/*
 * Runs a sound server as a child process in a temporary folder and drives it with the system's
 * command line tools. Starting writes a module script, launches the daemon and polls its socket
 * until a connection succeeds; the tools then find it through PULSE_SERVER in a copy of this
 * process's environment. The socket path depends only on the folder, so a server started again
 * after a kill keeps its address. A null process_ is what marks the server as gone.
 */
#include "support/pulse_daemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tolvex::testing {

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool socket_accepts(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero has to fit too, so a path exactly as long as sun_path is refused; the
  // copy below takes size() + 1 bytes.
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

std::vector<std::string> environment_with(const std::vector<std::string>& replaced) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool drop = false;
    // The prefix keeps its '=', so "HOME=/tmp/x" drops "HOME=/root" but not "HOMEPAGE=1". Each
    // replacement needs a '=': without one the prefix is empty and matches every entry.
    for (const auto& r : replaced) drop = drop || entry.starts_with(r.substr(0, r.find('=') + 1));
    if (!drop) env.push_back(std::move(entry));
  }
  env.insert(env.end(), replaced.begin(), replaced.end());
  return env;
}

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

}  // namespace

std::filesystem::path system_program(const std::string& name) {
  for (const char* folder : {"/usr/bin/", "/bin/"}) {
    std::filesystem::path path = std::string(folder) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

PulseDaemon::PulseDaemon(PulseDaemonOptions options) : options_(std::move(options)) { start(); }

// Ends the daemon while dir_ still exists, since its script, socket and logs lie there.
PulseDaemon::~PulseDaemon() { kill(); }

std::string PulseDaemon::server() const { return "unix:" + (dir_.path() / "native").string(); }

std::vector<std::string> PulseDaemon::client_environment() const {
  return environment_with({"PULSE_SERVER=" + server()});
}

pid_t PulseDaemon::pid() const { return process_ ? process_->pid() : -1; }

void PulseDaemon::kill() { process_.reset(); }

void PulseDaemon::start() {
  using namespace std::chrono_literals;
  // Looks at ownership only: a daemon that exited by itself still counts as started until kill()
  // clears process_.
  if (process_) return;
  const auto& dir = dir_.path();
  const auto socket = dir / "native";
  {
    // The inner block closes the stream, so the whole script is on disk before the daemon reads
    // it.
    std::ofstream script(dir / "daemon.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n";
    for (const auto& module : options_.modules) script << "load-module " << module << "\n";
  }
  const auto program = system_program("pulseaudio");
  if (program.empty()) throw std::runtime_error("pulseaudio is not installed (scripts/setup)");
  // Each start gets its own log (daemon-1.log, then daemon-2.log after a restart), so the error
  // below quotes this attempt alone.
  const auto output = dir / ("daemon-" + std::to_string(++starts_) + ".log");
  // "-n" skips the default script, "--daemonize=no" keeps the server in the child whose pid is
  // held here, and the idle time of -1 stops it from leaving when no client is connected.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program.string(), "-n", "-F", (dir / "daemon.pa").string(), "--daemonize=no",
                               "--exit-idle-time=-1", "--use-pid-file=no"},
      environment_with({"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string(),
                        "PULSE_RUNTIME_PATH=" + dir.string(), "PULSE_STATE_PATH=" + (dir / "state").string()}),
      output);
  for (auto waited = 0ms; waited < 10s; waited += 10ms) {
    if (socket_accepts(socket)) return;
    std::this_thread::sleep_for(10ms);
  }
  // Cleared before the throw, so a later start() is not turned away by the check at the top.
  process_.reset();
  throw std::runtime_error("the test sound server did not start: " + read_text(output));
}

std::unique_ptr<ChildProcess> PulseDaemon::play(const std::filesystem::path& file, const std::string& sink,
                                                int latency_ms) const {
  const auto program = system_program("pacat");
  if (program.empty()) throw std::runtime_error("pacat is not installed (scripts/setup)");
  std::vector<std::string> argv = {program.string(), "--playback", "--file-format",
                                   "--latency-msec=" + std::to_string(latency_ms), "-d", sink, file.string()};
  // Taken before the player starts, so streams already playing don't end the wait: with one
  // running, the loop waits for a second.
  const std::size_t before = count_lines(pactl({"list", "short", "sink-inputs"}));
  auto player = std::make_unique<ChildProcess>(argv, client_environment(),
                                               dir_.path() / ("pacat-" + file.filename().string() + ".out"));
  // Back once the server has the stream.
  for (int i = 0; i < 200 && count_lines(pactl({"list", "short", "sink-inputs"})) <= before; ++i) {
    // At most 200 pauses of 50 ms, 10 s plus the time pactl takes; after that the player is
    // returned either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return player;
}

std::string PulseDaemon::pactl(const std::vector<std::string>& args) const {
  const auto program = system_program("pactl");
  if (program.empty()) throw std::runtime_error("pactl is not installed (scripts/setup)");
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Every call uses this one file, so calls on the same daemon must not overlap.
  const auto output = dir_.path() / "pactl.out";
  ChildProcess tool(argv, client_environment(), output);
  auto status = tool.wait_exit();
  auto text = read_text(output);
  if (status != 0) throw std::runtime_error("pactl failed: " + text);
  return text;
}

}  // namespace tolvex::testing
