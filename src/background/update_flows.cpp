/*
 * Installs an update on request and, through a periodic tick, while the program sits idle.
 * install_update_now takes the InstallFlight hold and runs install_once, which checks the feed,
 * sets the app-state flags, and lets the updater download and install as long as may_install
 * agrees. The idle updater's tick gathers the signs of activity, asks check_for_update, and then
 * goes through the same install path. The flags are written before the download, and each way out
 * after that without an installed version clears them.
 */
#include "background/update_flows.h"

#include <utility>
#include <variant>

#include "background/updater.h"
#include "core/app_state.h"
#include "core/feature_gates.h"
#include "core/focus_tracker.h"
#include "core/forced_update_blocker.h"
#include "core/recording_service.h"
#include "json/value.h"
#include "log/log.h"
#include "records/capture_state.h"

namespace tolvex::background {

namespace {

}  // namespace

// The exchange makes taking the hold one atomic step. The returned pointer owns nothing: its
// deleter clears held_ when the last copy goes, and the captured shared_from_this keeps the flight
// alive until then. The flight must therefore be owned by a shared_ptr.
InstallFlight::Hold InstallFlight::try_hold() {
  if (held_.exchange(true)) return nullptr;
  return Hold(static_cast<void*>(this), [self = shared_from_this()](void*) { self->held_.store(false); });
}

// A failed check and a missing updater both count as no update; the error is not reported here.
runtime::Awaitable<bool> UpdateFlowsService::check_for_update() {
  if (!neighbours_.updater) co_return false;
  auto checked = co_await neighbours_.updater->check_offer();
  co_return checked && checked->has_value();
}

// The block is tested first because it needs no wait. Stopped counts as busy here, although the
// idle updater's tick does not count it.
runtime::Awaitable<bool> UpdateFlowsService::may_install() const {
  if (neighbours_.blocker && neighbours_.blocker->is_blocking()) co_return false;
  if (!neighbours_.recording) co_return true;
  const records::CaptureState state = co_await neighbours_.recording->get_state();
  co_return !(std::holds_alternative<records::CaptureState::Recording>(state.value) ||
              std::holds_alternative<records::CaptureState::Stopping>(state.value) ||
              std::holds_alternative<records::CaptureState::Stopped>(state.value));
}

// Best effort: a failed write is logged and the caller carries on.
void UpdateFlowsService::set_flag(std::string_view key, bool value) const {
  if (!neighbours_.app_state) return;
  if (auto written = neighbours_.app_state->set_value(key, json::Value(value)); !written) {
    log::warn(kUpdaterLogTarget, "failed to set flag '{}' to {}: {}", key, value, written.error().message());
  }
}

runtime::Awaitable<void> UpdateFlowsService::install_update_now(std::string source, bool suppress_foreground) {
  // Lives in this coroutine's frame, so the hold spans all the suspensions of install_once and is
  // released on each way out.
  const InstallFlight::Hold hold = neighbours_.flight->try_hold();
  if (!hold) {
    log::info(kUpdaterLogTarget, "update install already in progress");
    co_return;
  }
  co_await install_once(std::move(source), suppress_foreground);
}

runtime::Awaitable<void> UpdateFlowsService::install_once(std::string source, bool suppress_foreground) {
  const auto& updater = neighbours_.updater;
  if (!updater) {
    log::warn(kUpdaterLogTarget, "Updater not available, cannot install update");
    co_return;
  }
  // Checked afresh, since callers pass no Update along. A copy without an install root gets an
  // empty answer and ends at the "No update found" branch.
  auto checked = co_await updater->check_offer();
  if (!checked) {
    log::warn(kUpdaterLogTarget, "Update check failed: {}", checked.error().message());
    co_return;
  }
  if (!*checked) {
    log::info(kUpdaterLogTarget, "No update found when attempting install from tray");
    co_return;
  }
  // Kept in this frame because the updater takes it by reference across its suspensions.
  const Update update = std::move(**checked);
  set_flag(core::kForcedUpdateRestorePendingKey, true);
  if (suppress_foreground) set_flag(core::kSuppressForegroundOnRelaunchKey, true);
  auto reset_flags = [this] {
    set_flag(core::kForcedUpdateRestorePendingKey, false);
    set_flag(core::kSuppressForegroundOnRelaunchKey, false);
  };
  // A recording may have started, or a block been taken, since the caller
  // looked: neither the download nor the install goes ahead then.
  if (!co_await may_install()) {
    log::info(kUpdaterLogTarget, "update install put off: a recording or an update block is in the way");
    reset_flags();
    co_return;
  }
  // Named: g++ 12 mishandles a function temporary inside a co_await expression.
  std::function<runtime::Awaitable<bool>()> proceed = [this] { return may_install(); };
  // Three outcomes: an error, false when `proceed` said no after the download, and true once the
  // new version is in place. The flags stay set only in the last case.
  auto installed = co_await updater->download_and_install_if(update, source, std::move(proceed));
  if (!installed) {
    log::warn(kUpdaterLogTarget, "Update install failed: {}", installed.error().message());
    reset_flags();
    co_return;
  }
  if (!*installed) {
    log::info(kUpdaterLogTarget, "update install put off: a recording or an update block is in the way");
    reset_flags();
    co_return;
  }
  log::info(kUpdaterLogTarget, "Restarting into the installed version");
  if (neighbours_.restart_installed) neighbours_.restart_installed();
}

// --- idle auto-updater ------------------------------------------------------

void IdleAutoUpdater::start(std::stop_token stop) {
  // Any state but an explicit Off goes on. The loop started below holds a shared_ptr to this
  // object, so it stays alive while the loop keeps the callback.
  if (core::env_gate_override("ENABLE_AUTO_UPDATER") == core::GateOverride::Off) {
    log::debug(kIdleAutoUpdaterLogTarget, "Skipping auto updater");
    return;
  }
  if (!neighbours_.installed_copy) {
    // exchange gives the previous value, so repeated starts log this once.
    if (!outside_layout_logged_.exchange(true)) {
      log::info(kIdleAutoUpdaterLogTarget,
                "auto updater off: this copy of the program is not an installed one, updates are managed elsewhere");
    }
    return;
  }
  (void)core::spawn_background_service(neighbours_.runtime, "auto_updater", kIdleAutoUpdaterPeriod, std::move(stop),
                                       [self = shared_from_this()] { return self->tick(); });
}

runtime::Awaitable<void> IdleAutoUpdater::tick() const {
  // Without a focus tracker the program never counts as idle, and nothing is installed.
  const bool idle = neighbours_.focus && neighbours_.focus->is_unfocused_for(kIdleThreshold);
  const bool visible = neighbours_.any_window_visible && neighbours_.any_window_visible();
  bool recording = false;
  if (neighbours_.recording) {
    const records::CaptureState state = co_await neighbours_.recording->get_state();
    recording = std::holds_alternative<records::CaptureState::Recording>(state.value) ||
                std::holds_alternative<records::CaptureState::Stopping>(state.value);
  }
  const bool blocked = neighbours_.blocker && neighbours_.blocker->is_blocking();
  // The local conditions come before the feed request, so a busy program causes no network
  // traffic. A Stopped recording passes here and is caught by UpdateFlowsService::may_install.
  if (!idle || visible || recording || blocked || !neighbours_.flows) co_return;
  if (!co_await neighbours_.flows->check_for_update()) co_return;
  log::info(kIdleAutoUpdaterLogTarget, "[auto_updater]: detected app is idle -- installing update and restarting app");
  std::string source = "idle";
  co_await neighbours_.flows->install_update_now(std::move(source), true);
}

}  // namespace tolvex::background
