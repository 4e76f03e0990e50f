// The command table through the page bridge of each window: routing, the
// window sets, argument taking and the answers of the bodies over doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commands/bodies.h"
#include "commands/commands.h"
#include "core/forced_update_blocker.h"
#include "core/system_tray.h"
#include "host/harness.h"
#include "platform/sim/registry.h"
#include "support/fake_analytics_opt_in.h"
#include "support/fake_crash_detection.h"
#include "support/fake_log_packager.h"
#include "support/fake_toolbar.h"
#include "support/recording_notifications.h"

namespace tolvex::commands {
namespace {

using host::Answer;
using host::testing::HostHarness;
using host::testing::page_window;

// Sends page calls through a host harness with three windows and compares the answers word for
// word. SetUp fills the table, makes the invoke handler from it and starts the harness last, so
// the first call of a test already finds the installed commands. Services are not part of the
// fixture: a test adds the doubles it needs with manage(), often after showing what a command
// answers without them. A call can end at the name, at the window's set, at its arguments, at a
// missing service or in the body, and each of these ends has its own text.
struct TableTest : ::testing::Test {
  HostHarness harness{{page_window("main"), page_window("toolbar"), page_window("notification")}};
  host::Commands table;
  void SetUp() override {
    install(table);
    harness.app().set_invoke_handler(handler(table));
    harness.start();
  }
  // Carries no byte payload: the std::nullopt stands in its place, and a test that needs raw bytes
  // goes to harness.call directly. The window defaults to main, which reaches more commands than
  // the other two.
  Answer call(const std::string& name, const std::string& args = "{}", std::string_view window = "main") {
    return harness.call(name, args, std::nullopt, window);
  }
  // Answers are compared whole, so this text has to match the host's to the letter. Keeping it
  // apart from not_found lets a test tell a known command that is refused from a name that does
  // not exist.
  static Answer not_allowed(std::string_view name) {
    return Answer::error("Command " + std::string(name) + " not allowed by ACL");
  }
  static Answer not_found(std::string_view name) {
    return Answer::error("Command " + std::string(name) + " not found");
  }
};

// The commands no page sends are refused from every window; main reaches all
// the others (the speaker-names banner's accessibility commands among them).
TEST_F(TableTest, EveryNameRoutesFromMainButTheOnesNoPageSends) {
  // The loop below expects a name missing from this list to be let through from main. A new
  // command that no page sends therefore has to be entered here, or the test fails with its name
  // in the trace.
  const std::vector<std::string_view> never = {
      "refresh_token",          "handle_auth_callback",   "get_app_state_value",
      "get_persisted_settings", "set_persisted_settings", "set_user_metadata",
      "set_current_onboarding_step", "reset_onboarding_progress", "cmd_list_windows",
      "cmd_list_displays",      "cmd_list_audio_outputs", "cmd_delete_recording",
      "cmd_package_logs",       "show_notification",      "cmd_reset_permissions_gathered_state",
      "cmd_get_permission_debug_info"};
  // A command added or removed stops the test here, as a reminder to settle which windows may call
  // it before the lists are trusted again.
  ASSERT_EQ(command_names().size(), 84u);
  for (auto name : command_names()) {
    if (name == "cmd_force_quit" || name == "cmd_try_quit_while_recording" || name == "cmd_quit_app") {
      continue;  // would end the app
    }
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(table.contains(name));
    const bool refused = std::ranges::find(never, name) != never.end();
    for (std::string_view window : {"main", "toolbar", "notification"}) {
      // Nothing is checked here for a name that is let through, because the exact sets of the two
      // small windows are the subject of the next test.
      if (refused) {
        EXPECT_FALSE(window_may_call(window, name)) << window;
      }
    }
    // The call has no arguments and the fixture manages no services, so a body may well answer an
    // error of its own. That is fine here: just the two routing errors are told apart from the
    // rest.
    auto answer = call(std::string(name));
    EXPECT_NE(answer, not_found(name));
    if (refused) {
      EXPECT_EQ(answer, not_allowed(name));
    } else {
      EXPECT_NE(answer, not_allowed(name));
    }
  }
  EXPECT_TRUE(window_may_call("main", "cmd_get_ax_permissions_state"));
  EXPECT_TRUE(window_may_call("main", "cmd_request_ax_permissions"));
}

// Compares each window's set in both directions: a name in the set must be allowed, and a name
// outside it must be refused by the rule and also by a real call.
TEST_F(TableTest, TheSmallWindowsReachTheirSetsAndNothingElse) {
  const std::vector<std::string_view> shared = {
      "get_app_initialization_state", "get_auth_state", "get_app_settings", "set_sentry_user",
      "cmd_get_backend_provided_api_host", "cmd_is_mixpanel_enabled", "cmd_track_mixpanel_event"};
  struct Case {
    std::string_view window;
    // What the window may call beyond the shared names. The two lists must not overlap, since a
    // name in both would be allowed once but counted twice in the sum at the end.
    std::vector<std::string_view> own;
  };
  const Case cases[] = {
      {"toolbar",
       {"cmd_get_audio_spectrum", "cmd_signal_recording_stop", "cmd_stop_recording", "dismiss_toolbar",
        "hide_toolbar", "set_toolbar_size"}},
      {"notification",
       {"dismiss_notification", "resize_notification", "cmd_signal_recording_stop", "cmd_stop_recording",
        "cmd_acknowledge_recording_reminder"}},
  };
  for (const auto& c : cases) {
    std::size_t allowed = 0;
    for (auto name : command_names()) {
      const bool in_set =
          std::ranges::find(shared, name) != shared.end() || std::ranges::find(c.own, name) != c.own.end();
      SCOPED_TRACE(std::string(c.window) + " " + std::string(name));
      EXPECT_EQ(window_may_call(c.window, name), in_set);
      allowed += in_set;
      if (!in_set) {
        // The commands that end the app are among the names called here. The test survives them
        // because the refusal comes before the body runs.
        EXPECT_EQ(call(std::string(name), "{}", c.window), not_allowed(name));
      }
    }
    // Catches a list entry that command_names() does not have, such as a misspelt one, which the
    // loop would never meet. The toolbar must come to 7 + 6 = 13 names and the notification window
    // to 7 + 5 = 12.
    EXPECT_EQ(allowed, shared.size() + c.own.size());
  }
  // Shows that an allowed call from a small window gets as far as an answer, here false, and does
  // not merely pass the rule.
  EXPECT_EQ(call("get_app_initialization_state", "{}", "toolbar"), Answer::json("false"));
  EXPECT_EQ(call("get_app_initialization_state", "{}", "notification"), Answer::json("false"));
  // A label outside the three known windows gets nothing, not even a command that all of them
  // share.
  EXPECT_FALSE(window_may_call("context", "get_app_settings"));
}

// Names match exactly, so a capital, a trailing blank or an added character makes another name.
// The answer is "not found" from the small windows too, not a refusal, and a bar without the
// plugin prefix is still treated as one of the program's own names.
TEST_F(TableTest, UnknownNamesAreNotFoundFromEveryWindow) {
  for (std::string_view window : {"main", "toolbar", "notification"}) {
    for (std::string name : {"Logout", "logout ", "cmd_force_quit2", "plugin_like|x"}) {
      SCOPED_TRACE(std::string(window) + " [" + name + "]");
      EXPECT_EQ(call(name, "{}", window), not_found(name));
    }
  }
}

TEST_F(TableTest, ArgumentTexts) {
  auto& app = harness.app();
  auto notifications = std::make_shared<tolvex::testing::RecordingNotifications>();
  // The double is managed under the interface type, which is the type the command bodies ask for.
  app.manage<core::NotificationService>(notifications);
  const std::string invalid_user = "invalid args `userId` for command `get_user_metadata`: ";
  // A missing service is T1 before any argument is read.
  EXPECT_EQ(call("get_user_metadata", R"({"userId":42})"),
            Answer::error("state not managed for field `stores` on command `get_user_metadata`. You must call "
                          "`.manage()` before using this command"));
  // Whole numbers only, within 32 bits, answered from the task.
  EXPECT_EQ(call("resize_notification", R"({"notificationId":"n","width":4294967295,"height":1})"), Answer::null());
  // One more than the largest 32-bit value, 4294967295, which the call before it got through with.
  auto too_wide = call("resize_notification", R"({"notificationId":"n","width":4294967296,"height":1})");
  // rfind with start 0 can match at the very beginning alone, so this is a "starts with" check.
  // The prefix opens with a quote because the error text is itself a JSON string, and the wording
  // after the prefix is left open.
  EXPECT_EQ(too_wide.text().rfind(R"("invalid args `width` for command `resize_notification`: )", 0), 0u)
      << too_wide.text();
  // Of the two resize calls so far just the first reached the service, so a bad argument stops the
  // command before its body.
  EXPECT_EQ(notifications->calls().size(), 1u);
  EXPECT_EQ(call("resize_notification", R"({"width":1,"height":1})"),
            Answer::error("invalid args `notificationId` for command `resize_notification`: command "
                          "resize_notification missing required key notificationId"));
  // Raw bytes: an optional argument still fails; commands without arguments answer.
  EXPECT_EQ(harness.call("set_sentry_user", "{}", host::Bytes{1, 2}),
            Answer::error("invalid args `userId` for command `set_sentry_user`: command set_sentry_user expected a "
                          "value for key userId but the IPC call used a bytes payload"));
  EXPECT_EQ(harness.call("cmd_get_ax_permissions_state", "{}", host::Bytes{1}), Answer::json("true"));
  EXPECT_EQ(harness.call("cmd_request_ax_permissions", "{}", host::Bytes{1}), Answer::null());
  // The value is a string as expected, but not a pane the command knows, and that already fails as
  // an invalid argument.
  auto camera = call("cmd_open_permission_settings", R"({"pane":"camera"})");
  EXPECT_EQ(camera.text().rfind(R"("invalid args `pane` for command `cmd_open_permission_settings`: )", 0), 0u);
  // The toolbar size: whole numbers, as an object or a pair; the body's missing service after it.
  auto fraction = call("set_toolbar_size", R"({"size":{"width":320.5,"height":55}})");
  EXPECT_EQ(fraction.text().rfind(R"("invalid args `size` for command `set_toolbar_size`: )", 0), 0u);
  auto no_toolbar = call("set_toolbar_size", R"({"size":[320,55]})");
  // This is not the "state not managed" text of the first call. The pair was accepted as a size
  // before the lookup failed, so here the arguments come first and the service second.
  EXPECT_EQ(no_toolbar.text().rfind(R"("state() called before manage() for )", 0), 0u) << no_toolbar.text();
  auto toolbar = std::make_shared<tolvex::testing::FakeToolbar>();
  app.manage<core::Toolbar>(toolbar);
  // An unknown key beside the size is ignored, and the next call shows that the order of width and
  // height in the object does not matter.
  EXPECT_EQ(call("set_toolbar_size", R"({"size":[320,55],"extra":1})"), Answer::null());
  EXPECT_EQ(call("set_toolbar_size", R"({"size":{"height":55,"width":320}})", "toolbar"), Answer::null());
  // A pair needs exactly two numbers and an object needs both keys; neither of these two calls may
  // reach the toolbar.
  EXPECT_FALSE(call("set_toolbar_size", R"({"size":[320,55,1]})").ok());
  EXPECT_FALSE(call("set_toolbar_size", R"({"size":{"width":320}})").ok());
  // Two entries for the two good calls, both width first, although one came as a pair and the
  // other as an object with the height in front.
  EXPECT_EQ(toolbar->calls(), (std::vector<std::string>{"size 320x55", "size 320x55"}));
}

TEST_F(TableTest, AtOnceCommandsAnswerOnTheMainThread) {
  auto blocker = std::make_shared<core::ForcedUpdateBlocker>();
  harness.app().manage(blocker);
  for (const char* blocking : {"true", "true", "false"}) {
    EXPECT_EQ(call("cmd_set_forced_update_blocker", std::string(R"({"blocking":)") + blocking + "}"), Answer::null());
  }
  // The holds are counted, not kept as a flag: true, true, false runs 1, 2, 1, where a flag would
  // already be back at none.
  EXPECT_EQ(blocker->holds(), 1u);
  // The first release takes the count from 1 to 0 and the second finds nothing to release. It must
  // stay at 0, as an unsigned count would otherwise wrap round to a huge number.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("cmd_set_forced_update_blocker", R"({"blocking":false})"), Answer::null());
  EXPECT_EQ(blocker->holds(), 0u);
}

TEST_F(TableTest, BodiesOverTheShellSeams) {
  auto& app = harness.app();

  EXPECT_EQ(call("cmd_check_crash_detected"),
            Answer::error("state not managed for field `crashDetector` on command `cmd_check_crash_detected`. You "
                          "must call `.manage()` before using this command"));
  app.manage<core::CrashDetection>(std::make_shared<tolvex::testing::FakeCrashDetection>(true));
  EXPECT_EQ(call("cmd_check_crash_detected"), Answer::json("true"));
  // The same question again answers false, so a detected crash is reported once and not on each
  // call.
  EXPECT_EQ(call("cmd_check_crash_detected"), Answer::json("false"));
  auto opt_in = std::make_shared<tolvex::testing::FakeAnalyticsOptIn>();
  app.manage<core::AnalyticsOptIn>(opt_in);
  EXPECT_EQ(call("cmd_set_mixpanel_enabled", R"({"mixpanelEnabled":false})"), Answer::null());
  // Set from main and read from the toolbar: the choice belongs to the app and not to the window
  // that made it.
  EXPECT_EQ(call("cmd_is_mixpanel_enabled", "{}", "toolbar"), Answer::json("false"));
  auto logs = std::make_shared<tolvex::testing::FakeLogPackager>();
  app.manage<core::LogPackager>(logs);
  logs->answer = fail("disk full");
  // No window may call this command, so its body is run directly on the runtime instead of through
  // a page call.
  auto packaged = harness.runtime().block_on(cmd_package_logs(&app));
  ASSERT_TRUE(packaged.has_value());
  // The outer value is what block_on gave back and the inner one is the body's own result, which
  // has to carry the packager's error on unchanged.
  EXPECT_EQ(*packaged, Result<void>(fail("disk full")));
  auto toolbar = std::make_shared<tolvex::testing::FakeToolbar>();
  app.manage<core::Toolbar>(toolbar);
  EXPECT_EQ(call("dismiss_toolbar", "{}", "toolbar"), Answer::null());
  EXPECT_EQ(call("hide_toolbar", "{}", "toolbar"), Answer::null());
  EXPECT_EQ(call("show_toolbar"), Answer::null());
  EXPECT_EQ(call("show_toolbar", "{}", "toolbar"), not_allowed("show_toolbar"));
  // A single "show", because the toolbar's own attempt was refused before it reached the double.
  EXPECT_EQ(toolbar->calls(), (std::vector<std::string>{"dismiss", "hide", "show"}));
  // Nothing that could supply a spectrum was set up in this test, and the command answers an empty
  // list, not an error.
  EXPECT_EQ(call("cmd_get_audio_spectrum", "{}", "toolbar"), Answer::json("[]"));
}

// Counts quit requests where a real tray would end the app, which is why cmd_quit_app can be
// called in the test below. The fields are atomic so that the test can set and read them while a
// command runs on another thread.
struct RecordingTray final : core::SystemTray {
  void set_recording(bool) override {}
  bool icon_shown() const override { return shown; }
  void quit() override { ++quits; }
  std::atomic<bool> shown{true};
  std::atomic<int> quits{0};
};

// The user menu's Quit: main asks whether the icon shows and quits through
// the tray; the small windows reach neither.
TEST_F(TableTest, TheQuitWithoutATrayIconGoesThroughTheTray) {
  // Without a managed tray the answer is a plain false, unlike the commands above that fail on a
  // missing service.
  EXPECT_EQ(call("cmd_is_tray_icon_shown"), Answer::json("false"));
  auto tray = std::make_shared<RecordingTray>();
  harness.app().manage<core::SystemTray>(tray);
  EXPECT_EQ(call("cmd_is_tray_icon_shown"), Answer::json("true"));
  tray->shown = false;
  EXPECT_EQ(call("cmd_is_tray_icon_shown"), Answer::json("false"));
  EXPECT_EQ(call("cmd_quit_app"), Answer::null());
  EXPECT_EQ(tray->quits.load(), 1);
  for (std::string_view window : {"toolbar", "notification"}) {
    EXPECT_EQ(call("cmd_is_tray_icon_shown", "{}", window), not_allowed("cmd_is_tray_icon_shown"));
    EXPECT_EQ(call("cmd_quit_app", "{}", window), not_allowed("cmd_quit_app"));
  }
  // Still 1 after both refused calls, so a refusal leaves the tray untouched.
  EXPECT_EQ(tray->quits.load(), 1);
}

// Walks the stored value through its shapes, each put over the one before under the same key and
// name. The failing open is set up last, because after it the key can no longer be read.
TEST_F(TableTest, DeviceIdFromTheRegistry) {
  auto registry = std::make_shared<platform::sim::SimRegistry>();
  harness.app().manage<platform::Registry>(registry);
  using platform::RegistryHive;
  const auto key = platform::registry_detail::kCryptographyKey;
  const auto name = platform::registry_detail::kMachineGuid;
  registry->put_string(RegistryHive::local_machine, key, name, "0f4e-guid");
  EXPECT_EQ(call("get_device_id"), Answer::json(R"("0f4e-guid")"));
  // Lays text out as the registry keeps it, two bytes a unit with the low byte first: "a" (0x0061)
  // becomes 61 00. No terminator is added, so each case decides on its own zeros.
  auto wide = [](std::u16string text) {
    std::vector<std::byte> bytes;
    for (char16_t u : text) {
      bytes.push_back(static_cast<std::byte>(u & 0xFF));
      bytes.push_back(static_cast<std::byte>(u >> 8));
    }
    return bytes;
  };
  // The text ends at the first zero, so "cd" is dropped. The length 6 has to be given, since a
  // string built from the bare literal would stop at that same zero and the case would test
  // nothing.
  registry->put_raw(RegistryHive::local_machine, key, name, platform::registry_type::sz,
                    wide(std::u16string(u"ab\0cd\0", 6)));
  EXPECT_EQ(call("get_device_id"), Answer::json(R"("ab")"));
  // Data without any terminator is taken whole.
  registry->put_raw(RegistryHive::local_machine, key, name, platform::registry_type::sz, wide(u"abcd"));
  EXPECT_EQ(call("get_device_id"), Answer::json(R"("abcd")"));
  // The type is checked and not just the bytes: an expandable string is turned down although its
  // data is good text.
  registry->put_raw(RegistryHive::local_machine, key, name, platform::registry_type::expand_sz, wide(u"x"));
  EXPECT_EQ(call("get_device_id"), Answer::error("MachineGuid is not a string value"));
  // 0xD800 is the first half of a surrogate pair with no second half, so it has no valid
  // conversion.
  registry->put_raw(RegistryHive::local_machine, key, name, platform::registry_type::sz,
                    wide(std::u16string(1, char16_t(0xD800))));
  EXPECT_EQ(call("get_device_id").text().rfind(R"("Failed to convert MachineGuid to string: )", 0), 0u);
  registry->fail_open_with(platform::registry_status::access_denied);
  EXPECT_EQ(call("get_device_id"), Answer::error("Failed to open registry key: WIN32_ERROR(5)"));
  // Each key opened during the test was closed again, on the paths that ended in an error as well.
  EXPECT_EQ(registry->open_key_count(), 0u);
}

}  // namespace
}  // namespace tolvex::commands
