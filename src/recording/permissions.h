// recording/permissions: the permissions service (its store over
// "permissions_state.dat", the recorder's permission prompts and their
// analytics), the accessibility trust, and the system settings pages the
// web UI can open.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "capture/platform_recorder.h"
#include "core/permissions_store.h"
#include "json/record.h"

namespace tolvex::core {
class Analytics;
}
namespace tolvex::host {
class Stores;
}
namespace tolvex::platform {
class SoundSettings;
}

namespace tolvex::recording {

inline constexpr std::string_view kPermissionsFile = "permissions_state.dat";

// The analytics of the permission prompts: "permission_modal_accepted",
// "permission_modal_denied" and "permission_modal_abandoned", each with
// "permission_type" ("microphone" or "system_audio"), the last also with
// "reason" "os_dialog_timeout". Without an analytics service the events are
// dropped with the analytics warning.
//
// Threading: any thread.
class PermissionModalTracker {
 public:
  explicit PermissionModalTracker(std::shared_ptr<core::Analytics> analytics) : analytics_(std::move(analytics)) {}
  void track_accepted(bool system_audio) const;
  void track_denied(bool system_audio) const;
  void track_abandoned(bool system_audio) const;

 private:
  std::shared_ptr<core::Analytics> analytics_;
};

// The permissions service: the gathered flags in "permissions_state.dat"
// (top-level booleans "microphone" and "system"), and the recorder's
// permission prompts, whose outcome goes to the tracker.
//
// Threading: any thread; the store operations are synchronous (the store's
// own lock), the prompts are tasks.
//
//   auto permissions = std::make_shared<PermissionsService>(stores, recorder, PermissionModalTracker(analytics));
//   auto gathered = permissions->load_permissions_state();
class PermissionsService final : public core::PermissionsStore {
 public:
  PermissionsService(std::shared_ptr<host::Stores> stores, std::shared_ptr<capture::PlatformRecorder> recorder,
                     PermissionModalTracker tracker);

  // Never fails: a missing key, a value that is not a boolean, or a store
  // that cannot be opened reads false.
  core::PermissionsGatheredState load_permissions_state() override;
  // "failed to open permissions store: <cause>" or "failed to save
  // permissions state: <cause>".
  Result<void> save_permissions_state(core::PermissionsGatheredState state) override;

  // The recorder's prompt; its outcome (other than NotShown) is tracked.
  runtime::Awaitable<core::RecordingResult<capture::PermissionRequestOutcome>> request_microphone_permission();
  runtime::Awaitable<core::RecordingResult<capture::PermissionRequestOutcome>> request_system_audio_permission();

  [[nodiscard]] const std::shared_ptr<capture::PlatformRecorder>& recorder() const { return recorder_; }

 private:
  void track(capture::PermissionRequestOutcome outcome, bool system_audio) const;

  std::shared_ptr<host::Stores> stores_;
  std::shared_ptr<capture::PlatformRecorder> recorder_;
  PermissionModalTracker tracker_;
};

// Whether the program may read other programs' windows. This platform asks
// nothing: always trusted, and a request does nothing.
class AccessibilityTrust {
 public:
  [[nodiscard]] bool is_trusted() const { return true; }
  void request() const {}
};

// A settings page the web UI can open. Read from "microphone",
// "system_audio" or "accessibility" (or a one-key object naming one with a
// null value); shown as "Microphone", "SystemAudio", "Accessibility".
enum class PermissionPane { Microphone, SystemAudio, Accessibility };
[[nodiscard]] json::Enum<PermissionPane> json_describe(json::type_tag<PermissionPane>);
[[nodiscard]] std::string_view display_text(PermissionPane pane);

// Opens the page for `pane`: the microphone and the system audio both open
// the sound settings (not waited for); accessibility fails with "no settings
// page for Accessibility on this platform". Otherwise the settings' error.
[[nodiscard]] Result<void> open_permission_settings(PermissionPane pane, platform::SoundSettings& settings);

}  // namespace tolvex::recording
