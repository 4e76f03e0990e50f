// desktop/notifications: the interactive-notification service. Notifications
// are queued and shown one at a time in the pre-built window "notification"
// once its web UI reported its router ready; a join-and-start notification
// goes to the front and pushes the current one out. Also the producers' entry
// points: the join-and-start scheduling, the meeting-detected decision and
// the two checker notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/notification_service.h"
#include "records/notification_payload.h"
#include "runtime/sync.h"

namespace tolvex::host {
class AppHost;
class Window;
}  // namespace tolvex::host

namespace tolvex::core {
class AppSettingsService;
class CurrentUser;
class ErrorReporter;
class RecordingService;
}  // namespace tolvex::core

namespace tolvex::backend {
class TolvexApiClient;
}

namespace tolvex::desktop {

inline constexpr std::string_view kIdleRoute = "/notifications/idle";
inline constexpr std::string_view kSetRouteEvent = "set_notification_route";
inline constexpr std::string_view kPreloadEvent = "preload_notification_payload";
inline constexpr std::string_view kInitContentEvent = "init_notification_content";
inline constexpr auto kJoinLookAhead = std::chrono::seconds(90);
inline constexpr auto kJoinLead = std::chrono::seconds(60);

// "/notifications/" + the kind's JSON name.
[[nodiscard]] std::string notification_route(records::NotificationType type);
// The kind's variant name ("JoinAndStartMeeting"), as the logs print it.
[[nodiscard]] std::string_view variant_name(records::NotificationType type);
// The join-and-start payload's data for `group`.
[[nodiscard]] records::InteractiveNotificationPayloadData join_and_start_payload(const records::UserEventGroup& group,
                                                                               bool recording_active);

// The service behind core::NotificationService.
//
// Threading: any thread. The state lock is a plain mutex held for short
// sections only; the stretch of show_next_async that takes a payload and
// makes it current runs under an async lock, so two runs never interleave
// there. Window work that must run on the main thread is handed to it.
class InteractiveNotificationService final : public core::NotificationService,
                                             public std::enable_shared_from_this<InteractiveNotificationService> {
 public:
  struct Neighbours {
    std::shared_ptr<backend::TolvexApiClient> api;     // null: nothing is asked of the backend
    std::shared_ptr<core::ErrorReporter> errors;       // null: nothing is reported
    std::shared_ptr<const core::CurrentUser> user;     // null: join-and-start ignores the user
  };
  // Registered after this service in the set-up.
  struct LateNeighbours {
    std::shared_ptr<core::AppSettingsService> settings;  // null: settings cannot be read
    std::shared_ptr<core::RecordingService> recording;   // null: no recording runs
  };

  InteractiveNotificationService(host::AppHost& app, Neighbours neighbours);
  void attach(LateNeighbours late);

  bool has_current() override;
  bool is_showing() override;
  runtime::Awaitable<Result<void>> schedule_interactive(std::vector<records::UserEventGroup> groups,
                                                        records::UtcTime now) override;
  runtime::Awaitable<Result<void>> show_meeting_detected_notification(records::MeetingPlatform platform,
                                                                      std::optional<std::string> app_name) override;
  runtime::Awaitable<Result<void>> show_interactive(records::InteractiveNotificationPayload payload) override;
  runtime::Awaitable<Result<void>> dismiss_interactive(std::optional<std::string> source) override;
  runtime::Awaitable<Result<void>> resize_interactive(std::string id, std::uint32_t width,
                                                      std::uint32_t height) override;
  Result<void> emit_interactive_payload() override;
  void handle_router_ready() override;
  runtime::Awaitable<Result<void>> show_issue_adding_notification(std::string session_id, std::string title) override;
  runtime::Awaitable<Result<void>> show_report_ready_notification(std::string session_id, std::string title) override;

  // True when the backend lists an active session or a meeting in the coming
  // 900 s on `platform`.
  [[nodiscard]] runtime::Awaitable<bool> check_if_user_is_currently_in_or_has_upcoming_meeting_for_platform(
      records::MeetingPlatform platform);

  // The notification window's part (main thread): a show by the fallback
  // or the resize marks the current notification as on screen.
  void mark_shown();
  // For tests and the fallback: the queue's length.
  [[nodiscard]] std::size_t queue_length();

  // True the first time only: the anchoring watcher starts once.
  [[nodiscard]] bool claim_watcher() noexcept { return !watcher_started_.exchange(true); }

  [[nodiscard]] host::AppHost& app() noexcept { return app_; }
  [[nodiscard]] const std::shared_ptr<core::ErrorReporter>& errors() const noexcept { return n_.errors; }

 private:
  struct State {
    std::shared_ptr<host::Window> window;
    std::deque<records::InteractiveNotificationPayload> queue;
    std::optional<records::InteractiveNotificationPayload> current;
    bool current_shown = false;  // the window showed `current`
    std::size_t limit = 0;
    std::map<std::string, std::set<records::NotificationType>, std::less<>> notified_events;
    bool is_dismissing = false;
    bool is_router_ready = false;
  };

  void try_show_next();
  [[nodiscard]] runtime::Awaitable<Result<void>> show_next_async();
  [[nodiscard]] runtime::Awaitable<void> post_cleanup(std::shared_ptr<host::Window> window);
  [[nodiscard]] runtime::Awaitable<void> fire_join_and_start(std::chrono::nanoseconds delay,
                                                             records::UserEventGroup group,
                                                             std::optional<std::string> user_id);
  void report_join_and_start_delay(const records::InteractiveNotificationPayload& payload);
  [[nodiscard]] LateNeighbours late();
  [[nodiscard]] std::optional<std::string> user_id() const;

  host::AppHost& app_;
  Neighbours n_;
  std::mutex late_mutex_;  // guards late_
  LateNeighbours late_;
  std::mutex mutex_;  // guards state_
  State state_;
  runtime::AsyncMutex show_mutex_;
  std::atomic<bool> watcher_started_{false};  // one show_next_async from dequeue to current
};

}  // namespace tolvex::desktop
