/*
 * Runs a private Xvfb server for windowed tests and builds the environments that point programs at
 * it. The constructor starts the server and learns its display number through a pipe; the
 * destructor stops it. client_environment and windowed_environment both return a variable list
 * with that DISPLAY, which x_window_id can take to find a window by its title.
 */
#include "support/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/pulse_daemon.h"

extern char** environ;

namespace tolvex::testing {

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

XSession::XSession(XSessionOptions options) {
  using namespace std::chrono;
  const auto program = system_program("Xvfb");
  if (program.empty()) throw std::runtime_error("Xvfb is not installed (scripts/setup)");
  // The server writes its display number to the write end, which the child
  // inherits; the read end stays with us.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const auto output = dir_.path() / "server.log";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program.string(), "-displayfd", std::to_string(fds[1]), "-screen", "0",
                               options.screen, "-nolisten", "tcp"},
      env, output);
  ::close(fds[1]);
  std::string number;
  // With our copy of the write end closed, a server that exits early ends the pipe, and the read
  // below returns 0 instead of waiting out the 10 seconds.
  const auto deadline = steady_clock::now() + seconds(10);
  while (steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) break;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1) break;
    // The newline ends the number: "99" and a newline become the display ":99".
    if (c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    process_.reset();
    throw std::runtime_error("the test X server did not start: " + read_text(output));
  }
  display_ = ":" + number;
}

XSession::~XSession() {
  // The destructor's body runs before the members are destroyed, so the server is told to exit and
  // waited for while dir_, which holds its log, still exists.
  process_->signal(SIGTERM);
  (void)process_->wait_exit();  // not reaped in 30 s: the ChildProcess kills it
}

std::vector<std::string> XSession::client_environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // An inherited DISPLAY is left out, as a second entry would make it unclear which server a
    // client uses.
    if (!entry.starts_with("DISPLAY=")) env.push_back(std::move(entry));
  }
  env.push_back("DISPLAY=" + display_);
  return env;
}

std::vector<std::string> windowed_environment(const std::filesystem::path& home, const XSession& x,
                                              const std::string& bus_address,
                                              std::initializer_list<std::string_view> also_drop) {
  std::vector<std::string> env;
  for (auto& e : desktop_environment(home, {})) {
    bool drop = e == "TOLVEX_HOST=headless" || e.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
                e.starts_with("GDK_BACKEND=") || e.starts_with("NO_AT_BRIDGE=");
    // A prefix drops each variable that starts with it: "GTK_" removes "GTK_THEME=x" too, while
    // "GTK_THEME=" names just one. The entries appended below are not subject to it.
    for (auto prefix : also_drop) drop = drop || e.starts_with(prefix);
    if (!drop) env.push_back(std::move(e));
  }
  env.push_back("DISPLAY=" + x.display());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  env.push_back("GDK_BACKEND=x11");
  env.push_back("NO_AT_BRIDGE=1");
  return env;
}

std::string x_window_id(const std::string& title, const std::vector<std::string>& env,
                        const std::filesystem::path& dir) {
  using namespace std::chrono_literals;
  std::string id;
  (void)eventually(
      [&] {
        id = output_of({"/usr/bin/xdotool", "search", "--name", title}, env, dir);
        return !id.empty();
      },
      10s, 50ms);
  // Several matching windows come back one id per line and the first is taken; after 10 seconds
  // without a match the result is empty.
  return id.substr(0, id.find('\n'));
}

}  // namespace tolvex::testing
