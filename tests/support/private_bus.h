// support/private_bus: a dbus-daemon of the test's own on a socket in a
// temporary folder, open to every call, ended by its pid.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tolvex::testing {

class PrivateBus {
 public:
  // `type` is the bus type the daemon announces ("session" or "system").
  explicit PrivateBus(std::string_view type = "session") {
    auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>" << type << "</type><listen>unix:path=" << socket().string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config.string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_.path() / "daemon.out");
    // The socket file appears when the daemon binds, a moment before it
    // listens: a client is let on only once a connection is accepted.
    if (!eventually([&] { return accepts(); })) {
      throw std::runtime_error("the private bus at " + socket().string() + " never accepted a connection");
    }
  }
  ~PrivateBus() {
    daemon_->signal(SIGTERM);
    (void)daemon_->wait_exit();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  [[nodiscard]] std::string address() const { return "unix:path=" + socket().string(); }

 private:
  [[nodiscard]] std::filesystem::path socket() const { return dir_.path() / "bus"; }
  [[nodiscard]] bool accepts() const {
    const std::string path = socket().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
  }
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace tolvex::testing
