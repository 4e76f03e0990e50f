/*
 * Assembles the Context the app starts from: window list, security section, plugin settings,
 * package data, icon and command authority. The one-argument build_context takes the service URLs,
 * update feed and updater key from core::app_config, turns the service URLs into origins, and
 * calls the other overload, which does the assembling and throws std::runtime_error if the
 * built-in URL or version does not parse. deep_link_schemes and updater_settings read back the
 * JSON that plugin_settings wrote, so the key names on both sides must stay the same.
 */
#include "context/context.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "context/permission_manifests.h"
#include "core/config.h"
#include "tolvex/tier.h"
#include "tolvex/update_pubkey.h"

namespace tolvex::context {

namespace {

constexpr std::string_view kProductName = "Tolvex";
constexpr std::string_view kVersion = "1.30.2";
constexpr std::string_view kIdentifier = "com.tolvex.desktop";
constexpr std::string_view kDevUrl = "http://localhost:1420/";
constexpr std::string_view kDeepLinkScheme = "tolvex";

// The default window icon: a disc of the product colour on a transparent
// ground, with a softened rim.
constexpr DefaultIcon make_default_icon() {
  DefaultIcon icon{};
  constexpr int kSide = static_cast<int>(kDefaultIconSide);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // Measures from the pixel's centre in half pixels, so the disc is symmetric: on a side of
      // 32, dx runs over the odd numbers from -31 to 31.
      const int dx = 2 * x + 1 - kSide;
      const int dy = 2 * y + 1 - kSide;
      const int d2 = dx * dx + dy * dy;  // squared distance from the centre, in half pixels
      constexpr int kOuter = 30 * 30;
      constexpr int kInner = 27 * 27;
      std::uint8_t alpha = 0;
      if (d2 <= kInner) {
        alpha = 255;
      } else if (d2 <= kOuter) {
        // Alpha falls from 255 at 729 to 0 at 900 with the squared distance: at 800 it is 255 *
        // 100 / 171 = 149. Multiplying first keeps the integer division from giving 0.
        alpha = static_cast<std::uint8_t>(255 * (kOuter - d2) / (kOuter - kInner));
      }
      const auto at = static_cast<std::size_t>((y * kSide + x) * 4);
      icon[at] = 0x4b;
      icon[at + 1] = 0x3f;
      icon[at + 2] = 0xe0;
      icon[at + 3] = alpha;
    }
  }
  return icon;
}

// Context stores this array's address, so it must have static storage.
constexpr DefaultIcon kDefaultIcon = make_default_icon();

[[noreturn]] void fail_build(const std::string& what) { throw std::runtime_error(what); }

// Copies each part out of the parsed view. The port is set only when the text has one; the dev URL
// gives http, localhost, 1420 and a path of one slash.
ParsedUrl parse_dev_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) fail_build("invalid development URL `" + std::string(text) + "`: " + parsed.error().message());
  ParsedUrl out;
  out.text = std::string(parsed->buffer());
  out.scheme = std::string(parsed->scheme());
  out.host = std::string(parsed->host());
  if (parsed->has_port()) out.port = parsed->port_number();
  out.path = std::string(parsed->path());
  return out;
}

// Both windows start hidden. The labels are also what window_may_call compares, so a renamed
// window would lose its commands until that check is changed too.
std::vector<WindowSettings> configured_windows() {
  WindowSettings main;
  main.label = "main";
  main.create = true;
  main.url = "index.html";
  main.title = "Tolvex";
  main.width = 1200;
  main.height = 1000;
  main.x = 0;
  main.y = 0;
  main.center = true;
  main.min_width = 700;
  main.min_height = 728;
  main.prevent_overflow = host::PreventOverflow(true);
  main.visible = false;

  WindowSettings toolbar;
  toolbar.label = "toolbar";
  toolbar.create = true;
  toolbar.url = "/toolbar";
  toolbar.title = "Toolbar";
  toolbar.width = 320;
  toolbar.height = 55;
  toolbar.center = false;
  toolbar.visible = false;
  toolbar.resizable = false;
  toolbar.decorations = false;
  toolbar.transparent = true;
  toolbar.shadow = false;
  toolbar.always_on_top = true;
  toolbar.skip_taskbar = true;
  return {std::move(main), std::move(toolbar)};
}

json::Value plugin_settings(const UpdaterInputs& updater) {
  json::Object deep_link{
      {"desktop", json::Value(json::Object{{"schemes", json::Value(json::Array{json::Value(kDeepLinkScheme)})}})}};
  // An empty key from the caller falls back to the one built into the program.
  std::string pubkey = updater.pubkey.empty() ? std::string(generated::kUpdatePublicKeyFile) : updater.pubkey;
  json::Object update{{"endpoints", json::Value(json::Array{json::Value(updater.feed_url)})},
                      {"pubkey", json::Value(std::move(pubkey))}};
  return json::Value(json::Object{{"deep-link", json::Value(std::move(deep_link))},
                                  {"updater", json::Value(std::move(update))}});
}

}  // namespace

host::WindowConfig host_window_config(const WindowSettings& s) {
  host::WindowConfig c;
  c.label = s.label;
  c.title = s.title;
  c.url = s.url;
  c.inner_size = {s.width, s.height};
  // A position needs both coordinates; with only one set, none is passed. The toolbar sets
  // neither.
  if (s.x && s.y) c.position = host::LogicalPosition{*s.x, *s.y};
  c.visible = s.visible;
  c.focus = s.focus;
  c.resizable = s.resizable;
  c.decorations = s.decorations;
  c.always_on_top = s.always_on_top;
  c.skip_taskbar = s.skip_taskbar;
  c.transparent = s.transparent;
  c.shadow = s.shadow;
  c.create = s.create;
  c.center = s.center;
  // One minimum is enough here, and the other becomes 0: a width of 700 alone gives 700 by 0.
  if (s.min_width || s.min_height) c.min_inner_size = host::LogicalSize{s.min_width.value_or(0), s.min_height.value_or(0)};
  c.prevent_overflow = s.prevent_overflow;
  c.focusable = s.focusable;
  c.maximizable = s.maximizable;
  c.minimizable = s.minimizable;
  c.closable = s.closable;
  c.maximized = s.maximized;
  c.fullscreen = s.fullscreen;
  c.drag_drop = s.drag_drop_enabled;
  c.zoom_hotkeys = s.zoom_hotkeys_enabled;
  return c;
}

Context build_context(host::EmbeddedAssets assets, const UpdaterInputs& updater,
                      std::span<const std::string> service_origins) {
  ShellConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows = configured_windows();
  config.security = SecuritySection{.capabilities = {"default", "desktop-capability"},
                                    .content_security_policy = std::string(host::kContentSecurityPolicy),
                                    .freeze_prototype = false,
                                    .asset_protocol_enabled = false,
                                    .asset_protocol_scope = {}};
  config.build = BuildSection{.dev_url = parse_dev_url(kDevUrl), .frontend_dist = "../dist"};
  config.bundle_icons = {"icons/128x128@2x.png", "icons/128x128.png", "icons/32x32.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.plugins = plugin_settings(updater);

  auto version = parse_semver(kVersion);
  if (!version) fail_build(version.error().message());
  PackageInfo package{.name = std::string(kProductName),
                      .version = std::move(*version),
                      .authors = "you",
                      .description = "",
                      .crate_root = "tolvex_desktop"};

  auto authority = std::make_shared<const host::CommandAuthority>(permission_manifests(),
                                                                 command_allow_list(service_origins));
  return Context{.config = std::move(config),
                 .package = std::move(package),
                 .default_window_icon = &kDefaultIcon,
                 .assets = host::AssetProvider(assets),
                 .authority = std::move(authority)};
}

Context build_context(host::EmbeddedAssets assets) {
  const auto& config = core::app_config();
  const std::string services[] = {config.api_base_url, config.feature_gate_base_url};
  return build_context(assets, UpdaterInputs{.feed_url = config.update_feed_url, .pubkey = config.updater_pubkey},
                       explicit_port_origins(services));
}

// Keeps the scheme and authority of http and https URLs that name a port other than the scheme's
// default. Anything else is skipped without an error, so the result can be shorter than the input
// or empty.
std::vector<std::string> explicit_port_origins(std::span<const std::string> urls) {
  std::vector<std::string> out;
  for (std::string_view url : urls) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) continue;
    const std::string_view scheme = url.substr(0, scheme_end);
    if (scheme != "https" && scheme != "http") continue;
    const std::string_view rest = url.substr(scheme_end + 3);
    // The authority ends at the first slash, question mark or hash: host:8443/v1 leaves host:8443.
    // With none of them, substr takes the whole rest.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User info would end up in the origin, so such URLs are left out.
    if (authority.find('@') != std::string_view::npos) continue;
    const auto close = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon inside the brackets belongs to an IPv6 address. In [::1] the last colon is at 2 and
    // the bracket at 4, so there is no port; in [::1]:8080 the colon is at 5.
    if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) continue;
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Only the scheme's own default is dropped: 443 goes for https but stays for http.
    if (port == (scheme == "https" ? "443" : "80")) continue;
    std::string origin = std::string(scheme) + "://" + std::string(authority);
    // Duplicates are matched by exact text, and the first one keeps its place.
    if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
  }
  return out;
}

// If schemes is not an array the result is empty, and entries that are not strings are skipped.
std::vector<std::string> deep_link_schemes(const ShellConfig& config) {
  std::vector<std::string> out;
  if (const auto* schemes = config.plugins["deep-link"]["desktop"]["schemes"].as_array()) {
    for (const auto& s : *schemes) {
      if (const auto* text = s.as_string()) out.push_back(*text);
    }
  }
  return out;
}

UpdaterSettings updater_settings(const ShellConfig& config) {
  UpdaterSettings out;
  const json::Value& updater = config.plugins["updater"];
  if (const auto* endpoints = updater["endpoints"].as_array()) {
    for (const auto& e : *endpoints) {
      if (const auto* text = e.as_string()) out.endpoints.push_back(*text);
    }
  }
  // Without a string here, pubkey keeps its default value.
  if (const auto* key = updater["pubkey"].as_string()) out.pubkey = *key;
  return out;
}

}  // namespace tolvex::context
