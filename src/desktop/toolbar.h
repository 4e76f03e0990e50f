// desktop/toolbar: the always-on-top toolbar window. A loop decides 30 times
// a second whether it should be on screen (signed in, the setting on, `main`
// hidden; or, for users in the recording-only experiment, a recording runs
// and `main` is not focused and the user did not dismiss it for this
// recording), shows it at its remembered place or hides it, and keeps it
// inside the monitors. While the window is as the rule wants it (hidden and
// not to be shown, or shown and to stay so) the loop is parked, so an idle
// program wakes for nothing; the events that change the rule wake it. Moves
// are remembered in the settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "core/toolbar.h"
#include "records/settings.h"
#include "runtime/executor.h"
#include "runtime/sync.h"
#include "runtime/timers.h"

namespace tolvex::host {
class AppHost;
class Window;
}  // namespace tolvex::host

namespace tolvex::core {
class AppSettingsService;
class CurrentUser;
class FeatureGates;
class RecordingService;
}  // namespace tolvex::core

namespace tolvex::desktop {

inline constexpr std::string_view kToolbarTarget = "tolvex_desktop::windows::toolbar";
inline constexpr std::string_view kRecordingOnlyExperiment = "desktop_toolbar_recording_only";
inline constexpr std::string_view kShowToolbarKey = "show_toolbar";
inline constexpr std::string_view kToolbarPositionKey = "toolbar_position";
inline constexpr std::string_view kGetToolbarSizeEvent = "get_toolbar_size";
inline constexpr auto kToolbarPeriod = std::chrono::milliseconds(33);
// Announced by the recording manager on each state change.
inline constexpr std::string_view kRecordingStateChangedEvent = "recording-state-changed";

// The recording (by its start, Unix milliseconds) for which the user
// dismissed the toolbar; memory only. Thread-safe.
class ToolbarDismissalState {
 public:
  void dismiss(std::int64_t started_at_unix_ms) {
    const std::lock_guard lock(mutex_);
    started_at_unix_ms_ = started_at_unix_ms;
  }
  [[nodiscard]] std::optional<std::int64_t> dismissed() const {
    const std::lock_guard lock(mutex_);
    return started_at_unix_ms_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> started_at_unix_ms_;
};

// `show_toolbar` of the settings' extra keys: the stored boolean, true when
// absent or of another type.
[[nodiscard]] bool show_toolbar_value(const records::PersistedAppSettings& settings);

// The toolbar's rule, its window operations and its loop. Registered in the
// host registry (also as `core::Toolbar`, which the toolbar commands call);
// the window-event handler and the Ctrl+W handler call it.
//
// Settings are read through a cache that this object's own writes and
// "app-settings-changed" clear, so a loop tick reads the store at most once
// per change.
//
// The loop parks after a tick that left the window as the rule wants it
// (hidden and not to be shown, or shown and to stay so), and ticks again at
// once when woken: by "auth-state-changed",
// "app-settings-changed", "recording-state-changed", a change of the feature
// gates' values, a dismissal, a window shown, hidden, minimised, restored,
// focused or destroyed, and the monitors changed (`listen_for_changes`).
//
// A tick reads the rule and the visibility (which the backend keeps current
// without asking the display) and keeps a shown window inside the monitors
// only when it was just shown or one of those events came since; moves,
// resizes and scale changes are clamped by the window-event handler.
//
// Threading: any thread; the loop is one task on the runtime's timer thread
// (its 33 ms expiries wake that one thread); window operations go to the
// main thread.
class Toolbar final : public core::Toolbar, public std::enable_shared_from_this<Toolbar> {
 public:
  struct Neighbours {
    std::shared_ptr<core::AppSettingsService> settings;  // required
    std::shared_ptr<const core::CurrentUser> user;       // null: never signed in
    std::shared_ptr<core::FeatureGates> gates;           // null: normal mode
    std::shared_ptr<core::RecordingService> recording;   // null: no recording-only toolbar
    std::shared_ptr<ToolbarDismissalState> dismissal;    // null: no dismissal
  };

  Toolbar(host::AppHost& app, Neighbours neighbours);

  // Starts clearing the cache on "app-settings-changed" and waking the loop
  // on every event that may change the rule (see above).
  [[nodiscard]] Result<void> listen_for_changes();
  // Wakes a parked loop: the rule may answer otherwise now, and the
  // placement may have changed. Any thread.
  void wake();
  // Whether the loop waits for a wake-up (after a tick that left the
  // window as the rule wants it).
  [[nodiscard]] bool parked() const noexcept { return parked_.load(); }

  [[nodiscard]] bool is_signed_in() const;
  [[nodiscard]] bool is_show_toolbar_enabled();
  [[nodiscard]] runtime::Awaitable<bool> should_show_toolbar();
  // Hides the toolbar when the rule says so; otherwise restores its
  // position, styles, clamps and shows it and asks its page for its size.
  // Fails with "toolbar window not found" or the show's error.
  [[nodiscard]] runtime::Awaitable<Result<void>> sync_toolbar_window();
  // The loop: every 33 ms, forever; parked while the window is as the rule
  // wants it.
  [[nodiscard]] runtime::Awaitable<void> toolbar_tick();
  void restore_toolbar_position(host::Window& toolbar);
  // Writes `toolbar_position` (the parking position as (0, 0)); a position
  // equal to the stored one writes nothing.
  void persist_toolbar_position(std::int32_t x, std::int32_t y);
  void turn_off_show_toolbar();
  [[nodiscard]] Result<void> dismiss_toolbar_setting();
  // Logs the experiment's exposure once a user is known, and starts the loop
  // (once per object).
  void spawn_toolbar_task();

  // The commands' operations. `show_toolbar` is `sync_toolbar_window`.
  // `dismiss_toolbar`: within the recording-only experiment the running
  // recording is remembered as dismissed; outside it `show_toolbar` is
  // switched off (a failed write is answered and nothing is hidden). Then
  // the window is hidden like `hide_toolbar`.
  runtime::Awaitable<Result<void>> show_toolbar() override;
  runtime::Awaitable<Result<void>> hide_toolbar() override;
  runtime::Awaitable<Result<void>> dismiss_toolbar() override;
  // Logical size, then kept inside the monitors.
  runtime::Awaitable<Result<void>> set_toolbar_size(std::uint32_t width, std::uint32_t height) override;

 private:
  using Wakes = std::pair<runtime::WatchSender<std::uint64_t>, runtime::WatchReceiver<std::uint64_t>>;
  Toolbar(host::AppHost& app, Neighbours neighbours, Wakes wakes);

  [[nodiscard]] Result<records::PersistedAppSettings> settings();
  [[nodiscard]] Result<void> write_setting(std::string_view key, const json::Value& value);
  void invalidate();
  // The rule up to the recording's state: its answer, or none in the
  // recording-only experiment, whose answer `recording_rule` gives.
  [[nodiscard]] std::optional<bool> rule_without_recording();
  [[nodiscard]] runtime::Awaitable<bool> recording_rule();
  // Waits for the next `wake`, then restarts `ticks` (its first tick at once).
  [[nodiscard]] runtime::Awaitable<void> park(runtime::Interval& ticks);

  host::AppHost& app_;
  Neighbours n_;
  std::mutex mutex_;  // guards cache_, show_toolbar_cache_ and generation_
  std::optional<Result<records::PersistedAppSettings>> cache_;
  // `show_toolbar` of the cached settings (a successful read only).
  std::optional<bool> show_toolbar_cache_;
  std::uint64_t generation_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> parked_{false};
  // Set by each wake-up: the next tick checks the placement again.
  std::atomic<bool> placement_due_{true};
  // The wake-ups: each `wake` sends the next count; the loop waits for one.
  std::mutex wake_mutex_;  // guards wakes_ and serialises the sends
  std::uint64_t wakes_ = 0;
  runtime::WatchSender<std::uint64_t> wake_tx_;
  runtime::WatchReceiver<std::uint64_t> wake_rx_;
};

}  // namespace tolvex::desktop
