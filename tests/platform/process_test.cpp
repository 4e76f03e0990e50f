// Starting other programs: a child gets its arguments unchanged and none of
// our descriptors beyond the standard three.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

TEST(SpawnDetached, TheChildKeepsItsArgumentsAndInheritsNoDescriptorOfOurs) {
  testing::TempDir dir;
  // A socket and a pipe opened without close-on-exec, as the network library
  // opens its sockets.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto out = dir.path() / "fds.txt";
  const auto done = dir.path() / "done";
  // The shell lists its descriptors (it may keep a saved copy of its own
  // output at 10) and echoes an argument with blanks.
  auto started = spawn_detached("/bin/sh", {"-c", "ls /proc/$$/fd > \"$0\"; printf %s \"$1\" > \"$2\"", out.string(),
                                            "one argument", done.string()});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // The shell creates the file before it writes the argument.
  testing::eventually([&] { return !read_file(done).value_or("").empty(); });
  ::close(sock);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(read_file(done).value_or(""), "one argument");
  auto listed = read_file(out);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> fds;
  for (std::size_t start = 0; start < listed->size();) {
    auto end = listed->find('\n', start);
    if (end == std::string::npos) end = listed->size();
    fds.push_back(listed->substr(start, end - start));
    start = end + 1;
  }
  for (int ours : {sock, pipe_fds[0], pipe_fds[1]}) {
    EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(ours)), 0)
        << "descriptor " << ours << " reached the child: " << *listed;
  }
  for (const char* standard : {"0", "1", "2"}) EXPECT_EQ(std::count(fds.begin(), fds.end(), standard), 1);
}

}  // namespace
}  // namespace tolvex::platform
