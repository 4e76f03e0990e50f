// context/permission_manifests: the compiled-in permission data of the application
// context: the 26 permission manifests (the shell's ten core modules and its
// sixteen plugins) and the resolved command allow-list of the two enabled
// capabilities, "default" and "desktop-capability". Built from constants at
// each call; nothing is read from a file.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/acl.h"

namespace tolvex::context {

// The windows of the capabilities, in the order their labels stand in an
// allow-list entry.
inline constexpr std::array<std::string_view, 3> kCapabilityWindows = {"main", "notification", "toolbar"};

// The module commands each window's pages send, and so the only ones its
// entries admit: the shared modules of every page (events, console
// forwarding, version and locale, analytics, error reporting, HTTP), the
// toolbar's drag, the notification cards' link opener and the main window's
// own (updates, folders, the recording-folder chooser, restart, window state).
// A command of the list that no page sends admits no window.
struct WindowGrant {
  std::string_view window;
  std::span<const std::string_view> commands;
};
inline constexpr std::string_view kSharedPageCommands[] = {
    "plugin:app|version",          "plugin:event|emit",          "plugin:event|listen",
    "plugin:event|unlisten",       "plugin:http|fetch",          "plugin:http|fetch_cancel",
    "plugin:http|fetch_cancel_body", "plugin:http|fetch_read_body", "plugin:http|fetch_send",
    "plugin:log|log",              "plugin:mixpanel|identify",   "plugin:mixpanel|people_set",
    "plugin:mixpanel|people_set_once", "plugin:mixpanel|register", "plugin:os|locale",
    "plugin:os|version",           "plugin:sentry|breadcrumb",   "plugin:sentry|envelope",
};
inline constexpr std::string_view kMainPageCommands[] = {
    "plugin:dialog|open",       "plugin:opener|open_path",     "plugin:opener|open_url",
    "plugin:process|restart",   "plugin:updater|check",        "plugin:updater|download",
    "plugin:updater|install",   "plugin:window|is_focused",    "plugin:window|is_fullscreen",
    "plugin:window|start_dragging",
};
inline constexpr std::string_view kToolbarPageCommands[] = {"plugin:window|start_dragging"};
inline constexpr std::string_view kNotificationPageCommands[] = {"plugin:opener|open_url"};
inline constexpr WindowGrant kWindowGrants[] = {
    {"main", kSharedPageCommands},         {"main", kMainPageCommands},
    {"notification", kSharedPageCommands}, {"notification", kNotificationPageCommands},
    {"toolbar", kSharedPageCommands},      {"toolbar", kToolbarPageCommands},
};

// The windows (of kCapabilityWindows, in that order) whose entries admit the
// module command `full_name`.
[[nodiscard]] std::vector<std::string> granted_windows(std::string_view full_name);

// The host placeholder of the web application's pages in the opener's scope;
// never expanded, so those entries admit nothing.
inline constexpr std::string_view kWebHostPlaceholder = "$TOLVEX_WEB_HOST";

// The manifests by module key.
[[nodiscard]] host::ManifestMap permission_manifests();

// The allow-list: 169 module commands with 181 entries, each entry admitting
// the windows of kWindowGrants that send its command (none for a command no
// page sends), command scopes 1 to 7, the opener's global scope, nothing
// denied, the program's own commands unchecked for its own pages (the command
// table keeps their per-window sets). The HTTP plugin's scopes (3 to 7) admit any
// https URL on the default port and, beside it, each of `service_origins`
// ("https://127.0.0.1:8443": the program's own services on other ports).
[[nodiscard]] host::CommandAllowList command_allow_list(std::span<const std::string> service_origins = {});

// The events a page may emit ("plugin:event|emit"): what the web interface
// sends; anything else could forge native events ("auth-state-changed").
inline constexpr std::array<std::string_view, 7> kPageEmittedEvents = {
    "session-title-provided",    "external-start-recording", "open_main_window_and_emit_event",
    "notification_router_ready", "notification_ui_ready",    "viewing-report",
    "viewed-completed-report",
};

}  // namespace tolvex::context
