/*
 * Keeps a queue of notifications and lets one at a time occupy the shared window. show_interactive
 * queues a payload, show_next_async makes the front one current and preloads the page,
 * resize_interactive puts the window on screen when the page asks, and dismiss_interactive has it
 * hidden by post_cleanup, which then starts the next. The lock mutex_ guards state_ for short
 * copies and updates and is released before awaits, while show_mutex_ lets one coroutine at a time
 * take from the queue. The remaining methods decide whether a meeting or a session result deserves
 * a notification and then enter through show_interactive.
 */
#include "desktop/notifications.h"

#include <algorithm>
#include <utility>

#include "backend/api_client.h"
#include "core/app_settings.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "core/recording_service.h"
#include "desktop/main_window.h"
#include "desktop/placement.h"
#include "host/app_host.h"
#include "json/record.h"
#include "log/log.h"
#include "records/capture_state.h"
#include "runtime/clock.h"
#include "runtime/timers.h"

namespace tolvex::desktop {

namespace {

constexpr std::string_view T = core::kNotificationsLogTarget;

using records::InteractiveNotificationPayload;
using records::NotificationType;

std::string debug_opt(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : std::string("None");
}

json::Value payload_value(const InteractiveNotificationPayload& payload) {
  auto value = json::to_value(payload);
  return value ? std::move(*value) : json::Value();
}

json::Value route_value(std::string_view route) { return json::Value(json::Object{{"path", json::Value(route)}}); }

std::string_view api_platform_key(records::ApiMeetingPlatform p) {
  switch (p) {
    case records::ApiMeetingPlatform::Zoom: return "zoom";
    case records::ApiMeetingPlatform::Meet: return "meet";
    case records::ApiMeetingPlatform::Teams: return "teams";
    case records::ApiMeetingPlatform::Webex: return "webex";
    case records::ApiMeetingPlatform::Mobile: return "mobile";
    case records::ApiMeetingPlatform::Desktop: return "desktop";
    case records::ApiMeetingPlatform::Unknown: break;
  }
  return "unknown";
}

records::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock().utc_now());
}

}  // namespace

std::string notification_route(NotificationType type) {
  return "/notifications/" + std::string(records::display_text(type));
}

std::string_view variant_name(NotificationType type) {
  switch (type) {
    case NotificationType::IssueAddingTolvex: return "IssueAddingTolvex";
    case NotificationType::MeetingDetected: return "MeetingDetected";
    case NotificationType::ReportReady: return "ReportReady";
    case NotificationType::JoinAndStartMeeting: return "JoinAndStartMeeting";
    case NotificationType::RecordingReminder: return "RecordingReminder";
  }
  return "Unknown";
}

records::InteractiveNotificationPayloadData join_and_start_payload(const records::UserEventGroup& group,
                                                                 bool recording_active) {
  records::InteractiveNotificationPayloadData data;
  data.id = group.id;
  data.meeting_name = group.title;
  data.platform = group.meeting_platform.value_or("unknown");
  // report_join_and_start_delay parses this text back to measure lateness, so it has to stay
  // readable by parse_rfc3339.
  data.start_time_iso = records::format_notification_time(group.start_time);
  data.meeting_links = group.meeting_links;
  data.opt_in = group.opt_in;
  data.user_event_group = group;
  data.is_current_recording_active = recording_active;
  return data;
}

InteractiveNotificationService::InteractiveNotificationService(host::AppHost& app, Neighbours neighbours)
    : app_(app), n_(std::move(neighbours)) {}

void InteractiveNotificationService::attach(LateNeighbours late) {
  const std::lock_guard lock(late_mutex_);
  late_ = std::move(late);
}

// Callers get a copy made under the lock, so they can await on the neighbours without holding
// late_mutex_, and a concurrent attach does not change the set they work with.
InteractiveNotificationService::LateNeighbours InteractiveNotificationService::late() {
  const std::lock_guard lock(late_mutex_);
  return late_;
}

// Having no user source and having nobody signed in both give nullopt; fire_join_and_start
// compares two such results and treats two empty ones as the same user.
std::optional<std::string> InteractiveNotificationService::user_id() const {
  if (!n_.user) return std::nullopt;
  auto user = n_.user->current_user();
  if (!user) return std::nullopt;
  return user->id;
}

bool InteractiveNotificationService::has_current() {
  const std::lock_guard lock(mutex_);
  return state_.current.has_value();
}

// True from the moment a payload becomes current, even before its window is visible, until a
// dismissal begins.
bool InteractiveNotificationService::is_showing() {
  const std::lock_guard lock(mutex_);
  return state_.current.has_value() && !state_.is_dismissing;
}

std::size_t InteractiveNotificationService::queue_length() {
  const std::lock_guard lock(mutex_);
  return state_.queue.size();
}

void InteractiveNotificationService::mark_shown() {
  const std::lock_guard lock(mutex_);
  // Without a current notification the call does nothing, so a show that finishes after the
  // cleanup leaves no mark behind.
  if (state_.current) state_.current_shown = true;
}

runtime::Awaitable<Result<void>> InteractiveNotificationService::show_interactive(InteractiveNotificationPayload payload) {
  bool preempt = false;
  {
    const std::lock_guard lock(mutex_);
    log::info(T, "[notifications] enqueue show_interactive: queue_len_before={}, payload={}", state_.queue.size(),
              json::debug_text(payload));
    if (state_.limit == 0) state_.limit = 1;
    // A join reminder goes to the front and displaces the current notification. With C current and
    // A, B queued, J makes the queue J, A, B; C is dismissed and its cleanup then shows J.
    if (payload.notification_type == NotificationType::JoinAndStartMeeting) {
      preempt = state_.current.has_value();
      state_.queue.push_front(std::move(payload));
    } else {
      state_.queue.push_back(std::move(payload));
    }
    log::info(T, "[notifications] enqueue complete: queue_len_after={}", state_.queue.size());
  }
  if (preempt) {
    log::info(T, "[notifications] JoinAndStartMeeting queued; dismissing current notification to make room");
    std::optional<std::string> source = "join-and-start-preempt";
    // dismiss_interactive locks mutex_ itself, so it is called after the block above has released
    // it. No try_show_next is needed, because post_cleanup shows the next payload.
    co_return co_await dismiss_interactive(std::move(source));
  }
  try_show_next();
  co_return Result<void>{};
}

void InteractiveNotificationService::try_show_next() {
  log::info(T, "[notifications] try_show_next() invoked");
  // The service is passed as a parameter, not captured: the coroutine frame then owns it, whereas
  // captures would be gone with the lambda once this method returns.
  auto run = [](std::shared_ptr<InteractiveNotificationService> self) -> runtime::Awaitable<void> {
    if (auto shown = co_await self->show_next_async(); !shown) {
      const std::string text = "[notifications] failed to show next notification: " + shown.error().message();
      log::error(T, "{}", text);
      core::report_error(self->n_.errors, text);
    }
  };
  (void)app_.runtime().spawn(run(shared_from_this()));
}

runtime::Awaitable<Result<void>> InteractiveNotificationService::show_next_async() {
  std::shared_ptr<host::Window> window;
  bool has_current = false;
  bool shown = false;
  {
    const std::lock_guard lock(mutex_);
    window = state_.window;
    has_current = state_.current.has_value();
    shown = state_.current_shown;
    log::info(T,
              "[notifications] show_next_async: queue_len={}, has_current={}, is_dismissing={}, has_window={}, "
              "is_router_ready={}",
              state_.queue.size(), has_current, state_.is_dismissing, window != nullptr, state_.is_router_ready);
    // The payload stays in the queue; handle_router_ready sets the flag and calls try_show_next
    // again.
    if (!state_.is_router_ready) {
      log::info(T, "[notifications] show_next_async: router not ready; deferring (queue_len={})", state_.queue.size());
      co_return Result<void>{};
    }
  }
  // Only a notification that was on screen and whose window is hidden now is
  // stale; one still waiting for its web UI is left alone.
  if (has_current && shown && window) {
    // A failed visibility read is not taken as hidden, so the current notification is kept.
    if (auto visible = window->is_visible(); visible && !*visible) {
      log::warn(T, "[notifications] show_next_async: detected hidden window while has_current; clearing stale state");
      const std::lock_guard lock(mutex_);
      state_.current.reset();
      state_.current_shown = false;
      state_.window.reset();
    }
  }
  // Waiting for this lock may take time, so mutex_ is not held meanwhile and the conditions are
  // tested again afterwards.
  auto guard = co_await show_mutex_.lock();
  InteractiveNotificationPayload payload;
  {
    const std::lock_guard lock(mutex_);
    if (state_.limit == 0) state_.limit = 1;
    // Blocked payloads remain queued. The pending or later dismissal ends in post_cleanup, which
    // calls show_next_async again.
    if (state_.is_dismissing || state_.current) {
      log::info(T, "[notifications] show_next_async: blocked (is_dismissing={}, has_current={}, limit={})",
                state_.is_dismissing, state_.current.has_value(), state_.limit);
      co_return Result<void>{};
    }
    if (state_.queue.empty()) {
      log::info(T, "[notifications] show_next_async: queue empty; nothing to show");
      co_return Result<void>{};
    }
    payload = std::move(state_.queue.front());
    state_.queue.pop_front();
    log::info(T, "[notifications] show_next_async: dequeued, queue_len_after={}", state_.queue.size());
  }
  window = app_.windows().get(kNotificationLabel);
  if (!window) {
    const std::string text = "[notifications] show_next_async: pre-created window not found; aborting";
    log::error(T, "{}", text);
    core::report_error(n_.errors, text);
    co_return Result<void>{};
  }
  // This is the size the window was built with; the page's resize request or the fallback sets the
  // final one.
  set_window_logical_size(*window, 600, 1000);
  {
    const std::lock_guard lock(mutex_);
    state_.window = window;
    // Copied, not moved, because the route, the delay report and the preload below still read the
    // payload.
    state_.current = payload;
    // False until the window is on screen, so the stale check above leaves alone a notification
    // that waits for its page.
    state_.current_shown = false;
  }
  log::info(T, "[notifications] show_next_async: set current notification");
  // Current is set by now, so the next coroutine to get this lock stops at the blocked test; the
  // events can be emitted without it.
  guard.unlock();
  (void)app_.events().emit(kSetRouteEvent, route_value(notification_route(payload.notification_type)));
  if (payload.notification_type == NotificationType::JoinAndStartMeeting) report_join_and_start_delay(payload);
  // A failed preload does not undo the current notification: emit_interactive_payload sends the
  // content again when the page reports ready.
  if (auto sent = app_.events().emit(kPreloadEvent, payload_value(payload)); !sent) {
    const std::string text = "[notifications] show_next_async: preload emit error: " + sent.error().message();
    log::error(T, "{}", text);
    core::report_error(n_.errors, text);
  } else {
    log::info(T, "[notifications] show_next_async: preloaded notification payload");
  }
  log::info(T, "[notifications] show_next_async: content preloaded; waiting for UI ready");
  co_return Result<void>{};
}

// The state is copied under the lock and emitted after it, so event delivery does not run with
// mutex_ held. Route goes before content, and a failed emit is logged without failing the call.
Result<void> InteractiveNotificationService::emit_interactive_payload() {
  std::optional<InteractiveNotificationPayload> current;
  std::shared_ptr<host::Window> window;
  {
    const std::lock_guard lock(mutex_);
    if (!state_.current) return fail("no current notification");
    current = state_.current;
    window = state_.window;
  }
  log::info(T, "[notifications] emit_interactive_payload: emitting route and content for payload {}",
            variant_name(current->notification_type));
  if (!window) return {};
  if (auto sent = app_.events().emit(kSetRouteEvent, route_value(notification_route(current->notification_type)));
      !sent) {
    log::error(T, "[notifications] emit_interactive_payload: failed to emit route: {}", sent.error().message());
  } else {
    log::info(T, "[notifications] emit_interactive_payload: emitted route");
  }
  if (auto sent = app_.events().emit(kInitContentEvent, payload_value(*current)); !sent) {
    log::error(T, "[notifications] emit_interactive_payload: failed to emit content: {}", sent.error().message());
  } else {
    log::info(T, "[notifications] emit_interactive_payload: emitted content");
  }
  return {};
}

void InteractiveNotificationService::handle_router_ready() {
  bool was_ready = false;
  {
    const std::lock_guard lock(mutex_);
    was_ready = std::exchange(state_.is_router_ready, true);
  }
  log::info(T, "[notifications] handle_router_ready: router ready (was_ready={})", was_ready);
  (void)emit_interactive_payload();
  // With a current notification this attempt ends as blocked; the payload just sent again covers
  // that case. Otherwise it starts what was deferred while the router was not ready.
  try_show_next();
}

runtime::Awaitable<Result<void>> InteractiveNotificationService::dismiss_interactive(std::optional<std::string> source) {
  log::info(T, "[notifications] dismiss_interactive start, source={}", debug_opt(source));
  std::shared_ptr<host::Window> window;
  {
    const std::lock_guard lock(mutex_);
    log::info(T, "[notifications] dismiss_interactive pre-state: queue_len={}, has_current={}, is_dismissing={}, has_window={}",
              state_.queue.size(), state_.current.has_value(), state_.is_dismissing, state_.window != nullptr);
    // Test and set happen under one lock, so of two simultaneous dismissals one starts the cleanup
    // and the other returns here.
    if (state_.is_dismissing) {
      log::warn(T, "[notifications] dismiss already in progress; ignoring duplicate");
      co_return Result<void>{};
    }
    state_.is_dismissing = true;
    log::info(T, "[notifications] dismiss_interactive: acquired lock, set is_dismissing=true");
    window = state_.window;
    if (!window) {
      log::warn(T, "[notifications] dismiss called but no window was stored");
      // The flag has to be taken back, since no cleanup follows; left set, it would block
      // show_next_async and turn away later dismissals.
      state_.is_dismissing = false;
      co_return Result<void>{};
    }
  }
  // The caller may get its result before the window is hidden; is_dismissing stays set until
  // post_cleanup clears it.
  auto run = [](std::shared_ptr<InteractiveNotificationService> self,
                std::shared_ptr<host::Window> w) -> runtime::Awaitable<void> { co_await self->post_cleanup(std::move(w)); };
  (void)app_.runtime().spawn(run(shared_from_this(), std::move(window)));
  co_return Result<void>{};
}

runtime::Awaitable<void> InteractiveNotificationService::post_cleanup(std::shared_ptr<host::Window> window) {
  auto& app = app_;
  (void)app.run_on_main_thread([&app, window] {
    (void)window->hide();
    (void)app.events().emit(kSetRouteEvent, route_value(kIdleRoute));
  });
  std::int32_t width = 384;
  std::int32_t height = 160;
  if (auto size = window->inner_size()) {
    double factor = text_scale_factor();
    if (auto scale = window->scale_factor()) factor *= *scale;
    // With a window scale of 1.5 and a text factor of 1, a width of 576 is scaled by 1/1.5, which
    // is 384.
    width = scaled(size->width, 1.0 / factor);
    height = scaled(size->height, 1.0 / factor);
  }
  (void)app.run_on_main_thread(
      [&app, width, height] { position_window_bottom_right(app.windows(), kNotificationLabel, width, height, 12, 12); });
  {
    // These fields change together: if is_dismissing were cleared first, show_next_async could
    // still find the old current and stop. The window is kept so that dismissing an orphaned page
    // can still hide it.
    const std::lock_guard lock(mutex_);
    state_.current.reset();
    state_.current_shown = false;
    state_.window = window;
    state_.is_dismissing = false;
    log::info(T, "[notifications] dismiss_interactive post-cleanup: queue_len={}, has_current={}, has_window={}",
              state_.queue.size(), state_.current.has_value(), state_.window != nullptr);
  }
  auto run = [](std::shared_ptr<InteractiveNotificationService> self) -> runtime::Awaitable<void> {
    (void)co_await self->show_next_async();
  };
  (void)app.runtime().spawn(run(shared_from_this()));
  co_return;
}

runtime::Awaitable<Result<void>> InteractiveNotificationService::resize_interactive(std::string id, std::uint32_t width,
                                                                                   std::uint32_t height) {
  log::info(T, "[notifications] resize_interactive: id={}, width={}, height={}", id, width, height);
  // A resize that arrives during or after a dismissal must not bring the window back.
  if (!is_showing()) {
    log::info(T, "[notifications] resize_interactive: ignoring \u2014 no active notification");
    co_return Result<void>{};
  }
  std::shared_ptr<host::Window> window;
  {
    const std::lock_guard lock(mutex_);
    window = state_.window;
  }
  if (!window) co_return Result<void>{};
  // Size and position are set before the show below, so the window appears in its final place.
  set_window_logical_size(*window, width, height);
  position_window_bottom_right(app_.windows(), kNotificationLabel, static_cast<std::int32_t>(width),
                               static_cast<std::int32_t>(height), 12, 12);
  auto visible = window->is_visible();
  if (!visible) co_return Result<void>{};
  // Asked again, because a dismissal may have begun since the first test.
  if (!*visible && is_showing()) {
    // Shown before it is marked, so show_next_async does not meet a marked notification with a
    // hidden window and clear it as stale.
    show_window_topmost_no_activate(*window);
    mark_shown();
  } else if (*visible) {
    mark_shown();
  }
  co_return Result<void>{};
}

// ---- join-and-start ---------------------------------------------------------

runtime::Awaitable<Result<void>> InteractiveNotificationService::schedule_interactive(
    std::vector<records::UserEventGroup> groups, records::UtcTime now) {
  auto settings = late().settings;
  // Missing or unreadable settings read as false, which switches these notifications off.
  auto read = [&settings](auto field) {
    if (!settings) return false;
    auto s = settings->get_persisted_settings();
    return s ? field(*s) : false;
  };
  for (auto& group : groups) {
    // A group this far ahead is skipped without being recorded, so a later call can still schedule
    // it.
    if (group.start_time - now >= kJoinLookAhead) continue;
    const bool a = read([](const records::PersistedAppSettings& s) { return s.join_and_start_meeting_notifications; });
    bool show = false;
    {
      const std::lock_guard lock(mutex_);
      // `second` is false when the pair was there already, so repeated calls do not schedule a
      // group twice. The insertion happens whatever the settings say, so a group turned down here
      // is not taken up by a later call.
      const bool handled = !state_.notified_events[group.id].insert(NotificationType::JoinAndStartMeeting).second;
      const bool b = read([](const records::PersistedAppSettings& s) {
        return s.join_and_start_meeting_notifications_with_no_attendees;
      });
      // With no attendees both settings must be on; with one or more, `a` suffices.
      show = a && !handled && (group.attendee_count > 0 || b);
    }
    if (!show) continue;
    // The clock is read afresh instead of using `now`, and a lead time that has already begun
    // gives a negative delay, which becomes zero so the notification fires at once.
    auto delay = (group.start_time - kJoinLead) - utc_now();
    if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
    // The user id is taken at scheduling time and travels with the task, for comparison once the
    // wait is over.
    auto run = [](std::shared_ptr<InteractiveNotificationService> self, std::chrono::nanoseconds d,
                  records::UserEventGroup g, std::optional<std::string> user) -> runtime::Awaitable<void> {
      co_await self->fire_join_and_start(d, std::move(g), std::move(user));
    };
    (void)app_.runtime().spawn(run(shared_from_this(), delay, std::move(group), user_id()));
  }
  co_return Result<void>{};
}

runtime::Awaitable<void> InteractiveNotificationService::fire_join_and_start(std::chrono::nanoseconds delay,
                                                                            records::UserEventGroup group,
                                                                            std::optional<std::string> scheduled_for) {
  co_await runtime::sleep(delay);
  // A sign-out or another user's sign-in meanwhile drops the notification.
  if (user_id() != scheduled_for) co_return;
  bool recording_active = false;
  // Asked for after the sleep, so a recording service attached meanwhile is used; without one,
  // recording counts as inactive.
  if (auto recording = late().recording) {
    auto state = co_await recording->get_state();
    recording_active = std::holds_alternative<records::CaptureState::Recording>(state.value);
  }
  InteractiveNotificationPayload payload;
  payload.notification_type = NotificationType::JoinAndStartMeeting;
  payload.data = join_and_start_payload(group, recording_active);
  (void)co_await show_interactive(std::move(payload));
}

void InteractiveNotificationService::report_join_and_start_delay(const InteractiveNotificationPayload& payload) {
  const auto now = utc_now();
  log::info(T, "[notifications] JoinAndStartMeeting Notification emitted at {} (meeting start time at {})",
            records::format_notification_time(now), debug_opt(payload.data.start_time_iso));
  if (!payload.data.start_time_iso) return;
  auto start = records::parse_rfc3339(*payload.data.start_time_iso);
  // Nothing is reported for an unreadable time or a meeting that has not started yet.
  if (!start || *start >= now) return;
  // Fractions are cut off: 2.9 seconds late is reported as 2.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *start).count();
  const std::string text = "[notifications] JoinAndStartMeeting notification emitted " + std::to_string(seconds) +
                           " seconds after meeting start time"
                           " (event_id=" + debug_opt(payload.data.id) + ", start_time=" +
                           *payload.data.start_time_iso + ")";
  log::warn(T, "{}", text);
  if (n_.errors) n_.errors->capture_message(core::ReportLevel::warning, text, {});
}

// ---- meeting detected -------------------------------------------------------

runtime::Awaitable<Result<void>> InteractiveNotificationService::show_meeting_detected_notification(
    records::MeetingPlatform platform, std::optional<std::string> app_name) {
  if (platform == records::MeetingPlatform::Unknown) {
    log::debug(T, "Somehow detected an unknown meeting. This inidicates some sort of logic bug");
    co_return Result<void>{};
  }
  const std::string key(records::meeting_platform_key(platform));
  {
    const std::lock_guard lock(mutex_);
    auto same = [&key](const InteractiveNotificationPayload& p) {
      // detected_platform is compared, because `platform` is "unknown" outside the named three and
      // would make different apps look alike.
      return p.notification_type == NotificationType::MeetingDetected && p.data.detected_platform == key;
    };
    bool duplicate = state_.current && same(*state_.current);
    for (const auto& queued : state_.queue) duplicate = duplicate || same(queued);
    if (duplicate) {
      log::info(T, "[notifications] MeetingDetected for {} already pending; skipping duplicate.", key);
      co_return Result<void>{};
    }
  }
  auto late_neighbours = late();
  bool recording = false;
  if (late_neighbours.recording) {
    auto state = co_await late_neighbours.recording->get_state();
    recording = std::holds_alternative<records::CaptureState::Recording>(state.value);
  }
  // A missing settings service becomes a failed result, so one test covers it and a read error.
  auto settings = late_neighbours.settings ? late_neighbours.settings->get_persisted_settings()
                                           : Result<records::PersistedAppSettings>(fail("no settings"));
  // The failed result is tested first, because the other settings conditions read through it. An
  // active recording also suppresses the notification.
  if (!settings || std::ranges::find(settings->meeting_detected_disabled_apps, key) != settings->meeting_detected_disabled_apps.end() ||
      recording || !settings->meeting_detected_notifications) {
    log::info(T, "[notifications] Meeting Detected notification is disabled locally.");
    co_return Result<void>{};
  }
  // The backend check runs last, after the local reasons to stay silent have been ruled out.
  if (co_await check_if_user_is_currently_in_or_has_upcoming_meeting_for_platform(platform)) co_return Result<void>{};
  InteractiveNotificationPayload payload;
  payload.notification_type = NotificationType::MeetingDetected;
  const bool named_platform = platform == records::MeetingPlatform::Zoom || platform == records::MeetingPlatform::Meet ||
                              platform == records::MeetingPlatform::Teams;
  // A platform outside these three is sent as "unknown" here, while its key still goes out in
  // detected_platform.
  payload.data.platform = named_platform ? key : std::string("unknown");
  payload.data.platform_display_name =
      app_name ? *app_name : std::string(records::meeting_platform_display_name(platform));
  payload.data.detected_platform = key;
  if (auto shown = co_await show_interactive(std::move(payload)); !shown) {
    const std::string text = "Failed to show meeting detected notification: " + shown.error().message();
    log::error(T, "{}", text);
    core::report_error(n_.errors, text);
  }
  // A failed show has been reported above, so the caller sees success.
  co_return Result<void>{};
}

runtime::Awaitable<bool> InteractiveNotificationService::check_if_user_is_currently_in_or_has_upcoming_meeting_for_platform(
    records::MeetingPlatform platform) {
  // With no backend client there is nothing to compare against, and false lets the notification
  // appear.
  if (!n_.api) co_return false;
  std::vector<records::GetSessionResp> sessions;
  // A failed request leaves the list empty and the check goes on to the upcoming event groups; a
  // 401 is a warning, other failures are errors.
  if (auto active = co_await n_.api->get_active_sessions(); active) {
    sessions = std::move(*active);
  } else if (active.error().status == 401u) {
    log::warn(T, "[show_meeting_detected_notification] 401 Unauthorized returned when trying to get active sessions");
  } else {
    log::error(T, "[show_meeting_detected_notification] Couldn't get active sessions! {}", active.error().message);
  }
  log::info(T, "[check_if_user_is_currently_in_or_has_upcoming_meeting_for_platform]: Got active sessions from backend! {}",
            json::debug_text(sessions));
  for (const auto& session : sessions) {
    // A session with opt_out set does not suppress the notification.
    if (records::matches_app_key(platform, api_platform_key(session.meeting_platform)) && !session.opt_out) co_return true;
  }
  const auto now = utc_now();
  std::vector<records::UserEventGroup> groups;
  if (auto upcoming = co_await n_.api->get_user_event_groups(now, now + std::chrono::seconds(900)); upcoming) {
    groups = std::move(*upcoming);
  } else if (upcoming.error().status == 401u) {
    log::warn(T, "[show_meeting_detected_notification] 401 Unauthorized returned when trying to get upcoming event groups");
  } else {
    log::error(T, "[show_meeting_detected_notification] Couldn't get upcoming event groups! {}", upcoming.error().message);
  }
  log::info(T, "[check_if_user_is_currently_in_or_has_upcoming_meeting_for_platform]: Got upcoming events from backend! {}",
            json::debug_text(groups));
  for (const auto& group : groups) {
    // Opted-in groups alone count; one without a platform is matched as "unknown".
    if (records::matches_app_key(platform, group.meeting_platform.value_or("unknown")) && group.opt_in) co_return true;
  }
  // Also reached when both requests failed, so backend trouble results in a notification, not in
  // silence.
  co_return false;
}

// ---- checker notifications ------------------------------------------------------

runtime::Awaitable<Result<void>> InteractiveNotificationService::show_report_ready_notification(std::string session_id,
                                                                                               std::string title) {
  auto settings = late().settings;
  auto read = settings ? settings->get_persisted_settings() : Result<records::PersistedAppSettings>(fail("no settings"));
  // Settings that are missing or unreadable count as switched off; the failed result is tested
  // before it is read.
  if (!read || !read->report_ready_notifications) {
    log::info(T, "[notifications] Report Ready notifications disabled; skipping (session_id={})", session_id);
    co_return Result<void>{};
  }
  InteractiveNotificationPayload payload;
  payload.notification_type = NotificationType::ReportReady;
  payload.data.id = std::move(session_id);
  payload.data.meeting_name = std::move(title);
  co_return co_await show_interactive(std::move(payload));
}

runtime::Awaitable<Result<void>> InteractiveNotificationService::show_issue_adding_notification(std::string session_id,
                                                                                               std::string title) {
  auto settings = late().settings;
  auto read = settings ? settings->get_persisted_settings() : Result<records::PersistedAppSettings>(fail("no settings"));
  // The same rule as for finished reports: without readable settings nothing is queued.
  if (!read || !read->issue_adding_tolvex_notifications) {
    log::info(T, "[notifications] Issue Adding Tolvex notifications disabled; skipping (session_id={})", session_id);
    co_return Result<void>{};
  }
  InteractiveNotificationPayload payload;
  payload.notification_type = NotificationType::IssueAddingTolvex;
  payload.data.id = std::move(session_id);
  payload.data.meeting_name = std::move(title);
  // Goes to the back of the queue, behind pending notifications, and displaces nothing.
  co_return co_await show_interactive(std::move(payload));
}

}  // namespace tolvex::desktop
