// support/child_process: a program started as a child process for tests, its
// standard output and error in a file; killed and reaped when it goes away.
//
//   ChildProcess p({binary, "--full-app"}, desktop_environment(home), home / "out.txt");
//   p.signal(SIGTERM);
//   EXPECT_EQ(p.wait_exit(), 0);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::testing {

// This process's environment without the program's own variables (TOLVEX_*),
// the display variables and entries starting with one of `also_drop`, plus a
// headless instance with its own TOLVEX_HOME and test control at <home>/ctl.sock.
[[nodiscard]] std::vector<std::string> desktop_environment(const std::filesystem::path& home,
                                                           std::initializer_list<std::string_view> also_drop = {});

class ChildProcess {
 public:
  // argv[0] is the program; `work_dir`, when given, is the child's working folder.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& output,
               const std::optional<std::filesystem::path>& work_dir = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (128 + signal when killed); none within 30 s.
  [[nodiscard]] std::optional<int> wait_exit();

 private:
  pid_t pid_ = -1;
};

// Runs a tool to its end with its output in a numbered file of `dir`; what it
// printed, empty when it failed.
[[nodiscard]] std::string output_of(std::vector<std::string> argv, const std::vector<std::string>& env,
                                    const std::filesystem::path& dir);

}  // namespace tolvex::testing
