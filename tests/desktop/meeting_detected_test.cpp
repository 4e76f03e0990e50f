/*
 * Checks which conditions keep a detected meeting from queueing a notification: an active session,
 * an opted-in event group, a disabled app, a running recording, an unknown platform or a duplicate
 * already pending. A scripted backend answers the session and group requests, and the tests run
 * the detection to its end and compare the queue length before and after. Replies must be scripted
 * before the detection that consumes them.
 */
#include <gtest/gtest.h>

#include "backend/fixture.h"
#include "core/app_settings.h"
#include "desktop/notifications.h"
#include "records/notification_payload.h"
#include "support/log_capture.h"
#include "support/scripted_recording_service.h"

namespace tolvex::desktop::testing {
namespace {

using records::MeetingPlatform;
using tolvex::testing::Script;
using tolvex::testing::ScriptedReply;

json::Value session(std::string_view platform, bool opt_out) {
  return json::Value(json::Object{{"meeting_platform", json::Value(platform)},
                                  {"opt_out", json::Value(opt_out)},
                                  {"state", json::Value("active")}});
}

// With no platform given, the key is left out of the object altogether, which gives the tests a
// group that can match no detected platform.
json::Value group(std::optional<std::string_view> platform, bool opt_in) {
  json::Object g{{"id", json::Value("g-1")},
                 {"title", json::Value("Sync")},
                 {"opt_in", json::Value(opt_in)},
                 {"start_time", json::Value("2025-03-01T09:00:00Z")},
                 {"end_time", json::Value("2025-03-01T10:00:00Z")},
                 {"meeting_links", json::Value(json::Array{})},
                 {"attendee_count", json::Value(2)}};
  if (platform) g.set("meeting_platform", json::Value(*platform));
  return json::Value(std::move(g));
}

struct MeetingDetectedTest : backend::testing::BackendFixture {
  tolvex::testing::LogCapture logs;
  std::shared_ptr<core::AppSettingsService> settings;
  std::shared_ptr<tolvex::testing::ScriptedRecordingService> recording =
      std::make_shared<tolvex::testing::ScriptedRecordingService>();
  std::shared_ptr<InteractiveNotificationService> notifications;

  void SetUp() override {
    // The base set-up comes first because the services below take the app, api, auth and reporter
    // it provides. Signing in comes last, once settings and recording are attached.
    BackendFixture::SetUp();
    settings = std::make_shared<core::AppSettingsService>(core::AppSettingsService::Neighbours{
        .events = app.events(),
        .stores = std::make_shared<host::Stores>(platform::linux_impl::posix_files(), dir.path()),
        .autostart = nullptr,
        .user = auth,
        .reporter = reports});
    notifications = std::make_shared<InteractiveNotificationService>(
        app, InteractiveNotificationService::Neighbours{.api = api, .errors = reports, .user = auth});
    notifications->attach({.settings = settings, .recording = recording});
    sign_in();
  }
  // `count` requests get `reply`; a later script serves the ones after.
  void answer(std::string path, ScriptedReply reply, unsigned count = 0) {
    reply.count = count;
    ASSERT_TRUE(service().script(Script{.method = "GET", .path = std::move(path), .replies = {std::move(reply)}}));
  }
  void sessions(json::Array list, unsigned count = 0) {
    answer("/sessions", {.body_json = json::Value(std::move(list))}, count);
  }
  void groups(json::Array list, unsigned count = 0) {
    answer("/user-event-groups", {.body_json = json::Value(std::move(list))}, count);
  }
  // Whether the detection queued a notification.
  bool detect(MeetingPlatform platform, std::optional<std::string> app_name = std::nullopt) {
    // Nothing in these tests marks the router ready, so queued notifications stay put and growth
    // of the queue is a reliable sign. An earlier notification also stays pending, which matters
    // when the same platform is detected twice.
    const auto before = notifications->queue_length();
    EXPECT_TRUE(harness.runtime().block_on(notifications->show_meeting_detected_notification(platform, app_name)));
    return notifications->queue_length() > before;
  }
};

TEST_F(MeetingDetectedTest, AnActiveSessionOnThePlatformSuppressesAndGroupsAreThenNotAsked) {
  // Two replies cover exactly the Zoom and Chrome detections; the third detection gets the list
  // scripted further down.
  sessions({session("zoom", false)}, 2);
  groups({});
  // Drops the requests made so far, so the loop below judges only those sent by the two
  // detections.
  ASSERT_TRUE(service().clear_requests());
  EXPECT_FALSE(detect(MeetingPlatform::Zoom));
  EXPECT_FALSE(detect(MeetingPlatform::Chrome)) << "a browser matches zoom, meet and teams";
  auto sent = service().requests();
  ASSERT_TRUE(sent);
  // A matching session settles the matter, so no group request may follow it.
  for (const auto& r : *sent) EXPECT_FALSE(r.target.starts_with("/user-event-groups")) << r.target;
  // Neither entry may suppress: the zoom session is opted out, and the webex one is not opted out
  // but is on another platform.
  sessions({session("zoom", true), session("webex", false)});
  EXPECT_TRUE(detect(MeetingPlatform::Zoom)) << "opted out, and webex matches no platform";
}

TEST_F(MeetingDetectedTest, AnOptedInGroupOnThePlatformSuppresses) {
  sessions({});
  groups({group("teams", true), group(std::nullopt, true)}, 1);
  EXPECT_FALSE(detect(MeetingPlatform::Teams));
  // The same list with only the teams group's opt-in turned off. Since the notification now
  // appears, the opted-in group without a platform was not what suppressed the first detection.
  groups({group("teams", false), group(std::nullopt, true)});
  EXPECT_TRUE(detect(MeetingPlatform::Teams));
}

TEST_F(MeetingDetectedTest, BothRequestsRefusedWith401StillShowTheNotification) {
  // A refused request counts as finding nothing, so the notification is shown rather than lost.
  answer("/sessions", {.status = 401});
  answer("/user-event-groups", {.status = 401});
  ASSERT_TRUE(detect(MeetingPlatform::Discord));
  EXPECT_EQ(logs.count("[show_meeting_detected_notification] 401 Unauthorized returned when trying to get active sessions"), 1u);
  EXPECT_EQ(logs.count("[show_meeting_detected_notification] 401 Unauthorized returned when trying to get upcoming event groups"), 1u);
  // This detection is stopped by the Discord notification still in the queue, not by the replies.
  EXPECT_FALSE(detect(MeetingPlatform::Discord)) << "a duplicate of the queued one";
  EXPECT_EQ(logs.count("[notifications] MeetingDetected for discord already pending; skipping duplicate."), 1u);
}

TEST_F(MeetingDetectedTest, SettingsRecordingAndUnknownSilenceTheDetection) {
  sessions({});
  groups({});
  auto stored = settings->get_persisted_settings();
  ASSERT_TRUE(stored);
  // Reading the stored settings, changing one field and writing them back leaves the others as
  // they were. "Teams" with a capital does not match the platform's own name, so Teams is still
  // announced.
  stored->meeting_detected_disabled_apps = {"zoom", "Teams"};
  ASSERT_TRUE(settings->set_persisted_settings(*stored));
  EXPECT_FALSE(detect(MeetingPlatform::Zoom));
  EXPECT_TRUE(detect(MeetingPlatform::Teams)) << "the comparison is exact";
  recording->set_state(records::CaptureState{records::CaptureState::Recording{}});
  EXPECT_FALSE(detect(MeetingPlatform::Meet));
  // The disabled Zoom app and the detection during a recording log the same line, hence two.
  EXPECT_EQ(logs.count("[notifications] Meeting Detected notification is disabled locally."), 2u);
  // The recording is still on here, yet the unknown platform logs its own message, so that check
  // is not hidden behind the recording one.
  EXPECT_FALSE(detect(MeetingPlatform::Unknown));
  EXPECT_EQ(logs.count("Somehow detected an unknown meeting. This inidicates some sort of logic bug"), 1u);
}

}  // namespace
}  // namespace tolvex::desktop::testing
