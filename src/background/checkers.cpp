/*
 * Runs the periodic checks that turn backend data into notifications: finished reports, failed
 * sessions and meetings about to start, plus the connectivity probe. Each is handed to the
 * background-service loop as a callback that does one pass. The three polling passes end at once
 * when nobody is signed in, take a single now for their time arithmetic, and log a failed poll at
 * debug level, leaving it to the next pass. The report and failure checks remember session ids, so
 * that polls with overlapping windows do not repeat a notification.
 */
#include "background/checkers.h"

#include <utility>

#include "backend/api_client.h"
#include "backend/online_status.h"
#include "core/error_reporter.h"
#include "core/notification_service.h"
#include "core/recording_service.h"
#include "host/events.h"
#include "json/value.h"
#include "log/log.h"
#include "records/backend_records.h"
#include "records/capture_state.h"
#include "runtime/clock.h"

namespace tolvex::background {

namespace {

constexpr std::chrono::seconds kReportWindow{1800};
constexpr std::chrono::seconds kFailureWindow{150};
// Must stay longer than kReportWindow: an entry evicted while the backend still lists its report
// would lead to a second notification.
constexpr std::chrono::seconds kHandledLifetime{86400};
constexpr std::chrono::seconds kCalendarQueryWindow{600};
constexpr std::chrono::seconds kCalendarHandOver{660};

records::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock().utc_now());
}

// Built outside the coroutine (g++ 12 and string literals in braced
// initializers inside co_await).
net::Request get_request(std::string url) {
  net::Request request;
  request.method = "GET";
  request.url = std::move(url);
  return request;
}

// The "sessionId" of a viewing payload (none for null or a missing key); an
// unreadable payload gives nothing at all.
std::optional<std::optional<std::string>> viewed_session(std::string_view payload) {
  auto read = records::ViewingReportPayload::from_json_text(payload);
  if (!read) return std::nullopt;
  return std::move(read->sessionId);
}

}  // namespace

// The path and parameter are held by value in the coroutine frame, but api is a reference and must
// outlive the awaited call.
runtime::Awaitable<Result<std::vector<records::ApiRecentReportsListEntity>>> poll_recent_reports(
    const backend::TolvexApiClient& api, std::string path, std::string parameter, records::UtcTime bound) {
  std::string target = api.url(path);
  if (auto ok = backend::check_url(target); !ok) co_return fail("invalid url: " + ok.error().message());
  // A URL without a query gets a question mark, one that has a query gets an ampersand:
  // /sessions/poll/recent is followed by ?start_after= and the encoded time.
  target += (target.find('?') == std::string::npos ? "?" : "&");
  target += parameter + "=" + backend::form_encode(records::format_queue_time(bound));
  auto answer = co_await api.send_with_middleware(get_request(target), api.default_headers());
  if (!answer) co_return fail("request failed: " + answer.error().display_text());
  if (answer->status < 200 || answer->status > 299) co_return fail("request failed: status " + answer->status_text());
  auto text = co_await answer->body.read_all();
  if (!text) co_return fail("failed to parse recent reports: " + text.error().message());
  auto list = records::read_recent_reports(*text);
  if (!list) co_return fail("failed to parse recent reports: " + list.error().message());
  co_return std::move(*list);
}

// --- report-ready checker ---------------------------------------------------

std::shared_ptr<ReportReadyChecker> ReportReadyChecker::create(host::Events& events) {
  std::shared_ptr<ReportReadyChecker> checker(new ReportReadyChecker());
  // The listeners hold weak pointers, so the subscriptions do not keep the checker alive; once it
  // is gone their events do nothing.
  std::weak_ptr<ReportReadyChecker> weak = checker;
  (void)events.listen("viewing-report", [weak](const host::Event& e) {
    if (auto c = weak.lock()) c->on_viewing_report(e.payload);
  });
  (void)events.listen("viewed-completed-report", [weak](const host::Event& e) {
    if (auto c = weak.lock()) c->on_viewed_completed_report(e.payload);
  });
  return checker;
}

// A readable payload without a session id clears the stored one, while an unreadable payload
// leaves the stored one as it is.
void ReportReadyChecker::on_viewing_report(std::string_view payload) {
  auto session = viewed_session(payload);
  if (!session) return;
  const std::lock_guard lock(viewing_mutex_);
  viewing_session_id_ = std::move(*session);
}

// Marks the report as handled even though no notification was shown for it, so a later poll does
// not announce it.
void ReportReadyChecker::on_viewed_completed_report(std::string_view payload) {
  auto session = viewed_session(payload);
  if (!session || !*session) return;
  insert_handled(**session, utc_now());
}

void ReportReadyChecker::insert_handled(const std::string& session_id, records::UtcTime at) {
  const std::lock_guard lock(handled_mutex_);
  handled_reports_.insert_or_assign(session_id, at);
}

bool ReportReadyChecker::first_run() const {
  const std::lock_guard lock(first_run_mutex_);
  return first_run_;
}

std::optional<std::string> ReportReadyChecker::viewing_session_id() const {
  const std::lock_guard lock(viewing_mutex_);
  return viewing_session_id_;
}

bool ReportReadyChecker::handled(std::string_view session_id) const {
  const std::lock_guard lock(handled_mutex_);
  return handled_reports_.contains(session_id);
}

void ReportReadyChecker::evict_stale(records::UtcTime now) {
  // With a lifetime of 86400 s, an entry made at 12:00 is removed by a check at 12:00 the next
  // day, since the comparison includes the cut-off itself.
  const auto cut_off = now - kHandledLifetime;
  std::size_t removed = 0;
  {
    const std::lock_guard lock(handled_mutex_);
    removed = std::erase_if(handled_reports_, [&](const auto& entry) { return entry.second <= cut_off; });
  }
  if (removed > 0) log::debug(kReportReadyLogTarget, "report_ready_checker: evicted {} stale entry(ies)", removed);
}

runtime::Awaitable<void> ReportReadyChecker::run_check(PollNeighbours neighbours) {
  if (!neighbours.api->is_authenticated()) co_return;
  const auto now = utc_now();
  auto reports = co_await poll_recent_reports(*neighbours.api, "/sessions/poll/recent", "start_after",
                                              now - kReportWindow);
  // Returning before first_run_ is touched leaves the seeding to the first poll that succeeds.
  // Otherwise that poll would announce the reports already listed from the last half hour.
  if (!reports) {
    log::debug(kReportReadyLogTarget, "report ready check failed: {}", reports.error().message());
    co_return;
  }
  log::debug(kReportReadyLogTarget, "report_ready_checker: found reports {}", records::recent_reports_debug_text(*reports));
  bool seeding = false;
  {
    const std::lock_guard lock(first_run_mutex_);
    seeding = std::exchange(first_run_, false);
  }
  if (seeding) {
    for (const auto& report : *reports) insert_handled(report.session_id, now);
    log::info(kReportReadyLogTarget, "report_ready_checker: first run, seeded {} existing report(s)", reports->size());
    co_return;
  }
  evict_stale(now);
  // Read once for the pass, while handled is asked again for each report, so a viewed event that
  // arrives during an awaited notification still suppresses a later one in the list.
  const auto viewing = viewing_session_id();
  for (const auto& report : *reports) {
    if (handled(report.session_id)) continue;
    const std::string& id = report.session_id;
    // An empty optional does not equal any id, not even an empty one. Marking the report as
    // handled keeps it silent after the user leaves it.
    if (viewing == id) {
      log::info(kReportReadyLogTarget, "report_ready_checker: skipping notification for session {} (user is viewing it)",
                id);
      insert_handled(id, now);
      continue;
    }
    std::string title = report.title.empty() ? std::string("Meeting Report") : report.title;
    log::info(kReportReadyLogTarget, "report_ready_checker: emitting notification for session {}", id);
    auto shown = co_await neighbours.notifications->show_report_ready_notification(id, std::move(title));
    // Marked only after success, so a failed notification is tried again on the next pass while
    // the report is still listed.
    if (shown) {
      insert_handled(id, now);
      log::info(kReportReadyLogTarget, "report_ready_checker: notification emitted for session {}", id);
    } else {
      const std::string text = "failed to show report ready notification for session " + id + ": " +
                               shown.error().message();
      log::error(kReportReadyLogTarget, "{}", text);
      core::report_error(neighbours.reporter, text);
    }
  }
}

void ReportReadyCheckerService::start(std::stop_token stop) {
  (void)core::spawn_background_service(neighbours_.runtime, "report_ready_checker", kReportReadyPeriod,
                                       std::move(stop), [neighbours = neighbours_, checker = checker_] {
                                         return checker->run_check(neighbours);
                                       });
}

// --- session-failure checker ------------------------------------------------

bool is_failed_session_state(std::string_view state) noexcept {
  return state == "cancelled" || state == "error" || state == "errored";
}

// True only the first time an id is seen: testing and recording are one insert under the lock, so
// two passes cannot both claim the same session.
bool SessionFailureChecker::note(const std::string& session_id) {
  const std::lock_guard lock(notified_mutex_);
  return notified_sessions_.insert(session_id).second;
}

runtime::Awaitable<void> SessionFailureChecker::run_check() {
  if (!neighbours_.api->is_authenticated()) co_return;
  const records::CaptureState state = co_await recording_->get_state();
  // While a recording runs the pass ends before the poll, so nothing is noted and a failure can
  // still be reported later if its end remains within the window.
  if (std::holds_alternative<records::CaptureState::Recording>(state.value)) co_return;
  const auto now = utc_now();
  auto sessions = co_await poll_recent_reports(*neighbours_.api, "/sessions/poll/own-recent-incomplete", "end_after",
                                               now - kFailureWindow);
  if (!sessions) {
    log::debug(kSessionFailureLogTarget, "session failure check failed: {}", sessions.error().message());
    co_return;
  }
  log::debug(kSessionFailureLogTarget, "sessions: {}", records::recent_reports_debug_text(*sessions));
  std::vector<records::ApiRecentReportsListEntity> failures;
  for (const auto& session : *sessions) {
    if (is_failed_session_state(session.state)) failures.push_back(session);
  }
  log::debug(kSessionFailureLogTarget, "failures: {}", records::recent_reports_debug_text(failures));
  for (const auto& failure : failures) {
    // The id is noted before the await, so a failed notification is logged and reported but not
    // tried again, unlike in the report check, which marks after success.
    if (!note(failure.session_id)) continue;
    std::string title = failure.title.empty() ? std::string("Recording Issue") : failure.title;
    auto shown = co_await neighbours_.notifications->show_issue_adding_notification(failure.session_id,
                                                                                   std::move(title));
    if (!shown) {
      const std::string text = "failed to show issue adding tolvex notification for session " + failure.session_id +
                               ": " + shown.error().message();
      log::error(kSessionFailureLogTarget, "{}", text);
      core::report_error(neighbours_.reporter, text);
    }
  }
}

// Needs the checker to be owned by a shared_ptr already, since shared_from_this throws
// bad_weak_ptr otherwise.
void SessionFailureChecker::start(std::stop_token stop) {
  // The loop holds the checker (and its set) while it runs.
  auto self = shared_from_this();
  (void)core::spawn_background_service(neighbours_.runtime, "session_failure_checker", kSessionFailurePeriod,
                                       std::move(stop), [self] { return self->run_check(); });
}

// --- calendar monitor -------------------------------------------------------

bool is_meeting_due(records::UtcTime start, records::UtcTime end, records::UtcTime now) noexcept {
  if (end <= now) return false;
  // The cast drops the fraction towards zero: 659.9 s ahead gives 659 and is due, 660 s is not,
  // and a meeting that began 0.5 s ago gives 0 and still counts.
  const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(start - now);
  return ahead.count() >= 0 && ahead < kCalendarHandOver;
}

runtime::Awaitable<void> CalendarEventMonitor::tick() {
  if (!neighbours_.api->is_authenticated()) co_return;
  const auto now = utc_now();
  // The query reaches 600 s ahead but is_meeting_due accepts starts below 660 s, so a group
  // returned slightly past the window is kept; the filter drops meetings already under way or
  // over.
  auto groups = co_await neighbours_.api->get_user_event_groups(now, now + kCalendarQueryWindow);
  if (!groups) {
    log::debug(kCalendarLogTarget, "calendar check failed: {}", groups.error().message);
    co_return;
  }
  std::vector<records::UserEventGroup> due;
  for (auto& group : *groups) {
    if (is_meeting_due(group.start_time, group.end_time, now)) due.push_back(std::move(group));
  }
  auto scheduled = co_await neighbours_.notifications->schedule_interactive(std::move(due), now);
  if (!scheduled) log::debug(kCalendarLogTarget, "calendar check failed: {}", scheduled.error().message());
}

// The loop's callback holds a shared_ptr to the monitor, keeping it alive while the loop runs;
// start therefore needs the monitor to be owned by one.
void CalendarEventMonitor::start(std::stop_token stop) {
  auto self = shared_from_this();
  (void)core::spawn_background_service(neighbours_.runtime, "calendar_event_monitor", kCalendarPeriod,
                                       std::move(stop), [self] { return self->tick(); });
}

// --- online status ----------------------------------------------------------

void OnlineStatusChecker::start(std::stop_token stop) {
  (void)core::spawn_background_service(runtime_, "online_status_checker", kOnlineStatusPeriod, std::move(stop),
                                       [online = online_] { return online->probe(); });
}

}  // namespace tolvex::background
