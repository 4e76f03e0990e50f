// The bodies over the recording permissions and the accessibility trust.
#include <optional>

#include "commands/bodies.h"
#include "core/analytics.h"
#include "host/app_host.h"
#include "records/exit_state.h"
#include "recording/permissions.h"
#include "recording/recording_manager.h"

namespace tolvex::commands {
namespace {

// Shared ending of the permission checks: a failed check becomes an error answer with its display
// text, a successful one the serialized pair, microphone first.
host::Answer permissions_answer(core::RecordingResult<capture::PermissionsGranted> granted) {
  if (!granted) return host::Answer::error(granted.error().display_text());
  return host::Answer::json(records::PermissionsState::serialize(granted->microphone, granted->system_audio));
}

// Saves the gathered flags with one of them set; the save's outcome.
Result<void> mark_gathered(recording::PermissionsService& permissions, bool microphone, bool system) {
  // Flags are only ever switched on here, and a false argument keeps what was stored. With
  // microphone already true and system false, a call with (false, true) saves both as true.
  auto state = permissions.load_permissions_state();
  if (microphone) state.microphone = true;
  if (system) state.system = true;
  return permissions.save_permissions_state(state);
}

}  // namespace

Result<void> cmd_open_permission_settings(recording::PermissionPane pane,
                                          std::shared_ptr<platform::SoundSettings> settings) {
  return recording::open_permission_settings(pane, *settings);
}

host::Answer cmd_get_permissions_gathered_state(std::shared_ptr<recording::PermissionsService> permissions) {
  auto state = permissions->load_permissions_state();
  // The JSON can be assembled by hand because both values are booleans and need no escaping, as in
  // {"microphone":true,"system":false}.
  return host::Answer::json(std::string(R"({"microphone":)") + (state.microphone ? "true" : "false") +
         R"(,"system":)" + (state.system ? "true" : "false") + "}");
}

Result<void> cmd_reset_permissions_gathered_state(std::shared_ptr<recording::PermissionsService> permissions) {
  // Overwrites both flags without loading them first. Afterwards cmd_check_permissions answers
  // false for both without asking the recorder, until one is marked again.
  return permissions->save_permissions_state({.microphone = false, .system = false});
}

bool cmd_check_accessibility_permission(std::shared_ptr<core::Analytics> analytics,
                                        std::shared_ptr<recording::AccessibilityTrust> trust) {
  const bool trusted = trust->is_trusted();
  // The event goes out on each check that finds trust, not just the first; an untrusted check
  // sends nothing.
  if (trusted) analytics->track("desktop_ax_permission_enabled", std::nullopt);
  return trusted;
}

void cmd_request_accessibility_permission(std::shared_ptr<core::Analytics> analytics,
                                          std::shared_ptr<recording::AccessibilityTrust> trust) {
  // Tracked before the request, so the event counts attempts whatever their outcome.
  analytics->track("desktop_ax_permission_requested", std::nullopt);
  trust->request();
}

runtime::Awaitable<host::Answer> cmd_check_permissions(std::shared_ptr<recording::PermissionsService> permissions) {
  auto state = permissions->load_permissions_state();
  // While neither permission has been gathered, the answer is false for both and the recorder is
  // not called. One set flag is enough to reach it, and it then receives both flags.
  if (!state.microphone && !state.system) {
    co_return host::Answer::json(records::PermissionsState::serialize(false, false));
  }
  co_return permissions_answer(co_await permissions->recorder()->check_permissions(state.microphone, state.system));
}

runtime::Awaitable<host::Answer> cmd_mark_microphone_permission_gathered(
    std::shared_ptr<recording::PermissionsService> permissions) {
  // This copy is taken before the save, so its microphone flag may still be false. That is why the
  // check below passes a literal true and takes only the system flag from it.
  auto state = permissions->load_permissions_state();
  // A failed save ends the command before the recorder is asked.
  if (auto saved = mark_gathered(*permissions, true, false); !saved) {
    co_return host::Answer::error(saved.error().message());
  }
  co_return permissions_answer(co_await permissions->recorder()->check_permissions(true, state.system));
}

runtime::Awaitable<host::Answer> cmd_mark_screen_permission_gathered(
    std::shared_ptr<recording::PermissionsService> permissions) {
  auto state = permissions->load_permissions_state();
  // Mirror of the microphone command: the system flag is saved and passed as true, while the
  // microphone flag comes from the copy loaded above.
  if (auto saved = mark_gathered(*permissions, false, true); !saved) {
    co_return host::Answer::error(saved.error().message());
  }
  co_return permissions_answer(co_await permissions->recorder()->check_permissions(state.microphone, true));
}

// The flag is marked before the request, and a failed save is ignored, so it does not block the
// request. The mark commands, in contrast, give up on that failure.
runtime::Awaitable<Result<bool>> cmd_request_microphone_permission(
    std::shared_ptr<recording::PermissionsService> permissions) {
  (void)mark_gathered(*permissions, true, false);
  // The service reports the outcome to the permission-modal tracker.
  auto outcome = co_await permissions->request_microphone_permission();
  if (!outcome) co_return fail(outcome.error().display_text());
  // False is the only success value, whatever the request returned, so callers can't read it as
  // "denied". The actual grants come from cmd_check_permissions.
  co_return false;
}

runtime::Awaitable<Result<bool>> cmd_request_system_audio_permission(
    std::shared_ptr<recording::PermissionsService> permissions) {
  (void)mark_gathered(*permissions, false, true);
  auto outcome = co_await permissions->request_system_audio_permission();
  if (!outcome) co_return fail(outcome.error().display_text());
  // As with the microphone request, success yields false and only a failed request yields an
  // error.
  co_return false;
}

runtime::Awaitable<host::Answer> cmd_get_permission_debug_info() {
  co_return host::Answer::json(R"({"bundle_identifier":"linux","mic_status":"N/A"})");
}

}  // namespace tolvex::commands
