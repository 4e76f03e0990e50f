// The tray facility over the in-memory tray, and the test-control op that
// reads and clicks it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "host/headless/test_control.h"
#include "host/in_memory_tray.h"
#include "json/writer.h"
#include "support/temp_dir.h"
#include "support/test_control_client.h"

namespace tolvex::host {
namespace {

// Four bytes a pixel: 2 x 2 x 4 = 16. Different fills make pictures that compare unequal, which
// shows later which one the tray holds.
TrayPicture picture(std::uint8_t fill) { return {.width = 2, .height = 2, .rgba = std::vector<std::uint8_t>(16, fill)}; }

// "-" stands for a separator; any other id becomes an item, so "quit" is labelled "Label quit".
// Equal lists give equal menus, and the tests compare against freshly made ones.
TrayMenu menu_of(std::initializer_list<std::string> ids) {
  TrayMenu menu;
  for (const auto& id : ids) {
    if (id == "-") {
      menu.add_separator();
    } else {
      EXPECT_TRUE(menu.add_item(id, "Label " + id).has_value());
    }
  }
  return menu;
}

// A refused item leaves the menu as it was, so one entry remains after three calls.
TEST(TrayMenu, RefusesEmptyAndDuplicateIds) {
  TrayMenu menu;
  ASSERT_TRUE(menu.add_item("open", "Open").has_value());
  EXPECT_EQ(menu.add_item("", "Nothing").error().message(), "tray menu item id is empty");
  EXPECT_EQ(menu.add_item("open", "Again").error().message(), "duplicate tray menu item id `open`");
  EXPECT_EQ(menu.entries().size(), 1U);
}

TEST(TrayPicture, SizeMustMatchTheBytes) {
  EXPECT_TRUE(check_picture(picture(1)).has_value());
  // 40 x 40 x 4 = 6400, so 6399 is one byte short.
  EXPECT_EQ(check_picture({.width = 40, .height = 40, .rgba = std::vector<std::uint8_t>(6399)}).error().message(),
            "tray picture of 40 x 40 needs 6400 bytes, got 6399");
  EXPECT_FALSE(check_picture({}).has_value());
}

TEST(InMemoryTray, BuildsUpdatesAndDeliversTheUsersActions) {
  InMemoryTray tray;
  EXPECT_FALSE(tray.icon().has_value());
  EXPECT_EQ(tray.click("quit").error().message(), "no tray icon");

  // The callbacks capture both vectors by reference, so these must still exist at every click and
  // point below.
  std::vector<std::string> picked;
  std::vector<TrayPointerEvent> pointed;
  TrayMenu menu = menu_of({"open", "-", "quit"});
  // Added by hand because menu_of makes no disabled items.
  ASSERT_TRUE(menu.add_item("later", "Later", /*enabled=*/false).has_value());
  auto icon = tray.build({.id = "app-tray",
                          .tooltip = "App",
                          .picture = picture(1),
                          .menu = menu,
                          .on_menu = [&](const std::string& id) { picked.push_back(id); },
                          .on_pointer = [&](const TrayPointerEvent& e) { pointed.push_back(e); }});
  ASSERT_TRUE(icon.has_value()) << icon.error().message();
  ASSERT_TRUE(tray.icon().has_value());
  EXPECT_EQ(tray.icon()->menu, menu);
  EXPECT_EQ(tray.builds(), 1U);

  // Of the three clicks only this one reaches on_menu. An unknown id and a disabled item are
  // answered with an error and no callback, so picked ends with one entry.
  ASSERT_TRUE(tray.click("quit").has_value());
  EXPECT_EQ(tray.click("missing").error().message(), "no tray menu item `missing`");
  EXPECT_EQ(tray.click("later").error().message(), "tray menu item `later` is disabled");
  ASSERT_TRUE(tray.point({.button = TrayPointerEvent::Button::left}).has_value());
  EXPECT_EQ(picked, std::vector<std::string>{"quit"});
  ASSERT_EQ(pointed.size(), 1U);
  EXPECT_EQ(pointed[0].button, TrayPointerEvent::Button::left);

  // Updating in place: a new menu and picture, same build.
  ASSERT_TRUE((*icon)->set_menu(menu_of({"quit"})).has_value());
  ASSERT_TRUE((*icon)->set_picture(picture(2)).has_value());
  // The size asks for 16 bytes and none are given. The refused picture neither replaces the one
  // before it nor counts, so picture_sets stays at 1 below.
  EXPECT_FALSE((*icon)->set_picture({.width = 2, .height = 2}).has_value());
  auto state = tray.icon();
  EXPECT_EQ(state->menu, menu_of({"quit"}));
  EXPECT_EQ(state->picture, picture(2));
  EXPECT_EQ(state->menu_sets, 1U);
  EXPECT_EQ(state->picture_sets, 1U);
  // This item was in the menu given to build; set_menu replaced the whole menu rather than adding
  // to it.
  EXPECT_EQ(tray.click("open").error().message(), "no tray menu item `open`");

  // The arrow reaches the owning pointer inside the result, so this destroys the icon itself, and
  // the tray then has none.
  icon->reset();
  EXPECT_FALSE(tray.icon().has_value());
  EXPECT_EQ(tray.point({}).error().message(), "no tray icon");
}

TEST(InMemoryTray, AFailedBuildLeavesNoIconAndAnOlderIconCannotTouchANewerOne) {
  InMemoryTray tray;
  // Makes the operations that follow fail with this text, here a build and further down a
  // set_menu.
  tray.fail_with("no notification area");
  auto failed = tray.build({.id = "app-tray", .picture = picture(1)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no notification area");
  EXPECT_FALSE(tray.icon().has_value());
  // Only builds that succeed are counted.
  EXPECT_EQ(tray.builds(), 0U);
  tray.fail_with("");

  // Both use the same id, and the second build takes the place of the first while the first handle
  // is still held.
  auto first = tray.build({.id = "app-tray", .picture = picture(1), .menu = menu_of({"a"})});
  auto second = tray.build({.id = "app-tray", .picture = picture(2), .menu = menu_of({"b"})});
  ASSERT_TRUE(first && second);
  // The replaced handle is refused, and destroying it next must not take away the icon of the
  // newer one.
  EXPECT_FALSE((*first)->set_menu(menu_of({"c"})).has_value());
  first->reset();
  ASSERT_TRUE(tray.icon().has_value());
  EXPECT_EQ(tray.icon()->menu, menu_of({"b"}));

  tray.fail_with("dbus gone");
  EXPECT_EQ((*second)->set_menu(menu_of({"c"})).error().message(), "dbus gone");
  // The failed update kept the earlier menu.
  EXPECT_EQ(tray.icon()->menu, menu_of({"b"}));
}

// The icon is built on the harness's main thread, while requests come in over the socket. Both
// vectors and the icon are declared before the harness, so they are destroyed after it.
TEST(TestControlTray, DumpsAndClicksTheInMemoryTray) {
  InMemoryTray tray;
  std::unique_ptr<TrayIcon> icon;   // main thread; outlives the harness's main thread
  std::vector<std::string> picked;  // main thread
  testing::HostHarness h;
  h.start();
  ASSERT_TRUE(h.app()
                  .run_on_main_thread([&] {
                    TrayMenu menu = menu_of({"open", "-", "quit"});
                    // Dereferenced unchecked, so this relies on the build succeeding.
                    icon = *tray.build({.id = "app-tray",
                                        .tooltip = "App",
                                        .picture = {.width = 1, .height = 1, .rgba = {0, 0, 0, 0}},
                                        .menu = menu,
                                        .on_menu = [&picked](const std::string& id) { picked.push_back(id); }});
                  })
                  .has_value());

  tolvex::testing::TempDir dir;
  TestControl control(h.app(), {.socket_path = dir.path() / "ctl.sock", .tray = &tray});
  ASSERT_TRUE(control.start().has_value());
  auto client = tolvex::testing::TestControlClient::connect(dir.path() / "ctl.sock");
  ASSERT_TRUE(client.has_value());

  // With neither click nor point the operation describes the tray.
  auto dump = client->request(json::Object{{"op", "tray"}});
  ASSERT_TRUE(dump.has_value());
  // FNV-1a 64 of four zero bytes.
  EXPECT_EQ(json::to_string((*dump)["value"]),
            R"({"id":"app-tray","tooltip":"App","builds":1,"menu_on_left_click":false,)"
            R"("picture":{"width":1,"height":1,"hash":"4d25767f9dce13f5"},)"
            R"("menu":[{"id":"open","label":"Label open","enabled":true},{"separator":true},)"
            R"({"id":"quit","label":"Label quit","enabled":true}]})");

  auto clicked = client->request(json::Object{{"op", "tray"}, {"click", "quit"}});
  EXPECT_EQ(json::to_string(*clicked), R"({"ok":true,"value":null})");
  auto missing = client->request(json::Object{{"op", "tray"}, {"click", "nope"}});
  EXPECT_EQ(json::to_string(*missing), R"({"ok":false,"error":"no tray menu item `nope`"})");
  // An unknown button name is refused; the wording is left open.
  auto bad = client->request(json::Object{{"op", "tray"}, {"point", "side"}});
  EXPECT_EQ((*bad)["ok"], json::Value(false));
  // Checks only that a reply arrives, not what it says; this build set no on_pointer.
  EXPECT_TRUE(client->request(json::Object{{"op", "tray"}, {"point", "left"}}).has_value());
  // picked is filled on the main thread, so it is read there too. The single entry shows that the
  // refused requests added nothing.
  ASSERT_TRUE(h.app().run_on_main_thread([&] { EXPECT_EQ(picked, std::vector<std::string>{"quit"}); }).has_value());
  control.stop();
}

}  // namespace
}  // namespace tolvex::host
