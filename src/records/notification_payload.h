// records/notification_payload: the interactive notification as it travels to
// the notification window ("preload_notification_payload",
// "init_notification_content") and comes in through `show_notification`.
// Written as {"type":..., "data":{thirteen members}}, absent values as null.
//   auto text = json::to_text(payload);
//   auto p = json::from_value<InteractiveNotificationPayload>(arg);
//   route = "/notifications/" + std::string(display_text(p->notification_type));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "records/backend_session.h"

namespace tolvex::records {

enum class NotificationType { IssueAddingTolvex, MeetingDetected, ReportReady, JoinAndStartMeeting, RecordingReminder };
[[nodiscard]] json::Enum<NotificationType> json_describe(json::type_tag<NotificationType>);
// The JSON name ("meeting-detected"), also the last part of the window's route.
[[nodiscard]] std::string_view display_text(NotificationType type);

struct InteractiveNotificationPayloadData {
  std::optional<std::string> id;
  std::optional<std::string> meeting_name;
  std::optional<std::string> platform;
  std::optional<std::string> platform_display_name;
  std::optional<std::string> detected_platform;
  std::optional<std::string> start_time_iso;
  std::optional<std::string> end_time_iso;
  std::optional<bool> opt_in;
  std::optional<std::vector<std::optional<std::string>>> meeting_links;
  std::optional<std::string> reminder_reason;
  std::optional<std::string> detached_app;
  std::optional<UserEventGroup> user_event_group;
  bool is_current_recording_active = false;

  [[nodiscard]] static json::Record<InteractiveNotificationPayloadData> describe();
  friend bool operator==(const InteractiveNotificationPayloadData&, const InteractiveNotificationPayloadData&) = default;
};

struct InteractiveNotificationPayload {
  NotificationType notification_type = NotificationType::MeetingDetected;  // key "type"
  InteractiveNotificationPayloadData data;

  [[nodiscard]] static json::Record<InteractiveNotificationPayload> describe();
  friend bool operator==(const InteractiveNotificationPayload&, const InteractiveNotificationPayload&) = default;
};

}  // namespace tolvex::records
