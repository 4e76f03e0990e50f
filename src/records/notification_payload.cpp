/*
 * Describes the interactive notification as JSON: an outer record with a type and its data, where
 * the type passes through a table of fixed texts. display_text draws on the same enum description,
 * so no second list has to be kept in step.
 */
#include "records/notification_payload.h"

namespace tolvex::records {

// The unnamed tag carries only the type. Its template argument lets argument-dependent lookup find
// this overload from the json code, so the function must stay in the namespace of the enum.
json::Enum<NotificationType> json_describe(json::type_tag<NotificationType>) {
  using N = NotificationType;
  return json::enumeration<N>("NotificationType",
                              {
                                  {"issue-adding-tolvex", N::IssueAddingTolvex, "IssueAddingTolvex"},
                                  {"meeting-detected", N::MeetingDetected, "MeetingDetected"},
                                  {"report-ready", N::ReportReady, "ReportReady"},
                                  {"join-and-start-meeting", N::JoinAndStartMeeting, "JoinAndStartMeeting"},
                                  {"recording-reminder", N::RecordingReminder, "RecordingReminder"},
                              });
}

std::string_view display_text(NotificationType type) { return json::enum_text(type); }

json::Record<InteractiveNotificationPayloadData> InteractiveNotificationPayloadData::describe() {
  using D = InteractiveNotificationPayloadData;
  // Of these fields only is_current_recording_active carries with_default, so a payload without
  // that key is still accepted.
  return json::record<D>(
      "InteractiveNotificationPayloadData",
      {
          json::field<&D::id>("id"),
          json::field<&D::meeting_name>("meeting_name"),
          json::field<&D::platform>("platform"),
          json::field<&D::platform_display_name>("platform_display_name"),
          json::field<&D::detected_platform>("detected_platform"),
          json::field<&D::start_time_iso>("start_time_iso"),
          json::field<&D::end_time_iso>("end_time_iso"),
          json::field<&D::opt_in>("opt_in"),
          json::field<&D::meeting_links>("meeting_links"),
          json::field<&D::reminder_reason>("reminder_reason"),
          json::field<&D::detached_app>("detached_app"),
          json::field<&D::user_event_group>("user_event_group"),
          json::field<&D::is_current_recording_active>("is_current_recording_active").with_default(),
      });
}

json::Record<InteractiveNotificationPayload> InteractiveNotificationPayload::describe() {
  using P = InteractiveNotificationPayload;
  // The key differs from the member: notification_type is read and written as "type", so renaming
  // the member leaves the JSON as it is.
  return json::record<P>("InteractiveNotificationPayload", {
                                                               json::field<&P::notification_type>("type"),
                                                               json::field<&P::data>("data"),
                                                           });
}

}  // namespace tolvex::records
