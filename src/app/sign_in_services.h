// app/sign_in_services: starts and stops the sign-in group of background
// services as the user signs in and out, until a background-service manager
// takes the job over.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/background_service.h"

namespace tolvex::app {

inline constexpr std::string_view kBackgroundManagerTarget = "tolvex_desktop::services::background_manager";

// The sign-in group: the `requires_auth` services handed over at set-up. A
// signed-in "auth-state-changed" starts each of them with the stop token of a
// new sign-in generation; a further signed-in report while that generation
// runs only logs "auth-gated background tasks already running" at debug
// level. A signed-out report and Exit request the running generation's stop.
// Each generation has a token of its own, so the loops of an earlier sign-in
// end at their next tick even when a new sign-in follows at once: a quick
// sign-out and sign-in never leaves two copies of a loop running.
//
// Threading: any thread; the event listener calls it one event at a time.
//
//   auto group = std::make_shared<SignInServices>(services);
//   group->on_auth_state_changed(event.payload);
class SignInServices {
 public:
  // Keeps the services whose `requires_auth` is true, in the given order.
  explicit SignInServices(const std::vector<std::shared_ptr<core::BackgroundService>>& services);

  // One "auth-state-changed" payload (an `AuthState`; only
  // `is_authenticated` is read). A payload that is not JSON or has no
  // boolean `is_authenticated` is ignored.
  void on_auth_state_changed(std::string_view payload);
  // Requests the running generation's stop (sign-out, Exit); nothing when
  // none runs.
  void stop();
  // True while a generation runs (started and not stopped).
  [[nodiscard]] bool running() const;

 private:
  void sign_in();

  std::vector<std::shared_ptr<core::BackgroundService>> services_;
  mutable std::mutex mutex_;  // guards generation_
  std::optional<std::stop_source> generation_;  // the running generation; none when stopped
};

}  // namespace tolvex::app
