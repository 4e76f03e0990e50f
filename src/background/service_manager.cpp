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
    sign_out();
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

void BackgroundServiceManager::sign_out() {
  if (neighbours_.currently_recording) {
    if (auto aborted = neighbours_.currently_recording->signal_abort(); !aborted) {
      log::debug(kBackgroundManagerLogTarget, "[BackgroundServiceManager] failed to signal abort on logout: {}",
                 aborted.error().message());
    }
  }
  if (neighbours_.recording) {
    // A task of its own, not waited for; its file work goes to the blocking
    // pool (a reset driven from a blocking thread would hold that thread
    // while its own file moves wait for one).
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

namespace {

// Moves a Stopped recording's files into the folder the settings name.
void keep_stopped_files(const std::vector<std::filesystem::path>& files, const uploads::SettingsReader& settings) {
  std::optional<records::PersistedAppSettings> read;
  if (settings) {
    if (auto r = settings()) read = std::move(*r);
  }
  const bool save = read && read->save_recordings_to_computer;
  const std::filesystem::path folder = save ? read->recording_location : records::default_recording_location();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (const auto& file : files) {
    if (!std::filesystem::exists(file, ec)) continue;
    auto moved = ec ? Result<std::filesystem::path>(fail(ec.message())) : uploads::move_into(file, folder);
    if (moved) {
      log::info(kBackgroundManagerLogTarget, "[BackgroundServiceManager] recording of the signed-out user kept: {} -> {}",
                file.string(), moved->string());
    } else {
      log::warn(kBackgroundManagerLogTarget, "[BackgroundServiceManager] failed to keep recording file {}: {}",
                file.string(), moved.error().message());
    }
  }
}

}  // namespace

runtime::Awaitable<void> reset_recording_on_logout(std::shared_ptr<core::RecordingService> recording,
                                                   uploads::SettingsReader settings) {
  const records::CaptureState state = co_await recording->get_state();
  if (std::holds_alternative<records::CaptureState::Recording>(state.value) ||
      std::holds_alternative<records::CaptureState::Stopping>(state.value)) {
    co_return;
  }
  if (const auto* stopped = std::get_if<records::CaptureState::Stopped>(&state.value)) {
    auto job = [files = stopped->recording_filepaths, settings = std::move(settings)] {
      keep_stopped_files(files, settings);
    };
    co_await runtime::spawn_blocking(std::move(job));
  }
  auto reset = co_await recording->reset_state();
  if (!reset) {
    log::warn(kBackgroundManagerLogTarget, "[BackgroundServiceManager] failed to reset recording state on logout: {}",
              reset.error().display_text());
  }
}

}  // namespace tolvex::background
