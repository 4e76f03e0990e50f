/*
 * Makes one check of a running recording against its plan's length limit. It settles the plan,
 * hands it to the manager, and then stops the recording, warns once or does nothing. Elapsed time
 * and the warned flag come from the caller, and the manager keeps the warning mark, so the watcher
 * holds no state between checks.
 */
#include "recording/plan_watcher.h"

#include "host/app_host.h"
#include "host/events.h"
#include "json/value.h"
#include "log/log.h"

namespace tolvex::recording {

std::uint8_t plan_code(records::PlanTier tier) { return static_cast<std::uint8_t>(tier); }

runtime::Awaitable<void> PlanLengthWatcher::run(RecordingManager& manager, RecordingSerial recording,
                                                std::uint8_t plan, std::uint32_t elapsed_minutes, bool warned) {
  // Without a fetch function an unknown plan stays as it is.
  if (plan >= kNoPlanKnown && fetch_user_) {
    auto user = co_await fetch_user_();
    if (user) {
      plan = plan_code(user->billing_account.plan);
    } else {
      log::warn(kManagerLogTarget, "[RecordingManager] Could not fetch the plan for the length limit: {}",
                user.error().message());
    }
  }
  if (!manager.set_max_duration_plan(recording, plan)) co_return;
  const auto limit = max_recording_minutes(plan);
  if (!limit) co_return;

  // Tested before the warning, so the subtraction for the minutes left cannot go below zero.
  if (elapsed_minutes >= *limit) {
    log::info(kManagerLogTarget, "[RecordingManager] Recording reached the plan's limit of {} minutes; stopping",
              *limit);
    auto stopped = co_await manager.stop_at_max_duration(recording);
    if (!stopped) {
      log::warn(kManagerLogTarget, "[RecordingManager] Length-limit stop failed: {}", stopped.error().display_text());
    }
    co_return;
  }
  // Adding avoids an unsigned wrap for limits under 10. With a limit of 60, minute 49 gives 59 and
  // returns; minute 50 gives 60 and warns with 10 left.
  if (warned || elapsed_minutes + kLengthWarningMinutes < *limit) co_return;
  if (!manager.mark_max_duration_warned(recording)) co_return;
  const auto left = *limit - elapsed_minutes;
  log::info(kManagerLogTarget, "[RecordingManager] Recording approaching the plan's limit: {} of {} minutes left", left,
            *limit);
  json::Object payload;
  payload.set("max_minutes", json::Value(static_cast<std::uint64_t>(*limit)));
  payload.set("minutes_left", json::Value(static_cast<std::uint64_t>(left)));
  if (auto emitted = app_.events().emit(kLengthLimitApproachingEvent, json::Value(std::move(payload))); !emitted) {
    log::warn(kManagerLogTarget, "failed to emit {}: {}", kLengthLimitApproachingEvent, emitted.error().message());
  }
}

}  // namespace tolvex::recording
