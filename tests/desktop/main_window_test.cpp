/*
 * Checks when the main window counts as hidden and which proxied events are passed on to it. The
 * proxy helper hands a raw JSON envelope to the handler directly, a recorder on the page event
 * collects what gets through, and the captured log shows why the others were turned away.
 */
#include "desktop/main_window.h"

#include <gtest/gtest.h>

#include "desktop_fixture.h"

namespace tolvex::desktop::testing {
namespace {

struct MainWindowTest : DesktopFixture {
  void proxy(std::string payload) {
    open_main_window_and_emit_event(app.windows(), app.events(), host::Event{.name = std::string(kOpenMainWindowEvent), .id = 7, .payload = std::move(payload)});
  }
  core::testing::EventRecorder pages{app.events(), "open-desktop-page"};
};

TEST_F(MainWindowTest, HiddenAndVisibleTests) {
  EXPECT_TRUE(is_main_window_hidden(app.windows())) << "never created";
  start();
  EXPECT_FALSE(is_main_window_hidden(app.windows()));
  // The minimise runs on the main thread, so the test polls for the new state before asking the
  // helpers.
  ASSERT_TRUE(app.run_on_main_thread([this] { sim(kMainLabel).user_minimize(); }));
  ASSERT_TRUE(eventually([&] { return sim(kMainLabel).state().minimized; }));
  EXPECT_TRUE(is_main_window_hidden(app.windows())) << "minimised, though its visibility answers true";
  EXPECT_FALSE(is_any_app_window_visible(app.windows())) << "only a minimised main";
  sim(kToolbarLabel).fail_queries_with("gone");
  EXPECT_TRUE(is_any_app_window_visible(app.windows())) << "a window whose state cannot be read counts as visible";
}

TEST_F(MainWindowTest, ProxiedEventsReachMainOnlyForTheirList) {
  start();
  // Hidden first, so that the next proxied event proves the window is shown even when its route is
  // then refused.
  ASSERT_TRUE(app.windows().get(kMainLabel)->hide());
  proxy(R"({"event":"open-desktop-page","data":{"pageRoute":"//evil.example"}})");
  EXPECT_TRUE(sim(kMainLabel).state().visible) << "main is shown first";
  proxy(R"({"event":"open-desktop-page","data":{"pageRoute":"/ask"}})");
  proxy(R"({"event":"auth-callback-handled","data":null})");
  proxy(R"({"event":"bad name!","data":null})");
  proxy(R"({"data":1})");
  EXPECT_EQ(logs.count("[app] failed forwarding proxied event 'open-desktop-page' to main: pageRoute must be a path of the app"), 1u);
  EXPECT_EQ(logs.count("[app] failed forwarding proxied event 'auth-callback-handled' to main: event may not be forwarded"), 1u);
  // Only the inner data object is forwarded, without the envelope that named the event.
  EXPECT_EQ(pages.drain(), std::vector<std::string>{R"({"pageRoute":"/ask"})"});
  EXPECT_EQ(logs.count("[app] failed to parse ProxyPayload from open_main_window_and_emit_event: missing field `event` | raw={\"data\":1}"), 1u);
  // The id is logged for all five calls, refused and unparsable ones included.
  EXPECT_EQ(logs.count("open_main_window_and_emit_event: 7"), 5u);
}

}  // namespace
}  // namespace tolvex::desktop::testing
