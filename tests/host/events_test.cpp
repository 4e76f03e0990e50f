// Boost.Asio executor comparisons trip a false positive of this warning at -O2.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "harness.h"
#include "host/events.h"

namespace tolvex::host {
namespace {

using testing::eventually;
using testing::HostHarness;

// Checks event delivery at two levels: an Events object on a bare runtime, and a started host
// whose pages register over the wire. In both, an emission is matched to listeners by event name,
// and its payload reaches them as JSON text. Native callbacks run on the runtime's threads, so the
// tests poll for results with eventually, and what the callbacks share is behind a mutex or
// atomic. Page deliveries are read back from the messages the harness holds for each window.
TEST(EventNames, OnlyTheAllowedCharactersPass) {
  for (std::string_view ok : {"a", "deep-link://new-url", "auth_state:Changed/9"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(is_valid_event_name(ok));
  }
  for (std::string_view bad : {"", "with space", "dot.name", "ünïcode", "semi;colon"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_event_name(bad));
  }
  runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  Events events(rt.executor());
  // A bad name comes back as an error result from both emit and listen, with the same text.
  EXPECT_EQ(events.emit("bad name", json::Value()).error().message(), "invalid event name");
  EXPECT_EQ(events.listen("", [](const Event&) {}).error().message(), "invalid event name");
  rt.shutdown();
}

TEST(NativeListeners, EachSeesEmissionsInOrderOffTheEmittersThread) {
  runtime::Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  Events events(rt.executor());
  constexpr int kEmits = 1000;
  struct Seen {
    std::mutex mutex;
    std::vector<std::uint64_t> values;
    bool on_emitter = false;
  };
  Seen a, b;
  const auto emitter = std::this_thread::get_id();
  // The returned callback holds its Seen by reference, so a and b have to stay alive while
  // deliveries can still run.
  auto record = [emitter](Seen& seen) {
    return [&seen, emitter](const Event& e) {
      std::lock_guard lock(seen.mutex);
      if (std::this_thread::get_id() == emitter) seen.on_emitter = true;
      seen.values.push_back(std::stoull(e.payload));
    };
  };
  ASSERT_TRUE(events.listen("tick", record(a)).has_value());
  ASSERT_TRUE(events.listen("tick", record(b)).has_value());
  // Each integer travels as its JSON text, so 7 arrives as "7" and std::stoull in the callback
  // turns it back into 7.
  for (int i = 0; i < kEmits; ++i) ASSERT_TRUE(events.emit("tick", json::Value(i)).has_value());
  for (Seen* seen : {&a, &b}) {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->values.size() == kEmits;
    }));
    std::lock_guard lock(seen->mutex);
    EXPECT_FALSE(seen->on_emitter);
    // With four workers, deliveries to one listener could overtake each other; finding value i at
    // position i rules that out, as well as losses and duplicates.
    for (int i = 0; i < kEmits; ++i) ASSERT_EQ(seen->values[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i));
  }
  rt.shutdown();
}

TEST(NativeListeners, UnlistenAndOnce) {
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  Events events(rt.executor());
  std::atomic<int> all{0}, once{0};
  auto id = events.listen("e", [&](const Event&) { ++all; });
  ASSERT_TRUE(events.once("e", [&](const Event&) { ++once; }).has_value());
  ASSERT_TRUE(events.emit("e", json::Value()).has_value());
  ASSERT_TRUE(events.emit("e", json::Value()).has_value());
  // Both deliveries must land before the listener is removed, or the total of 2 would depend on
  // timing.
  ASSERT_TRUE(eventually([&] { return all == 2; }));
  events.unlisten(*id);
  ASSERT_TRUE(events.emit("e", json::Value()).has_value());
  rt.shutdown();
  EXPECT_EQ(all.load(), 2);
  EXPECT_EQ(once.load(), 1);
}

// Page listeners registered through the wire, in two windows.
struct PageEvents : ::testing::Test {
  HostHarness h{{HostHarness::main_window("main"), HostHarness::main_window("toolbar")}};
  void SetUp() override { h.start(); }

  // The event name is put between quotes unescaped, while target is pasted in as ready-made JSON.
  // The answer's number is the listener's id, which unlisten takes; it is separate from the
  // handler number the page chose.
  std::uint32_t listen(std::string_view label, const std::string& event, const std::string& target,
                       std::uint64_t handler) {
    Answer a = h.call("plugin:event|listen",
                      R"({"event":")" + event + R"(","target":)" + target + R"(,"handler":)" + std::to_string(handler) + "}",
                      std::nullopt, label);
    EXPECT_EQ(a.kind(), Answer::Kind::json) << a.text();
    return static_cast<std::uint32_t>(std::stoul(a.text()));
  }
  // The list covers every EventMessage since the start, not just the latest emission, so expected
  // values grow through a test.
  std::vector<std::uint64_t> handlers_reached(std::string_view label) {
    std::vector<std::uint64_t> out;
    for (const auto& m : h.page_messages<EventMessage>(label)) out.push_back(m.handler);
    return out;
  }
};

TEST_F(PageEvents, TargetsDecideWhichPageListenersAnEmitToReaches) {
  listen("main", "e", R"({"kind":"Any"})", 1);
  listen("main", "e", R"({"kind":"AnyLabel","label":"toolbar"})", 2);
  listen("toolbar", "e", R"({"kind":"Any"})", 3);
  // Registered by the toolbar page but aimed at main, so an emission to toolbar must pass it by.
  listen("toolbar", "e", R"({"kind":"Window","label":"main"})", 4);
  listen("toolbar", "other", R"({"kind":"Any"})", 5);

  // Handler 2 is reached in main's page because its target names toolbar, and handler 3 because it
  // sits in toolbar's own page. Handler 1 also has target Any, but lives in main and is not
  // reached.
  ASSERT_TRUE(h.app().events().emit_to("toolbar", "e", json::Value("x")).has_value());
  EXPECT_EQ(handlers_reached("main"), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(handlers_reached("toolbar"), (std::vector<std::uint64_t>{3}));

  ASSERT_TRUE(h.app().events().emit("e", json::Value(json::Object{{"n", 1}})).has_value());
  // The leading 2 is left from emit_to; the untargeted emit then adds 1 and 2 here, and 3 and 4 in
  // toolbar. Handler 5 listens to another event and stays silent.
  EXPECT_EQ(handlers_reached("main"), (std::vector<std::uint64_t>{2, 1, 2}));
  EXPECT_EQ(handlers_reached("toolbar"), (std::vector<std::uint64_t>{3, 3, 4}));
  auto last = h.page_messages<EventMessage>("toolbar").back();
  EXPECT_EQ(last.event, "e");
  EXPECT_EQ(last.payload, R"({"n":1})");
}

TEST_F(PageEvents, PageEmitReachesNativeListenersAndUnlistenStopsDelivery) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> payloads;
  };
  auto seen = std::make_shared<Seen>();  // shared with the listener, which outlives this body
  auto native_payloads = [seen] {
    std::lock_guard lock(seen->mutex);
    return seen->payloads;
  };
  ASSERT_TRUE(h.app()
                  .events()
                  .listen("session-title-provided",
                          [seen](const Event& e) {
                            std::lock_guard lock(seen->mutex);
                            seen->payloads.push_back(e.payload);
                          })
                  .has_value());
  auto id = listen("main", "session-title-provided", R"({"kind":"Any"})", 9);
  EXPECT_EQ(h.call("plugin:event|emit", R"({"event":"session-title-provided","payload":{"title":"T"}})"),
            Answer::null());
  ASSERT_TRUE(eventually([&] { return native_payloads().size() == 1; }));
  EXPECT_EQ(native_payloads()[0], R"({"title":"T"})");
  EXPECT_EQ(handlers_reached("main"), (std::vector<std::uint64_t>{9}));

  EXPECT_EQ(h.call("plugin:event|unlisten",
                   R"({"event":"session-title-provided","eventId":)" + std::to_string(id) + "}"),
            Answer::null());
  EXPECT_EQ(h.call("plugin:event|emit", R"({"event":"session-title-provided","payload":null})"), Answer::null());
  // The native listener's second payload proves the emission went through, so main's unchanged
  // list below means the page listener is gone. A JSON null arrives as the text "null".
  ASSERT_TRUE(eventually([&] { return native_payloads().size() == 2; }));
  EXPECT_EQ(native_payloads()[1], "null");
  EXPECT_EQ(handlers_reached("main"), (std::vector<std::uint64_t>{9}));
  EXPECT_EQ(h.call("plugin:event|emit", R"({"event":"bad name"})"), Answer::error("invalid event name"));
}

TEST_F(PageEvents, AClosedWindowsListenersAreDropped) {
  listen("toolbar", "e", R"({"kind":"Any"})", 1);
  InMemoryWindow* toolbar = &h.sim("toolbar");
  ASSERT_TRUE(h.app().run_on_main_thread([toolbar] { toolbar->user_request_close(); }).has_value());
  // Closing takes effect asynchronously, so the emission waits until the window has left the
  // registry; it must still succeed with its only listener's window gone.
  ASSERT_TRUE(eventually([&] { return h.app().windows().get("toolbar") == nullptr; }));
  ASSERT_TRUE(h.app().events().emit("e", json::Value()).has_value());
}

}  // namespace
}  // namespace tolvex::host
