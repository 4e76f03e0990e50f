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
#include "context/permissions.h"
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
  std::mutex mutex;
  std::map<std::string, host::Grant> grants;  // by full command name

  host::Plugin over(std::string module, std::optional<host::Plugin> inner = std::nullopt) {
    host::InvokeHandler handler = inner ? inner->commands : host::InvokeHandler{};
    return host::Plugin{.name = module,
                        .setup = {},
                        .commands = [this, module, handler](host::Invocation& invocation) {
                          {
                            std::lock_guard lock(mutex);
                            grants["plugin:" + module + "|" + invocation.command] = invocation.grant;
                          }
                          if (handler) return handler(invocation);
                          invocation.respond(Answer::null());
                          return true;
                        }};
  }
  host::Grant grant(const std::string& full) {
    std::lock_guard lock(mutex);
    return grants.at(full);
  }
};

class ProgramAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& app = h.app();
    app.set_authority(std::make_shared<const host::CommandAuthority>(permission_manifests(), command_allow_list()));
    app.set_page_events(std::vector<std::string>(kPageEmittedEvents.begin(), kPageEmittedEvents.end()));
    for (const char* module : {"store", "http", "global-shortcut", "os", "sentry"}) {
      ASSERT_TRUE(app.plugins().add(probe.over(module)));
    }
    ASSERT_TRUE(app.plugins().add(probe.over("opener", host::opener_plugin(opener))));
    ASSERT_TRUE(app.plugins().add(host::app_module(
        {.name = "Tolvex", .version = "1.30.2", .identifier = "com.tolvex.desktop", .shell_version = "1.30.2"})));
    ASSERT_TRUE(app.plugins().add(host::window_module()));
    own.at_once("cmd_get_recording_state", host::args(), [] { return std::string("Idle"); });
    app.set_invoke_handler(own.handler());
    h.start();
  }

  HostHarness h{{page_window("main"), page_window("toolbar"), page_window("notification"), page_window("main2")}};
  Probe probe;
  host::Commands own;
  std::shared_ptr<platform::sim::SimOpener> opener = std::make_shared<platform::sim::SimOpener>();
};

Answer refused(const std::string& full) { return Answer::error("Command " + full + " not allowed by ACL"); }

TEST_F(ProgramAcl, PageCalls) {
  tolvex::testing::TempDir dir;
  const std::string file = (dir.path() / "notes.txt").string();
  ASSERT_TRUE(platform::write_file_atomic(file, "x").has_value());
  struct Case {
    std::string name;
    std::string window;
    std::string command;
    std::string args;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"store from the toolbar", "toolbar", "plugin:store|get", "{}", Answer::null()},
      {"a window command outside the list", "main", "plugin:window|set_size", "{}", refused("plugin:window|set_size")},
      {"a window the list does not name", "main2", "plugin:event|listen", "{}", refused("plugin:event|listen")},
      {"an own command from the notification window", "notification", "cmd_get_recording_state", "{}",
       Answer::json("\"Idle\"")},
      {"an unknown own command", "main", "cmd_nope", "{}", Answer::error("Command cmd_nope not found")},
      {"a listed module without a plugin", "main", "plugin:wdio|execute", "{}", Answer::error("plugin wdio not found")},
      {"a core module that is not registered", "main", "plugin:path|join", "{}", Answer::error("plugin path not found")},
      {"an app command the module does not answer", "main", "plugin:app|bundle_type", "{}",
       Answer::error("Command plugin:app|bundle_type not found")},
      {"the app version", "toolbar", "plugin:app|version", "{}", Answer::json("\"1.30.2\"")},
      {"the shell's version", "main", "plugin:app|shell_version", "{}", Answer::json("\"1.30.2\"")},
      {"a drag of the main window", "main", "plugin:window|start_dragging", "{}", Answer::null()},
      {"is_fullscreen of a named window", "main", "plugin:window|is_fullscreen", R"({"label":"toolbar"})",
       Answer::json("false")},
      {"register outside the empty default set", "main", "plugin:global-shortcut|register", "{}", Answer::null()},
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
      {"a forged event to one window", "toolbar", "plugin:event|emit_to",
       R"({"target":{"kind":"Any"},"event":"recording-state-changed"})",
       Answer::error("event recording-state-changed may not be emitted by a page")},
      {"open_path of a file", "main", "plugin:opener|open_path", R"({"path":)" + host::json_string(file) + "}",
       Answer::error("Not allowed to open path " + file)},
      {"open_path of a folder", "main", "plugin:opener|open_path",
       R"({"path":)" + host::json_string(dir.path().string()) + "}", Answer::null()},
      {"open_url through the global scope", "main", "plugin:opener|open_url", R"({"url":"https://help.example/"})",
       Answer::null()},
      {"open_url of a placeholder page", "main", "plugin:opener|open_url", R"({"url":"tolvex://auth/callback"})",
       Answer::error("Not allowed to open url tolvex://auth/callback")},
      {"reveal", "toolbar", "plugin:opener|reveal_item_in_dir", R"({"path":"/tmp/a.wav"})", Answer::null()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.call(c.command, c.args, std::nullopt, c.window), c.answer);
  }
  EXPECT_EQ(h.sim("main").state().drags, 1u);
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{dir.path().string(), "https://help.example/"}));

  // What reached the modules with their calls.
  auto store = probe.grant("plugin:store|get");
  EXPECT_EQ(store.entries.size(), 1u);
  EXPECT_EQ(store.command_scope, host::ScopeValues{});
  EXPECT_EQ(store.global_scope, host::ScopeValues{});
  const host::ScopeValues https{.allow = {json::Value(json::Object{{"url", "https://*"}})}, .deny = {}};
  auto fetch = probe.grant("plugin:http|fetch");
  EXPECT_EQ(fetch.entries.size(), 2u);
  EXPECT_EQ(fetch.command_scope, https);
  EXPECT_EQ(fetch.global_scope, host::ScopeValues{});
  EXPECT_EQ(h.call("plugin:http|fetch", "{}", std::nullopt, "notification"), Answer::null());
  EXPECT_EQ(probe.grant("plugin:http|fetch").command_scope, https);

  EXPECT_EQ(h.call("plugin:opener|open_url", R"({"url":"mailto:a@b.example"})"), Answer::null());
  auto open_url = probe.grant("plugin:opener|open_url");
  EXPECT_EQ(open_url.command_scope.allow.size(), 6u);
  EXPECT_EQ(open_url.global_scope.allow.size(), 4u);
  auto reveal = probe.grant("plugin:opener|reveal_item_in_dir");
  EXPECT_EQ(reveal.command_scope.allow.size(), 0u);
  EXPECT_EQ(reveal.global_scope.allow.size(), 4u);
  auto open_path = probe.grant("plugin:opener|open_path");
  EXPECT_EQ(open_path.command_scope.allow, std::vector<json::Value>{json::Value(json::Object{{"path", "/**"}})});

  // A page that is not the program's own is refused everything.
  h.sim("toolbar").navigate("https://evil.example/page");
  for (const char* command : {"cmd_get_recording_state", "plugin:store|get", "plugin:event|listen"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(h.call(command, "{}", std::nullopt, "toolbar"), refused(command));
  }
}

}  // namespace
}  // namespace tolvex::context
