/*
 * Builds two tables from constants at each call: the manifests, which describe the permissions
 * each module defines, and the allow-list, which holds the resolved commands with their windows
 * and scopes. Small helpers turn command names into paired allow and deny entries, and the
 * manifest table is filled module by module through them. The allow-list is written out
 * separately, not derived from the manifests, so a new command usually has to be added to both.
 * While it is built, granted_windows looks up each command's full name in the page tables and
 * supplies its windows, and the numeric scope ids placed on entries are given their values at the
 * end.
 */
#include "context/permission_manifests.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::context {

namespace {

using host::AllowListEntry;
using host::PermissionEntry;
using host::PermissionGroup;
using host::PermissionManifest;
using host::ScopeValues;
using Names = std::initializer_list<std::string_view>;

// "allow-" / "deny-" + the command with every underscore as a hyphen.
std::string entry_name(std::string_view prefix, std::string_view command) {
  // The prefix is copied as it stands and only the command is rewritten: "allow-" with
  // "fetch_cancel_body" gives "allow-fetch-cancel-body". Default-set members written by hand must
  // use this hyphenated form to match an entry.
  std::string out(prefix);
  for (char c : command) out.push_back(c == '_' ? '-' : c);
  return out;
}

// The key is copied out before the entry is moved, because the evaluation order of function
// arguments is unspecified: reading the identifier in the same call that moves the entry could
// yield an emptied string. The result of emplace is ignored, so a clash of identifiers would not
// be reported here.
void add_entry(PermissionManifest& m, PermissionEntry entry) {
  std::string key = entry.identifier;
  m.permissions.emplace(std::move(key), std::move(entry));
}

// The two entries of each command.
void add_commands(PermissionManifest& m, Names commands) {
  for (std::string_view c : commands) {
    // Each entry fills just one of the two command lists, and with the command's original
    // underscores: "open_url" becomes the entry "allow-open-url" that allows "open_url". The
    // hyphenated form is only an identifier.
    add_entry(m, PermissionEntry{.identifier = entry_name("allow-", c), .allowed_commands = {std::string(c)}});
    add_entry(m, PermissionEntry{.identifier = entry_name("deny-", c), .denied_commands = {std::string(c)}});
  }
}

// Takes the members by value and moves them in, so their order is kept. Nothing here checks that a
// member names an existing entry.
PermissionGroup default_set(std::vector<std::string> members) {
  return PermissionGroup{.identifier = "default", .description = "", .members = std::move(members)};
}

// A core module: the default set is the allow entries of `defaults`, in order.
PermissionManifest core_module(Names defaults, Names others) {
  // Both lists get allow and deny entries, but only `defaults` reaches the default set. In
  // "core:webview", for example, "print" has "allow-print" and "deny-print" although the default
  // set leaves it out. Moving a name from one list to the other therefore changes what the default
  // set grants, not which entries exist.
  PermissionManifest m;
  std::vector<std::string> members;
  for (std::string_view c : defaults) members.push_back(entry_name("allow-", c));
  m.default_set = default_set(std::move(members));
  add_commands(m, defaults);
  add_commands(m, others);
  return m;
}

// A plugin: its commands and the default set's members as written.
PermissionManifest plugin(Names commands, Names members) {
  // The members are passed separately because they need not mirror the commands: a plugin may
  // leave a command out of its default set, order them differently, or name an entry that belongs
  // to no command, such as the opener's "allow-default-urls".
  PermissionManifest m;
  m.default_set = default_set(std::vector<std::string>(members.begin(), members.end()));
  add_commands(m, commands);
  return m;
}

// Scope values come in two shapes, an object with a "url" key or one with a "path" key; these
// helpers keep the key spelling the same wherever a scope is written.
json::Value url_value(std::string_view url) { return json::Value(json::Object{{"url", json::Value(url)}}); }
json::Value path_value(std::string_view path) { return json::Value(json::Object{{"path", json::Value(path)}}); }

// Used twice, for the opener manifest's "allow-default-urls" entry and for the opener's global
// scope in the allow-list, so a change here reaches both.
std::vector<json::Value> opener_default_urls() {
  return {url_value("mailto:*"), url_value("tel:*"), url_value("http://*"), url_value("https://*")};
}

}  // namespace

// The outer loop runs over kCapabilityWindows so that the result follows that order whatever the
// order of kWindowGrants. "plugin:opener|open_url" gives main and notification,
// "plugin:window|start_dragging" gives main and toolbar, and an unlisted name gives an empty
// vector. A window has two grants, and a command listed in both would add its label twice, so the
// shared list and a window's own list must stay disjoint.
std::vector<std::string> granted_windows(std::string_view full_name) {
  std::vector<std::string> out;
  for (std::string_view window : kCapabilityWindows) {
    for (const auto& grant : kWindowGrants) {
      if (grant.window != window) continue;
      if (std::find(grant.commands.begin(), grant.commands.end(), full_name) != grant.commands.end()) {
        out.emplace_back(window);
      }
    }
  }
  return out;
}

host::ManifestMap permission_manifests() {
  host::ManifestMap map;

  // This manifest has no commands of its own; its default set refers to the default sets of the
  // nine core modules below. A further core module has to be named here as well to be part of it.
  PermissionManifest core;
  core.default_set = default_set({"core:path:default", "core:event:default", "core:window:default",
                                  "core:webview:default", "core:app:default", "core:image:default",
                                  "core:resources:default", "core:menu:default", "core:tray:default"});
  map.emplace("core", std::move(core));

  // Core modules are keyed with the "core:" prefix here, while the allow-list names the same
  // module plain "app" and gets "plugin:app|version".
  map.emplace("core:app", core_module({"version", "name", "shell_version", "identifier", "bundle_type",
                                       "register_listener", "remove_listener", "supports_multiple_windows"},
                                      {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                                       "remove_data_store", "set_app_theme", "set_dock_visibility"}));
  map.emplace("core:event", core_module({"listen", "unlisten", "emit", "emit_to"}, {}));
  map.emplace("core:image", core_module({"new", "from_bytes", "from_path", "rgba", "size"}, {}));
  map.emplace("core:menu",
              core_module({"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                           "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                           "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                           "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
                          {}));
  map.emplace("core:path", core_module({"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                                        "basename", "is_absolute"},
                                       {}));
  map.emplace("core:resources", core_module({"close"}, {}));
  map.emplace("core:tray", core_module({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                        "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                        "set_icon_with_as_template", "set_show_menu_on_left_click"},
                                       {}));
  map.emplace("core:webview",
              core_module({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
                          {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
                           "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                           "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                           "webview_hide", "webview_show"}));
  map.emplace(
      "core:window",
      core_module(
          {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
           "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
           "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
           "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
           "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
          {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
           "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
           "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
           "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
           "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
           "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
           "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
           "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces",
           "show", "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}));

  map.emplace("autostart",
              plugin({"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}));
  map.emplace("deep-link", plugin({"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}));

  // "ask" and "confirm" are not commands: their entries allow or deny "message", which is why they
  // are added by hand instead of through add_commands, which would have named a command after
  // each. Denying either one thus names "message" itself.
  PermissionManifest dialog = plugin({"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
  for (std::string_view alias : {"ask", "confirm"}) {
    add_entry(dialog, PermissionEntry{.identifier = "allow-" + std::string(alias), .allowed_commands = {"message"}});
    add_entry(dialog, PermissionEntry{.identifier = "deny-" + std::string(alias), .denied_commands = {"message"}});
  }
  map.emplace("dialog", std::move(dialog));

  // The default set is empty, so the default grants nothing; the two commands the allow-list holds
  // for this plugin are listed there explicitly.
  map.emplace("global-shortcut",
              plugin({"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}));
  map.emplace("http", plugin({"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
                             {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
                              "allow-fetch-cancel-body"}));
  map.emplace("log", plugin({"log"}, {"allow-log"}));
  map.emplace(
      "mixpanel",
      plugin({"add_group", "alias", "get_distinct_id", "get_property", "identify", "people_append", "people_delete_user",
              "people_increment", "people_remove", "people_set", "people_set_once", "people_union", "people_unset",
              "register", "register_once", "remove_group", "reset", "set_group", "time_event", "track", "unregister"},
             {"allow-people-append", "allow-people-delete-user", "allow-people-increment", "allow-people-remove",
              "allow-people-set-once", "allow-people-union", "allow-people-unset", "allow-add-group", "allow-alias",
              "allow-get-distinct-id", "allow-get-property", "allow-people-set", "allow-remove-group", "allow-reset",
              "allow-set-group", "allow-time-event", "allow-track", "allow-identify", "allow-register",
              "allow-register-once", "allow-unregister"}));

  PermissionManifest opener = plugin({"open_path", "open_url", "reveal_item_in_dir"},
                                     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // This entry carries a scope and no command, so it adds URLs without allowing a call; the
  // commands come from the other two members of the default set.
  add_entry(opener, PermissionEntry{.identifier = "allow-default-urls", .scope_allow = opener_default_urls()});
  map.emplace("opener", std::move(opener));

  // "hostname" has its two entries but is absent from the default set, and the allow-list leaves
  // it out too.
  map.emplace("os", plugin({"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
                           {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type",
                            "allow-platform", "allow-version"}));
  map.emplace("process", plugin({"exit", "restart"}, {"allow-exit", "allow-restart"}));
  map.emplace("sentry", plugin({"breadcrumb", "envelope", "event"}, {"allow-envelope", "allow-breadcrumb"}));
  map.emplace("shell", plugin({"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}));
  map.emplace("store",
              plugin({"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                      "reset", "save", "set", "values"},
                     {"allow-load", "allow-get-store", "allow-set", "allow-get", "allow-has", "allow-delete",
                      "allow-clear", "allow-reset", "allow-keys", "allow-values", "allow-entries", "allow-length",
                      "allow-reload", "allow-save"}));
  map.emplace("updater", plugin({"check", "download", "download_and_install", "install"},
                                {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  map.emplace("wdio", plugin({"debug_plugin", "execute", "get_active_window_label", "get_window_states", "list_windows",
                              "log_frontend"},
                             {"wdio:allow-execute", "wdio:allow-log-frontend", "wdio:allow-debug-plugin",
                              "wdio:allow-get-active-window-label", "wdio:allow-get-window-states",
                              "wdio:allow-list-windows"}));
  // Has neither commands nor members; the module is present by its key alone.
  map.emplace("wdio-webdriver", plugin({}, {}));
  return map;
}

host::CommandAllowList command_allow_list(std::span<const std::string> service_origins) {
  host::CommandAllowList list;
  // Without an argument the entry has no scope id; with one it points to the command scope of that
  // number, filled in near the end of this function.
  auto entry = [](std::optional<std::uint64_t> scope = std::nullopt) {
    AllowListEntry e;
    e.scope_id = scope;
    return e;
  };
  // Each command of a module with one entry without scope, unless `entries`
  // gives its list; every entry admits the windows whose pages send the
  // command (window_grants), none for a command no page sends.
  auto module = [&](std::string_view name, Names commands,
                    std::initializer_list<std::pair<std::string_view, std::vector<AllowListEntry>>> entries = {}) {
    for (std::string_view c : commands) {
      // Starts from one plain entry; a match in `entries` replaces the whole list and does not add
      // to it. A name in `entries` that is missing from `commands` has no effect, since only
      // `commands` is walked.
      std::vector<AllowListEntry> list_of{entry()};
      for (const auto& [command, special] : entries) {
        if (command == c) list_of = special;
      }
      std::string full = "plugin:" + std::string(name) + "|" + std::string(c);
      // The full name must match the spelling in the page tables exactly, as in
      // "plugin:http|fetch". The windows are then written into every entry of the copied list, so
      // scoped and plain entries of a command admit the same windows, and shared lists such as
      // `two` stay unchanged for the next command.
      const auto windows = granted_windows(full);
      for (auto& e : list_of) e.window_patterns.assign(windows.begin(), windows.end());
      list.allowed.emplace(std::move(full), std::move(list_of));
    }
  };
  // Two equal entries for one command. With the scoped pairs these account for the 12 entries
  // beyond one per command: three for autostart, one for dialog, five for http, one for mixpanel
  // and two for opener, so 169 + 12 = 181.
  const auto two = std::vector<AllowListEntry>{entry(), entry()};
  // Gives a plain entry followed by one with the scope: scoped(3) yields an entry without an id
  // and an entry with id 3. Each id used here needs a matching command_scopes element below.
  auto scoped = [&](std::uint64_t id) { return std::vector<AllowListEntry>{entry(), entry(id)}; };

  module("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                 "supports_multiple_windows", "shell_version", "version"});
  module("autostart", {"disable", "enable", "is_enabled"}, {{"disable", two}, {"enable", two}, {"is_enabled", two}});
  module("deep-link", {"get_current"});
  module("dialog", {"message", "open", "save"}, {{"open", two}});
  module("event", {"emit", "emit_to", "listen", "unlisten"});
  module("global-shortcut", {"register", "unregister"});
  // The ids do not follow the order of the commands: fetch_send has 5, fetch_read_body 6 and
  // fetch_cancel_body 7. The loop below gives ids 3 to 7 equal contents, but the pairing matters
  // as soon as one of them is to differ.
  module("http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
         {{"fetch", scoped(3)},
          {"fetch_cancel", scoped(4)},
          {"fetch_cancel_body", scoped(7)},
          {"fetch_read_body", scoped(6)},
          {"fetch_send", scoped(5)}});
  module("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  module("log", {"log"});
  module("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"});
  module("mixpanel",
         {"add_group", "alias", "get_distinct_id", "get_property", "identify", "people_append", "people_delete_user",
          "people_increment", "people_remove", "people_set", "people_set_once", "people_union", "people_unset",
          "register", "register_once", "remove_group", "reset", "set_group", "time_event", "track", "unregister"},
         {{"register", two}});
  // open_path has the scoped entry alone, with no plain one beside it, unlike open_url. By the
  // page tables open_path admits main, open_url admits main and notification, and
  // reveal_item_in_dir admits no window.
  module("opener", {"open_path", "open_url", "reveal_item_in_dir"},
         {{"open_path", {entry(1)}}, {"open_url", scoped(2)}, {"reveal_item_in_dir", two}});
  module("os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"});
  module("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  module("process", {"exit", "restart"});
  module("resources", {"close"});
  module("sentry", {"breadcrumb", "envelope"});
  module("shell", {"execute", "open"});
  module("store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
                   "save", "set", "values"});
  module("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"});
  // The page tables list check, download and install for main, but not download_and_install, whose
  // entry therefore ends up with no windows.
  module("updater", {"check", "download", "download_and_install", "install"});
  module("wdio", {"debug_plugin", "execute", "get_active_window_label", "get_window_states", "list_windows",
                  "log_frontend"});
  module("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  // These are the 28 default commands of "core:window" plus start_dragging, which the manifest
  // keeps outside its default set.
  module("window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging", "theme", "title"});

  const std::string host(kWebHostPlaceholder);
  list.command_scopes.emplace(1, ScopeValues{.allow = {path_value("/**")}, .deny = {}});
  // Built beforehand because this value needs a second key, "queryParams", which path_value cannot
  // express.
  json::Object desktop_pages{{"path", json::Value(host + "/analytics/desktop/*")}, {"queryParams", json::Value(true)}};
  // Scope 2 belongs to open_url and mixes both shapes: web pages under the host placeholder use
  // "path", while the system settings links use "url". The sign-in page is listed twice, once bare
  // and once with its redirect query in percent-encoded form.
  list.command_scopes.emplace(
      2, ScopeValues{.allow = {path_value(host + "/analytics/signin"),
                               path_value(host + "/analytics/signin?redirectTo=tolvex%3A%2F%2Fauth%2Fcallback"),
                               url_value("ms-settings:privacy-microphone"),
                               url_value("x-apple.systempreferences:com.apple.preference.notifications?id=*"),
                               url_value("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"),
                               json::Value(std::move(desktop_pages))},
                     .deny = {}});
  // Covers the five ids given to the http commands above; a new scoped http command needs this
  // range extended. Each id gets its own list, the general https pattern first and then the
  // origins in the caller's order, so two origins make three values per scope and an empty span
  // leaves just the pattern.
  for (std::uint64_t id = 3; id <= 7; ++id) {
    ScopeValues fetch{.allow = {url_value("https://*")}, .deny = {}};
    for (const auto& origin : service_origins) fetch.allow.push_back(url_value(origin));
    list.command_scopes.emplace(id, std::move(fetch));
  }
  // Keyed by the plugin's name and not by a scope id, so it is separate from the numbered scopes 1
  // and 2 that single opener entries refer to.
  list.global_scopes.emplace("opener", ScopeValues{.allow = opener_default_urls(), .deny = {}});
  list.checks_app_commands = false;
  return list;
}

}  // namespace tolvex::context
