#include "desktop/toolbar.h"

#include <cmath>
#include <limits>
#include <utility>

#include "backend/auth_manager.h"
#include "core/app_settings.h"
#include "core/current_user.h"
#include "core/feature_gates.h"
#include "core/recording_service.h"
#include "desktop/main_window.h"
#include "desktop/placement.h"
#include "host/app_host.h"
#include "log/log.h"
#include "records/capture_state.h"
#include "runtime/timers.h"

namespace tolvex::desktop {

bool show_toolbar_value(const records::PersistedAppSettings& settings) {
  const auto* value = settings.extra_settings.find(kShowToolbarKey);
  if (value == nullptr) return true;
  return value->as_bool().value_or(true);
}

Toolbar::Toolbar(host::AppHost& app, Neighbours neighbours)
    : Toolbar(app, std::move(neighbours), runtime::watch<std::uint64_t>(0)) {}

Toolbar::Toolbar(host::AppHost& app, Neighbours neighbours, Wakes wakes)
    : app_(app), n_(std::move(neighbours)), wake_tx_(std::move(wakes.first)), wake_rx_(std::move(wakes.second)) {}

Result<void> Toolbar::listen_for_changes() {
  std::weak_ptr<Toolbar> self = weak_from_this();
  auto listening = app_.events().listen(core::kSettingsChangedEvent, [self](const host::Event&) {
    if (auto toolbar = self.lock()) {
      toolbar->invalidate();
      toolbar->wake();
    }
  });
  if (!listening) return std::unexpected(listening.error());
  for (const auto event : {backend::kAuthStateChangedEvent, kRecordingStateChangedEvent}) {
    auto heard = app_.events().listen(event, [self](const host::Event&) {
      if (auto toolbar = self.lock()) toolbar->wake();
    });
    if (!heard) return std::unexpected(heard.error());
  }
  if (n_.gates) {
    n_.gates->on_values_changed([self] {
      if (auto toolbar = self.lock()) toolbar->wake();
    });
  }
  app_.windows().add_shown_listener([self](const host::Window& window) {
    if (window.label() != kMainLabel && window.label() != kToolbarLabel) return;
    if (auto toolbar = self.lock()) toolbar->wake();
  });
  app_.windows().add_monitors_listener([self] {
    if (auto toolbar = self.lock()) toolbar->wake();
  });
  return {};
}

void Toolbar::wake() {
  placement_due_ = true;
  const std::lock_guard lock(wake_mutex_);
  wake_tx_.send(++wakes_);
}

void Toolbar::invalidate() {
  const std::lock_guard lock(mutex_);
  cache_.reset();
  show_toolbar_cache_.reset();
  ++generation_;
}

Result<records::PersistedAppSettings> Toolbar::settings() {
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(mutex_);
    if (cache_) return *cache_;
    generation = generation_;
  }
  auto read = n_.settings->get_persisted_settings();
  const std::lock_guard lock(mutex_);
  // A change that came in while reading leaves the cache empty.
  if (generation == generation_) cache_ = read;
  return read;
}

Result<void> Toolbar::write_setting(std::string_view key, const json::Value& value) {
  auto written = n_.settings->set_app_setting(key, value);
  invalidate();
  return written;
}

bool Toolbar::is_signed_in() const { return n_.user && n_.user->is_authenticated(); }

bool Toolbar::is_show_toolbar_enabled() {
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(mutex_);
    if (show_toolbar_cache_) return *show_toolbar_cache_;
    generation = generation_;
  }
  auto read = settings();
  if (!read) {
    log::warn(kToolbarTarget, "[toolbar] failed to read persisted settings: {}", read.error().message());
    return true;
  }
  const bool value = show_toolbar_value(*read);
  // Kept until the settings' cache is cleared, so that a tick copies no
  // settings; a failed read is not kept (and warns at each read, as above).
  const std::lock_guard lock(mutex_);
  if (generation == generation_) show_toolbar_cache_ = value;
  return value;
}

std::optional<bool> Toolbar::rule_without_recording() {
  if (!is_signed_in()) return false;
  if (!is_show_toolbar_enabled()) return false;
  if (!n_.gates || !n_.gates->is_in_experiment(kRecordingOnlyExperiment)) return is_main_window_hidden(app_.windows());
  if (!n_.recording) return false;
  return std::nullopt;
}

runtime::Awaitable<bool> Toolbar::should_show_toolbar() {
  if (auto answer = rule_without_recording()) co_return *answer;
  co_return co_await recording_rule();
}

runtime::Awaitable<bool> Toolbar::recording_rule() {
  auto state = co_await n_.recording->get_state();
  const bool running = std::holds_alternative<records::CaptureState::Recording>(state.value) ||
                       std::holds_alternative<records::CaptureState::Stopping>(state.value);
  if (!running) co_return false;
  if (!n_.dismissal) co_return !is_main_window_focused(app_.windows());
  state = co_await n_.recording->get_state();
  if (const auto* recording = std::get_if<records::CaptureState::Recording>(&state.value)) {
    if (n_.dismissal->dismissed() == recording->started_at_unix_ms) co_return false;
  }
  co_return !is_main_window_focused(app_.windows());
}

runtime::Awaitable<Result<void>> Toolbar::sync_toolbar_window() {
  const bool show = co_await should_show_toolbar();
  auto toolbar = app_.windows().get(kToolbarLabel);
  if (!show) {
    if (toolbar) (void)toolbar->hide();
    co_return Result<void>{};
  }
  if (!toolbar) co_return fail("toolbar window not found");
  restore_toolbar_position(*toolbar);
  set_window_topmost_tool(*toolbar, false);
  clamp_window_to_monitors(*toolbar, app_.windows());
  if (auto shown = toolbar->show(); !shown) co_return std::unexpected(shown.error());
  if (auto sent = app_.events().emit_to(kToolbarLabel, kGetToolbarSizeEvent, json::Value(json::Object{})); !sent) {
    log::warn(kToolbarTarget, "[toolbar] failed to emit get_toolbar_size: {}", sent.error().message());
  }
  co_return Result<void>{};
}

runtime::Awaitable<void> Toolbar::toolbar_tick() {
  auto ticks = runtime::interval(kToolbarPeriod);
  for (;;) {
    co_await ticks.tick();
    // Taken before the rule is read: a wake-up from here on is not missed.
    (void)wake_rx_.borrow_and_update();
    auto toolbar = app_.windows().get(kToolbarLabel);
    // The rule, awaiting only where it needs the recording's state (the
    // recording-only experiment); in normal mode a tick suspends nowhere but
    // at its timer.
    const std::optional<bool> quick = rule_without_recording();
    const bool show = quick ? *quick : co_await recording_rule();
    if (!toolbar) {
      // Nothing to do without the window; the rule still tells whether it is
      // worth looking for it at the next tick.
      if (!show) co_await park(ticks);
      continue;
    }
    auto visible = toolbar->is_visible();
    const bool is_visible = visible && *visible;
    bool toggled = false;
    if (show && !is_visible) {
      (void)co_await sync_toolbar_window();
      toggled = true;
    } else if (!show && is_visible) {
      (void)toolbar->hide();
      toggled = true;
    }
    // The placement is checked only when it may have changed: the window was
    // just shown or hidden, or an event came since (shown, hidden, minimised,
    // restored, monitors changed). Moves, resizes and scale changes are
    // clamped by the window-event handler as they come. A tick that finds
    // nothing changed asks the display nothing about the geometry.
    const bool placement_due = placement_due_.exchange(false) || toggled;
    bool now_shown = is_visible;
    if (placement_due) {
      auto now_visible = toolbar->is_visible();
      auto minimized = toolbar->is_minimized();
      now_shown = now_visible && *now_visible;
      if (now_shown && !(minimized && *minimized)) clamp_window_to_monitors(*toolbar, app_.windows());
    }
    // The window is as the rule wants it (hidden and not to be shown, or
    // shown and to stay so): nothing changes until an event says so.
    if (show == now_shown) co_await park(ticks);
  }
}

runtime::Awaitable<void> Toolbar::park(runtime::Interval& ticks) {
  parked_ = true;
  (void)co_await wake_rx_.changed();
  parked_ = false;
  // The schedule starts again: the first tick at once, then every period.
  ticks = runtime::interval(kToolbarPeriod);
}

namespace {

// An integer keeps its low 32 bits; a floating-point number is rounded
// (halves away from zero) and saturated.
std::optional<std::int32_t> coordinate(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (auto i = value->as_i64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(*i));
  if (auto u = value->as_u64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(*u));
  if (auto d = value->as_double()) return scaled(*d, 1.0);
  return std::nullopt;
}

}  // namespace

void Toolbar::restore_toolbar_position(host::Window& toolbar) {
  auto read = settings();
  if (!read) {
    log::warn(kToolbarTarget, "[toolbar] failed to restore toolbar position: {}", read.error().message());
    return;
  }
  const auto* stored = read->extra_settings.find(kToolbarPositionKey);
  const auto* object = stored != nullptr ? stored->as_object() : nullptr;
  if (object == nullptr) return;
  auto x = coordinate(object->find("x"));
  auto y = coordinate(object->find("y"));
  if (!x || !y) return;
  (void)toolbar.set_position(host::PhysicalPosition{*x, *y});
}

void Toolbar::persist_toolbar_position(std::int32_t x, std::int32_t y) {
  if (x == kMinimizedParking && y == kMinimizedParking) {
    log::debug(kToolbarTarget, "persist_toolbar_position: got minimized parking position ({}, {}), setting to (0, 0)",
               x, y);
    x = 0;
    y = 0;
  } else {
    log::info(kToolbarTarget, "persist_toolbar_position: x={}, y={}", x, y);
  }
  json::Object position;
  position.set("x", json::Value(x));
  position.set("y", json::Value(y));
  json::Value value(std::move(position));
  // A move back to the stored place (the restore's own set-position) writes nothing.
  if (auto read = settings(); read) {
    if (const auto* stored = read->extra_settings.find(kToolbarPositionKey); stored != nullptr && *stored == value) return;
  }
  if (auto written = write_setting(kToolbarPositionKey, value); !written) {
    log::error(kToolbarTarget, "failed to persist toolbar_position: {}", written.error().message());
  }
}

runtime::Awaitable<Result<void>> Toolbar::show_toolbar() { co_return co_await sync_toolbar_window(); }

runtime::Awaitable<Result<void>> Toolbar::hide_toolbar() {
  auto toolbar = app_.windows().get(kToolbarLabel);
  if (!toolbar) co_return fail("toolbar window not found");
  co_return toolbar->hide();
}

runtime::Awaitable<Result<void>> Toolbar::dismiss_toolbar() {
  if (n_.gates && n_.gates->is_in_experiment(kRecordingOnlyExperiment)) {
    if (n_.recording && n_.dismissal) {
      auto state = co_await n_.recording->get_state();
      if (const auto* recording = std::get_if<records::CaptureState::Recording>(&state.value)) {
        n_.dismissal->dismiss(recording->started_at_unix_ms);
      }
    }
  } else if (auto written = dismiss_toolbar_setting(); !written) {
    co_return written;
  }
  wake();
  co_return co_await hide_toolbar();
}

runtime::Awaitable<Result<void>> Toolbar::set_toolbar_size(std::uint32_t width, std::uint32_t height) {
  auto toolbar = app_.windows().get(kToolbarLabel);
  if (!toolbar) co_return fail("toolbar window not found");
  set_window_logical_size(*toolbar, width, height);
  clamp_window_to_monitors(*toolbar, app_.windows());
  co_return Result<void>{};
}

void Toolbar::turn_off_show_toolbar() { (void)write_setting(kShowToolbarKey, json::Value(false)); }

Result<void> Toolbar::dismiss_toolbar_setting() { return write_setting(kShowToolbarKey, json::Value(false)); }

namespace {

runtime::Awaitable<void> log_toolbar_experiment_exposure(std::shared_ptr<core::FeatureGates> gates,
                                                         std::shared_ptr<const core::CurrentUser> user) {
  std::string name(kRecordingOnlyExperiment);
  co_await gates->resolve_user(std::move(name));
  if (user && user->is_authenticated()) gates->log_experiment_exposure(kRecordingOnlyExperiment);
}

runtime::Awaitable<void> run_loop(std::shared_ptr<Toolbar> toolbar) { co_await toolbar->toolbar_tick(); }

}  // namespace

void Toolbar::spawn_toolbar_task() {
  if (n_.gates) (void)app_.runtime().spawn(log_toolbar_experiment_exposure(n_.gates, n_.user));
  if (started_.exchange(true)) return;
  // The tick is short and comes 30 times a second: on the timer thread each
  // one wakes that thread alone.
  (void)app_.runtime().spawn_on_timer_thread(run_loop(shared_from_this()));
}

}  // namespace tolvex::desktop
