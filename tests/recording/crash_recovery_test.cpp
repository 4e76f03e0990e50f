// A recording flow in a child process over a real data folder, killed with
// SIGKILL while it records; the next start recovers it once.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tolvex::recording::testing {
namespace {

namespace fs = std::filesystem;
using tolvex::testing::ChildProcess;
using tolvex::testing::eventually;

// The data folder outlives the single child runs, so what one killed run leaves on disk is what
// the next one finds.
struct CrashRecoveryTest : ::testing::Test {
  tolvex::testing::TempDir data;
  int runs = 0;

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Starts the child in `mode` and waits for it to say `word`; its output.
  std::string child(const std::string& mode, const std::string& word, bool kill) {
    // The counter gives each run its own output file, so a word printed by an earlier run cannot
    // satisfy the wait.
    const auto out = data.path() / ("run-" + std::to_string(++runs) + ".out");
    ChildProcess process({TOLVEX_RECORDING_FLOW_CHILD, data.path().string(), mode}, {"PATH=/usr/bin:/bin"}, out);
    // The line break is part of the search, so a word that is still being written does not count.
    EXPECT_TRUE(eventually([&] { return read(out).find(word + "\n") != std::string::npos; }, std::chrono::seconds(20)))
        << read(out);
    if (kill) process.signal(SIGKILL);
    const auto status = process.wait_exit();
    // A killed child is reported as 128 plus the signal number, which is 137 for SIGKILL; one left
    // to finish must return 0.
    EXPECT_EQ(status, kill ? std::optional<int>(128 + SIGKILL) : std::optional<int>(0)) << read(out);
    return read(out);
  }
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(data.path())) {
      if (entry.path().extension() == ".m4a") out.push_back(entry.path());
    }
    // Directory order is unspecified. Sorting makes the list repeatable, but by path and not by
    // age.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string queued() const { return read(data.path() / "queue.txt"); }
  // A missing file reads as empty text, so a removed backup and one without this key both give
  // false.
  bool backup_stored() const { return read(data.path() / "recording_state_backup.dat").find("recording_state_backup") != std::string::npos; }
};

TEST_F(CrashRecoveryTest, AKilledFlowIsResumedOnceWithANewSegmentAndQueuesBothInOrder) {
  (void)child("run", "RECORDING", true);
  ASSERT_EQ(recordings().size(), 1u);
  const auto first = recordings()[0];
  EXPECT_TRUE(backup_stored());

  const auto resumed = child("recover-stop", "DONE", false);
  EXPECT_NE(resumed.find("Recording recovery completed successfully, starting recording from backup state"),
            std::string::npos)
      << resumed;
  const auto files = recordings();
  ASSERT_EQ(files.size(), 2u);
  // Sorting says nothing about age, so the new segment is whichever file is not the one seen
  // before the restart.
  const auto second = files[0] == first ? files[1] : files[0];
  // Both segments share one queue line, older first, so they form one recording and not two.
  EXPECT_EQ(queued(), first.string() + "|" + second.string() + "\n");
  EXPECT_FALSE(backup_stored());
}

TEST_F(CrashRecoveryTest, AFlowKilledAgainInItsResumedStepIsNotResumedButLosesNoAudio) {
  (void)child("run", "RECORDING", true);
  // at() throws if the first run left no recording, which ends the test here.
  const auto first = recordings().at(0);
  (void)child("recover", "RECORDING", true);
  const auto files = recordings();
  ASSERT_EQ(files.size(), 2u);
  const auto second = files[0] == first ? files[1] : files[0];

  // The earlier recovery used up the one allowed attempt, so this run ends without recording.
  const auto refused = child("recover-stop", "ENDED", false);
  EXPECT_NE(refused.find("Recording recovery failed: maximum of 1 recovery attempt reached for step Recording"),
            std::string::npos)
      << refused;
  // Refusing to resume still queues both segments, and the backup is cleared so that a later start
  // does not find it again.
  EXPECT_EQ(queued(), first.string() + "|" + second.string() + "\n");
  EXPECT_FALSE(backup_stored());
  EXPECT_EQ(recordings().size(), 2u) << "no new capture";
}

}  // namespace
}  // namespace tolvex::recording::testing
