/*
 * Checks three things: how stored permission flags are read and saved, which analytics events
 * permission prompts produce, and which panes can be named in JSON and opened as settings pages.
 * The fixture's service and the trackers built in the tests share one analytics sink, while saved
 * flags are checked in the stored file as well as through the service. The pane tests need no
 * fixture and run against a simulated settings opener that counts what it opened.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.h"
#include "manager_fixture.h"
#include "platform/sim/sound_settings.h"
#include "recording/permissions.h"

namespace tolvex::recording::testing {
namespace {

using Strings = std::vector<std::string>;

// The recorder is declared before the service because members are built in declaration order and
// the service takes it.
struct PermissionsTest : core::testing::CoreFixture {
  std::shared_ptr<capture::sim::SimRecorder> recorder = std::make_shared<capture::sim::SimRecorder>();
  PermissionsService service{stores, recorder, PermissionModalTracker(analytics)};
};

TEST_F(PermissionsTest, TheGatheredFlagsReadFalseUnlessStoredAsBooleans) {
  struct Case {
    const char* file;
    core::PermissionsGatheredState state;
  };
  // A string such as "yes" makes only its own flag false: the valid "system" beside it still reads
  // true. Absent keys read false too.
  const std::vector<Case> cases = {
      {R"({"microphone":true})", {.microphone = true, .system = false}},
      {R"({"microphone":"yes","system":true})", {.microphone = false, .system = true}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    seed(kPermissionsFile, c.file);
    // New Stores over the same directory for each case, so no entries held from an earlier case
    // can answer for the file just seeded.
    auto fresh_stores = std::make_shared<host::Stores>(files, dir.path());
    PermissionsService fresh(fresh_stores, recorder, PermissionModalTracker(analytics));
    EXPECT_EQ(fresh.load_permissions_state(), c.state);
  }

  ASSERT_TRUE(service.save_permissions_state({.microphone = true, .system = false}));
  EXPECT_EQ(core::testing::text_of(stored(kPermissionsFile)), R"({"microphone":true,"system":false})");
  EXPECT_EQ(service.load_permissions_state(), (core::PermissionsGatheredState{.microphone = true, .system = false}));

  // Must follow the successful save above, since saves of this file fail from here on.
  break_saves(kPermissionsFile);
  auto failed = service.save_permissions_state({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("failed to save permissions state: ", 0), 0u) << failed.error().message();
}

TEST_F(PermissionsTest, PromptOutcomesAreTracked) {
  (void)harness.runtime().block_on(service.request_microphone_permission());  // NotShown: nothing tracked
  EXPECT_TRUE(analytics->events().empty());
  PermissionModalTracker tracker(analytics);
  tracker.track_accepted(false);
  tracker.track_denied(true);
  tracker.track_abandoned(true);
  EXPECT_EQ(analytics->events(),
            (Strings{"permission_modal_accepted", "permission_modal_denied", "permission_modal_abandoned"}));
}

TEST(PermissionPaneTest, PanesReadByNameAndOpenTheSoundSettings) {
  struct Case {
    const char* json;
    std::optional<PermissionPane> pane;
  };
  // Names match by exact case, so "Microphone" reads as nothing. An object with the name as its
  // key and null as its value is accepted as well.
  const std::vector<Case> cases = {
      {R"("microphone")", PermissionPane::Microphone},
      {R"("system_audio")", PermissionPane::SystemAudio},
      {R"({"accessibility":null})", PermissionPane::Accessibility},
      {R"("camera")", std::nullopt},
      {R"("Microphone")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto pane = json::from_text<PermissionPane>(c.json);
    // Stops the test on a mismatch, so the dereference of pane below only runs when it holds a
    // value.
    ASSERT_EQ(pane.has_value(), c.pane.has_value());
    if (c.pane) {
      EXPECT_EQ(*pane, *c.pane);
    }
  }
  EXPECT_EQ(display_text(PermissionPane::SystemAudio), "SystemAudio");

  platform::sim::SimSoundSettings settings;
  EXPECT_TRUE(open_permission_settings(PermissionPane::Microphone, settings));
  EXPECT_TRUE(open_permission_settings(PermissionPane::SystemAudio, settings));
  auto accessibility = open_permission_settings(PermissionPane::Accessibility, settings);
  ASSERT_FALSE(accessibility);
  EXPECT_EQ(accessibility.error().message(), "no settings page for Accessibility on this platform");
  // Two, not three: the Accessibility request failed without opening a page.
  EXPECT_EQ(settings.opened(), 2);
  settings.fail_with("cannot start gnome-control-center: denied");
  EXPECT_EQ(open_permission_settings(PermissionPane::Microphone, settings).error().message(),
            "cannot start gnome-control-center: denied");
}

}  // namespace
}  // namespace tolvex::recording::testing
