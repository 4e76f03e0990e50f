// context/permissions: the compiled-in permission data of the application
// context: the 26 permission manifests (the shell's ten core modules and its
// sixteen plugins) and the resolved command allow-list of the two enabled
// capabilities, "default" and "desktop-capability". Built from constants at
// each call; nothing is read from a file.
#pragma once

#include <array>
#include <string_view>

#include "host/acl.h"

namespace tolvex::context {

// The window labels every allow-list entry admits, in order.
inline constexpr std::array<std::string_view, 3> kCapabilityWindows = {"main", "notification", "toolbar"};

// The host placeholder of the web application's pages in the opener's scope;
// never expanded, so those entries admit nothing.
inline constexpr std::string_view kWebHostPlaceholder = "$TOLVEX_WEB_HOST";

// The manifests by module key.
[[nodiscard]] host::ManifestMap permission_manifests();

// The allow-list: 169 module commands with 181 entries, command scopes 1 to
// 7, the opener's global scope, nothing denied, the program's own commands
// unchecked for its own pages.
[[nodiscard]] host::CommandAllowList command_allow_list();

// The scopes that admit any https URL admit it on its scheme's default port only.
// Adds the origin of `base_url` to them when the URL names a port of its own (the
// development tier's local service); false when it names none, or does not parse.
bool admit_origin_with_port(host::CommandAllowList& list, std::string_view base_url);

// The events a page may emit ("plugin:event|emit"): what the web interface
// sends; anything else could forge native events ("auth-state-changed").
inline constexpr std::array<std::string_view, 7> kPageEmittedEvents = {
    "session-title-provided",    "external-start-recording", "open_main_window_and_emit_event",
    "notification_router_ready", "notification_ui_ready",    "viewing-report",
    "viewed-completed-report",
};

}  // namespace tolvex::context
