// The recording services' and the orchestrator's set-up steps over the
// simulated host.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/app.h"
#include "backend/api_client.h"
#include "backend/auth_manager.h"
#include "backend/middleware.h"
#include "capture/platform_recorder.h"
#include "core/permissions_store.h"
#include "core/recording_service.h"
#include "host/harness.h"
#include "host/store.h"
#include "platform/linux/files.h"
#include "platform/sim/credential_store.h"
#include "recording/backup_store.h"
#include "recording/currently_recording.h"
#include "recording/orchestrator.h"
#include "recording/permissions.h"
#include "recording/recording_manager.h"
#include "recording/request_permissions.h"
#include "support/fake_mic_detach_tracker.h"
#include "support/temp_dir.h"
#include "support/unreachable_api.h"
#include "tolvex/tier.h"

namespace tolvex::app {
namespace {

// Runs the set-up steps against a simulated host with stores in a temporary folder. The member
// order matters: app refers into harness, and dir, declared first, is destroyed last.
struct RecordingSetup : ::testing::Test {
  testing::TempDir dir;
  host::testing::HostHarness harness;
  host::AppHost& app = harness.app();

  RecordingSetup() {
    app.manage(std::make_shared<host::Stores>(platform::linux_impl::posix_files(), dir.path()));
    (void)tolvex::testing::manage_unreachable_api(app, dir.path());
    // Registered under the interface type, not the fake's own, because state is looked up by type.
    app.manage<detection::MicDetachTracker>(std::make_shared<tolvex::testing::FakeMicDetachTracker>());
  }
  // Runs just these two steps, in this order, and returns the first error, so the orchestrator's
  // step does not run when the services fail.
  Result<void> run_recording_steps() {
    const auto runner = full_setup_runner();
    if (auto r = runner.run_step(SetupStep::manage_recording_services, app); !r) return r;
    return runner.run_step(SetupStep::setup_recording_orchestrator, app);
  }
};

TEST_F(RecordingSetup, TheStepsRegisterTheRecordingServicesAndTheFlow) {
  // The skip returns from the test body, so in other tiers no step runs.
  if constexpr (!kDevelopmentTier) GTEST_SKIP() << "only the development tier has a recorder yet";
  ASSERT_TRUE(run_recording_steps());
  auto manager = app.try_state<recording::RecordingManager>();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(app.try_state<capture::PlatformRecorder>());
  EXPECT_EQ(app.try_state<core::PermissionsStore>(), app.try_state<recording::PermissionsService>());
  EXPECT_TRUE(app.try_state<recording::AccessibilityTrust>());
  // The manager is known to be non-null here, so the equality in this and the next two lines
  // proves both that the interface is registered and that it is the same object.
  EXPECT_EQ(app.try_state<core::RecordingService>(), manager);
  EXPECT_EQ(app.try_state<capture::PcmChunkListener>(), manager);
  EXPECT_EQ(app.try_state<audio::PipelineProgressListener>(), manager);
  EXPECT_TRUE(app.try_state<recording::RequestPermissionsManager>());
  EXPECT_TRUE(app.try_state<recording::CurrentlyRecordingManager>());
  EXPECT_TRUE(app.try_state<recording::StartingRecordingManager>());
  EXPECT_TRUE(app.try_state<recording::BackupStore>());
  auto orchestrator = app.try_state<recording::RecordingOrchestrator>();
  ASSERT_TRUE(orchestrator);
  // Registering the orchestrator starts no flow, so there is no state yet.
  EXPECT_FALSE(orchestrator->current_state());
}

TEST_F(RecordingSetup, ABackupStoreThatCannotBeOpenedEndsTheStart) {
  if constexpr (!kDevelopmentTier) GTEST_SKIP() << "only the development tier has a recorder yet";
  // Puts a directory where the backup file belongs. The entry inside keeps it from being removed
  // or replaced like an empty one.
  std::filesystem::create_directories(dir.path() / recording::kBackupFile / "blocker");
  auto r = run_recording_steps();
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start of the text, so the cause after the prefix is
  // left open.
  EXPECT_EQ(r.error().message().rfind("failed to open recording state backup store: ", 0), 0u) << r.error().message();
  // The failure must stop the set-up before an orchestrator without its backup store can be found.
  EXPECT_FALSE(app.try_state<recording::RecordingOrchestrator>());
}

}  // namespace
}  // namespace tolvex::app
