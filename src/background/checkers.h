// background/checkers: the sign-in group's polling services: the report-ready
// checker (new reports announced once), the session-failure checker (failed
// recordings announced once), the calendar monitor (meetings about to begin
// handed to the notifications) and the online-status checker.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/background_service.h"
#include "records/recent_reports.h"
#include "records/date_time.h"
#include "runtime/executor.h"

namespace tolvex::host {
class Events;
}
namespace tolvex::backend {
class TolvexApiClient;
class OnlineStatusService;
}  // namespace tolvex::backend
namespace tolvex::core {
class NotificationService;
class ErrorReporter;
class RecordingService;
}  // namespace tolvex::core

namespace tolvex::background {

inline constexpr std::string_view kReportReadyLogTarget =
    "tolvex_desktop::services::background_services::report_ready_checker";
inline constexpr std::string_view kSessionFailureLogTarget =
    "tolvex_desktop::services::background_services::session_failure_checker";
inline constexpr std::string_view kCalendarLogTarget =
    "tolvex_desktop::services::background_services::calendar_event_monitor";

inline constexpr std::chrono::seconds kReportReadyPeriod{120};
inline constexpr std::chrono::seconds kSessionFailurePeriod{120};
inline constexpr std::chrono::seconds kCalendarPeriod{60};
inline constexpr std::chrono::seconds kOnlineStatusPeriod{5};

// A poll of the recent-report kind: GET <api>/<path>?<parameter>=<bound> (the
// bound in the queue form, six fraction digits and "+00:00", form-encoded)
// with the two application headers through the middleware chain. Errors:
// "invalid url: ...", "request failed: ...", "request failed: status <code
// reason>", "failed to parse recent reports: ...".
[[nodiscard]] runtime::Awaitable<Result<std::vector<records::ApiRecentReportsListEntity>>> poll_recent_reports(
    const backend::TolvexApiClient& api, std::string path, std::string parameter, records::UtcTime bound);

// What the polling services call, resolved once at set-up.
struct PollNeighbours {
  runtime::Runtime& runtime;
  std::shared_ptr<backend::TolvexApiClient> api;
  std::shared_ptr<core::NotificationService> notifications;
  std::shared_ptr<core::ErrorReporter> reporter;  // may be null
};

// The report-ready checker's state for the whole process: the report the web
// UI shows, the reports handled (with when), and whether the first successful
// poll has seeded them. Its constructor listens for "viewing-report" and
// "viewed-completed-report" ({"sessionId": string or null}).
//
// Threading: the listeners and the loop share the fields through their
// mutexes, each held for one step, never across an await.
class ReportReadyChecker : public std::enable_shared_from_this<ReportReadyChecker> {
 public:
  // Builds the checker and registers its two listeners on `events`.
  [[nodiscard]] static std::shared_ptr<ReportReadyChecker> create(host::Events& events);

  void on_viewing_report(std::string_view payload);
  void on_viewed_completed_report(std::string_view payload);

  // One tick: nothing while signed out; otherwise the poll of the last 30
  // minutes, the seeding at the first success (no notification), then one
  // notification per report not handled and not being viewed.
  [[nodiscard]] runtime::Awaitable<void> run_check(PollNeighbours neighbours);
  // Drops the handled entries at or before now - 24 h.
  void evict_stale(records::UtcTime now);

  [[nodiscard]] bool first_run() const;
  [[nodiscard]] std::optional<std::string> viewing_session_id() const;
  [[nodiscard]] bool handled(std::string_view session_id) const;

 private:
  ReportReadyChecker() = default;
  void insert_handled(const std::string& session_id, records::UtcTime at);

  mutable std::mutex viewing_mutex_;
  std::optional<std::string> viewing_session_id_;  // guarded by viewing_mutex_
  mutable std::mutex handled_mutex_;
  std::map<std::string, records::UtcTime, std::less<>> handled_reports_;  // guarded by handled_mutex_
  mutable std::mutex first_run_mutex_;
  bool first_run_ = true;  // guarded by first_run_mutex_
};

// report_ready_checker: every 120 s while signed in.
class ReportReadyCheckerService final : public core::BackgroundService {
 public:
  ReportReadyCheckerService(PollNeighbours neighbours, std::shared_ptr<ReportReadyChecker> checker)
      : neighbours_(std::move(neighbours)), checker_(std::move(checker)) {}
  void start(std::stop_token stop) override;
  [[nodiscard]] bool requires_auth() const override { return true; }

 private:
  PollNeighbours neighbours_;
  std::shared_ptr<ReportReadyChecker> checker_;
};

// session_failure_checker: every 120 s while signed in, and not while
// recording, the user's own failed sessions of the last 150 s; each one
// ("cancelled", or "error"/"errored") announced once per process.
class SessionFailureChecker final : public core::BackgroundService,
                                    public std::enable_shared_from_this<SessionFailureChecker> {
 public:
  SessionFailureChecker(PollNeighbours neighbours, std::shared_ptr<core::RecordingService> recording)
      : neighbours_(std::move(neighbours)), recording_(std::move(recording)) {}
  void start(std::stop_token stop) override;
  [[nodiscard]] bool requires_auth() const override { return true; }

  [[nodiscard]] runtime::Awaitable<void> run_check();

 private:
  // True when `session_id` was not in the set (it is now).
  bool note(const std::string& session_id);

  PollNeighbours neighbours_;
  std::shared_ptr<core::RecordingService> recording_;
  std::mutex notified_mutex_;
  std::set<std::string, std::less<>> notified_sessions_;  // guarded by notified_mutex_
};

// A failed session's state: "cancelled", "error" or "errored", exactly.
[[nodiscard]] bool is_failed_session_state(std::string_view state) noexcept;

// calendar_event_monitor: every 60 s while signed in, the meetings of the
// next 10 minutes that have not ended and start within 0 <= d < 660 s are
// handed to the notifications (also an empty list).
class CalendarEventMonitor final : public core::BackgroundService,
                                   public std::enable_shared_from_this<CalendarEventMonitor> {
 public:
  explicit CalendarEventMonitor(PollNeighbours neighbours) : neighbours_(std::move(neighbours)) {}
  void start(std::stop_token stop) override;
  [[nodiscard]] bool requires_auth() const override { return true; }

  [[nodiscard]] runtime::Awaitable<void> tick();

 private:
  PollNeighbours neighbours_;
};

// The hand-over test of one meeting against `now`.
[[nodiscard]] bool is_meeting_due(records::UtcTime start, records::UtcTime end, records::UtcTime now) noexcept;

// online_status_checker: one connectivity probe every 5 s while signed in.
class OnlineStatusChecker final : public core::BackgroundService {
 public:
  OnlineStatusChecker(runtime::Runtime& runtime, std::shared_ptr<backend::OnlineStatusService> online)
      : runtime_(runtime), online_(std::move(online)) {}
  void start(std::stop_token stop) override;
  [[nodiscard]] bool requires_auth() const override { return true; }

 private:
  runtime::Runtime& runtime_;
  std::shared_ptr<backend::OnlineStatusService> online_;
};

}  // namespace tolvex::background
