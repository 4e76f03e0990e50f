#include "desktop/tray.h"

#include <gtest/gtest.h>

#include <future>

#include "desktop/main_window.h"
#include "desktop_fixture.h"
#include "host/in_memory_tray.h"
#include "support/fake_update_flows.h"

namespace tolvex::desktop::testing {
namespace {

// The menu as "label" lines, "-" for a separator.
std::vector<std::string> labels(const host::TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& entry : menu.entries()) {
    if (const auto* item = std::get_if<host::TrayMenuItem>(&entry)) {
      out.push_back(item->label);
    } else {
      out.emplace_back("-");
    }
  }
  return out;
}

struct TrayTest : DesktopFixture {
  std::shared_ptr<host::InMemoryTray> backend = std::make_shared<host::InMemoryTray>();
  std::shared_ptr<tolvex::testing::FakeUpdateFlows> updates = std::make_shared<tolvex::testing::FakeUpdateFlows>();
  std::shared_ptr<SystemTrayManager> tray = std::make_shared<SystemTrayManager>(
      app, SystemTrayManager::Neighbours{.tray = backend, .settings = settings, .user = user, .errors = reporter,
                                         .updates = updates, .tooltip = "Tolvex"});

  TrayTest() { tray->attach_recording(recording); }

  // Runs `work` on the main thread and waits for it.
  void on_main(std::function<void()> work) {
    std::promise<void> done;
    ASSERT_TRUE(app.run_on_main_thread([&] {
      work();
      done.set_value();
    }));
    done.get_future().wait();
  }
  // A refresh, then every build it scheduled and the update check it started.
  void refreshed() {
    tray->refresh();
    on_main([] {});
    settle();
    on_main([] {});
  }
  std::vector<std::string> menu() {
    auto icon = backend->icon();
    return icon ? labels(icon->menu) : std::vector<std::string>{"<no icon>"};
  }
  void click(std::string id) {
    on_main([&] { ASSERT_TRUE(backend->click(id)); });
    settle();
  }
  void hide_main() { ASSERT_TRUE(app.windows().get(kMainLabel)->hide()); }
};

using Lines = std::vector<std::string>;

TEST_F(TrayTest, MenusSignedOutSignedInAndWithMainHidden) {
  start();
  refreshed();
  EXPECT_EQ(menu(), (Lines{"Open Tolvex", "Quit Tolvex"}));
  EXPECT_EQ(backend->icon()->tooltip, "Tolvex");
  EXPECT_EQ(backend->icon()->picture, tray_picture(TrayPictureKind::app));
  EXPECT_EQ(backend->icon()->picture.rgba.size(), 6400u);
  user->sign_in("u-1");
  refreshed();
  EXPECT_EQ(menu(), (Lines{"Start Recording", "-", "Open Tolvex", "-", "Ask Tolvex", "-", "App Settings",
                           "Check for Updates", "Quit Tolvex"}));
  hide_main();
  refreshed();
  EXPECT_EQ(menu(), (Lines{"Start Recording", "-", "Open Tolvex", "Hide Toolbar", "-", "Ask Tolvex", "-",
                           "App Settings", "Check for Updates", "Quit Tolvex"}));
  // toggle-toolbar with show_toolbar absent writes false.
  click("toggle-toolbar");
  refreshed();
  EXPECT_EQ(menu()[3], "Show Toolbar");
  EXPECT_EQ(backend->builds(), 1u) << "later changes set the menu of the same icon";
}

TEST_F(TrayTest, TheToolbarItemFollowsTheSettingWrittenElsewhere) {
  start();
  ASSERT_TRUE(tray->listen_for_settings());
  user->sign_in("u-1");
  hide_main();
  refreshed();
  ASSERT_EQ(menu()[3], "Hide Toolbar");
  // The toolbar window closing itself writes the setting; the tray is not told otherwise.
  // The listener runs on the runtime and the build on the main thread: the menu is
  // read on the main thread until it follows.
  auto item = [&] {
    std::string label;
    on_main([&] { label = menu()[3]; });
    return label;
  };
  ASSERT_TRUE(settings->set_app_setting("show_toolbar", json::Value(false)));
  EXPECT_TRUE(eventually([&] { return item() == "Show Toolbar"; })) << item();
  ASSERT_TRUE(settings->set_app_setting("show_toolbar", json::Value(true)));
  EXPECT_TRUE(eventually([&] { return item() == "Hide Toolbar"; })) << item();
}

TEST_F(TrayTest, UnchangedInputsBuildOnceAndAFailedBuildIsTriedAgain) {
  start();
  backend->fail_with("no watcher");
  refreshed();
  refreshed();
  EXPECT_FALSE(backend->icon());
  // Told once, and no update check keeps retrying the build.
  EXPECT_EQ(reporter->messages(), Lines{"failed to build tray icon: no watcher"});
  EXPECT_EQ(updates->checks.load(), 0);
  backend->fail_with("");
  refreshed();
  refreshed();
  EXPECT_EQ(backend->builds(), 1u);
  EXPECT_EQ(backend->icon()->menu_sets, 0u);
}

TEST_F(TrayTest, AnUpdateFoundChangesPictureAndLabelAndCheckUpdatesInstalls) {
  updates->available = true;
  user->sign_in("u-1");
  start();
  refreshed();  // the first build starts the check; its end refreshes
  ASSERT_TRUE(eventually([&] { return tray->update_available(); }));
  on_main([] {});
  settle();
  on_main([] {});
  EXPECT_EQ(backend->icon()->picture, tray_picture(TrayPictureKind::update));
  EXPECT_EQ(menu()[7], "Install Update \u2913");
  tray->set_recording(true);
  refreshed();
  EXPECT_EQ(backend->icon()->picture, tray_picture(TrayPictureKind::recording));
  EXPECT_EQ(menu()[0], "Stop Recording");
  EXPECT_EQ(menu()[7], "Install Update \u2913");
  hide_main();
  click("check-updates");
  ASSERT_TRUE(eventually([&] { return updates->installs().size() == 1; }));
  EXPECT_EQ(updates->installs()[0].source, "tray");
  EXPECT_FALSE(updates->installs()[0].suppress_foreground);
  EXPECT_FALSE(sim(kMainLabel).state().visible) << "no window is shown";
  EXPECT_EQ(updates->checks.load(), 1) << "once an update is known no check starts";
}

TEST_F(TrayTest, UpdateFlowsAttachedAfterTheIconCheckAtOnceAndInstall) {
  auto late = std::make_shared<SystemTrayManager>(
      app, SystemTrayManager::Neighbours{.tray = backend, .settings = settings, .user = user, .tooltip = "Tolvex"});
  tray = late;
  user->sign_in("u-1");
  start();
  refreshed();
  EXPECT_EQ(menu()[7], "Check for Updates");
  updates->available = true;
  late->attach_update_flows(updates);
  ASSERT_TRUE(eventually([&] { return late->update_available(); }));
  on_main([] {});
  settle();
  on_main([] {});
  EXPECT_EQ(menu()[7], "Install Update \u2913");
  click("check-updates");
  ASSERT_TRUE(eventually([&] { return updates->installs().size() == 1; }));
  EXPECT_EQ(updates->installs()[0].source, "tray");
}

TEST_F(TrayTest, QuitWhileStoppedDefersToTheWebUiAndWhileIdleExits) {
  user->sign_in("u-1");
  start();
  refreshed();
  core::testing::EventRecorder quit{app.events(), std::string(kTryQuitWhileRecordingEvent)};
  hide_main();
  recording->set_state(records::CaptureState{records::CaptureState::Stopped{}});
  click("quit");
  ASSERT_TRUE(eventually([&] { return sim(kMainLabel).state().visible; }));
  EXPECT_EQ(quit.drain(), Lines{"null"});
  recording->set_state(records::CaptureState{});
  click("quit");
  harness.join();
  EXPECT_EQ(harness.ended_code(), 0);
}

// Where the desktop shows no icons the page offers the quit: it takes the
// same path as the menu's item.
TEST_F(TrayTest, TheIconCountsAsShownOnlyOnceBuiltOnADesktopThatShowsIconsAndItsQuitIsTheMenus) {
  user->sign_in("u-1");
  EXPECT_FALSE(tray->icon_shown());
  start();
  refreshed();
  EXPECT_TRUE(tray->icon_shown());
  backend->set_icons_shown(false);
  EXPECT_FALSE(tray->icon_shown());

  core::testing::EventRecorder quit{app.events(), std::string(kTryQuitWhileRecordingEvent)};
  hide_main();
  recording->set_state(records::CaptureState{records::CaptureState::Recording{}});
  tray->quit();
  // The quit shows main, then asks the page: wait for both.
  Lines asked;
  ASSERT_TRUE(eventually([&] {
    for (auto& payload : quit.drain()) asked.push_back(std::move(payload));
    return sim(kMainLabel).state().visible && !asked.empty();
  }));
  EXPECT_EQ(asked, Lines{"null"});
  recording->set_state(records::CaptureState{});
  tray->quit();
  harness.join();
  EXPECT_EQ(harness.ended_code(), 0);
}

// A recording's stop runs on a runtime worker and may be awaited by the main
// thread (the exit waits for it): the update check the stop starts must hand
// its refresh to the main thread, not wait for it there.
TEST_F(TrayTest, TheCheckAStopStartsDoesNotWaitForABusyMainThread) {
  user->sign_in("u-1");
  start();
  refreshed();
  tray->set_recording(true);
  refreshed();
  const int checks = updates->checks.load();

  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future();
  ASSERT_TRUE(app.run_on_main_thread([&] {
    holding.set_value();
    released.wait();
  }));
  holding.get_future().wait();
  auto stopped = std::make_shared<std::promise<void>>();
  auto returned = stopped->get_future();
  auto stop = [](std::shared_ptr<SystemTrayManager> t, std::shared_ptr<std::promise<void>> done)
      -> runtime::Awaitable<void> {
    t->set_recording(false);
    done->set_value();
    co_return;
  };
  (void)app.runtime().spawn(stop(tray, stopped));
  const bool in_time = returned.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(in_time) << "the stop's tray update waited for the busy main thread";
  returned.wait();

  on_main([] {});
  settle();
  on_main([] {});
  // At least the stop's own check ran (one the start began may still be counted).
  EXPECT_GE(updates->checks.load(), checks + 1);
  EXPECT_EQ(menu()[0], "Start Recording");
  EXPECT_EQ(backend->icon()->picture, tray_picture(TrayPictureKind::app));
}

TEST_F(TrayTest, ALeftClickShowsMainAndOtherPointerEventsDoNothing) {
  start();
  refreshed();
  hide_main();
  on_main([&] { ASSERT_TRUE(backend->point({.kind = host::TrayPointerEvent::Kind::click, .button = host::TrayPointerEvent::Button::right})); });
  on_main([] {});
  EXPECT_FALSE(sim(kMainLabel).state().visible);
  on_main([&] { ASSERT_TRUE(backend->point({.kind = host::TrayPointerEvent::Kind::click, .button = host::TrayPointerEvent::Button::left})); });
  on_main([] {});
  EXPECT_TRUE(sim(kMainLabel).state().visible);
}

}  // namespace
}  // namespace tolvex::desktop::testing
