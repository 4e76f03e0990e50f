// recording/plan_watcher: the maximum-length watcher of a recording, by the
// user's plan.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "records/api_user.h"
#include "recording/recording_manager.h"

namespace tolvex::host {
class AppHost;
}

namespace tolvex::recording {

inline constexpr std::string_view kLengthLimitApproachingEvent = "recording-length-limit-approaching";
// The warning comes this many minutes before the limit.
inline constexpr std::uint32_t kLengthWarningMinutes = 10;

// The plan byte of a plan: its order, Free 0 to EnterprisePlus 6.
[[nodiscard]] std::uint8_t plan_code(records::PlanTier tier);

// Settles the plan (a plan byte 7 fetches the signed-in user; a failed fetch
// keeps 7, and with it no limit), stores it, warns once when the limit is 10
// minutes or less away (an info line and the app-wide event
// "recording-length-limit-approaching" {"max_minutes","minutes_left"}), and
// stops the recording at the limit (MaxRecordingMinutesExceeded).
//
// Threading: a task per check (the manager starts at most one at a time).
//
//   auto watcher = std::make_shared<PlanLengthWatcher>(app, [api] { return api->get_current_user(); });
class PlanLengthWatcher final : public MaxDurationWatcher {
 public:
  using UserFetch = std::function<runtime::Awaitable<Result<records::ApiUser>>()>;
  PlanLengthWatcher(host::AppHost& app, UserFetch fetch_user) : app_(app), fetch_user_(std::move(fetch_user)) {}

  runtime::Awaitable<void> run(RecordingManager& manager, RecordingSerial recording, std::uint8_t plan,
                               std::uint32_t elapsed_minutes, bool warned) override;

 private:
  host::AppHost& app_;
  UserFetch fetch_user_;
};

}  // namespace tolvex::recording
