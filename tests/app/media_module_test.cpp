// The media libraries in the real process: a full instance that only waits
// maps none of them, its first recording loads the media module beside the
// executable and writes its file, and a copy of the executable without the
// module beside it fails the recording's start with the loader's text.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "platform/files.h"
#include "support/mapped_objects.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/local_service.h"
#include "support/temp_dir.h"
#include "support/test_control_client.h"

#ifndef TOLVEX_DESKTOP_BINARY
#error "TOLVEX_DESKTOP_BINARY must name the application binary"
#endif

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The media libraries and the module that brings them.
constexpr std::array<std::string_view, 5> kMediaLibraries = {"libavcodec.so", "libavformat.so", "libswresample.so",
                                                             "libtag.so", "tolvex-media.so"};


// A signed-in full instance (headless host, test control) with simulated
// devices: a silent microphone and speakers paced by the clock.
class MediaModule : public ::testing::Test {
 protected:
  // Prepares everything the process reads at its start, so it has to finish before start() is
  // called. A failed assertion here keeps the test body from running.
  void SetUp() override {
    auto service = testing::LocalService::start();
    ASSERT_TRUE(service.has_value()) << service.error().message();
    service_ = std::move(*service);
    auto tokens = service_->mint_tokens();
    ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
    tokens_ = std::move(*tokens);
    ASSERT_TRUE(platform::write_file_atomic(home_.path() / "override.json",
                                            json::to_string(json::Value(service_->program_override())))
                    .has_value());
    // The file holds only a comment. The tokens themselves travel in the environment variables
    // that start() sets, and the file has to lie in work_ because that is the working folder of
    // the process.
    ASSERT_TRUE(platform::write_file_atomic(work_.path() / ".env", "# developer sign-in\n").has_value());
    // One default input and one default output; TOLVEX_AUDIO in start() names this manifest.
    ASSERT_TRUE(platform::write_file_atomic(work_.path() / "devices.json",
                                            R"({"inputs": [{"id": "m", "name": "Mic", "default": true}],
                                                "outputs": [{"id": "s", "name": "Speakers", "default": true}]})")
                    .has_value());
    // Session "S" belongs to the minted user, and start_recording() names the same id.
    ASSERT_TRUE(service_->seed_session(json::Value(json::Object{{"id", "S"}, {"user_id", tokens_.user_id}})));
  }

  // Takes the binary as a parameter so that a test can run the executable from another folder. The
  // caller owns the process, and needs wait_ready() before it sends commands.
  std::unique_ptr<testing::ChildProcess> start(const fs::path& binary) {
    auto env = testing::desktop_environment(home_.path(), {"DEV_", "DISABLE_KEYRING="});
    for (std::string e : {"TOLVEX_CONFIG_OVERRIDE=" + (home_.path() / "override.json").string(),
                          std::string("DISABLE_KEYRING=1"), "DEV_ACCESS_TOKEN=" + tokens_.access_token,
                          "DEV_REFRESH_TOKEN=" + tokens_.refresh_token,
                          "TOLVEX_AUDIO=sim:" + (work_.path() / "devices.json").string()}) {
      // The loop variable is a copy, since the elements of an initializer list are const, so it
      // can be moved from.
      env.push_back(std::move(e));
    }
    return std::make_unique<testing::ChildProcess>(std::vector<std::string>{binary.string(), "--full-app"},
                                                   std::move(env), home_.path() / "output.txt", work_.path());
  }

  // Waits for Ready through the test control.
  std::optional<testing::TestControlClient> wait_ready() {
    // The control socket lies under home_, so each test reaches only the instance started with its
    // own home folder.
    auto client = testing::TestControlClient::connect(home_.path() / "ctl.sock");
    if (!client) {
      ADD_FAILURE() << client.error().message() << "\n" << log();
      return std::nullopt;
    }
    if (!client->wait_ready(30s)) {
      ADD_FAILURE() << "never ready\n" << log();
      return std::nullopt;
    }
    return std::move(*client);
  }

  // The outer result tells whether the command was answered at all; whether the recording started
  // is the "ok" member of the answer. A refused start is therefore still a result with a value.
  Result<json::Value> start_recording(testing::TestControlClient& client) {
    return client.invoke("main", "cmd_start_recording",
                         json::Object{{"recordingFilename", "Standup"}, {"sessionId", "S"}});
  }

  // Reads the file anew on each call and gives an empty string when it cannot be read, so it can
  // be streamed into any failure message.
  [[nodiscard]] std::string log() const {
    return platform::read_file(home_.path() / "logs" / "Tolvex.log").value_or("");
  }

  // The folders belong to the fixture while the tests hold the process in a local variable, so the
  // process object is destroyed before the folders it works in.
  testing::TempDir home_;
  testing::TempDir work_;
  std::unique_ptr<testing::LocalService> service_;
  testing::TokenPair tokens_;
};

// Looks at the mappings of one process twice, before and after its first recording, so the
// difference comes from the recording and not from the start.
TEST_F(MediaModule, AWaitingInstanceMapsNoMediaLibraryAndItsFirstRecordingLoadsThem) {
  auto instance = start(TOLVEX_DESKTOP_BINARY);
  auto client = wait_ready();
  ASSERT_TRUE(client.has_value());
  // Must come before start_recording, which brings the libraries in. An empty string means that
  // none of the listed names is mapped.
  EXPECT_EQ(testing::mapped_of(instance->pid(), kMediaLibraries), "");

  auto started = start_recording(*client);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_EQ((*started)["ok"], json::Value(true)) << json::to_string(*started) << "\n" << log();
  const fs::path file = home_.path() / "data" / "Standup.m4a";
  // Waits for real output, as an accepted start does not yet prove that the encoder writes.
  const bool grew = testing::eventually(
      [&] {
        std::error_code ec;
        // On an error file_size returns the largest uintmax_t, which is also above 4000. Without
        // the check of ec a file that does not exist yet would count as grown.
        return fs::file_size(file, ec) > 4000 && !ec;
      },
      20s, 20ms);
  ASSERT_TRUE(grew) << file << "\n" << log();
  // Read while the process still runs, since its mappings are gone after the SIGTERM.
  const std::string mapped = testing::mapped_of(instance->pid(), kMediaLibraries);
  EXPECT_NE(mapped.find("tolvex-media.so"), std::string::npos) << mapped;
  EXPECT_NE(mapped.find("libavcodec.so"), std::string::npos) << mapped;
  instance->signal(SIGTERM);
  EXPECT_EQ(instance->wait_exit(), std::optional<int>(0)) << log();
}

// Expects the missing module to fail only the recording: the instance gets ready, answers the
// command with an error, stays alive and exits with 0.
TEST_F(MediaModule, WithoutTheModuleBesideTheExecutableTheRecordingFailsToStartWithTheLoadersText) {
  // A second name of the executable in a folder of its own: /proc/self/exe
  // names the folder it was started from, which has no module.
  testing::TempDir folder;
  const fs::path binary = folder.path() / "tolvex-desktop";
  std::error_code ec;
  // A hard link and not a symbolic one, because /proc/self/exe would resolve a symbolic link to
  // the original folder, where the module is.
  fs::create_hard_link(TOLVEX_DESKTOP_BINARY, binary, ec);
  // A hard link cannot cross file systems, so a temporary folder on another one needs a copy. The
  // copy sets ec again, and the assertion below judges the last attempt.
  if (ec) fs::copy_file(TOLVEX_DESKTOP_BINARY, binary, ec);
  ASSERT_FALSE(ec) << ec.message();

  auto instance = start(binary);
  auto client = wait_ready();
  ASSERT_TRUE(client.has_value());
  auto started = start_recording(*client);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const std::string answer = json::to_string(*started);
  EXPECT_NE((*started)["ok"], json::Value(true)) << answer;
  // The text has to name the full path in the new folder, which shows that the module was looked
  // for beside this executable.
  EXPECT_NE(answer.find("cannot load the media libraries " + (folder.path() / "tolvex-media.so").string()),
            std::string::npos)
      << answer << "\n" << log();
  // The failed start must leave no recording file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(home_.path() / "data" / "Standup.m4a"));
  EXPECT_EQ(testing::mapped_of(instance->pid(), kMediaLibraries), "");
  instance->signal(SIGTERM);
  EXPECT_EQ(instance->wait_exit(), std::optional<int>(0)) << log();
}

}  // namespace
}  // namespace tolvex::app
