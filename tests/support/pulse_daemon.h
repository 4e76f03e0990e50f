// support/pulse_daemon: a private sound server for tests, on its own socket
// in a temporary folder, with the modules a test names; ended by its pid.
//
//   PulseDaemon pulse;                       // a null source "mic" and a null sink "speaker"
//   setenv("PULSE_SERVER", pulse.server().c_str(), 1);
//   pulse.kill();                            // the server is gone ...
//   pulse.start();                           // ... and back, on the same socket
//   auto player = pulse.play(tone_wav, "speaker");   // pacat into a sink
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tolvex::testing {

struct PulseDaemonOptions {
  // One "load-module" line each, after the native protocol's: the module and
  // its arguments.
  std::vector<std::string> modules = {
      "module-null-source source_name=mic",
      "module-null-sink sink_name=speaker",
  };
};

class PulseDaemon {
 public:
  // Starts the daemon and waits until its socket accepts clients; throws
  // std::runtime_error (with the daemon's output) when it does not within 10 s.
  explicit PulseDaemon(PulseDaemonOptions options = {});
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:<dir>/native": the value of PULSE_SERVER for clients.
  [[nodiscard]] std::string server() const;
  // The daemon's folder (HOME, XDG_RUNTIME_DIR and PULSE_RUNTIME_PATH of the
  // daemon); tests may keep their own files below it.
  [[nodiscard]] const std::filesystem::path& folder() const { return dir_.path(); }
  // This process's environment with PULSE_SERVER pointing at the daemon.
  [[nodiscard]] std::vector<std::string> client_environment() const;
  // The running daemon's pid; -1 after kill().
  [[nodiscard]] pid_t pid() const;

  // Ends the daemon (SIGKILL, reaped).
  void kill();
  // Starts a daemon again after kill(), with the same options and socket.
  void start();
  // Runs pactl against the daemon; its standard output (throws when it fails).
  [[nodiscard]] std::string pactl(const std::vector<std::string>& args) const;
  // Plays a sound file into `sink` with pacat (asking for `latency_ms` of
  // buffering; a null sink renders in blocks a fraction of the smallest
  // latency its streams ask for), back once the server plays it; the player
  // runs until the file ends (or the returned process goes away, which ends
  // it).
  [[nodiscard]] std::unique_ptr<ChildProcess> play(const std::filesystem::path& file, const std::string& sink,
                                                   int latency_ms = 20) const;

 private:
  PulseDaemonOptions options_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int starts_ = 0;
};

// The program at /usr/bin/<name> or /bin/<name>, for tests that run the
// system's tools; empty when neither exists.
[[nodiscard]] std::filesystem::path system_program(const std::string& name);

}  // namespace tolvex::testing
