/*
 * Runs the application host on simulated windows and checks start-up, shutdown, main-thread tasks,
 * window operations and page events. Handlers, plugins and setup are installed before start(),
 * after which the event loop runs apart from the test's own thread. The tests then call the host
 * and its windows directly, while user actions and failures are injected through tasks on the main
 * thread. Results of those steps are read after join(), or polled for while the loop still runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "harness.h"

namespace tolvex::host {
namespace {

using testing::HostHarness;

// `order` has no lock: the callbacks append to it on the loop's thread, and the test reads it only
// after join(). It fixes the sequence: plugin setups in the order added, app setup, ready, then
// exit.
TEST(AppHost, ReadyThenExitFromAnotherThreadReachesTheHandlerOnTheMainThread) {
  HostHarness h;
  std::vector<std::string> order;
  std::thread::id main_id;
  bool exit_on_main = false;
  h.app().plugins().add({.name = "first", .setup = [&](AppHost&) -> Result<void> {
                           order.push_back("plugin first");
                           return {};
                         }}).value();
  h.app().plugins().add({.name = "second", .setup = [&](AppHost&) -> Result<void> {
                           order.push_back("plugin second");
                           return {};
                         }}).value();
  EXPECT_FALSE(h.app().plugins().add({.name = "first"}).has_value());
  // Setup may rely on the configured windows: if `main` did not exist yet, the failure returned
  // here would end the run before `ready` was recorded.
  h.app().set_setup([&](AppHost& app) -> Result<void> {
    order.push_back("setup");
    main_id = std::this_thread::get_id();
    if (app.windows().get("main") == nullptr) return fail("no main window");
    return {};
  });
  h.on_run_event([&](AppHost& app, const RunEvent& e) {
    order.push_back(e.kind == RunEvent::Kind::ready ? "ready" : "exit " + std::to_string(e.exit_code));
    if (e.kind == RunEvent::Kind::exit) exit_on_main = app.main_thread().is_current();
  });
  h.start();
  // The exit request comes from a third thread and is made before join() is called; its code 3
  // must show up in the exit event, in ended_code() and in run_result().
  std::thread([&] { h.app().exit(3); }).join();
  h.join();
  EXPECT_EQ(order, (std::vector<std::string>{"plugin first", "plugin second", "setup", "ready", "exit 3"}));
  EXPECT_EQ(h.app().plugins().names(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(exit_on_main);
  EXPECT_EQ(h.ended_code(), 3);
  EXPECT_EQ(h.run_result(), 3);
  // The queue refuses work once the loop has ended.
  auto late = h.app().run_on_main_thread([] {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "the event loop is not running");
}

TEST(AppHost, ASetupFailureEndsWith101) {
  struct Missing {};
  HostHarness h;
  // The lambda itself returns success, so the failure reported below comes out of state(), called
  // for a type that no manage() call has registered.
  h.app().set_setup([](AppHost& app) -> Result<void> {
    (void)app.state<Missing>();
    return {};
  });
  ::testing::internal::CaptureStderr();
  int code = h.app().run();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(h.ended_code(), 101);
  EXPECT_NE(err.find("Failed to setup app: state() called before manage() for "), std::string::npos) << err;
}

// `seen` is a plain vector because only tasks on the main thread touch it before join(). exit() is
// called after the hundred posts, so a size of 100 also shows that work queued before the exit
// still runs.
TEST(AppHost, RunOnMainThreadRunsTasksInOrderOnTheMainThread) {
  HostHarness h;
  h.start();
  std::vector<int> seen;
  std::atomic<bool> all_on_main{true};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(h.app()
                    .run_on_main_thread([&, i] {
                      if (!h.app().main_thread().is_current()) all_on_main = false;
                      seen.push_back(i);
                    })
                    .has_value());
  }
  h.app().exit(0);
  h.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(all_on_main);
}

// The exit handler waits on the main thread for work that itself waits for
// the main thread (a window query from a runtime task, as the toolbar loop
// makes): the wait runs the query's task, so the work ends within the wait
// instead of the wait running out. A wait for something that never comes
// ends at its limit.
TEST(AppHost, AWaitOnTheMainThreadServesTheTasksPostedMeanwhile) {
  HostHarness h;
  std::optional<bool> served;
  std::optional<bool> unserved;
  std::optional<Result<bool>> queried;  // written by the task before it tells the wait
  h.on_run_event([&](AppHost& app, const RunEvent& e) {
    if (e.kind != RunEvent::Kind::exit) return;
    // The coroutine takes what it needs as by-value parameters, which its frame keeps. Captures
    // would live in the lambda object instead, and that dies when the handler returns, even if the
    // coroutine is still running.
    auto query = [](std::shared_ptr<Window> window, std::shared_ptr<std::promise<void>> done,
                    std::optional<Result<bool>>* out) -> runtime::Awaitable<void> {
      *out = window->is_visible();
      done->set_value();
      co_return;
    };
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    (void)app.runtime().spawn(query(app.windows().get("main"), std::move(done), &queried));
    // Thirty seconds is only a ceiling; the wait returns true once the promise is set. `queried`
    // is written before that, so it holds the answer when the wait has succeeded.
    served = app.main_thread().serve_until_ready(std::move(finished), std::chrono::seconds(30));
    // `never` stays alive during the wait, because destroying a promise makes its future ready
    // with a broken-promise error, and the time limit would not be tested.
    std::promise<void> never;
    unserved = app.main_thread().serve_until_ready(never.get_future(), std::chrono::milliseconds(10));
  });
  h.start();
  h.app().exit(0);
  h.join();
  EXPECT_EQ(served, std::optional<bool>(true));
  ASSERT_TRUE(queried.has_value());
  EXPECT_TRUE(queried->has_value()) << queried->error().message();
  EXPECT_EQ(unserved, std::optional<bool>(false));
}

TEST(Windows, OperationsAndQueriesFromAnyThreadAndPreventableClose) {
  HostHarness h;
  int close_requests = 0;
  // The `&&` counts close requests alone, and only the first is prevented, so the second one
  // closes the window.
  h.app().windows().set_event_handler([&](Window&, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::close_requested && ++close_requests == 1) e.prevent_close();
  });
  h.start();
  auto window = h.app().windows().get("main");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->hide().has_value());
  EXPECT_EQ(window->is_visible(), false);
  ASSERT_TRUE(window->set_size(LogicalSize{300, 200}).has_value());
  EXPECT_EQ(window->inner_size().value(), (PhysicalSize{300, 200}));
  ASSERT_TRUE(window->set_position(PhysicalPosition{10, 20}).has_value());
  EXPECT_EQ(window->outer_position().value(), (PhysicalPosition{10, 20}));
  EXPECT_EQ(window->current_monitor().value()->name, "sim-0");
  EXPECT_EQ(h.app().windows().available_monitors().value().size(), 1u);
  EXPECT_EQ(h.app().windows().primary_monitor().value()->work_area.size.height, 1040u);
  EXPECT_FALSE(h.app().windows().create(HostHarness::main_window()).has_value());

  InMemoryWindow* sim = &h.sim();
  // The simulated window is driven from a main-thread task, the thread on which its events are
  // handled. A query made afterwards is queued behind that task and so sees its effect.
  ASSERT_TRUE(h.app().run_on_main_thread([sim] { sim->user_request_close(); }).has_value());
  EXPECT_EQ(window->is_minimized(), false);  // still open: the first close was prevented
  ASSERT_TRUE(h.app().run_on_main_thread([sim] { sim->fail_with("display gone"); }).has_value());
  EXPECT_EQ(window->is_visible().error().message(), "display gone");
  ASSERT_TRUE(h.app().run_on_main_thread([sim] { sim->fail_with(""); sim->user_request_close(); }).has_value());
  // The close passes through the loop, so the test polls until the label is gone. The pointer in
  // `window` stays usable, and its operations then fail with a text that names the label.
  ASSERT_TRUE(testing::eventually([&] { return h.app().windows().get("main") == nullptr; }));
  EXPECT_EQ(window->show().error().message(), "window `main` is closed");
  EXPECT_EQ(close_requests, 2);
}

// A query from another thread whose task the queue drops (closed before the
// task ran, as at the loop's end) fails instead of waiting for ever.
TEST(Windows, AQueryWhoseTaskTheClosingQueueDropsFails) {
  HostHarness h;
  h.start();
  auto window = h.app().windows().get("main");
  ASSERT_NE(window, nullptr);
  auto answer = std::make_shared<std::promise<Result<bool>>>();
  auto answered = answer->get_future();
  std::future_status queued = std::future_status::timeout;
  // This task holds the main thread throughout, so the query posted meanwhile cannot run before
  // the queue closes. The steps must keep their order: set the waker, start the query, wait until
  // it is queued, then close. Closing sooner would refuse the query's task instead of dropping it.
  ASSERT_TRUE(h.app()
                  .run_on_main_thread([&h, &queued, window, answer] {
                    MainThread& main = h.app().main_thread();
                    // The waker runs after each post, once the task is queued.
                    auto posted = std::make_shared<std::promise<void>>();
                    // set_value() throws when called twice, and the waker runs after each post, so
                    // only the first call may reach the promise.
                    auto once = std::make_shared<std::once_flag>();
                    main.set_waker([posted, once] { std::call_once(*once, [&] { posted->set_value(); }); });
                    // The query blocks its thread until it gets an answer, so it needs a thread of
                    // its own. Joining it here would deadlock: it ends only when close() drops its
                    // task.
                    std::thread([window, answer] { answer->set_value(window->is_visible()); }).detach();
                    queued = posted->get_future().wait_for(std::chrono::seconds(10));
                    main.set_waker({});
                    main.close();
                  })
                  .has_value());
  h.join();
  ASSERT_EQ(queued, std::future_status::ready) << "the query never reached the queue";
  // Checked with a limit before get(), which would otherwise hang the test if the query never
  // ended.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the query still waits";
  auto visible = answered.get();
  ASSERT_FALSE(visible.has_value());
  EXPECT_EQ(visible.error().message(), "the event loop is not running");
}

TEST(Windows, CreationKeysTheBackendActsOn) {
  WindowConfig main = testing::page_window("main");
  // Centring uses the work area: (1920 - 1200) / 2 = 360 and (1040 - 1000) / 2 = 20, the position
  // expected below.
  main.inner_size = {1200, 1000};
  main.center = true;
  main.min_inner_size = LogicalSize{700, 728};
  main.visible = false;
  WindowConfig later = testing::page_window("later");
  later.create = false;
  WindowConfig small = testing::page_window("small");
  // Each dimension is bounded separately: the width of 300 is raised to the minimum of 700, while
  // 900 already exceeds 728 and stays.
  small.inner_size = {300, 900};
  small.min_inner_size = LogicalSize{700, 728};
  small.fullscreen = true;
  HostHarness h({main, later, small});
  h.start();
  EXPECT_EQ(h.app().windows().get("later"), nullptr);  // not created at start
  auto state = h.sim("main").state();
  EXPECT_FALSE(state.visible);
  EXPECT_EQ(state.inner_size, (PhysicalSize{1200, 1000}));
  // Centred in the 1920 x 1040 work area.
  EXPECT_EQ(state.position, (PhysicalPosition{360, 20}));
  // The minimum bounds creation and later sizes.
  EXPECT_EQ(h.sim("small").state().inner_size, (PhysicalSize{700, 900}));
  auto window = h.app().windows().get("main");
  ASSERT_TRUE(window->set_size(LogicalSize{500, 500}).has_value());
  EXPECT_EQ(window->inner_size().value(), (PhysicalSize{700, 728}));
  EXPECT_EQ(window->is_fullscreen(), false);
  EXPECT_EQ(h.app().windows().get("small")->is_fullscreen(), true);
  ASSERT_TRUE(window->start_dragging().has_value());
  EXPECT_EQ(h.sim("main").state().drags, 1u);
  EXPECT_EQ(window->inner_size().value(), (PhysicalSize{700, 728}));  // a drag moves nothing here
}

TEST(Windows, ToolWindowStylesAndTheVisibleAndNotMinimisedQuery) {
  WindowConfig toolbar = testing::page_window("toolbar");
  toolbar.visible = false;
  toolbar.visible_on_all_workspaces = true;
  HostHarness h({testing::page_window("main"), toolbar});
  h.start();
  auto main = h.app().windows().get("main");
  auto tool = h.app().windows().get("toolbar");
  EXPECT_TRUE(h.sim("toolbar").state().all_workspaces);

  // The no-activate flag sticks once set.
  ASSERT_TRUE(tool->set_topmost_tool(true).has_value());
  // Passing false does not undo the earlier true: the four flags checked below all stay set. The
  // main window, which is never given true, keeps no_activate off.
  ASSERT_TRUE(tool->set_topmost_tool(false).has_value());
  auto state = h.sim("toolbar").state();
  EXPECT_TRUE(state.topmost_tool && state.no_activate && state.config.always_on_top && state.config.skip_taskbar);
  ASSERT_TRUE(main->set_topmost_tool(false).has_value());
  EXPECT_FALSE(h.sim("main").state().no_activate);

  // Shown above the others without taking the focus.
  EXPECT_EQ(tool->is_visible_and_not_minimized(), false);
  ASSERT_TRUE(tool->show_topmost_no_activate().has_value());
  EXPECT_EQ(tool->is_visible_and_not_minimized(), true);
  EXPECT_EQ(tool->is_focused(), false);
  ASSERT_TRUE(tool->set_visible_on_all_workspaces(false).has_value());
  EXPECT_FALSE(h.sim("toolbar").state().all_workspaces);

  // Minimised counts as not visible even while the visibility query says so.
  InMemoryWindow* sim = &h.sim("main");
  ASSERT_TRUE(h.app().run_on_main_thread([sim] { sim->user_minimize(); }).has_value());
  EXPECT_EQ(main->is_visible(), true);
  EXPECT_EQ(main->is_visible_and_not_minimized(), false);
}

TEST(Windows, ParkingPositionAndFailingQueriesOnDemand) {
  HostHarness h;
  h.start();
  auto window = h.app().windows().get("main");
  InMemoryWindow* sim = &h.sim();
  ASSERT_TRUE(window->set_position(PhysicalPosition{10, 20}).has_value());
  ASSERT_TRUE(h.app().run_on_main_thread([sim] { sim->report_parking_position(true); }).has_value());
  // Windows moves minimised windows to (-32000, -32000). Here the position says so while
  // is_minimized() still answers false, so callers cannot rely on that flag to spot a parked
  // window.
  EXPECT_EQ(window->outer_position().value(), (PhysicalPosition{-32000, -32000}));
  EXPECT_EQ(window->is_minimized(), false);

  ASSERT_TRUE(h.app().run_on_main_thread([sim] { sim->report_parking_position(false); sim->fail_queries_with("no reply"); }).has_value());
  for (auto failed : {window->is_visible(), window->is_minimized(), window->is_visible_and_not_minimized()}) {
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "no reply");
  }
  EXPECT_FALSE(window->outer_position().has_value());
  EXPECT_FALSE(window->current_monitor().has_value());
  // The operations still act.
  ASSERT_TRUE(window->set_position(PhysicalPosition{0, 0}).has_value());
  ASSERT_TRUE(h.app().run_on_main_thread([sim] { sim->fail_queries_with(""); }).has_value());
  EXPECT_EQ(window->outer_position().value(), (PhysicalPosition{0, 0}));
}

TEST(Windows, ALoadedPageDropsWhatTheOldDocumentHeld) {
  HostHarness h;
  std::optional<Responder> held;  // main thread
  std::atomic<bool> holding{false};
  h.app().set_invoke_handler([&held, &holding](Invocation& call) {
    if (call.command != "hold") return false;
    held = call.responder;
    // Set last: once the test sees the flag, the responder is already stored.
    holding = true;
    return true;
  });
  std::vector<std::string> loaded;  // main thread
  h.app().windows().set_event_handler([&loaded](Window& w, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::page_loaded) loaded.push_back(w.label());
  });
  h.start();
  ASSERT_EQ(h.call("plugin:event|listen", R"({"event":"e","target":{"kind":"Any"},"handler":9})").ok(), true);
  // Sent without waiting for an answer, because the handler keeps the responder and it is used
  // only after the page has changed.
  h.send(R"({"cmd":"hold","callback":101,"error":102,"payload":{}})");
  ASSERT_TRUE(testing::eventually([&] { return holding.load(); }));
  auto webview = h.webview();
  (void)webview->resources().add(std::make_shared<Resource>());
  const auto before = webview->page_generation();

  InMemoryWindow* sim = &h.sim();
  ASSERT_TRUE(h.app().run_on_main_thread([sim] { sim->page_loaded(); }).has_value());
  ASSERT_TRUE(testing::eventually([&] { return webview->page_generation() == before + 1; }));
  ASSERT_TRUE(h.app().events().emit("e", json::Value()).has_value());
  // `held` is used on the main thread alone, so the late answer goes out from a task. respond()
  // still returns true although the answer is dropped, so its result does not prove delivery.
  ASSERT_TRUE(h.app().run_on_main_thread([&] { EXPECT_TRUE(held->respond(Answer::json("1"))); }).has_value());
  // Old listeners and old calls reach nothing in the new document.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A missing message cannot be polled for; the pause above gives a stray one time to arrive.
  EXPECT_TRUE(h.page_messages<EventMessage>().empty());
  EXPECT_TRUE(h.answers_for(101).empty());
  EXPECT_EQ(webview->resources().size(), 0U);
  ASSERT_TRUE(h.app().run_on_main_thread([&] { EXPECT_EQ(loaded, std::vector<std::string>{"main"}); }).has_value());
  // The new document's calls are answered.
  EXPECT_EQ(h.call("plugin:event|listen", R"({"event":"e","target":{"kind":"Any"},"handler":9})").ok(), true);
}

TEST(Windows, FocusChangesReachTheWindowsOwnPage) {
  HostHarness h({testing::page_window("main"), testing::page_window("toolbar")});
  h.start();
  for (const char* label : {"main", "toolbar"}) {
    EXPECT_EQ(h.call("plugin:event|listen",
                     R"({"event":"window-focus-changed","target":{"kind":"Window","label":")" + std::string(label) +
                         R"("},"handler":9})",
                     std::nullopt, label)
                  .ok(),
              true);
  }
  InMemoryWindow* sim = &h.sim("main");
  ASSERT_TRUE(h.app().run_on_main_thread([sim] { sim->user_focus(false); }).has_value());
  ASSERT_TRUE(testing::eventually([&] { return !h.page_messages<EventMessage>("main").empty(); }));
  auto events = h.page_messages<EventMessage>("main");
  EXPECT_EQ(events.front().event, "window-focus-changed");
  EXPECT_EQ(events.front().payload, R"({"focused":false})");
  ASSERT_TRUE(h.app().run_on_main_thread([sim] { sim->user_focus(true); }).has_value());
  ASSERT_TRUE(testing::eventually([&] { return h.page_messages<EventMessage>("main").size() == 2; }));
  EXPECT_EQ(h.page_messages<EventMessage>("main").back().payload, R"({"focused":true})");
  // The toolbar's page listens to the same event under its own label, so this shows that the
  // target is respected, not that nobody listened.
  EXPECT_TRUE(h.page_messages<EventMessage>("toolbar").empty());
}

}  // namespace
}  // namespace tolvex::host
