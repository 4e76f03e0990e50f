#include "background/service_manager.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "background/sessions.h"
#include "core/recording_service.h"
#include "host/app_host.h"
#include "json/reader.h"
#include "json/value.h"
#include "log/log.h"
#include "records/auth_state.h"
#include "records/capture_state.h"
#include "records/settings.h"
#include "recording/currently_recording.h"

namespace tolvex::background {

BackgroundServiceManager::BackgroundServiceManager(Neighbours neighbours,
                                                   std::vector<std::shared_ptr<core::BackgroundService>> services)
    : neighbours_(std::move(neighbours)) {
  for (auto& service : services) {
    if (service) services_.push_back(std::move(service));
  }
}

void BackgroundServiceManager::start_always_run() {
  if (always_run_started_.exchange(true)) {
    log::debug(kBackgroundManagerLogTarget, "always-run background tasks already started");
    return;
  }
  for (const auto& service : services_) {
    if (!service->requires_auth()) service->start(always_run_stop_.get_token());
  }
}

void BackgroundServiceManager::on_auth_state_changed(std::string_view payload) {
  // Only `is_authenticated` is read: a report that carries the signed-in user
  // holds it in the web UI's form, which the user record does not read back.
  auto state = json::parse(payload);
  if (!state) return;
  const auto signed_in = (*state)["is_authenticated"].as_bool();
  if (!signed_in) return;
  if (*signed_in) {
    sign_in();
  } else {
    std::optional<records::LogoutReason> reason;
    if (const auto* given = state->as_object() ? state->as_object()->find("logout_reason") : nullptr) {
      if (auto read = records::LogoutReason::from_value(*given)) reason = std::move(*read);
    }
    sign_out(reason);
  }
}

void BackgroundServiceManager::sign_in() {
  std::optional<std::stop_token> token;
  {
    const std::lock_guard lock(mutex_);
    if (!generation_) token = generation_.emplace().get_token();
  }
  if (!token) {
    log::debug(kBackgroundManagerLogTarget, "auth-gated background tasks already running");
    return;
  }
  if (neighbours_.sessions) (void)neighbours_.runtime.spawn(cleanup_pending_sessions(neighbours_.sessions));
  for (const auto& service : services_) {
    if (service->requires_auth()) service->start(*token);
  }
}

void BackgroundServiceManager::sign_out(const std::optional<records::LogoutReason>& reason) {
  // No sign-out deletes a recording: the user's own confirmed log-out has
  // aborted it through the interface before it signs out, so what still runs
  // here is stopped and kept for the user who made it.
  const bool by_user = reason && reason->kind() == records::LogoutReason::Kind::UserLogout;
  const std::string why = reason ? reason->log_name() : std::string("unknown");
  if (by_user) {
    log::info(kBackgroundManagerLogTarget, "[BackgroundServiceManager] signed out by the user ({})", why);
  } else {
    log::info(kBackgroundManagerLogTarget, "[BackgroundServiceManager] signed out without the user asking ({})", why);
  }
  bool flow_stopped = false;
  if (neighbours_.currently_recording) {
    if (auto stopped = neighbours_.currently_recording->signal_stop(std::string(kSignOutStopSource)); stopped) {
      flow_stopped = true;
      log::info(kBackgroundManagerLogTarget,
                "[BackgroundServiceManager] sign-out stops the running recording flow and keeps its recording");
    } else {
      log::debug(kBackgroundManagerLogTarget, "[BackgroundServiceManager] failed to signal stop on logout: {}",
                 stopped.error().message());
    }
  }
  if (neighbours_.recording && !flow_stopped) {
    // A task of its own, not waited for; its file work goes to the blocking
    // pool. The flow that was signalled saves its own recording.
    (void)neighbours_.runtime.spawn(reset_recording_on_logout(neighbours_.recording, neighbours_.settings));
  }
  std::optional<std::stop_source> ending;
  {
    const std::lock_guard lock(mutex_);
    ending = std::exchange(generation_, std::nullopt);
  }
  if (ending) ending->request_stop();
}

void BackgroundServiceManager::stop_all() {
  std::optional<std::stop_source> ending;
  {
    const std::lock_guard lock(mutex_);
    ending = std::exchange(generation_, std::nullopt);
  }
  if (ending) ending->request_stop();
  always_run_stop_.request_stop();
}

bool BackgroundServiceManager::auth_gated_running() const {
  const std::lock_guard lock(mutex_);
  return generation_.has_value();
}

void listen_auth_state(host::AppHost& app) {
  (void)app.events().listen("auth-state-changed", [&app](const host::Event& event) {
    if (auto manager = app.try_state<BackgroundServiceManager>()) manager->on_auth_state_changed(event.payload);
  });
}

runtime::Awaitable<void> reset_recording_on_logout(std::shared_ptr<core::RecordingService> recording,
                                                   uploads::SettingsReader) {
  records::CaptureState state = co_await recording->get_state();
  if (std::holds_alternative<records::CaptureState::Recording>(state.value)) {
    auto stopped = co_await recording->stop_recording(true, std::string(kSignOutStopSource));
    if (!stopped && !(stopped.error() == core::RecordingError::not_recording())) {
      log::warn(kBackgroundManagerLogTarget, "[BackgroundServiceManager] failed to stop the recording at sign-out: {}",
                stopped.error().display_text());
    }
    state = co_await recording->get_state();
  } else if (std::holds_alternative<records::CaptureState::Stopping>(state.value)) {
    // A stop under way holds the state until it has ended.
    state = co_await recording->get_state();
  }
  if (const auto* stopped = std::get_if<records::CaptureState::Stopped>(&state.value)) {
    // Queued under the user who made it (the recording service keeps the
    // owner through the sign-out); it goes up when that user signs in again.
    const auto& files = stopped->recording_filepaths;
    std::string name = files.empty() ? std::string("recording") : files.back().stem().string();
    auto saved = co_await recording->save_recording(name);
    if (saved) {
      log::info(kBackgroundManagerLogTarget, "[BackgroundServiceManager] recording of the signed-out user queued: {}",
                name);
    } else {
      // The Stopped state stays (and is stored), so the next start hands it
      // to the upload queue; nothing is deleted.
      log::warn(kBackgroundManagerLogTarget,
                "[BackgroundServiceManager] failed to queue the recording of the signed-out user: {}",
                saved.error().display_text());
    }
    co_return;
  }
  auto reset = co_await recording->reset_state();
  if (!reset) {
    log::warn(kBackgroundManagerLogTarget, "[BackgroundServiceManager] failed to reset recording state on logout: {}",
              reset.error().display_text());
  }
}

}  // namespace tolvex::background
