// The private sound server and X display the OS-facing tests run against:
// each starts, serves, and is gone once its fixture ends.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/pulse_daemon.h"
#include "support/x_session.h"

namespace tolvex::testing {
namespace {

// Signal 0 only tests for existence. An error other than ESRCH, such as EPERM, still means that
// the process exists, and so does a zombie, so false also shows that the process was reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Tells whether something listens on the display's Unix socket; no X handshake takes place. The
// display must begin with a colon: ":7" becomes /tmp/.X11-unix/X7.
bool x_socket_accepts(const std::string& display) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
  // The extra byte copies the terminating null; the path must fit in sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

TEST(PulseDaemonFixture, ServesTheNamedModulesAndComesBackAfterAKill) {
  pid_t first = -1;
  {
    PulseDaemon pulse;
    first = pulse.pid();
    ASSERT_GT(first, 0);
    EXPECT_EQ(pulse.server(), "unix:" + (pulse.folder() / "native").string());
    const auto sources = pulse.pactl({"list", "short", "sources"});
    EXPECT_NE(sources.find("mic"), std::string::npos) << sources;
    EXPECT_NE(sources.find("speaker.monitor"), std::string::npos) << sources;

    pulse.kill();
    // After kill() the fixture has no process, and -1 says so; the old number is kept in first for
    // the next check.
    EXPECT_EQ(pulse.pid(), -1);
    EXPECT_FALSE(process_exists(first));
    EXPECT_ANY_THROW((void)pulse.pactl({"info"}));

    pulse.start();
    EXPECT_NE(pulse.pid(), first);
    EXPECT_NE(pulse.pactl({"list", "short", "sinks"}).find("speaker"), std::string::npos);
    // The restart made a new process, so its number replaces the old one for the check after the
    // fixture ends.
    first = pulse.pid();
  }
  EXPECT_FALSE(process_exists(first));
}

TEST(PulseDaemonFixture, LoadsOnlyTheModulesItIsGiven) {
  // A given module list replaces the default one, which is why the usual speaker sink must be
  // missing below.
  PulseDaemon pulse({.modules = {"module-null-sink sink_name=only"}});
  const auto sinks = pulse.pactl({"list", "short", "sinks"});
  EXPECT_NE(sinks.find("only"), std::string::npos) << sinks;
  EXPECT_EQ(sinks.find("speaker"), std::string::npos) << sinks;
}

TEST(XSessionFixture, NamesItsDisplayAndEndsTheServer) {
  // Declared outside the block so that the process can still be looked up after the session is
  // destroyed.
  pid_t pid = -1;
  std::string display;
  {
    XSession x({.screen = "800x600x24"});
    pid = x.pid();
    display = x.display();
    ASSERT_TRUE(display.starts_with(":")) << display;
    EXPECT_TRUE(x_socket_accepts(display));
    bool named = false;
    for (const auto& entry : x.client_environment()) named = named || entry == "DISPLAY=" + display;
    EXPECT_TRUE(named);
  }
  // Only the process is checked: the display number is free again, and a server
  // another test starts meanwhile may take it.
  EXPECT_FALSE(process_exists(pid));
}

}  // namespace
}  // namespace tolvex::testing
