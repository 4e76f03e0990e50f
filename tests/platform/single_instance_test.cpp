/*
 * Checks that one process per home folder owns the application and that later starts reach it. A
 * home is turned into folders, from which Linux instances derive a lock file and a socket;
 * acquire() then ends as primary, as handed over, or in an error. The tests cover path selection,
 * contention between instances inside this process, real helper processes driven over pipes, and
 * the simulated version built on a shared hub. A first instance must be known to be primary before
 * a second one starts, or either could win.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/linux/single_instance.h"
#include "platform/paths.h"
#include "platform/sim/single_instance.h"
#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;
using linux_impl::single_instance_paths;

// Resolves folders from a made-up environment: the lookup knows two names and answers nullopt for
// the rest, so variables set on the test machine do not come in through it.
Folders folders_under(const fs::path& home) {
  auto env = [home](std::string_view name) -> std::optional<std::string> {
    if (name == "TOLVEX_HOME") return home.native();
    if (name == "HOME") return std::string("/nonexistent-home");
    return std::nullopt;
  };
  auto folders = resolve_folders(env, ::geteuid());
  // ASSERT macros return without a value and so cannot be used in a function that returns Folders.
  EXPECT_TRUE(folders.has_value());
  return *folders;
}

// Works out the expected hash with OpenSSL directly, not through the path code being tested. Two
// lower-case digits per byte give 64 characters for SHA-256.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // The buffer has room for the largest digest; EVP_Digest sets length to the bytes really
  // written, 32 here, and the loop below stops there.
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A home whose runtime socket path is longer than a socket address allows.
fs::path long_home(const fs::path& base) { return base / std::string(120, 'h'); }

TEST(SingleInstancePaths, SocketInRuntimeFolderOrHashedFallbackWhenTooLong) {
  testing::TempDir dir;
  const unsigned uid = ::geteuid();

  auto short_folders = folders_under(dir.path() / "home");
  auto short_paths = single_instance_paths(short_folders, uid);
  EXPECT_EQ(short_paths.socket, short_folders.runtime / "single-instance.sock");
  EXPECT_EQ(short_paths.lock_file, short_folders.runtime / "single-instance.lock");

  auto long_folders = folders_under(long_home(dir.path()));
  auto long_paths = single_instance_paths(long_folders, uid);
  // Confirms the premise: without an overlong runtime path the fallback check below would prove
  // nothing.
  EXPECT_GT((long_folders.runtime / "single-instance.sock").native().size(), linux_impl::kMaxSocketPathBytes);
  // The fallback name takes the first 16 hex digits, or 8 bytes, of the hash of the data folder's
  // path, which keeps it short however long the home is.
  EXPECT_EQ(long_paths.socket, fs::path(fmt::format("/tmp/tolvex-{}/si-{}.sock", uid,
                                                    sha256_hex(long_folders.data.native()).substr(0, 16))));
  // The lock file stays in the runtime folder even when the socket moves, since the socket address
  // limit does not apply to it.
  EXPECT_EQ(long_paths.lock_file, long_folders.runtime / "single-instance.lock");

  // Another long home gets another socket.
  auto other = single_instance_paths(folders_under(long_home(dir.path() / "x")), uid);
  EXPECT_NE(other.socket, long_paths.socket);

  // A path of exactly the limit still fits.
  std::string home = dir.path().native() + "/";
  // Pads the home so that the socket path lands on the limit. The suffix has 25 bytes, so a
  // 30-byte prefix leaves the limit minus 55 for padding. The prefix must leave room, because the
  // subtraction is unsigned.
  home += std::string(linux_impl::kMaxSocketPathBytes - home.size() - std::string("/run/single-instance.sock").size(), 'e');
  auto edge = folders_under(home);
  // The padding assumes that the runtime folder is "run" under the home; this stops the test if
  // that changes.
  ASSERT_EQ((edge.runtime / "single-instance.sock").native().size(), linux_impl::kMaxSocketPathBytes);
  EXPECT_EQ(single_instance_paths(edge, uid).socket, edge.runtime / "single-instance.sock");
}

// Two instances in one process contend like two processes: flock locks
// belong to open file descriptions.
TEST(LinuxSingleInstance, SecondHandsOverUntilFirstReleases) {
  // Declared first so that it is destroyed last, after the instances that use files inside it.
  testing::TempDir dir;
  auto folders = folders_under(dir.path() / "home");
  auto first_owner = linux_impl::make_single_instance(folders, ::geteuid());
  SingleInstance& first = *first_owner;
  // A promise accepts one value, so a second delivery would throw instead of passing unnoticed.
  std::promise<StartRequest> received;
  ASSERT_EQ(first.acquire({{"app"}, "/"}, [&](StartRequest r) { received.set_value(std::move(r)); }),
            AcquireOutcome::primary);
  EXPECT_TRUE(first.holds_lock());
  // Acquiring again while already primary is an error, not a second success or a handover to
  // itself.
  EXPECT_FALSE(first.acquire({{"app"}, "/"}, nullptr).has_value());

  auto second_owner = linux_impl::make_single_instance(folders, ::geteuid());
  SingleInstance& second = *second_owner;
  // The empty argument and the one with a space show that argument boundaries survive the
  // transfer.
  StartRequest request{{"app", "tolvex://auth/callback?x=1", "", "with space"}, "/some/where"};
  EXPECT_EQ(second.acquire(request, nullptr), AcquireOutcome::handed_over);
  EXPECT_FALSE(second.holds_lock());
  // get() waits for the handler, so the test does not depend on it having run before the second
  // acquire() returned.
  EXPECT_EQ(received.get_future().get(), request);

  first.release();
  EXPECT_FALSE(first.holds_lock());
  first.release();  // idempotent
  // An instance that handed over earlier can try again, and becomes primary now that the lock is
  // free.
  EXPECT_EQ(second.acquire(request, nullptr), AcquireOutcome::primary);
}

TEST(LinuxSingleInstance, RefusesPeerOfAnotherUser) {
  testing::TempDir dir;
  auto folders = folders_under(dir.path() / "home");
  // The first instance believes it runs as another user, so the real user's
  // connection counts as a stranger's.
  auto first_owner = linux_impl::make_single_instance(folders, ::geteuid() + 1);
  SingleInstance& first = *first_owner;
  bool called = false;
  ASSERT_EQ(first.acquire({{"app"}, "/"}, [&](StartRequest) { called = true; }), AcquireOutcome::primary);

  auto second_owner = linux_impl::make_single_instance(folders, ::geteuid());
  SingleInstance& second = *second_owner;
  auto outcome = second.acquire({{"app", "x"}, "/"}, nullptr);
  ASSERT_FALSE(outcome.has_value());
  // The refused start gets an error rather than handed_over, so it cannot mistake a dropped
  // request for a delivered one.
  EXPECT_NE(outcome.error().message().find("refused"), std::string::npos) << outcome.error().message();
  // Released before the flag is checked, so the check covers the whole time this instance was
  // primary.
  first.release();
  EXPECT_FALSE(called);
}

// ---- two real processes ----

class Helper {
 public:
  // Starts the helper program with pipes as its standard input and output. The test reads its
  // progress from one and ends a primary by closing the other.
  Helper(const fs::path& home, const fs::path& cwd, const std::vector<std::string>& args) {
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    // Close-on-exec keeps the original pipe ends out of executed programs; the dup2 copies on 0
    // and 1 do not carry the flag. Otherwise a second helper would hold the write end of the first
    // one's input, and closing it here would not give end of file.
    EXPECT_EQ(::pipe2(in.data(), O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out.data(), O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("TOLVEX_HOME", home.c_str(), 1);
      // Statuses 3 and 4 differ from the helper's own 0 and 2, so wait() shows which step failed.
      // _exit also skips the exit handlers and buffered output copied from the test process.
      if (::chdir(cwd.c_str()) != 0) ::_exit(3);
      std::vector<char*> argv;
      std::string program = TOLVEX_SINGLE_INSTANCE_HELPER;
      argv.push_back(program.data());
      // execv wants mutable char pointers while args is const, so the pointers go to copies that
      // live until the exec.
      std::vector<std::string> copies = args;
      for (auto& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(4);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed just above; with a write end of the output still open here,
    // line() would never reach end of file.
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  // Input is closed before waiting because a primary runs until its input ends; the other order
  // would block.
  ~Helper() {
    close_stdin();
    if (pid_ > 0 && !waited_) wait();
    if (stdout_ != nullptr) std::fclose(stdout_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The next line the helper prints; empty at end of output.
  std::string line() {
    // A null buffer makes getline allocate one, which has to be freed even when nothing was read.
    char* text = nullptr;
    std::size_t size = 0;
    ssize_t got = ::getline(&text, &size, stdout_);
    std::string result = got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
    std::free(text);
    if (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
  }
  void kill() { ::kill(pid_, SIGKILL); }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    // Marks the descriptor as gone, so the destructor's call does not close a number that has
    // since been reused.
    stdin_ = -1;
  }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from waiting again for a process that has already been reaped.
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  bool waited_ = false;
};

TEST(SingleInstanceProcesses, SecondStartHandsArgumentsAndFolderToFirstAndExitsZero) {
  for (bool long_path : {false, true}) {
    SCOPED_TRACE(long_path ? "socket in the hashed fallback" : "socket in the runtime folder");
    testing::TempDir dir;
    const fs::path home = long_path ? long_home(dir.path()) : dir.path() / "home";
    const fs::path cwd = dir.path() / "elsewhere";
    fs::create_directories(cwd);

    Helper first(home, dir.path(), {"--full-app"});
    // The helper prints this after acquiring, so from here on the second start is certain to find
    // an owner.
    ASSERT_EQ(first.line(), "primary");

    Helper second(home, cwd, {"tolvex://auth/callback?access_token=a", "--flag"});
    EXPECT_EQ(second.line(), "handed-over");
    EXPECT_EQ(second.wait(), 0);

    EXPECT_EQ(first.line(), "start");
    // The helper reports its folder with symbolic links resolved, so the expected path is made
    // canonical too.
    EXPECT_EQ(first.line(), "cwd=" + fs::canonical(cwd).native());
    EXPECT_EQ(first.line(), std::string("arg=") + TOLVEX_SINGLE_INSTANCE_HELPER);
    EXPECT_EQ(first.line(), "arg=tolvex://auth/callback?access_token=a");
    EXPECT_EQ(first.line(), "arg=--flag");
    EXPECT_EQ(first.line(), "end");
    // End of input lets the helper leave its read loop, release the instance and return 0.
    first.close_stdin();
    EXPECT_EQ(first.wait(), 0);
  }
}

TEST(SingleInstanceProcesses, InstancesUnderTwoHomesBothRun) {
  testing::TempDir dir;
  Helper a(dir.path() / "one", dir.path(), {});
  Helper b(dir.path() / "two", dir.path(), {});
  EXPECT_EQ(a.line(), "primary");
  EXPECT_EQ(b.line(), "primary");
}

TEST(SingleInstanceProcesses, KilledInstanceLeavesNoLockBehind) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  {
    Helper first(home, dir.path(), {});
    ASSERT_EQ(first.line(), "primary");
    first.kill();
    // -1 means death by signal. Waiting also makes sure the process is gone, and its flock with
    // it, before the next start.
    EXPECT_EQ(first.wait(), -1);
  }
  // The killed process had no chance to remove its socket file, so the next start has to cope with
  // a stale one.
  ASSERT_TRUE(fs::exists(single_instance_paths(folders_under(home), ::geteuid()).socket));
  Helper next(home, dir.path(), {});
  EXPECT_EQ(next.line(), "primary");
}

// ---- sim ----

TEST(SimSingleInstance, SameKeyHandsOverOtherKeyRunsReleaseFrees) {
  // Simulated instances meet through this hub, and the key takes the place of the home folder.
  auto hub = std::make_shared<sim::SingleInstanceHub>();
  std::vector<StartRequest> received;
  sim::SimSingleInstance first(hub, "home-a");
  ASSERT_EQ(first.acquire({{"app"}, "/"}, [&](StartRequest r) { received.push_back(std::move(r)); }),
            AcquireOutcome::primary);

  sim::SimSingleInstance second(hub, "home-a");
  EXPECT_EQ(second.acquire({{"app", "u"}, "/w"}, nullptr), AcquireOutcome::handed_over);
  // Checked without waiting: the simulated handover runs the first instance's handler before the
  // second acquire() returns.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (StartRequest{{"app", "u"}, "/w"}));

  sim::SimSingleInstance other_home(hub, "home-b");
  EXPECT_EQ(other_home.acquire({{"app"}, "/"}, nullptr), AcquireOutcome::primary);

  first.release();
  EXPECT_EQ(second.acquire({{"app"}, "/"}, nullptr), AcquireOutcome::primary);
}

}  // namespace
}  // namespace tolvex::platform
