#include "app/sign_in_services.h"

#include <utility>

#include "json/reader.h"
#include "json/value.h"
#include "log/log.h"

namespace tolvex::app {

SignInServices::SignInServices(const std::vector<std::shared_ptr<core::BackgroundService>>& services) {
  for (const auto& service : services) {
    if (service && service->requires_auth()) services_.push_back(service);
  }
}

void SignInServices::on_auth_state_changed(std::string_view payload) {
  // Only `is_authenticated` is read: a report that carries the signed-in user
  // holds it in the web UI's form, which the user record does not read back.
  auto state = json::parse(payload);
  if (!state) return;
  const auto signed_in = (*state)["is_authenticated"].as_bool();
  if (!signed_in) return;
  if (*signed_in) {
    sign_in();
  } else {
    stop();
  }
}

void SignInServices::sign_in() {
  std::optional<std::stop_token> token;
  {
    const std::lock_guard lock(mutex_);
    if (!generation_) token = generation_.emplace().get_token();
  }
  if (!token) {
    log::debug(kBackgroundManagerTarget, "auth-gated background tasks already running");
    return;
  }
  for (const auto& service : services_) service->start(*token);
}

void SignInServices::stop() {
  std::optional<std::stop_source> ending;
  {
    const std::lock_guard lock(mutex_);
    ending = std::exchange(generation_, std::nullopt);
  }
  if (ending) ending->request_stop();
}

bool SignInServices::running() const {
  const std::lock_guard lock(mutex_);
  return generation_.has_value();
}

}  // namespace tolvex::app
