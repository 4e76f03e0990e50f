/*
 * Checks who sends a command, then hands it to the table that runs it. install fills the table
 * with one row per command, tying a name to where its body runs and to the readers and services
 * that supply its parameters. On a call, handler looks the name up in kNames, asks window_may_call
 * about the sending window, and only then dispatches. The name list, the window lists and the rows
 * are kept by hand, so a new command needs both its row and its name in kNames, and a small window
 * also needs it in its own list.
 */
#include "commands/commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/api_client.h"
#include "backend/auth_manager.h"
#include "backend/online_status.h"
#include "commands/bodies.h"
#include "core/analytics.h"
#include "core/crash_detection.h"
#include "core/forced_update_blocker.h"
#include "core/notification_service.h"
#include "host/windows.h"
#include "platform/registry_api.h"
#include "platform/sound_settings.h"
#include "recording/currently_recording.h"
#include "recording/orchestrator.h"
#include "recording/permissions.h"
#include "recording/recording_manager.h"
#include "recording/request_permissions.h"
#include "uploads/queue_store.h"
#include "uploads/uploads.h"

namespace tolvex::host {

// The toolbar size: {"width": w, "height": h} or [w, h], each an unsigned
// 32-bit whole number; a missing, repeated or extra field is refused.
template <>
struct ArgReader<commands::WindowSize> {
  // Both forms end as two pointers into the JSON value, which the shared tail turns into numbers:
  // {"width": 320, "height": 55} and [320, 55] give the same size. The pointers are only good
  // while that value lives, so nothing but the two numbers is returned.
  static Result<commands::WindowSize> read(const json::Value& value) {
    const json::Value* width = nullptr;
    const json::Value* height = nullptr;
    if (const json::Array* array = value.as_array()) {
      if (array->size() != 2) return fail("invalid length " + std::to_string(array->size()) + ", expected 2 elements");
      width = &(*array)[0];
      height = &(*array)[1];
    } else if (const json::Object* object = value.as_object()) {
      for (const auto& [key, field] : *object) {
        // A slot is picked by key, and a slot already filled marks a repeat. Keys other than width
        // and height are passed over without an error, so an object with both sizes and a third
        // key still reads as the two sizes.
        const json::Value** slot = key == "width" ? &width : key == "height" ? &height : nullptr;
        if (slot == nullptr) continue;
        if (*slot != nullptr) return fail("duplicate field `" + key + "`");
        *slot = &field;
      }
      // Width is tested first, so an empty object is reported as missing width.
      if (width == nullptr) return fail("missing field `width`");
      if (height == nullptr) return fail("missing field `height`");
    } else {
      return std::unexpected(invalid_type(value, "struct WindowSize"));
    }
    // The 32-bit reader does the range and type checks; when both values are bad, the caller sees
    // only the error for width.
    auto w = ArgReader<std::uint32_t>::read(*width);
    if (!w) return std::unexpected(w.error());
    auto h = ArgReader<std::uint32_t>::read(*height);
    if (!h) return std::unexpected(h.error());
    return commands::WindowSize{.width = *w, .height = *h};
  }
};

}  // namespace tolvex::host

namespace tolvex::commands {
namespace {

using host::AppHandle;
using host::args;
using host::Optional;
using host::Required;
using host::Service;
using records::OnboardingStep;

// The services the bodies take; each key names its service in error texts.
constexpr Service<core::AppSettingsService> kSettings{"settingsService"};
constexpr Service<core::PersistedDesktopAppState> kAppState{"appState"};
constexpr Service<host::Stores> kStores{"stores"};
constexpr Service<recording::RecordingManager> kManager{"manager"};
constexpr Service<recording::RecordingOrchestrator> kOrchestrator{"orchestrator"};
constexpr Service<recording::CurrentlyRecordingManager> kCurrentlyRecording{"currentlyRecordingManager"};
constexpr Service<recording::RequestPermissionsManager> kPermissionsManager{"permissionsManager"};
constexpr Service<recording::PermissionsService> kPermissions{"permissionsService"};
constexpr Service<recording::AccessibilityTrust> kAccessibility{"accessibilityTrust"};
constexpr Service<core::Analytics> kMixpanel{"mixpanel"};
constexpr Service<core::CrashDetection> kCrashDetector{"crashDetector"};
constexpr Service<core::ForcedUpdateBlocker> kBlocker{"state"};
constexpr Service<core::NotificationService> kNotifications{"service"};
constexpr Service<backend::AuthManager> kAuth{"authManager"};
constexpr Service<backend::OnlineStatusService> kOnline{"onlineStatus"};
constexpr Service<backend::SessionCreationApi> kSessions{"sessionService"};
constexpr Service<uploads::PersistentUploadQueue> kQueue{"queue"};
constexpr Service<platform::Registry> kRegistry{"registry"};
constexpr Service<platform::SoundSettings> kSoundSettings{"soundSettings"};

// Shared by the rows whose body takes the user id as a number. set_sentry_user reads the same key
// as optional text, so it does not use this.
constexpr Required<std::uint64_t> kUserId{"userId"};

// Every command name, in byte order.
constexpr std::array<std::string_view, 84> kNames = [] {
  // The size is fixed by hand. One name more than 84 fails to compile; one fewer leaves an empty
  // entry that sorts to the front. A name that has a row in install but is absent here never
  // reaches the table through handler, which reports it as unknown.
  std::array<std::string_view, 84> names{
      "logout",
      "show_toolbar",
      "hide_toolbar",
      "refresh_token",
      "get_device_id",
      "get_auth_state",
      "cmd_force_quit",
      "cmd_quit_app",
      "cmd_is_tray_icon_shown",
      "set_app_setting",
      "set_sentry_user",
      "dismiss_toolbar",
      "get_app_settings",
      "cmd_list_windows",
      "set_toolbar_size",
      "cmd_package_logs",
      "get_user_metadata",
      "set_user_metadata",
      "cmd_list_displays",
      "show_notification",
      "sync_enabled_steps",
      "cmd_stop_recording",
      "cmd_save_recording",
      "cmd_start_recording",
      "cmd_abort_recording",
      "cmd_set_audio_input",
      "resize_notification",
      "get_app_state_value",
      "handle_auth_callback",
      "cmd_delete_recording",
      "cmd_get_upload_queue",
      "dismiss_notification",
      "cmd_save_report_asset",
      "cmd_list_audio_inputs",
      "cmd_check_permissions",
      "cmd_get_ticket_fields",
      "get_persisted_settings",
      "set_persisted_settings",
      "cmd_list_audio_outputs",
      "cmd_get_audio_spectrum",
      "cmd_check_connectivity",
      "cmd_set_recording_title",
      "cmd_get_recording_state",
      "cmd_retry_failed_upload",
      "cmd_is_mixpanel_enabled",
      "cmd_submit_crash_report",
      "complete_onboarding_step",
      "cmd_set_mixpanel_enabled",
      "cmd_track_mixpanel_event",
      "cmd_check_crash_detected",
      "reset_onboarding_progress",
      "cmd_signal_recording_stop",
      "cmd_delete_pending_upload",
      "cmd_rename_pending_upload",
      "cmd_submit_support_ticket",
      "cmd_request_ax_permissions",
      "cmd_signal_recording_abort",
      "cmd_create_desktop_session",
      "cmd_is_user_context_present",
      "set_current_onboarding_step",
      "cmd_get_ax_permissions_state",
      "get_app_initialization_state",
      "cmd_reconcile_onboarding_arm",
      "cmd_try_quit_while_recording",
      "cmd_open_permission_settings",
      "cmd_set_forced_update_blocker",
      "cmd_get_permission_debug_info",
      "cmd_take_forced_update_restore",
      "cmd_orchestrate_start_recording",
      "cmd_abort_recording_permissions",
      "cmd_get_backend_provided_api_host",
      "cmd_request_microphone_permission",
      "cmd_complete_recording_permissions",
      "cmd_acknowledge_recording_reminder",
      "cmd_get_permissions_gathered_state",
      "cmd_check_accessibility_permission",
      "cmd_request_system_audio_permission",
      "cmd_mark_screen_permission_gathered",
      "cmd_get_orchestrator_recording_state",
      "cmd_reset_permissions_gathered_state",
      "cmd_request_accessibility_permission",
      "cmd_mark_microphone_permission_gathered",
      "cmd_delete_recording_file_by_session_id",
      "cmd_associate_session_with_user_event_group",
  };
  // The binary search in handler and the promise of command_names both depend on this order, and
  // sorting at compile time lets names be added anywhere in the list. A name that is a prefix of
  // another comes first: cmd_abort_recording, then cmd_abort_recording_permissions.
  std::sort(names.begin(), names.end());
  return names;
}();

// The commands the toolbar and the notification pages both send.
constexpr std::array<std::string_view, 7> kSmallWindowShared = {
    "get_app_initialization_state", "get_auth_state",          "get_app_settings",         "set_sentry_user",
    "cmd_get_backend_provided_api_host", "cmd_is_mixpanel_enabled", "cmd_track_mixpanel_event",
};
// With the seven shared names this gives the toolbar 13 commands. show_toolbar is not among them,
// so of the windows only main can ask for the toolbar to be shown.
constexpr std::array<std::string_view, 6> kToolbarOwn = {
    "cmd_get_audio_spectrum", "cmd_signal_recording_stop", "cmd_stop_recording",
    "dismiss_toolbar",        "hide_toolbar",              "set_toolbar_size",
};
// Gives the notification window 12 commands with the shared ones. The two stop commands are also
// in kToolbarOwn; a name dropped from one list stays open to the other window.
constexpr std::array<std::string_view, 5> kNotificationOwn = {
    "dismiss_notification", "resize_notification", "cmd_signal_recording_stop", "cmd_stop_recording",
    "cmd_acknowledge_recording_reminder",
};

// The commands no page sends: refused from every window, so that a script
// injected into a page cannot reach them. They stay in the table for the
// program's other callers.
constexpr std::array<std::string_view, 16> kNeverFromPages = {
    "refresh_token",           "handle_auth_callback",        "get_app_state_value",
    "get_persisted_settings",  "set_persisted_settings",      "set_user_metadata",
    "set_current_onboarding_step", "reset_onboarding_progress", "cmd_list_windows",
    "cmd_list_displays",       "cmd_list_audio_outputs",      "cmd_delete_recording",
    "cmd_package_logs",        "show_notification",           "cmd_reset_permissions_gathered_state",
    "cmd_get_permission_debug_info",
};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

}  // namespace

// The span points at an array with static storage, so callers may keep it for the life of the
// program.
std::span<const std::string_view> command_names() { return kNames; }

// kNeverFromPages is tested first so that it binds the main window too, leaving main 84 - 16 = 68
// commands. For any other name main gets true, even one that no row has, so callers must check
// that the name is known first, as handler does. Labels match exactly, and a window with another
// label may call nothing. For example, hide_toolbar passes from toolbar through kToolbarOwn but
// fails from notification, which has it in neither of its lists.
bool window_may_call(std::string_view window, std::string_view name) {
  if (in(kNeverFromPages, name)) return false;
  if (window == "main") return true;
  if (window == "toolbar") return in(kSmallWindowShared, name) || in(kToolbarOwn, name);
  if (window == "notification") return in(kSmallWindowShared, name) || in(kNotificationOwn, name);
  return false;
}

// Holds the table by reference, not as a copy. The returned bool tells the host whether the
// command was dealt with: false leaves the answer to the host, and a refusal returns true because
// its error has already been sent.
host::InvokeHandler handler(const host::Commands& table) {
  return [&table](host::Invocation& invocation) {
    // Known names only: an unknown one is the host's "not found" from every window.
    if (!std::binary_search(kNames.begin(), kNames.end(), std::string_view(invocation.command))) return false;
    // A call with no webview gets an empty label, which matches no window, so any known command is
    // refused.
    const std::string_view window =
        invocation.webview ? std::string_view(invocation.webview->window_label()) : std::string_view();
    // The check comes before dispatch, so a refused command has none of its arguments read and its
    // body never starts.
    if (!window_may_call(window, invocation.command)) {
      invocation.respond(host::Answer::error("Command " + invocation.command + " not allowed by ACL"));
      return true;
    }
    return table.dispatch(invocation);
  };
}

// One row per command: its name, its kind, its argument keys (in the order
// the body takes them) and its body.
void install(host::Commands& t) {
  // Settings, app state and onboarding read and write stores: blocking.
  t.blocking("get_app_settings", args(kSettings), get_app_settings);
  // The value is handed on as raw JSON, so a wrong type for the key is not caught here and is left
  // to the body.
  t.blocking("set_app_setting", args(kSettings, Required<std::string>{"key"}, Required<json::Value>{"value"}),
             set_app_setting);
  t.blocking("get_persisted_settings", args(kSettings), get_persisted_settings);
  t.blocking("set_persisted_settings", args(kSettings, Required<records::PersistedAppSettings>{"settings"}),
             set_persisted_settings);
  t.blocking("get_app_state_value", args(kAppState, Required<std::string>{"key"}), get_app_state_value);
  t.blocking("cmd_take_forced_update_restore", args(kAppState), cmd_take_forced_update_restore);
  t.blocking("get_user_metadata", args(kStores, kUserId), get_user_metadata);
  t.blocking("set_user_metadata", args(kStores, Required<records::UserMetadata>{"metadata"}), set_user_metadata);
  t.blocking("sync_enabled_steps", args(kStores, kUserId, Required<std::vector<OnboardingStep>>{"enabledSteps"}),
             sync_enabled_steps);
  t.blocking("complete_onboarding_step", args(kStores, kUserId, Required<OnboardingStep>{"step"}),
             complete_onboarding_step);
  t.blocking("reset_onboarding_progress", args(kStores, kUserId), reset_onboarding_progress);
  // The step is optional here, unlike in complete_onboarding_step: a call without it still reaches
  // the body, which then gets no step.
  t.blocking("set_current_onboarding_step", args(kStores, kUserId, Optional<OnboardingStep>{"step"}),
             set_current_onboarding_step);
  t.blocking("cmd_reconcile_onboarding_arm", args(kStores, kUserId, Required<std::string>{"currentArm"}),
             cmd_reconcile_onboarding_arm);

  // The app.
  t.at_once("get_app_initialization_state", args(AppHandle{}), get_app_initialization_state);
  t.task("cmd_force_quit", args(kManager, AppHandle{}), cmd_force_quit);
  // The user menu's Quit, where no tray icon offers one: asking the icon may
  // wait for the session bus.
  t.blocking("cmd_is_tray_icon_shown", args(AppHandle{}), cmd_is_tray_icon_shown);
  t.at_once("cmd_quit_app", args(AppHandle{}), cmd_quit_app);

  // Analytics, error reporting, crash, forced-update blocker.
  t.at_once("cmd_set_mixpanel_enabled", args(AppHandle{}, Required<bool>{"mixpanelEnabled"}),
            cmd_set_mixpanel_enabled);
  t.task("cmd_is_mixpanel_enabled", args(AppHandle{}), cmd_is_mixpanel_enabled);
  // Names the analytics service as service rather than through kMixpanel, so a failed lookup here
  // reads differently from one in the accessibility rows, although both want the same type.
  t.at_once("cmd_track_mixpanel_event",
            args(Service<core::Analytics>{"service"}, Required<std::string>{"eventName"},
                 Optional<json::Value>{"properties"}),
            cmd_track_mixpanel_event);
  t.at_once("set_sentry_user", args(AppHandle{}, Optional<std::string>{"userId"}), set_sentry_user);
  t.at_once("cmd_check_crash_detected", args(kCrashDetector), cmd_check_crash_detected);
  // args follows the body's parameter order, so the flag comes before the service here. Swapping
  // the two would no longer match the body, while the order of keys in the page's JSON does not
  // matter.
  t.at_once("cmd_set_forced_update_blocker", args(Required<bool>{"blocking"}, kBlocker),
            cmd_set_forced_update_blocker);

  // Recording.
  t.task("cmd_orchestrate_start_recording",
         args(kOrchestrator, Optional<records::UserEventGroup>{"associatedEvent"},
              Optional<std::string>{"detectedPlatform"}, AppHandle{}),
         cmd_orchestrate_start_recording);
  t.task("cmd_stop_recording", args(kManager, Optional<std::string>{"detachedPlatform"}), cmd_stop_recording);
  t.task("cmd_save_recording", args(kManager, Required<std::string>{"recordingName"}), cmd_save_recording);
  t.task("cmd_abort_recording", args(kManager, Required<records::StopReason>{"reason"}), cmd_abort_recording);
  t.task("cmd_try_quit_while_recording", args(kManager, Required<std::string>{"recordingName"}, AppHandle{}),
         cmd_try_quit_while_recording);
  t.task("cmd_get_recording_state", args(kManager), cmd_get_recording_state);
  t.task("cmd_acknowledge_recording_reminder", args(kManager), cmd_acknowledge_recording_reminder);
  t.task("cmd_list_windows", args(kManager), cmd_list_windows);
  t.task("cmd_get_orchestrator_recording_state", args(kOrchestrator), cmd_get_orchestrator_recording_state);
  // Two stop routes exist: this one signals the currently-recording manager within the dispatch,
  // while cmd_stop_recording goes to the recording manager as a task. Both are open to the toolbar
  // and the notification window; the abort signal below is in neither list, so among the windows
  // only main can send it.
  t.at_once("cmd_signal_recording_stop", args(kCurrentlyRecording, Optional<std::string>{"source"}),
            cmd_signal_recording_stop);
  t.at_once("cmd_signal_recording_abort", args(kCurrentlyRecording), cmd_signal_recording_abort);
  t.at_once("cmd_complete_recording_permissions", args(kPermissionsManager), cmd_complete_recording_permissions);
  t.at_once("cmd_abort_recording_permissions", args(kPermissionsManager), cmd_abort_recording_permissions);

  // Devices.
  t.task("cmd_list_audio_inputs", args(kManager), cmd_list_audio_inputs);
  t.task("cmd_list_audio_outputs", args(kManager), cmd_list_audio_outputs);
  t.task("cmd_list_displays", args(kManager), cmd_list_displays);
  t.task("cmd_set_audio_input", args(kManager, Optional<std::string>{"deviceId"}), cmd_set_audio_input);

  // The file name is the only value a page must send. The three optionals may be left out, and the
  // two services and the app come from the program, not from the call.
  t.task("cmd_start_recording",
         args(kManager, kSessions, Required<std::string>{"recordingFilename"}, Optional<std::string>{"sessionId"},
              Optional<std::string>{"associatedEventId"}, Optional<std::string>{"detectedPlatform"}, AppHandle{}),
         cmd_start_recording);

  // Sessions.
  t.task("cmd_create_desktop_session", args(kSessions, Required<std::string>{"title"}, AppHandle{}),
         cmd_create_desktop_session);
  t.task("cmd_set_recording_title",
         args(kManager, Service<backend::TolvexApiClient>{"api"}, Required<std::string>{"title"}),
         cmd_set_recording_title);
  // No key names a recording, so which one is deleted depends on the state of the services, not on
  // the caller.
  t.task("cmd_delete_recording", args(kSessions, kManager, AppHandle{}), cmd_delete_recording);
  t.task("cmd_associate_session_with_user_event_group",
         args(kSessions, Required<std::string>{"sessionId"}, Required<std::string>{"userEventGroupId"}, AppHandle{}),
         cmd_associate_session_with_user_event_group);

  // Permissions.
  t.at_once("cmd_open_permission_settings", args(Required<recording::PermissionPane>{"pane"}, kSoundSettings),
            cmd_open_permission_settings);
  // Reads and resets go through the serial queue and keep their call order. The mark rows below
  // are tasks of their own, so a page that marks a permission and then reads the state should wait
  // for the mark's answer first.
  t.blocking("cmd_get_permissions_gathered_state", args(kPermissions), cmd_get_permissions_gathered_state);
  t.blocking("cmd_reset_permissions_gathered_state", args(kPermissions), cmd_reset_permissions_gathered_state);
  t.at_once("cmd_check_accessibility_permission", args(kMixpanel, kAccessibility),
            cmd_check_accessibility_permission);
  t.at_once("cmd_request_accessibility_permission", args(kMixpanel, kAccessibility),
            cmd_request_accessibility_permission);
  // Answers true on every call without asking a service or the system; the request below likewise
  // does nothing and returns no value.
  t.at_once("cmd_get_ax_permissions_state", args(), [] { return true; });
  t.at_once("cmd_request_ax_permissions", args(), [] {});
  t.task("cmd_check_permissions", args(kPermissions), cmd_check_permissions);
  t.task("cmd_mark_microphone_permission_gathered", args(kPermissions), cmd_mark_microphone_permission_gathered);
  t.task("cmd_mark_screen_permission_gathered", args(kPermissions), cmd_mark_screen_permission_gathered);
  t.task("cmd_request_microphone_permission", args(kPermissions), cmd_request_microphone_permission);
  t.task("cmd_request_system_audio_permission", args(kPermissions), cmd_request_system_audio_permission);
  t.task("cmd_get_permission_debug_info", args(), cmd_get_permission_debug_info);
  t.at_once("get_device_id", args(kRegistry), get_device_id);

  // Sign-in and connectivity.
  t.task("get_auth_state", args(kAuth), get_auth_state);
  t.task("logout", args(kAuth), logout);
  t.task("cmd_is_user_context_present", args(kAuth), cmd_is_user_context_present);
  t.task("cmd_get_backend_provided_api_host", args(kAuth, AppHandle{}), cmd_get_backend_provided_api_host);
  t.task("cmd_check_connectivity", args(kOnline), cmd_check_connectivity);

  // Toolbar, notification, spectrum.
  t.task("show_toolbar", args(AppHandle{}), show_toolbar);
  t.task("hide_toolbar", args(AppHandle{}), hide_toolbar);
  t.task("dismiss_toolbar", args(AppHandle{}), dismiss_toolbar);
  // WindowSize is read by the ArgReader specialisation at the top, which has to be declared before
  // this use.
  t.task("set_toolbar_size", args(AppHandle{}, Required<WindowSize>{"size"}), set_toolbar_size);
  t.task("show_notification", args(kNotifications, Required<records::InteractiveNotificationPayload>{"payload"}),
         show_notification);
  // Here width and height are separate top-level keys, not one size object as in set_toolbar_size.
  // The body drops the service's outcome, so a resize the service turns down is not reported to
  // the page.
  t.task("resize_notification",
         args(kNotifications, Required<std::string>{"notificationId"}, Required<std::uint32_t>{"width"},
              Required<std::uint32_t>{"height"}),
         resize_notification);
  t.task("dismiss_notification", args(kNotifications, Optional<std::string>{"source"}), dismiss_notification);
  t.task("cmd_get_audio_spectrum", args(AppHandle{}), cmd_get_audio_spectrum);

  // Upload queue.
  t.task("cmd_get_upload_queue", args(kQueue), cmd_get_upload_queue);
  // The id goes on as plain text, while the delete and rename rows read the same key as a Uuid
  // before their bodies run.
  t.task("cmd_retry_failed_upload", args(kQueue, Required<std::string>{"itemId"}), cmd_retry_failed_upload);
  t.task("cmd_delete_pending_upload",
         args(kQueue, Required<records::Uuid>{"itemId"}, Service<uploads::FrameUploader>{"frameUploader"}, AppHandle{}),
         cmd_delete_pending_upload);
  t.task("cmd_delete_recording_file_by_session_id", args(kQueue, Required<std::string>{"sessionId"}, AppHandle{}),
         cmd_delete_recording_file_by_session_id);
  t.task("cmd_save_report_asset", args(AppHandle{}, Required<std::string>{"url"}, Required<std::string>{"defaultName"}),
         cmd_save_report_asset);
  // The one queue row that is blocking: it runs in call order with the settings and onboarding
  // rows, but has no fixed order against the task rows that use the same queue.
  t.blocking("cmd_rename_pending_upload",
             args(kQueue, Required<records::Uuid>{"itemId"}, Required<std::string>{"title"}, AppHandle{}),
             cmd_rename_pending_upload);

  // The refresh and the sign-in link, which no page sends (refused by the
  // window check).
  t.task("refresh_token", args(Required<std::string>{"refreshEndpoint"}, kAuth), refresh_token);
  t.task("handle_auth_callback", args(Required<std::string>{"callbackUrl"}, kAuth), handle_auth_callback);

  // Support and logs.
  t.task("cmd_get_ticket_fields", args(AppHandle{}), cmd_get_ticket_fields);
  t.task("cmd_submit_crash_report", args(AppHandle{}), cmd_submit_crash_report);
  // customFields may be left out but tags may not, so a page with no tags still has to send the
  // key.
  t.task("cmd_submit_support_ticket",
         args(AppHandle{}, Required<std::string>{"subject"}, Required<std::string>{"description"},
              Optional<std::vector<records::CustomFieldValue>>{"customFields"},
              Required<std::vector<std::string>>{"tags"}),
         cmd_submit_support_ticket);
  t.task("cmd_package_logs", args(AppHandle{}), cmd_package_logs);
}

}  // namespace tolvex::commands
