// The program's command authority applied to page calls on the simulated
// host: what each window may call and what scopes reach the modules.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/context.h"
#include "context/permission_manifests.h"
#include "host/core_modules.h"
#include "host/desktop_plugins.h"
#include "host/harness.h"
#include "host/plugins.h"
#include "platform/files.h"
#include "platform/sim/opener.h"
#include "support/temp_dir.h"

namespace tolvex::context {
namespace {

using host::Answer;
using host::testing::HostHarness;
using host::testing::page_window;

// A plugin that keeps the grant of every call and then hands it to `inner`
// (or answers null).
struct Probe {
  // Guards the grants, as a page call may be handled on another thread than the one that asks for
  // them.
  std::mutex mutex;
  std::map<std::string, host::Grant> grants;  // by full command name

  // Takes over just the commands of `inner`; its setup is replaced by an empty one. The handler
  // keeps a pointer to this Probe, so the Probe has to stay in place while the plugin can be
  // called. A second call of the same command overwrites the grant of the first.
  host::Plugin over(std::string module, std::optional<host::Plugin> inner = std::nullopt) {
    host::InvokeHandler handler = inner ? inner->commands : host::InvokeHandler{};
    return host::Plugin{.name = module,
                        .setup = {},
                        .commands = [this, module, handler](host::Invocation& invocation) {
                          {
                            // The lock ends with this block, before the inner handler runs, so a
                            // handler that takes its time does not hold up grant().
                            std::lock_guard lock(mutex);
                            grants["plugin:" + module + "|" + invocation.command] = invocation.grant;
                          }
                          if (handler) return handler(invocation);
                          invocation.respond(Answer::null());
                          return true;
                        }};
  }
  // Returns a copy, so a later call cannot change what a test is looking at. at() throws when the
  // command never reached the module, which fails the test instead of passing off an empty grant
  // as a real one.
  host::Grant grant(const std::string& full) {
    std::lock_guard lock(mutex);
    return grants.at(full);
  }
};

// Puts the program's real manifests and allow list over simulated windows. Modules are replaced by
// probes where a test needs to know whether a call came through and with which scopes; the app and
// window modules are the host's own.
class ProgramAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& app = h.app();
    app.set_authority(std::make_shared<const host::CommandAuthority>(permission_manifests(), command_allow_list()));
    app.set_page_events(std::vector<std::string>(kPageEmittedEvents.begin(), kPageEmittedEvents.end()));
    // These probes have no inner plugin and answer null to whatever reaches them. With store
    // present, a refusal of a store command has to come from the authority and cannot be blamed on
    // an absent module.
    for (const char* module : {"store", "http", "global-shortcut", "os", "sentry"}) {
      ASSERT_TRUE(app.plugins().add(probe.over(module)));
    }
    // The opener keeps its real command code behind the probe, so its path and URL checks run,
    // while the simulated opener records what would have been opened.
    ASSERT_TRUE(app.plugins().add(probe.over("opener", host::opener_plugin(opener))));
    ASSERT_TRUE(app.plugins().add(host::app_module(
        {.name = "Tolvex", .version = "1.30.2", .identifier = "com.tolvex.desktop", .shell_version = "1.30.2"})));
    ASSERT_TRUE(app.plugins().add(host::window_module()));
    own.at_once("cmd_get_recording_state", host::args(), [] { return std::string("Idle"); });
    app.set_invoke_handler(own.handler());
    h.start();
  }

  // main2 is in no grant. Its label begins with "main" to show that labels are compared whole and
  // not by prefix.
  HostHarness h{{page_window("main"), page_window("toolbar"), page_window("notification"), page_window("main2")}};
  Probe probe;
  host::Commands own;
  std::shared_ptr<platform::sim::SimOpener> opener = std::make_shared<platform::sim::SimOpener>();
};

Answer refused(const std::string& full) { return Answer::error("Command " + full + " not allowed by ACL"); }

// Runs its cases in order against one app, then looks at the effects they left behind: drags,
// opened targets and recorded grants.
TEST_F(ProgramAcl, PageCalls) {
  tolvex::testing::TempDir dir;
  const std::string file = (dir.path() / "notes.txt").string();
  // The file has to exist on disk, because the cases below expect open_path to treat a file and
  // its folder differently.
  ASSERT_TRUE(platform::write_file_atomic(file, "x").has_value());
  struct Case {
    std::string name;
    std::string window;
    std::string command;
    std::string args;
    Answer answer;
  };
  // The answer tells how far a call got. A refusal comes first, even for a module that exists; a
  // granted call to a module nobody added, like dialog, answers "plugin dialog not found"; a
  // granted emit can still fail on the name of its event.
  const std::vector<Case> cases = {
      {"store, which no page sends", "toolbar", "plugin:store|get", "{}", refused("plugin:store|get")},
      {"a window command outside the list", "main", "plugin:window|set_size", "{}", refused("plugin:window|set_size")},
      {"a window the list does not name", "main2", "plugin:event|listen", "{}", refused("plugin:event|listen")},
      {"an own command from the notification window", "notification", "cmd_get_recording_state", "{}",
       Answer::json("\"Idle\"")},
      {"an unknown own command", "main", "cmd_nope", "{}", Answer::error("Command cmd_nope not found")},
      {"a granted module without a plugin", "main", "plugin:dialog|open", "{}", Answer::error("plugin dialog not found")},
      {"the app version", "toolbar", "plugin:app|version", "{}", Answer::json("\"1.30.2\"")},
      {"a drag of the main window", "main", "plugin:window|start_dragging", "{}", Answer::null()},
      {"is_fullscreen of a named window", "main", "plugin:window|is_fullscreen", R"({"label":"toolbar"})",
       Answer::json("false")},
      {"register_all", "main", "plugin:global-shortcut|register_all", "{}",
       refused("plugin:global-shortcut|register_all")},
      {"os hostname", "main", "plugin:os|hostname", "{}", refused("plugin:os|hostname")},
      {"os locale", "main", "plugin:os|locale", "{}", Answer::null()},
      {"sentry event", "main", "plugin:sentry|event", "{}", refused("plugin:sentry|event")},
      {"sentry envelope", "notification", "plugin:sentry|envelope", "{}", Answer::null()},
      {"fetch from main", "main", "plugin:http|fetch", "{}", Answer::null()},
      {"an emit the pages make", "notification", "plugin:event|emit", R"({"event":"notification_router_ready"})",
       Answer::null()},
      {"a forged native event", "main", "plugin:event|emit", R"({"event":"auth-state-changed","payload":{}})",
       Answer::error("event auth-state-changed may not be emitted by a page")},
      {"a forged native event from the toolbar", "toolbar", "plugin:event|emit",
       R"({"event":"recording-state-changed","payload":{}})",
       Answer::error("event recording-state-changed may not be emitted by a page")},
      {"open_path of a file", "main", "plugin:opener|open_path", R"({"path":)" + host::json_string(file) + "}",
       Answer::error("Not allowed to open path " + file)},
      {"open_path of a folder", "main", "plugin:opener|open_path",
       R"({"path":)" + host::json_string(dir.path().string()) + "}", Answer::null()},
      {"open_url through the global scope", "main", "plugin:opener|open_url", R"({"url":"https://help.example/"})",
       Answer::null()},
      {"open_url of a placeholder page", "main", "plugin:opener|open_url", R"({"url":"tolvex://auth/callback"})",
       Answer::error("Not allowed to open url tolvex://auth/callback")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.call(c.command, c.args, std::nullopt, c.window), c.answer);
  }
  EXPECT_EQ(h.sim("main").state().drags, 1u);
  // Just the folder and the web address got through, in the order of the cases. The file and the
  // program's own scheme were turned down before the opener was asked.
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{dir.path().string(), "https://help.example/"}));

  // What reached the modules with their calls.
  auto locale = probe.grant("plugin:os|locale");
  // One grant entry lets the call through, and it carries no scope of its own.
  EXPECT_EQ(locale.entries.size(), 1u);
  EXPECT_EQ(locale.command_scope, host::ScopeValues{});
  EXPECT_EQ(locale.global_scope, host::ScopeValues{});
  const host::ScopeValues https{.allow = {json::Value(json::Object{{"url", "https://*"}})}, .deny = {}};
  auto fetch = probe.grant("plugin:http|fetch");
  // Two entries grant fetch, yet together they give the module a single allowed pattern.
  EXPECT_EQ(fetch.entries.size(), 2u);
  EXPECT_EQ(fetch.command_scope, https);
  EXPECT_EQ(fetch.global_scope, host::ScopeValues{});
  EXPECT_EQ(h.call("plugin:http|fetch", "{}", std::nullopt, "notification"), Answer::null());
  // The probe now holds the grant of the notification window's call, which replaced main's, so
  // this compares the second window and not the first again.
  EXPECT_EQ(probe.grant("plugin:http|fetch").command_scope, https);

  EXPECT_EQ(h.call("plugin:opener|open_url", R"({"url":"mailto:a@b.example"})"), Answer::null());
  auto open_url = probe.grant("plugin:opener|open_url");
  // The scopes given with the command and those of the whole module reach the plugin as two
  // separate lists, 6 and 4 entries long, and are not merged on the way.
  EXPECT_EQ(open_url.command_scope.allow.size(), 6u);
  EXPECT_EQ(open_url.global_scope.allow.size(), 4u);
  auto open_path = probe.grant("plugin:opener|open_path");
  // The file and its folder both lie under this one pattern, so the different answers they got
  // above were not decided by the scope.
  EXPECT_EQ(open_path.command_scope.allow, std::vector<json::Value>{json::Value(json::Object{{"path", "/**"}})});

  // A page that is not the program's own is refused everything.
  h.sim("toolbar").navigate("https://evil.example/page");
  for (const char* command : {"cmd_get_recording_state", "plugin:store|get", "plugin:event|listen"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(h.call(command, "{}", std::nullopt, "toolbar"), refused(command));
  }
}

// Each window reaches the module commands its own pages send and no other: a
// script injected into the toolbar or a notification card cannot end the
// program, install an update or open a path.
TEST_F(ProgramAcl, EachWindowIsGrantedOnlyWhatItsPagesSend) {
  // One row is a module command and whether each of the three windows is granted it, which makes 3
  // calls a row.
  struct Case {
    std::string_view command;
    bool main;
    bool toolbar;
    bool notification;
  };
  const Case cases[] = {
      // Shared modules of every page.
      {"plugin:event|listen", true, true, true},
      {"plugin:event|emit", true, true, true},
      {"plugin:log|log", true, true, true},
      {"plugin:app|version", true, true, true},
      {"plugin:os|locale", true, true, true},
      {"plugin:mixpanel|register", true, true, true},
      {"plugin:sentry|envelope", true, true, true},
      {"plugin:http|fetch", true, true, true},
      {"plugin:http|fetch_read_body", true, true, true},
      // Each window's own.
      {"plugin:window|start_dragging", true, true, false},
      {"plugin:opener|open_url", true, false, true},
      {"plugin:opener|open_path", true, false, false},
      {"plugin:dialog|open", true, false, false},
      {"plugin:updater|check", true, false, false},
      {"plugin:updater|download", true, false, false},
      {"plugin:updater|install", true, false, false},
      {"plugin:process|restart", true, false, false},
      {"plugin:window|is_focused", true, false, false},
      // What no page sends.
      {"plugin:process|exit", false, false, false},
      {"plugin:updater|download_and_install", false, false, false},
      {"plugin:global-shortcut|register", false, false, false},
      {"plugin:global-shortcut|unregister", false, false, false},
      {"plugin:dialog|message", false, false, false},
      {"plugin:dialog|save", false, false, false},
      {"plugin:opener|reveal_item_in_dir", false, false, false},
      {"plugin:event|emit_to", false, false, false},
      {"plugin:store|set", false, false, false},
      {"plugin:shell|execute", false, false, false},
      {"plugin:autostart|enable", false, false, false},
      {"plugin:deep-link|get_current", false, false, false},
      {"plugin:app|shell_version", false, false, false},
      {"plugin:window|get_all_windows", false, false, false},
      {"plugin:mixpanel|track", false, false, false},
  };
  for (const auto& c : cases) {
    // The first pair is spelled out because it gives the list its element type; the braces after
    // it could not do so alone.
    for (auto [window, granted] : {std::pair{"main", c.main}, {"toolbar", c.toolbar}, {"notification", c.notification}}) {
      SCOPED_TRACE(std::string(window) + " " + std::string(c.command));
      const std::string command(c.command);
      // The same arguments go to all commands. They name an event that pages may emit, and a
      // command that wants something else may fail on them, which does not matter here.
      const Answer answer = h.call(command, R"({"event":"notification_router_ready"})", std::nullopt, window);
      if (granted) {
        // Some granted modules, dialog and updater for instance, are not added by the fixture and
        // answer an error. So a grant is shown by any answer other than the refusal.
        EXPECT_NE(answer, refused(command));
      } else {
        EXPECT_EQ(answer, refused(command));
      }
    }
  }
  // The arguments held neither a path nor a URL, so even the granted open calls must not have
  // opened anything.
  EXPECT_TRUE(opener->opened().empty());
}

}  // namespace
}  // namespace tolvex::context
