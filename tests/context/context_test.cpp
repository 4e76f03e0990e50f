// build_context: the windows, the plugin settings, the package version and
// what the context carries.
#include "context/context.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "tolvex/web_assets.h"

namespace tolvex::context {
namespace {

// Builds one context from the embedded web assets and checks it section by section: both windows
// as configured and as handed to the backends, plugin settings, package version, icon and
// permission data. The helper's feed URL and 152-character key are fixed, so the serialized plugin
// settings can be compared in full. Tests that need other inputs call build_context themselves,
// once without a key and once with an extra service origin. Expected values are literals, so a
// change to the configuration has to be repeated here.
Context build() {
  return build_context(generated::web_assets(),
                       {.feed_url = "https://updates.example/updates/latest.json", .pubkey = std::string(152, 'K')});
}

TEST(BuildContext, Windows) {
  const Context ctx = build();
  // Fatal on purpose: the references below index both elements, and they point into ctx, which has
  // to outlive them.
  ASSERT_EQ(ctx.config.windows.size(), 2u);
  const WindowSettings& main = ctx.config.windows[0];
  const WindowSettings& toolbar = ctx.config.windows[1];

  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create);
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tolvex");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 1000);
  EXPECT_EQ(main.x, 0);
  EXPECT_EQ(main.y, 0);
  EXPECT_TRUE(main.center);
  EXPECT_EQ(main.min_width, 700);
  EXPECT_EQ(main.min_height, 728);
  EXPECT_FALSE(main.max_width || main.max_height);
  // Comparing with an engaged optional tells "set to true" from "not set"; an empty optional would
  // fail here.
  EXPECT_EQ(main.prevent_overflow, std::optional<host::PreventOverflow>(true));
  // Together with create being true, this means the window is made at startup but stays hidden
  // until something shows it. The toolbar has the same pairing.
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.focus && main.focusable && main.resizable && main.maximizable && main.minimizable && main.closable);
  EXPECT_TRUE(main.decorations && main.shadow);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.always_on_bottom || main.skip_taskbar);
  EXPECT_FALSE(main.maximized || main.fullscreen || main.visible_on_all_workspaces || main.content_protected);

  EXPECT_EQ(toolbar.label, "toolbar");
  EXPECT_TRUE(toolbar.create);
  EXPECT_EQ(toolbar.url, "/toolbar");
  EXPECT_EQ(toolbar.title, "Toolbar");
  EXPECT_EQ(toolbar.width, 320);
  EXPECT_EQ(toolbar.height, 55);
  EXPECT_FALSE(toolbar.x || toolbar.y || toolbar.min_width || toolbar.prevent_overflow);
  EXPECT_FALSE(toolbar.center || toolbar.visible || toolbar.resizable || toolbar.decorations || toolbar.shadow);
  EXPECT_TRUE(toolbar.transparent && toolbar.always_on_top && toolbar.skip_taskbar);
  EXPECT_TRUE(toolbar.focus && toolbar.focusable && toolbar.maximizable && toolbar.minimizable && toolbar.closable);

  // Iterates over pointers so that neither settings object is copied; the trace label tells which
  // window failed.
  for (const auto* w : {&main, &toolbar}) {
    SCOPED_TRACE(w->label);
    EXPECT_TRUE(w->drag_drop_enabled && w->general_autofill_enabled);
    EXPECT_FALSE(w->incognito || w->zoom_hotkeys_enabled || w->browser_extensions_enabled || w->use_https_scheme ||
                 w->javascript_disabled);
    EXPECT_FALSE(w->theme || w->background_color || w->window_effects || w->parent || w->user_agent ||
                 w->additional_browser_args || w->proxy_url || w->data_directory || w->devtools ||
                 w->background_throttling || w->window_classname);
  }

  // What the backends get.
  const host::WindowConfig m = host_window_config(main);
  // The separate width and height numbers arrive as one size value each: 1200 and 1000 as the
  // inner size, 700 and 728 as the minimum.
  EXPECT_EQ(m.inner_size, (host::LogicalSize{1200, 1000}));
  EXPECT_EQ(m.min_inner_size, (host::LogicalSize{700, 728}));
  EXPECT_TRUE(m.center && m.create && m.drag_drop && !m.visible && !m.zoom_hotkeys);
  EXPECT_EQ(m.prevent_overflow, std::optional<host::PreventOverflow>(true));
  const host::WindowConfig t = host_window_config(toolbar);
  EXPECT_EQ(t.url, "/toolbar");
  // Coordinates and a minimum width that the toolbar leaves unset must arrive as no position and
  // no minimum size, not as zeros.
  EXPECT_FALSE(t.position || t.min_inner_size || t.center || t.visible || t.resizable || t.decorations || t.shadow);
  EXPECT_TRUE(t.transparent && t.always_on_top && t.skip_taskbar);
}

TEST(BuildContext, SectionsAndPluginSettings) {
  const Context ctx = build();
  EXPECT_EQ(ctx.config.product_name, "Tolvex");
  EXPECT_EQ(ctx.config.version, "1.30.2");
  EXPECT_EQ(ctx.config.identifier, "com.tolvex.desktop");
  EXPECT_EQ(ctx.config.build.dev_url.text, "http://localhost:1420/");
  EXPECT_EQ(ctx.config.build.dev_url.host, "localhost");
  EXPECT_EQ(ctx.config.build.dev_url.port, 1420);
  EXPECT_EQ(ctx.config.build.frontend_dist, "../dist");
  EXPECT_EQ(ctx.config.bundle_icons, (std::vector<std::string>{"icons/128x128@2x.png", "icons/128x128.png",
                                                               "icons/32x32.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(ctx.config.security.capabilities, (std::vector<std::string>{"default", "desktop-capability"}));
  EXPECT_EQ(ctx.config.security.content_security_policy, host::kContentSecurityPolicy);

  // Compares the serialized text, so key order and the absence of whitespace are pinned along with
  // the values.
  EXPECT_EQ(json::to_string(ctx.config.plugins),
            R"({"deep-link":{"desktop":{"schemes":["tolvex"]}},"updater":{"endpoints":)"
            R"(["https://updates.example/updates/latest.json"],"pubkey":")" + std::string(152, 'K') + R"("}})");
  EXPECT_EQ(deep_link_schemes(ctx.config), std::vector<std::string>{"tolvex"});
  auto updater = updater_settings(ctx.config);
  EXPECT_EQ(updater.endpoints, std::vector<std::string>{"https://updates.example/updates/latest.json"});
  // Without a configured key the build's own is used.
  auto generated_key = updater_settings(build_context(generated::web_assets(), {.feed_url = "f"}).config).pubkey;
  // Only the length is compared, so the built-in key can be replaced without touching this test.
  EXPECT_EQ(generated_key.size(), 152u);

  EXPECT_EQ(ctx.package.name, "Tolvex");
  EXPECT_EQ(ctx.package.authors, "you");
  EXPECT_EQ(ctx.package.description, "");
  EXPECT_EQ(ctx.package.crate_root, "tolvex_desktop");
  EXPECT_EQ(ctx.package.version.core, (std::array<std::uint64_t, 3>{1, 30, 2}));
  EXPECT_TRUE(ctx.package.version.pre.empty() && ctx.package.version.build.empty());
  EXPECT_LT(parse_semver("1.30.1").value(), ctx.package.version);
  EXPECT_LT(ctx.package.version, parse_semver("1.31.0").value());
  // A pre-release sorts before the release with the same core numbers.
  EXPECT_LT(parse_semver("1.30.2-rc.1").value(), ctx.package.version);
  // Numeric identifiers compare as numbers: 2 is below 10, though as text "10" would come first.
  EXPECT_LT(parse_semver("1.30.2-rc.2").value(), parse_semver("1.30.2-rc.10").value());
  // A purely numeric identifier ranks below an alphanumeric one, so "2" precedes "alpha".
  EXPECT_LT(parse_semver("1.30.2-2").value(), parse_semver("1.30.2-alpha").value());
  // All three core numbers are required; two are refused, not padded with a zero.
  EXPECT_FALSE(parse_semver("1.30").has_value());

  ASSERT_NE(ctx.default_window_icon, nullptr);
  // 32 x 32 pixels at 4 bytes each make 4096.
  EXPECT_EQ(ctx.default_window_icon->size(), 4096u);
  EXPECT_EQ((*ctx.default_window_icon)[3], 0);  // a transparent corner
  // Alpha is the fourth byte of a pixel. Row 16, column 16 is pixel 16 * 32 + 16 = 528, so its
  // alpha sits at 528 * 4 + 3 = 2115 and must be opaque.
  EXPECT_EQ((*ctx.default_window_icon)[(16 * 32 + 16) * 4 + 3], 255);
  EXPECT_NE(ctx.assets.find("/index.html"), nullptr);
  ASSERT_NE(ctx.authority, nullptr);
  EXPECT_EQ(ctx.authority->manifests().size(), 26u);
  EXPECT_EQ(ctx.authority->allow_list().allowed.size(), 169u);
}

TEST(BuildContext, ServicesOnTheirOwnPortsJoinTheHttpScopesBesideTheDefaultPort) {
  // The first two share an origin and yield one entry. Dropped are URLs with no port, with an
  // empty port or with https's own 443, the one with user info, and the ftp one.
  const std::vector<std::string> urls = {"https://127.0.0.1:8443",  "https://127.0.0.1:8443/telemetry/gates",
                                         "https://api.example/v1",  "https://api.example:443/",
                                         "http://[::1]:9000/x?y=1", "http://[::1]/x",
                                         "https://u@h:1/",          "ftp://h:21/",
                                         "https://h:/"};
  // Path and query are cut off, the brackets of the IPv6 host stay, and results keep the order of
  // first appearance.
  EXPECT_EQ(explicit_port_origins(urls), (std::vector<std::string>{"https://127.0.0.1:8443", "http://[::1]:9000"}));

  const std::string origin = "https://127.0.0.1:8443";
  const Context ctx = build_context(generated::web_assets(), {.feed_url = "f"}, std::span(&origin, 1));
  const auto url = [](std::string_view u) { return json::Value(json::Object{{"url", json::Value(u)}}); };
  // Scopes 3 to 7 are the ones carried by the five http fetch commands, and each has to receive
  // the extra origin.
  for (std::uint64_t id = 3; id <= 7; ++id) {
    // The order matters in this comparison: the general https pattern stays first and the service
    // origin is appended.
    EXPECT_EQ(ctx.authority->allow_list().command_scopes.at(id).allow,
              (std::vector<json::Value>{url("https://*"), url(origin)}))
        << id;
  }
  // With no origins passed, the scope keeps its single pattern.
  EXPECT_EQ(build().authority->allow_list().command_scopes.at(3).allow, std::vector<json::Value>{url("https://*")});
}

}  // namespace
}  // namespace tolvex::context
