// desktop/tray: the notification-area icon and its menu. The picture tells
// whether a recording runs or an update waits; most menu items bring `main`
// forward and tell the web UI what was picked. The icon is rebuilt on the
// main thread whenever one of its inputs changed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/system_tray.h"
#include "desktop/window_events.h"
#include "host/tray.h"
#include "runtime/executor.h"

namespace tolvex::host {
class AppHost;
}

namespace tolvex::core {
class AppSettingsService;
class CurrentUser;
class ErrorReporter;
class RecordingService;
class UpdateFlows;
}  // namespace tolvex::core

namespace tolvex::desktop {

inline constexpr std::string_view kTrayTarget = "tolvex_desktop::tray";
inline constexpr std::string_view kTrayId = "tolvex-desktop-tray";

// The inputs of one build.
struct TraySnapshot {
  bool signed_in = false;
  bool recording = false;
  bool update_available = false;
  bool show_toolbar = false;
  bool main_window_hidden = false;
  friend bool operator==(const TraySnapshot&, const TraySnapshot&) = default;
};

// The three compiled-in 40 x 40 RGBA pictures.
enum class TrayPictureKind { app, recording, update };
[[nodiscard]] host::TrayPicture tray_picture(TrayPictureKind kind);

// The menu for the inputs (signed in: the full layout; signed out: "Open
// Tolvex" and "Quit Tolvex").
[[nodiscard]] Result<host::TrayMenu> tray_menu(bool signed_in, bool recording, bool show_toolbar,
                                               bool main_window_hidden, bool update_available);

// The tray service, registered as itself and as core::SystemTray.
//
// Threading: `refresh`, `set_recording` and the queries from any thread;
// `build_menu` and the icon's hooks on the main thread. Lock order: the
// snapshot, then the icon. The recording state of the quit is awaited in a
// task, never on the main thread.
class SystemTrayManager final : public core::SystemTray,
                                public TrayRefresh,
                                public std::enable_shared_from_this<SystemTrayManager> {
 public:
  struct Neighbours {
    std::shared_ptr<host::Tray> tray;                     // required
    std::shared_ptr<core::AppSettingsService> settings;   // required
    std::shared_ptr<const core::CurrentUser> user;        // null: counted as signed in
    std::shared_ptr<core::ErrorReporter> errors;          // null: nothing reported
    std::shared_ptr<core::UpdateFlows> updates;           // null: no update is ever found
    std::string tooltip = "Tolvex";
  };

  SystemTrayManager(host::AppHost& app, Neighbours neighbours);
  // The recording service the quit asks (registered after the tray).
  void attach_recording(std::shared_ptr<core::RecordingService> recording);
  // The update flows, made after the tray (they need the recording service):
  // from now on the checks and the installs go through them, and with an icon
  // shown a check starts at once.
  void attach_update_flows(std::shared_ptr<core::UpdateFlows> flows);

  // Refreshes on "app-settings-changed", so the toolbar item follows a
  // toolbar closed from its own window (Ctrl+W, its close button).
  [[nodiscard]] Result<void> listen_for_settings();
  void refresh() override;
  void build_menu();
  void set_recording(bool recording) override;
  [[nodiscard]] bool icon_shown() const override;
  void quit() override;
  [[nodiscard]] bool is_recording() const;
  [[nodiscard]] bool show_toolbar_setting() const;
  [[nodiscard]] bool update_available() const noexcept { return update_available_.load(); }
  void on_menu_event(const std::string& id);
  void on_tray_icon_event(const host::TrayPointerEvent& event);

 private:
  [[nodiscard]] bool signed_in() const;
  [[nodiscard]] runtime::Awaitable<void> tray_update_check_task();
  void start_update_check();
  void post_to_main(std::function<void(SystemTrayManager&)> work);
  [[nodiscard]] std::shared_ptr<core::UpdateFlows> update_flows() const;

  host::AppHost& app_;
  Neighbours n_;
  mutable std::mutex recording_mutex_;  // guards recording_ and recording_service_
  bool recording_ = false;
  std::shared_ptr<core::RecordingService> recording_service_;
  mutable std::mutex updates_mutex_;  // guards n_.updates
  std::mutex snapshot_mutex_;  // guards snapshot_
  TraySnapshot snapshot_;
  mutable std::mutex icon_mutex_;  // guards icon_
  std::unique_ptr<host::TrayIcon> icon_;
  std::string last_build_failure_;  // guarded by icon_mutex_
  std::atomic<bool> update_available_{false};
  std::atomic<bool> update_check_in_flight_{false};
};

}  // namespace tolvex::desktop
