// A process for the two-process single-instance tests. It takes the single
// instance of its TOLVEX_HOME with its arguments and working folder, then:
//   primary      prints "primary", prints each start handed over to it as
//                "start", "cwd=<folder>", "arg=<argument>"..., "end", and
//                ends when its standard input closes;
//   handed over  prints "handed-over" and exits with status 0;
//   failure      prints the error to standard error and exits with status 2.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/single_instance.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  alarm(60);  // a helper left behind by a failing test does not live on
  auto folders = tolvex::platform::process_folders();
  if (!folders) {
    std::cerr << folders.error().message() << '\n';
    return 2;
  }
  tolvex::platform::StartRequest self;
  self.args.assign(argv, argv + argc);
  self.cwd = std::filesystem::current_path().native();

  std::mutex out;
  auto owned = tolvex::platform::linux_impl::make_single_instance(*folders, ::geteuid());
  tolvex::platform::SingleInstance& instance = *owned;
  auto outcome = instance.acquire(self, [&](tolvex::platform::StartRequest request) {
    std::lock_guard lock(out);
    std::cout << "start\ncwd=" << request.cwd << '\n';
    for (const auto& arg : request.args) std::cout << "arg=" << arg << '\n';
    std::cout << "end" << std::endl;
  });
  if (!outcome) {
    std::cerr << outcome.error().message() << '\n';
    return 2;
  }
  if (*outcome == tolvex::platform::AcquireOutcome::handed_over) {
    std::cout << "handed-over" << std::endl;
    return 0;
  }
  {
    std::lock_guard lock(out);
    std::cout << "primary" << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  instance.release();
  return 0;
}
