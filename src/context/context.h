// context: the application context, the compiled-in record the shell is built
// from: the product identity, the windows created at start, the build and
// bundle sections, the security section, the deep-link and updater plugin
// settings, the package information, the default window icon, the provider
// of the embedded web interface and the command authority (the permission
// manifests and the allow-list, context/permission_manifests.h).
//
// `build_context` makes it once per process, on the "gen-ctx-create" thread
// (8 MiB stack) the start-up waits for; nothing changes it afterwards, so any
// thread may read it.
//
//   context::Context ctx = context::build_context(generated::web_assets());
//   for (const auto& w : ctx.config.windows) host_windows.push_back(context::host_window_config(w));
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/semver.h"
#include "host/acl.h"
#include "host/assets.h"
#include "host/windows.h"
#include "json/value.h"

namespace tolvex::context {

// The settings of one configured window, every key of the configuration;
// "absent" keys (the shell's default holds) are empty optionals. Sizes and
// positions are logical pixels.
struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;  // an app path ("index.html", "/toolbar")
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<host::PreventOverflow> prevent_overflow;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  std::optional<std::string> window_classname;
  std::optional<std::string> theme;
  std::optional<std::string> background_color;
  std::optional<json::Value> window_effects;
  std::optional<std::string> parent;
  std::optional<std::string> user_agent;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_throttling;
  bool javascript_disabled = false;
  enum class ScrollBarStyle : std::uint8_t { standard } scroll_bar_style = ScrollBarStyle::standard;
  bool general_autofill_enabled = true;
};

// The keys the window backends act on.
[[nodiscard]] host::WindowConfig host_window_config(const WindowSettings& settings);

// A URL as the build section keeps it, parsed when the context is built.
struct ParsedUrl {
  std::string text;  // normalised
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};

struct BuildSection {
  ParsedUrl dev_url;            // "http://localhost:1420/"
  std::string frontend_dist;    // "../dist": its files are the embedded assets
};

struct SecuritySection {
  std::vector<std::string> capabilities;  // "default", "desktop-capability"
  // The policy of every HTML answer (host::kContentSecurityPolicy).
  std::string content_security_policy;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
};

struct ShellConfig {
  std::string product_name;  // "Tolvex"
  std::string version;       // "1.30.2"
  std::string identifier;    // "com.tolvex.desktop"
  std::vector<WindowSettings> windows;  // main, toolbar
  BuildSection build;
  std::vector<std::string> bundle_icons;
  SecuritySection security;
  // One object per plugin key, in order: "deep-link", "updater".
  json::Value plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_root;  // tolvex_desktop
};

inline constexpr std::size_t kDefaultIconSide = 32;
using DefaultIcon = std::array<std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4>;  // RGBA rows from the top

struct Context {
  ShellConfig config;
  PackageInfo package;
  const DefaultIcon* default_window_icon = nullptr;  // compiled in
  host::AssetProvider assets;
  std::shared_ptr<const host::CommandAuthority> authority;
};

// The updater's settings where they do not come from constants.
struct UpdaterInputs {
  std::string feed_url;  // AppConfig::update_feed_url
  std::string pubkey;    // AppConfig::updater_pubkey; empty: the build's generated key
};

// The context, filled in order: identity, windows, security, build section,
// bundle icons, plugin settings, package information, manifests, allow-list,
// command authority. Throws std::runtime_error when the development URL or
// the version does not parse (the start-up then ends with 101).
// `service_origins` go to the HTTP plugin's scopes (command_allow_list).
[[nodiscard]] Context build_context(host::EmbeddedAssets assets, const UpdaterInputs& updater,
                                    std::span<const std::string> service_origins = {});
// The same with the process configuration (core::app_config()); the page's
// requests may reach the API and the feature-gate service also where their
// configured addresses name a port other than the scheme's own.

[[nodiscard]] Context build_context(host::EmbeddedAssets assets);

// "scheme://host:port" of each https or http address in `urls` that names a
// port other than its scheme's default (443, 80), once each, in order; the
// rest are already within the HTTP plugin's "https://*".
[[nodiscard]] std::vector<std::string> explicit_port_origins(std::span<const std::string> urls);

// What the plugin settings name.
[[nodiscard]] std::vector<std::string> deep_link_schemes(const ShellConfig& config);
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};
[[nodiscard]] UpdaterSettings updater_settings(const ShellConfig& config);

}  // namespace tolvex::context
