// When a test runs far longer than any test should, prints which test it is
// and where each of the process's threads stands (its name, the kernel's wait
// channel, its stack), so that a hang ended by ctest's timeout leaves more
// than a silent "Timeout" behind. Linked into every test binary: a listener
// notes each test's start, and a thread of its own looks once a second.
// TOLVEX_HANG_REPORT_S sets the bound (240 s by default; ctest's is 300).
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
std::string g_test;                 // the running test, empty between tests
Clock::time_point g_started;        // when it started
std::uint64_t g_serial = 0;         // counts test starts, so each hang is reported once
std::atomic<bool> g_stack_written{false};

void write_text(const char* text, std::size_t length) {
  while (length > 0) {
    const auto n = ::write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

void write_stack(int) {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  g_stack_written.store(true);
}

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

void report(const std::string& test, long seconds, int signal) {
  // The frames are the binary's offsets: `addr2line -Cfe <binary> <offset>` names them.
  std::string head = "\n*** " + test + " has run for " + std::to_string(seconds) + " s; its threads:\n";
  write_text(head.data(), head.size());
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const auto tid = std::stol(task.path().filename().string());
    std::string line = "--- thread " + std::to_string(tid) + " \"" + first_line(task.path() / "comm") +
                       "\" waits in " + first_line(task.path() / "wchan") + " (syscall " +
                       first_line(task.path() / "syscall") + ")\n";
    write_text(line.data(), line.size());
    if (tid == static_cast<long>(::syscall(SYS_gettid))) continue;
    g_stack_written.store(false);
    if (::syscall(SYS_tgkill, ::getpid(), tid, signal) != 0) continue;
    for (int i = 0; i < 100 && !g_stack_written.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!g_stack_written.load()) write_text("    (no stack: the thread blocks the signal)\n", 45);
  }
  write_text("*** end of the threads\n", 23);
}

void watch(long limit_s, int signal) {
  std::uint64_t reported = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string test;
    long seconds = 0;
    {
      std::lock_guard lock(g_mutex);
      if (g_test.empty() || g_serial == reported) continue;
      seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - g_started).count());
      if (seconds < limit_s) continue;
      test = g_test;
      reported = g_serial;
    }
    report(test, seconds, signal);
  }
}

class Listener final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(g_mutex);
    g_test = std::string(info.test_suite_name()) + "." + info.name();
    g_started = Clock::now();
    ++g_serial;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(g_mutex);
    g_test.clear();
  }
};

struct Install {
  Install() {
    long limit_s = 240;
    if (const char* text = std::getenv("TOLVEX_HANG_REPORT_S"); text != nullptr && *text != '\0') {
      limit_s = std::strtol(text, nullptr, 10);
    }
    if (limit_s <= 0) return;
    // The first backtrace loads the unwinder; doing it here keeps that out of the handler.
    void* frame = nullptr;
    (void)::backtrace(&frame, 1);
    const int signal = SIGRTMIN + 7;
    struct sigaction action {};
    action.sa_handler = write_stack;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Listener);
    std::thread(watch, limit_s, signal).detach();
  }
};

const Install g_install;

}  // namespace
