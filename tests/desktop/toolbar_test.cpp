#include "desktop/toolbar.h"

#include <gtest/gtest.h>

#include <future>

#include "backend/auth_manager.h"
#include "core/focus_tracker.h"
#include "desktop/main_window.h"
#include "desktop/window_events.h"
#include "desktop_fixture.h"
#include "host/desktop_plugins.h"
#include "platform/sim/global_shortcuts.h"

namespace tolvex::desktop::testing {
namespace {

using records::CaptureState;

struct ToolbarTest : DesktopFixture {
  std::shared_ptr<ToolbarDismissalState> dismissal = std::make_shared<ToolbarDismissalState>();
  std::shared_ptr<Toolbar> toolbar;
  core::testing::EventRecorder sizes{app.events(), std::string(kGetToolbarSizeEvent)};

  std::shared_ptr<tolvex::testing::FixedFeatureGates> gates;

  void make(bool recording_only) {
    gates = std::make_shared<tolvex::testing::FixedFeatureGates>(recording_only);
    toolbar = std::make_shared<Toolbar>(
        app, Toolbar::Neighbours{.settings = settings,
                                 .user = user,
                                 .gates = gates,
                                 .recording = recording,
                                 .dismissal = dismissal});
    ASSERT_TRUE(toolbar->listen_for_changes());
  }
  void run() {
    start();
    toolbar->spawn_toolbar_task();
    tick();
  }
  // Two periods, so that the rule's outcome has been applied.
  void tick() { advance(std::chrono::milliseconds(66), std::chrono::milliseconds(33)); }
  bool shown() { return sim(kToolbarLabel).state().visible; }
  void main_visible(bool visible) {
    ASSERT_TRUE(visible ? app.windows().get(kMainLabel)->show() : app.windows().get(kMainLabel)->hide());
    tick();
  }
  // As the authentication manager and the recording manager do: the change,
  // then its announcement.
  void sign_in() {
    user->sign_in("u-1");
    ASSERT_TRUE(app.events().emit(backend::kAuthStateChangedEvent, json::Value(json::Object{})));
  }
  void recording_started(std::int64_t at) {
    recording->set_state(CaptureState{CaptureState::Recording{.started_at_unix_ms = at}});
    ASSERT_TRUE(app.events().emit(kRecordingStateChangedEvent, json::Value(json::Object{})));
    tick();
  }
  void on_main(std::function<void()> body) {
    std::promise<void> done;
    ASSERT_TRUE(app.run_on_main_thread([&] {
      body();
      done.set_value();
    }));
    done.get_future().wait();
  }
  // Many periods pass and the toolbar stays as it is.
  void many_ticks() { advance(std::chrono::milliseconds(33 * 30), std::chrono::milliseconds(33)); }
};

TEST_F(ToolbarTest, NormalModeStandsInForMainAtItsStoredPlace) {
  make(false);
  ASSERT_TRUE(settings->set_app_setting(kToolbarPositionKey, json::Value(json::Object{{"x", json::Value(10.6)},
                                                                                     {"y", json::Value(-3)}})));
  run();
  EXPECT_FALSE(shown()) << "signed out";
  sign_in();
  main_visible(false);
  ASSERT_TRUE(eventually([&] { tick(); return shown(); }));
  // (11, -3), then clamped into the monitor.
  EXPECT_EQ(sim(kToolbarLabel).state().position, (host::PhysicalPosition{11, 0}));
  EXPECT_TRUE(sim(kToolbarLabel).state().topmost_tool);
  EXPECT_EQ(sizes.drain(), std::vector<std::string>{"{}"});
  main_visible(true);
  ASSERT_TRUE(eventually([&] { tick(); return !shown(); }));
  // Turned off: hidden whatever main does; a string counts as true again.
  toolbar->turn_off_show_toolbar();
  main_visible(false);
  EXPECT_FALSE(shown());
  ASSERT_TRUE(settings->set_app_setting(kShowToolbarKey, json::Value("no")));
  tick();
  ASSERT_TRUE(eventually([&] { tick(); return shown(); }));
}

TEST_F(ToolbarTest, RecordingOnlyModeFollowsTheRecordingFocusAndDismissal) {
  make(true);
  user->sign_in("u-1");
  run();
  main_visible(true);
  ASSERT_TRUE(app.run_on_main_thread([this] { sim(kMainLabel).user_focus(false); }));
  tick();
  EXPECT_FALSE(shown()) << "no recording";
  recording_started(1000);
  ASSERT_TRUE(eventually([&] { tick(); return shown(); })) << "main visible but not focused";
  ASSERT_TRUE(app.windows().get(kMainLabel)->set_focus());
  tick();
  ASSERT_TRUE(eventually([&] { tick(); return !shown(); }));
  ASSERT_TRUE(app.run_on_main_thread([this] { sim(kMainLabel).user_focus(false); }));
  tick();
  ASSERT_TRUE(eventually([&] { tick(); return shown(); }));
  ASSERT_TRUE(harness.runtime().block_on(toolbar->dismiss_toolbar()));
  many_ticks();
  EXPECT_FALSE(shown()) << "dismissed for this recording";
  recording_started(2000);
  ASSERT_TRUE(eventually([&] { tick(); return shown(); })) << "the next recording";
}

// The rule reads the stored settings once per change: a value written behind
// the settings service (no change announced) is not seen at the next ticks,
// and the next "app-settings-changed" brings it in.
TEST_F(ToolbarTest, TheRuleReadsTheSettingsAgainOnlyAfterAChange) {
  make(false);
  user->sign_in("u-1");
  ASSERT_TRUE(settings->set_app_setting(kShowToolbarKey, json::Value(true)));
  run();
  main_visible(false);
  ASSERT_TRUE(eventually([&] { tick(); return shown(); }));

  auto store = stores->open("app_settings.json");
  ASSERT_TRUE(store.has_value());
  bool turned_off = false;
  for (const auto& key : (*store)->keys()) {
    auto stored_value = (*store)->get(key);
    json::Object* fields = stored_value ? stored_value->as_object() : nullptr;
    if (fields == nullptr || !fields->contains(kShowToolbarKey)) continue;
    fields->set(std::string(kShowToolbarKey), json::Value(false));
    (*store)->set(key, std::move(*stored_value));
    turned_off = true;
  }
  ASSERT_TRUE(turned_off);
  ASSERT_TRUE((*store)->save());
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_TRUE(shown()) << "the cached settings still hold";

  ASSERT_TRUE(app.events().emit(core::kSettingsChangedEvent, json::Value(json::Object{})));
  EXPECT_TRUE(eventually([&] { tick(); return !shown(); }));
}

// The rule evaluates the recording-only experiment without exposure; the
// task logs its exposure once, and only when a signed-in user results.
TEST_F(ToolbarTest, TheExperimentExposureIsLoggedOnceForASignedInUser) {
  make(true);
  run();
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_TRUE(gates->exposures().empty()) << "signed out";

  sign_in();
  toolbar->spawn_toolbar_task();
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(gates->exposures(), std::vector<std::string>{"desktop_toolbar_recording_only"});
  EXPECT_FALSE(gates->experiments().empty());
}

// The loop parks once the window is as the rule wants it, hidden or shown: a
// change made without its event is not seen, however many periods pass, and
// each event that changes the rule wakes the loop at once. Normal mode:
// sign-in and sign-out, the setting, main hidden, minimised and restored.
TEST_F(ToolbarTest, TheLoopParksUntilAnEventOfTheNormalRuleWakesIt) {
  make(false);
  run();
  main_visible(false);
  EXPECT_TRUE(toolbar->parked()) << "signed out";
  user->sign_in("u-1");
  many_ticks();
  EXPECT_FALSE(shown()) << "a sign-in nobody announced";
  ASSERT_TRUE(toolbar->parked());
  ASSERT_TRUE(app.events().emit(backend::kAuthStateChangedEvent, json::Value(json::Object{})));
  EXPECT_TRUE(eventually([&] { tick(); return shown(); })) << "auth-state-changed";
  EXPECT_TRUE(eventually([&] { tick(); return toolbar->parked(); })) << "shown as the rule wants";
  user->sign_out();
  many_ticks();
  EXPECT_TRUE(shown()) << "a sign-out nobody announced";
  ASSERT_TRUE(app.events().emit(backend::kAuthStateChangedEvent, json::Value(json::Object{})));
  EXPECT_TRUE(eventually([&] { tick(); return !shown(); })) << "auth-state-changed (signed out)";
  sign_in();
  ASSERT_TRUE(eventually([&] { tick(); return shown(); }));

  toolbar->turn_off_show_toolbar();
  EXPECT_TRUE(eventually([&] { tick(); return !shown(); }));
  ASSERT_TRUE(toolbar->parked());
  // Parked, the loop reads nothing: the rule's experiment is not asked.
  const auto asked = gates->experiments().size();
  many_ticks();
  EXPECT_EQ(gates->experiments().size(), asked);
  ASSERT_TRUE(settings->set_app_setting(kShowToolbarKey, json::Value(true)));
  EXPECT_TRUE(eventually([&] { tick(); return shown(); })) << "app-settings-changed";

  main_visible(true);
  EXPECT_TRUE(eventually([&] { tick(); return !shown(); }));
  ASSERT_TRUE(toolbar->parked());
  on_main([this] { sim(kMainLabel).user_minimize(); });
  EXPECT_TRUE(eventually([&] { tick(); return shown(); })) << "main minimised";
  ASSERT_TRUE(app.windows().get(kMainLabel)->unminimize());
  EXPECT_TRUE(eventually([&] { tick(); return !shown(); })) << "main restored";
  EXPECT_TRUE(toolbar->parked());
}

// Recording-only mode: the gates' values, the recording's state, main's
// focus and a dismissal.
TEST_F(ToolbarTest, TheLoopParksUntilAnEventOfTheRecordingOnlyRuleWakesIt) {
  make(true);
  user->sign_in("u-1");
  run();
  main_visible(false);
  EXPECT_FALSE(shown()) << "no recording";
  ASSERT_TRUE(toolbar->parked());
  gates->set_experiments(false);
  EXPECT_TRUE(eventually([&] { tick(); return shown(); })) << "out of the experiment: main is hidden";
  gates->set_experiments(true);
  EXPECT_TRUE(eventually([&] { tick(); return !shown(); }));

  main_visible(true);
  on_main([this] { sim(kMainLabel).user_focus(false); });
  tick();
  ASSERT_TRUE(toolbar->parked());
  recording_started(1000);
  EXPECT_TRUE(eventually([&] { tick(); return shown(); })) << "recording-state-changed";
  ASSERT_TRUE(eventually([&] { tick(); return toolbar->parked(); })) << "shown as the rule wants";
  ASSERT_TRUE(app.windows().get(kMainLabel)->set_focus());
  EXPECT_TRUE(eventually([&] { tick(); return !shown(); })) << "main focused";
  ASSERT_TRUE(toolbar->parked());
  on_main([this] { sim(kMainLabel).user_focus(false); });
  EXPECT_TRUE(eventually([&] { tick(); return shown(); })) << "main lost the focus";
  ASSERT_TRUE(eventually([&] { tick(); return toolbar->parked(); }));
  ASSERT_TRUE(harness.runtime().block_on(toolbar->dismiss_toolbar()));
  EXPECT_TRUE(eventually([&] { tick(); return !shown(); })) << "dismissed";
  EXPECT_TRUE(toolbar->parked());
}

TEST_F(ToolbarTest, MovesAreRememberedAndTheParkingPositionIsZero) {
  make(false);
  start();
  toolbar->persist_toolbar_position(-32000, -32000);
  EXPECT_EQ(stored("app_settings.json").as_object()->find("appSettings")->as_object()->find("toolbar_position")->as_object()->find("x")->as_i64(), 0);
  const auto changes = events.drain().size();
  toolbar->persist_toolbar_position(0, 0);
  EXPECT_EQ(events.drain().size(), 0u) << "a move to the stored place writes nothing (was " << changes << ")";
}

// The commands' operations, through the interface the commands look up.
TEST_F(ToolbarTest, CommandsHideSizeAndDismissByMode) {
  make(false);
  user->sign_in("u-1");
  start();
  core::Toolbar& commands = *toolbar;
  auto& rt = harness.runtime();
  ASSERT_TRUE(app.windows().get(kToolbarLabel)->show());
  ASSERT_TRUE(rt.block_on(commands.set_toolbar_size(300, 60)));
  EXPECT_EQ(sim(kToolbarLabel).state().inner_size, (host::PhysicalSize{300, 60}));
  ASSERT_TRUE(rt.block_on(commands.hide_toolbar()));
  EXPECT_FALSE(shown());
  EXPECT_TRUE(toolbar->is_show_toolbar_enabled()) << "hiding changes no setting";
  // Outside the experiment a dismissal switches the setting off and hides.
  ASSERT_TRUE(app.windows().get(kToolbarLabel)->show());
  ASSERT_TRUE(rt.block_on(commands.dismiss_toolbar()));
  EXPECT_FALSE(shown());
  EXPECT_FALSE(toolbar->is_show_toolbar_enabled());
  ASSERT_TRUE(settings->set_app_setting(kShowToolbarKey, json::Value(true)));
  // Within it the running recording is remembered and the setting stays.
  make(true);
  recording->set_state(CaptureState{CaptureState::Recording{.started_at_unix_ms = 4000}});
  ASSERT_TRUE(rt.block_on(toolbar->dismiss_toolbar()));
  EXPECT_EQ(dismissal->dismissed(), std::optional<std::int64_t>(4000));
  EXPECT_TRUE(toolbar->is_show_toolbar_enabled());
  // Without the window: its error, from every command that needs it.
  ASSERT_TRUE(app.windows().get(kToolbarLabel)->destroy());
  ASSERT_TRUE(eventually([&] { return app.windows().get(kToolbarLabel) == nullptr; }));
  EXPECT_EQ(rt.block_on(toolbar->hide_toolbar()).error().message(), "toolbar window not found");
  EXPECT_EQ(rt.block_on(toolbar->set_toolbar_size(1, 1)).error().message(), "toolbar window not found");
}

// ---- window events ----------------------------------------------------------

struct WindowEventsTest : ToolbarTest {
  std::shared_ptr<platform::sim::SimGlobalShortcuts> keys = std::make_shared<platform::sim::SimGlobalShortcuts>();
  std::shared_ptr<host::GlobalShortcuts> shortcuts = std::make_shared<host::GlobalShortcuts>(keys);
  std::shared_ptr<core::AppFocusTracker> focus = std::make_shared<core::AppFocusTracker>();
  std::shared_ptr<WindowEvents> handler;

  void make_handler() {
    make(false);
    handler = std::make_shared<WindowEvents>(
        app, WindowEvents::Neighbours{.shortcuts = shortcuts, .toolbar = toolbar, .focus = focus, .tray = nullptr, .gates = nullptr});
    app.windows().set_event_handler([h = handler](host::Window& w, host::WindowEvent& e) { h->on_window_event(w, e); });
    start();
  }
  void user_focus(std::string_view label, bool focused) {
    std::promise<void> done;
    ASSERT_TRUE(app.run_on_main_thread([&] {
      sim(label).user_focus(focused);
      done.set_value();
    }));
    done.get_future().wait();
  }
};

TEST_F(WindowEventsTest, ShortcutsLiveWhileMainOrToolbarHasTheFocus) {
  make_handler();
  user_focus(kToolbarLabel, true);
  EXPECT_TRUE(shortcuts->is_registered("Ctrl+W"));
  EXPECT_TRUE(shortcuts->is_registered("Ctrl+Shift+Alt+9"));
  user_focus(kMainLabel, true);
  user_focus(kToolbarLabel, false);
  EXPECT_TRUE(shortcuts->is_registered("Ctrl+W")) << "main still has the focus";
  user_focus(kMainLabel, false);
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+W"));
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Shift+Alt+9"));
  EXPECT_TRUE(focus->is_unfocused_for(std::chrono::seconds(0)));
}

TEST_F(WindowEventsTest, CtrlWHidesMainAndClosingMainOnlyHidesIt) {
  make_handler();
  user_focus(kMainLabel, true);
  ASSERT_TRUE(keys->press("Ctrl+W"));
  ASSERT_TRUE(eventually([&] { return !sim(kMainLabel).state().visible; }));
  ASSERT_TRUE(app.windows().get(kMainLabel)->show());
  std::promise<void> closed;
  ASSERT_TRUE(app.run_on_main_thread([&] {
    sim(kMainLabel).user_request_close();
    closed.set_value();
  }));
  closed.get_future().wait();
  EXPECT_NE(app.windows().get(kMainLabel), nullptr);
  EXPECT_FALSE(sim(kMainLabel).state().visible);
  // Closing the toolbar turns the setting off.
  std::promise<void> toolbar_closed;
  ASSERT_TRUE(app.run_on_main_thread([&] {
    sim(kToolbarLabel).user_request_close();
    toolbar_closed.set_value();
  }));
  toolbar_closed.get_future().wait();
  EXPECT_NE(app.windows().get(kToolbarLabel), nullptr);
  EXPECT_FALSE(toolbar->is_show_toolbar_enabled());
}

}  // namespace
}  // namespace tolvex::desktop::testing

namespace tolvex::desktop::testing {
namespace {

host::Monitor screen(std::uint32_t width, std::uint32_t height) {
  return host::Monitor{.name = "screen",
                       .size = {width, height},
                       .position = {0, 0},
                       .work_area = {.position = {0, 0}, .size = {width, height}},
                       .scale_factor = 1.0};
}

// While the toolbar shows, a tick that finds nothing changed asks the
// display nothing about the geometry or the monitors; a move off the
// monitors, a resize past them and a change of the monitors are still
// clamped, each by its own event.
TEST_F(WindowEventsTest, AShownToolbarIsClampedOnEventsNotPolledEachTick) {
  harness.backend().set_monitors({screen(1920, 1080)});
  make_handler();
  user->sign_in("u-1");
  toolbar->spawn_toolbar_task();
  main_visible(false);
  ASSERT_TRUE(eventually([&] { tick(); return shown(); }));
  auto& bar = sim(kToolbarLabel);
  auto window = app.windows().get(kToolbarLabel);
  ASSERT_TRUE(window->set_size(host::PhysicalSize{300, 60}));
  ASSERT_TRUE(window->set_position(host::PhysicalPosition{1500, 100}));
  many_ticks();  // what showing, the move and its stored place set off is over
  const auto asked = bar.state().geometry_queries;
  const auto listed = harness.backend().monitor_queries();
  many_ticks();
  EXPECT_TRUE(toolbar->parked()) << "shown and nothing changed: the loop waits for an event";
  EXPECT_EQ(bar.state().geometry_queries, asked);
  EXPECT_EQ(harness.backend().monitor_queries(), listed);

  ASSERT_TRUE(window->set_position(host::PhysicalPosition{-600, 100}));
  EXPECT_TRUE(eventually([&] { return bar.state().position == host::PhysicalPosition{0, 100}; }))
      << "moved off the left edge";
  ASSERT_TRUE(window->set_size(host::PhysicalSize{2500, 60}));
  EXPECT_TRUE(eventually([&] { return bar.state().inner_size == host::PhysicalSize{1920, 60}; }))
      << "resized past the monitor";
  ASSERT_TRUE(window->set_size(host::PhysicalSize{300, 60}));
  ASSERT_TRUE(window->set_position(host::PhysicalPosition{1500, 100}));
  many_ticks();  // the stored place's write and its wake-up are over

  // A smaller monitor: nothing moves until the change is told, then the next
  // tick brings the toolbar back inside.
  set_monitors({screen(1280, 1024)});
  many_ticks();
  EXPECT_EQ(bar.state().position, (host::PhysicalPosition{1500, 100}));
  app.windows().monitors_changed();
  EXPECT_TRUE(eventually([&] {
    tick();
    return bar.state().position == host::PhysicalPosition{980, 100};
  })) << "monitors changed";
}

}  // namespace
}  // namespace tolvex::desktop::testing
