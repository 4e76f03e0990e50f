// commands/bodies: the bodies of the web UI's commands, each named after its
// command. A body takes the services and arguments its table row names, in
// that order, and returns its outcome (see host::to_answer). Bodies of the
// blocking kind are plain synchronous code that may wait on the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/app_settings.h"
#include "core/app_state.h"
#include "host/invoke.h"
#include "host/store.h"
#include "json/value.h"
#include "records/settings.h"
#include "records/user_metadata.h"
#include "records/backend_session.h"
#include "records/capture_options.h"
#include "records/notification_payload.h"
#include "records/support_ticket.h"
#include "records/uuid.h"
#include "runtime/executor.h"

namespace tolvex::host {
class AppHost;
}
namespace tolvex::core {
class Analytics;
class AnalyticsOptIn;
class CrashDetection;
class ForcedUpdateBlocker;
class NotificationService;
class Toolbar;
}  // namespace tolvex::core
namespace tolvex::platform {
class Registry;
class SoundSettings;
}  // namespace tolvex::platform
namespace tolvex::recording {
class AccessibilityTrust;
class CurrentlyRecordingManager;
class PermissionsService;
class RecordingManager;
class RecordingOrchestrator;
class RequestPermissionsManager;
enum class PermissionPane;
}  // namespace tolvex::recording
namespace tolvex::uploads {
class FrameUploader;
class PersistentUploadQueue;
}
namespace tolvex::backend {
class AuthManager;
class OnlineStatusService;
class SessionCreationApi;
class TolvexApiClient;
}  // namespace tolvex::backend

namespace tolvex::commands {

// ---- Settings (AppSettingsService) ------------------------------------------

[[nodiscard]] Result<records::AppSettings> get_app_settings(std::shared_ptr<core::AppSettingsService> settings);
[[nodiscard]] Result<void> set_app_setting(std::shared_ptr<core::AppSettingsService> settings, std::string key,
                                           json::Value value);
[[nodiscard]] Result<records::PersistedAppSettings> get_persisted_settings(
    std::shared_ptr<core::AppSettingsService> settings);
[[nodiscard]] Result<void> set_persisted_settings(std::shared_ptr<core::AppSettingsService> settings,
                                                  records::PersistedAppSettings persisted);

// ---- App state (PersistedDesktopAppState) -------------------------------------

[[nodiscard]] std::optional<json::Value> get_app_state_value(std::shared_ptr<core::PersistedDesktopAppState> state,
                                                             std::string key);
[[nodiscard]] bool cmd_take_forced_update_restore(std::shared_ptr<core::PersistedDesktopAppState> state);

// ---- Onboarding (host::Stores) --------------------------------------------------

[[nodiscard]] Result<records::UserMetadata> get_user_metadata(std::shared_ptr<host::Stores> stores,
                                                              std::uint64_t user_id);
[[nodiscard]] Result<void> set_user_metadata(std::shared_ptr<host::Stores> stores, records::UserMetadata metadata);
[[nodiscard]] Result<records::UserMetadata> sync_enabled_steps(std::shared_ptr<host::Stores> stores,
                                                               std::uint64_t user_id,
                                                               std::vector<records::OnboardingStep> steps);
[[nodiscard]] Result<records::UserMetadata> complete_onboarding_step(std::shared_ptr<host::Stores> stores,
                                                                     std::uint64_t user_id,
                                                                     records::OnboardingStep step);
[[nodiscard]] Result<records::UserMetadata> reset_onboarding_progress(std::shared_ptr<host::Stores> stores,
                                                                      std::uint64_t user_id);
[[nodiscard]] Result<records::UserMetadata> set_current_onboarding_step(
    std::shared_ptr<host::Stores> stores, std::uint64_t user_id, std::optional<records::OnboardingStep> step);
[[nodiscard]] Result<records::UserMetadata> cmd_reconcile_onboarding_arm(std::shared_ptr<host::Stores> stores,
                                                                         std::uint64_t user_id, std::string arm);

// ---- The app ------------------------------------------------------------------

// The initialization flag the web UI polls: false until Ready was handled
// (and false when the flag is not registered).
[[nodiscard]] bool get_app_initialization_state(host::AppHost* app);
// Whether the registered tray shows its icon to the user (false without a tray).
[[nodiscard]] bool cmd_is_tray_icon_shown(host::AppHost* app);
// The tray menu's quit (the while-recording question first); without a tray,
// the program ends at once.
void cmd_quit_app(host::AppHost* app);
// Exits the application with status 0; a recording in progress is left as it is.
[[nodiscard]] runtime::Awaitable<void> cmd_force_quit(std::shared_ptr<recording::RecordingManager> manager,
                                                      host::AppHost* app);

// ---- Analytics, error reporting, crash, forced-update blocker -------------------

void cmd_set_mixpanel_enabled(host::AppHost* app, bool enabled);
[[nodiscard]] runtime::Awaitable<bool> cmd_is_mixpanel_enabled(host::AppHost* app);
void cmd_track_mixpanel_event(std::shared_ptr<core::Analytics> analytics, std::string event,
                              std::optional<json::Value> properties);
// Sets (an id) or clears (none) the error-reporting user; nothing without a reporter.
void set_sentry_user(host::AppHost* app, std::optional<std::string> user_id);
[[nodiscard]] bool cmd_check_crash_detected(std::shared_ptr<core::CrashDetection> detector);
void cmd_set_forced_update_blocker(bool blocking, std::shared_ptr<core::ForcedUpdateBlocker> blocker);

// ---- Recording ------------------------------------------------------------------

[[nodiscard]] runtime::Awaitable<void> cmd_orchestrate_start_recording(
    std::shared_ptr<recording::RecordingOrchestrator> orchestrator, std::optional<records::UserEventGroup> event,
    std::optional<std::string> detected_platform, host::AppHost* app);
[[nodiscard]] runtime::Awaitable<Result<json::Value>> cmd_stop_recording(
    std::shared_ptr<recording::RecordingManager> manager, std::optional<std::string> detached_platform);
[[nodiscard]] runtime::Awaitable<Result<void>> cmd_save_recording(std::shared_ptr<recording::RecordingManager> manager,
                                                                  std::string name);
[[nodiscard]] runtime::Awaitable<void> cmd_abort_recording(std::shared_ptr<recording::RecordingManager> manager,
                                                           records::StopReason reason);
// Stops and saves the recording, then has the upload queue exit the
// application once it is empty (or exits through the main window's quit
// rule without a queue). A save that leaves the recording Stopped answers its
// error and queues no exit.
[[nodiscard]] runtime::Awaitable<Result<void>> cmd_try_quit_while_recording(
    std::shared_ptr<recording::RecordingManager> manager, std::string name, host::AppHost* app);
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_get_recording_state(
    std::shared_ptr<recording::RecordingManager> manager);
[[nodiscard]] runtime::Awaitable<void> cmd_acknowledge_recording_reminder(
    std::shared_ptr<recording::RecordingManager> manager);
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_list_windows(
    std::shared_ptr<recording::RecordingManager> manager);
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_get_orchestrator_recording_state(
    std::shared_ptr<recording::RecordingOrchestrator> orchestrator);
[[nodiscard]] Result<void> cmd_signal_recording_stop(std::shared_ptr<recording::CurrentlyRecordingManager> current,
                                                     std::optional<std::string> source);
[[nodiscard]] Result<void> cmd_signal_recording_abort(std::shared_ptr<recording::CurrentlyRecordingManager> current);
[[nodiscard]] Result<void> cmd_complete_recording_permissions(
    std::shared_ptr<recording::RequestPermissionsManager> permissions);
[[nodiscard]] Result<void> cmd_abort_recording_permissions(
    std::shared_ptr<recording::RequestPermissionsManager> permissions);

// ---- Devices --------------------------------------------------------------------

[[nodiscard]] runtime::Awaitable<host::Answer> cmd_list_audio_inputs(
    std::shared_ptr<recording::RecordingManager> manager);
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_list_audio_outputs(
    std::shared_ptr<recording::RecordingManager> manager);
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_list_displays(
    std::shared_ptr<recording::RecordingManager> manager);
[[nodiscard]] runtime::Awaitable<Result<void>> cmd_set_audio_input(std::shared_ptr<recording::RecordingManager> manager,
                                                                   std::optional<std::string> device_id);

// Starts a recording of both sources into the app-data folder, named after
// `title`, with its three analytics events; answers the recording state.
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_start_recording(
    std::shared_ptr<recording::RecordingManager> manager, std::shared_ptr<backend::SessionCreationApi> sessions,
    std::string title, std::optional<std::string> session_id, std::optional<std::string> associated_event_id,
    std::optional<std::string> detected_platform, host::AppHost* app);

// ---- Sessions -------------------------------------------------------------------

// The new session's id, or null when the backend refused (logged, reported,
// and the frame uploader files frames under the desktop meeting id).
[[nodiscard]] runtime::Awaitable<std::optional<std::string>> cmd_create_desktop_session(
    std::shared_ptr<backend::SessionCreationApi> sessions, std::string title, host::AppHost* app);
// Stores the title as pending and sends it to the recording's session; a
// failed send keeps it pending. Answers null.
[[nodiscard]] runtime::Awaitable<void> cmd_set_recording_title(std::shared_ptr<recording::RecordingManager> manager,
                                                               std::shared_ptr<backend::TolvexApiClient> api,
                                                               std::string title);
// Deletes a Stopped recording's backend session, then its files. A refusal
// other than 404 (the service keeps the session) answers "session deletion
// failed: ..." and leaves the recording as it was, so a retry can finish it.
[[nodiscard]] runtime::Awaitable<Result<void>> cmd_delete_recording(
    std::shared_ptr<backend::SessionCreationApi> sessions, std::shared_ptr<recording::RecordingManager> manager,
    host::AppHost* app);

// Answers null whatever the backend says; a failure is logged and reported.
[[nodiscard]] runtime::Awaitable<void> cmd_associate_session_with_user_event_group(
    std::shared_ptr<backend::SessionCreationApi> sessions, std::string session_id, std::string group_id,
    host::AppHost* app);

// ---- Permissions ----------------------------------------------------------------

[[nodiscard]] Result<void> cmd_open_permission_settings(recording::PermissionPane pane,
                                                        std::shared_ptr<platform::SoundSettings> settings);
[[nodiscard]] host::Answer cmd_get_permissions_gathered_state(
    std::shared_ptr<recording::PermissionsService> permissions);
[[nodiscard]] Result<void> cmd_reset_permissions_gathered_state(
    std::shared_ptr<recording::PermissionsService> permissions);
[[nodiscard]] bool cmd_check_accessibility_permission(std::shared_ptr<core::Analytics> analytics,
                                                      std::shared_ptr<recording::AccessibilityTrust> trust);
void cmd_request_accessibility_permission(std::shared_ptr<core::Analytics> analytics,
                                          std::shared_ptr<recording::AccessibilityTrust> trust);
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_check_permissions(
    std::shared_ptr<recording::PermissionsService> permissions);
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_mark_microphone_permission_gathered(
    std::shared_ptr<recording::PermissionsService> permissions);
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_mark_screen_permission_gathered(
    std::shared_ptr<recording::PermissionsService> permissions);
[[nodiscard]] runtime::Awaitable<Result<bool>> cmd_request_microphone_permission(
    std::shared_ptr<recording::PermissionsService> permissions);
[[nodiscard]] runtime::Awaitable<Result<bool>> cmd_request_system_audio_permission(
    std::shared_ptr<recording::PermissionsService> permissions);
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_get_permission_debug_info();

// The machine's id from the registry's "MachineGuid" (REG_SZ only, cut at its
// first NUL), or the registry's error text.
[[nodiscard]] Result<std::string> get_device_id(std::shared_ptr<platform::Registry> registry);

// ---- Sign-in and connectivity ---------------------------------------------------

// Exchanges the stored refresh token at `endpoint` (https on an allowed API
// host only, "refresh endpoint not allowed"; at most 30 s). A refused
// refresh forgets the tokens in memory only.
[[nodiscard]] runtime::Awaitable<Result<void>> refresh_token(std::string endpoint,
                                                             std::shared_ptr<backend::AuthManager> auth);
[[nodiscard]] runtime::Awaitable<host::Answer> get_auth_state(std::shared_ptr<backend::AuthManager> auth);
[[nodiscard]] runtime::Awaitable<void> logout(std::shared_ptr<backend::AuthManager> auth);
[[nodiscard]] runtime::Awaitable<bool> cmd_is_user_context_present(std::shared_ptr<backend::AuthManager> auth);
[[nodiscard]] runtime::Awaitable<std::optional<std::string>> cmd_get_backend_provided_api_host(
    std::shared_ptr<backend::AuthManager> auth, host::AppHost* app);
[[nodiscard]] runtime::Awaitable<bool> cmd_check_connectivity(std::shared_ptr<backend::OnlineStatusService> online);

// ---- Toolbar, notification, spectrum --------------------------------------------

[[nodiscard]] runtime::Awaitable<Result<void>> show_toolbar(host::AppHost* app);
[[nodiscard]] runtime::Awaitable<Result<void>> hide_toolbar(host::AppHost* app);
[[nodiscard]] runtime::Awaitable<Result<void>> dismiss_toolbar(host::AppHost* app);
// The toolbar's content size in logical pixels: {"width": w, "height": h} or
// [w, h], each a whole number from 0 to 4294967295.
struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] runtime::Awaitable<Result<void>> set_toolbar_size(host::AppHost* app, WindowSize size);
[[nodiscard]] runtime::Awaitable<Result<void>> show_notification(std::shared_ptr<core::NotificationService> service,
                                                                 records::InteractiveNotificationPayload payload);
[[nodiscard]] runtime::Awaitable<void> resize_notification(std::shared_ptr<core::NotificationService> service,
                                                           std::string id, std::uint32_t width,
                                                           std::uint32_t height);
[[nodiscard]] runtime::Awaitable<Result<void>> dismiss_notification(std::shared_ptr<core::NotificationService> service,
                                                                    std::optional<std::string> source);
// The analyzer's band values; [] without a recording manager.
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_get_audio_spectrum(host::AppHost* app);

// ---- Upload queue ---------------------------------------------------------------

[[nodiscard]] runtime::Awaitable<host::Answer> cmd_get_upload_queue(
    std::shared_ptr<uploads::PersistentUploadQueue> queue);
// "retry enqueued for item <id> at <UTC now, RFC 3339>", or "invalid uuid: <why>".
[[nodiscard]] runtime::Awaitable<Result<std::string>> cmd_retry_failed_upload(
    std::shared_ptr<uploads::PersistentUploadQueue> queue, std::string item_id);
// Removes the item, withdraws its session from the uploads (and the backend,
// when signed in and online), drops its frames and deletes its files.
[[nodiscard]] runtime::Awaitable<Result<void>> cmd_delete_pending_upload(
    std::shared_ptr<uploads::PersistentUploadQueue> queue, records::Uuid item_id,
    std::shared_ptr<uploads::FrameUploader> frames, host::AppHost* app);
// Withdraws the session from the uploads and deletes its saved recording file.
[[nodiscard]] runtime::Awaitable<Result<void>> cmd_delete_recording_file_by_session_id(
    std::shared_ptr<uploads::PersistentUploadQueue> queue, std::string session_id, host::AppHost* app);
// The path the asset was saved to, or the ReportAssetError in its JSON form.
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_save_report_asset(host::AppHost* app, std::string url,
                                                                     std::string default_name);
// Waits (on the serial queue's thread) for the queue's rename; a well-formed
// id of no queued item changes nothing.
[[nodiscard]] Result<void> cmd_rename_pending_upload(std::shared_ptr<uploads::PersistentUploadQueue> queue,
                                                     records::Uuid id, std::string title, host::AppHost* app);

// ---- Sign-in link ---------------------------------------------------------------

[[nodiscard]] runtime::Awaitable<Result<void>> handle_auth_callback(std::string url,
                                                                    std::shared_ptr<backend::AuthManager> auth);

// ---- Support and logs -----------------------------------------------------------

// The help desk's ticket fields, or "API error: <cause>".
[[nodiscard]] runtime::Awaitable<host::Answer> cmd_get_ticket_fields(host::AppHost* app);
// Sends the ticket with the log archive; "API error: <cause>" or the
// packaging's text.
[[nodiscard]] runtime::Awaitable<Result<void>> cmd_submit_support_ticket(
    host::AppHost* app, std::string subject, std::string description,
    std::optional<std::vector<records::CustomFieldValue>> custom_fields, std::vector<std::string> tags);
// Sends the last 5 days of logs to the object store through a presigned
// form; reports "Crash report uploaded: key=<key or unknown>" at warning level.
[[nodiscard]] runtime::Awaitable<Result<void>> cmd_submit_crash_report(host::AppHost* app);
// Writes the user's log archive.
[[nodiscard]] runtime::Awaitable<Result<void>> cmd_package_logs(host::AppHost* app);

}  // namespace tolvex::commands
