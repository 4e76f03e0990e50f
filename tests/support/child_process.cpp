/*
 * Starts a program through fork and execve with an environment prepared for tests, then collects
 * its exit status and output. The constructor launches the child, wait_exit polls until it can be
 * reaped, and the destructor kills and reaps one that was not. They share only the process id,
 * where -1 after a wait means the child is already reaped.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.h"

extern char** environ;

namespace tolvex::testing {

std::vector<std::string> desktop_environment(const std::filesystem::path& home,
                                             std::initializer_list<std::string_view> also_drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // The '=' makes the display names match whole, while TOLVEX_ and also_drop are bare prefixes:
    // "LANG" would also drop LANGUAGE=en.
    bool drop = entry.starts_with("TOLVEX_") || entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=");
    for (auto prefix : also_drop) drop = drop || entry.starts_with(prefix);
    if (!drop) env.push_back(std::move(entry));
  }
  env.push_back("TOLVEX_HOME=" + home.string());
  env.push_back("TOLVEX_HOST=headless");
  env.push_back("TOLVEX_TEST_CONTROL=" + (home / "ctl.sock").string());
  return env;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           const std::filesystem::path& output, const std::optional<std::filesystem::path>& work_dir) {
  // Built before the fork, because the child of a threaded process may only make async-signal-safe
  // calls until execve, which rules out allocating.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string out = output.string();
  const std::string dir = work_dir ? work_dir->string() : std::string();
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> ChildProcess::wait_exit() {
  std::optional<int> code;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // The system may reuse a reaped id, so clearing it keeps the destructor from killing an
        // unrelated process.
        pid_ = -1;
        // A child ended by SIGKILL (9) gives 137.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  return code;
}

std::string output_of(std::vector<std::string> argv, const std::vector<std::string>& env,
                      const std::filesystem::path& dir) {
  static std::atomic<int> n = 0;
  const auto out = dir / ("tool-" + std::to_string(++n) + ".txt");
  ChildProcess tool(std::move(argv), env, out);
  // A timeout gives no code, which also differs from 0, so the result is empty and the destructor
  // kills the tool.
  if (tool.wait_exit() != 0) return {};
  std::ifstream in(out);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tolvex::testing
