// core/notification_service: the interactive-notification service as its
// producers call it (meeting detection, the recording reminders, the
// background checkers, the calendar monitor, the web UI's commands).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "records/backend_session.h"
#include "records/meeting_platform.h"
#include "records/notification_payload.h"
#include "records/date_time.h"
#include "runtime/executor.h"

namespace tolvex::core {

inline constexpr std::string_view kNotificationsLogTarget = "tolvex_desktop::services::notifications";

// Shows interactive notifications one at a time in the notification window:
// queued, the first shown once the window's web UI is ready, the next when
// the current one is dismissed. Registered in the host registry under this
// interface. The asynchronous operations answer success or an error text; a
// caller that only logs may ignore it (the service logs its own failures).
//
// Threading: any thread; the synchronous operations take the service's lock
// briefly, the asynchronous ones run on the runtime.
//
//   co_await service->show_meeting_detected_notification(records::MeetingPlatform::Zoom, std::nullopt);
//   co_await service->show_interactive(payload);
class NotificationService {
 public:
  virtual ~NotificationService() = default;

  // A notification is current.
  [[nodiscard]] virtual bool has_current() = 0;
  // A notification is current and no dismissal runs.
  [[nodiscard]] virtual bool is_showing() = 0;
  // Schedules the join-and-start notifications of the user's upcoming
  // meetings, as of `now`.
  virtual runtime::Awaitable<Result<void>> schedule_interactive(std::vector<records::UserEventGroup> groups,
                                                                records::UtcTime now) = 0;
  // A meeting app took the microphone; `app_name` is the app's own name (only
  // for `Other`). Whether anything is shown is decided by the service.
  virtual runtime::Awaitable<Result<void>> show_meeting_detected_notification(records::MeetingPlatform platform,
                                                                              std::optional<std::string> app_name) = 0;
  // Queues one notification (a join-and-start one at the front).
  virtual runtime::Awaitable<Result<void>> show_interactive(records::InteractiveNotificationPayload payload) = 0;
  // Dismisses the current notification; `source` names who asked (logs).
  virtual runtime::Awaitable<Result<void>> dismiss_interactive(std::optional<std::string> source) = 0;
  // The web UI's size for the current notification, in logical pixels.
  virtual runtime::Awaitable<Result<void>> resize_interactive(std::string id, std::uint32_t width,
                                                              std::uint32_t height) = 0;
  // Sends the current notification's route and content to the window; fails
  // with "no current notification" when there is none.
  virtual Result<void> emit_interactive_payload() = 0;
  // The notification window's web UI reported its router ready.
  virtual void handle_router_ready() = 0;
  // A session of the user was cancelled or failed.
  virtual runtime::Awaitable<Result<void>> show_issue_adding_notification(std::string session_id,
                                                                          std::string title) = 0;
  // The report of a session is ready.
  virtual runtime::Awaitable<Result<void>> show_report_ready_notification(std::string session_id,
                                                                          std::string title) = 0;
};

}  // namespace tolvex::core
