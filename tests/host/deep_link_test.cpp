/*
 * Checks how links in a program's argument list become deep-link events: which arguments count as
 * links, when they are sent and in what form. DeepLink takes argument lists from the first start
 * and from later starts, holds their links until setup_finished, then passes those of each list to
 * an emitter as one JSON array. The tests put a Journal behind that emitter, and behind the
 * second-instance callback too, so one list of lines shows the order of both. The last test runs a
 * whole AppHost to check the order in a full start-up.
 */
#include "host/deep_link.h"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/app_host.h"
#include "host/in_memory_windows.h"
#include "host/single_instance_plugin.h"
#include "platform/sim/single_instance.h"
#include "platform/sim/url_scheme.h"
#include "runtime/executor.h"

namespace tolvex::host {
namespace {

// Records every emission and every second-instance callback in one order.
struct Journal {
  // Guards lines, since an app may emit from a thread other than the test's.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Empties the record, so each check sees only what came after the one before.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  // The closure keeps a pointer to this Journal, which must outlive whatever emits through it.
  EmitText emitter() {
    return [this](std::string_view event, std::string payload) { add(std::string(event) + " " + payload); };
  }
};

// The first scheme is a prefix of the others, so a match has to run up to the colon.
const std::vector<std::string> kSchemes = {"tolvex", "tolvex-staging", "tolvex-development"};

TEST(DeepLink, RecognisesLinksOfAcceptedSchemesOnly) {
  struct Case {
    const char* argument;
    bool link;
  };
  // Case does not matter in the scheme, and a colon is enough without slashes; tolvex alone has no
  // colon and is refused.
  const Case cases[] = {
      {"tolvex://auth/callback?access_token=a", true},
      {"TOLVEX-Staging://integration/callback", true},
      {"tolvex-development:x", true},
      {"https://example.com", false},
      {"--full-app", false},
      {"/opt/tolvex/tolvex", false},
      {"tolvex", false},
      {"tolvexx://a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(is_deep_link(c.argument, kSchemes), c.link);
  }
}

TEST(DeepLink, HeldUntilSetupFinishedThenDeliveredAtOnce) {
  Journal journal;
  DeepLink links({kSchemes}, nullptr, journal.emitter());

  // Both links of this list go out in one event; the path and --x are dropped.
  links.set_launch_arguments(std::vector<std::string>{"/opt/tolvex", "tolvex://auth/callback?a=1", "--x",
                                                      "tolvex://integration/callback"});
  links.handle_arguments(std::vector<std::string>{"/opt/tolvex", "tolvex-staging://integration/callback?error=true"});
  links.handle_arguments(std::vector<std::string>{"/opt/tolvex", "--from-autostart"});
  EXPECT_TRUE(journal.take().empty());

  links.setup_finished();
  EXPECT_EQ(journal.take(),
            (std::vector<std::string>{
                R"(deep-link://new-url ["tolvex://auth/callback?a=1","tolvex://integration/callback"])",
                R"(deep-link://new-url ["tolvex-staging://integration/callback?error=true"])"}));
  // Held links are sent once; a repeated call finds none left.
  links.setup_finished();
  EXPECT_TRUE(journal.take().empty());

  links.handle_arguments(std::vector<std::string>{"/opt/tolvex", "tolvex://auth/callback?\"q\""});
  EXPECT_EQ(journal.take(), (std::vector<std::string>{R"(deep-link://new-url ["tolvex://auth/callback?\"q\""])"}));

  // A link that is not UTF-8 still makes a JSON payload.
  links.handle_arguments(std::vector<std::string>{"/opt/tolvex", "tolvex://new?\xFF"});
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"deep-link://new-url [\"tolvex://new?\xEF\xBF\xBD\"]"}));
}

TEST(DeepLink, RegistersSchemesThroughThePlatform) {
  auto schemes = std::make_shared<platform::sim::SimUrlScheme>();
  DeepLink links({kSchemes}, schemes, nullptr);
  ASSERT_TRUE(links.register_scheme("tolvex"));
  EXPECT_EQ(schemes->registered(), (std::set<std::string>{"tolvex"}));
  // Without a platform object, registering reports a failure.
  EXPECT_FALSE(DeepLink({kSchemes}, nullptr, nullptr).register_scheme("tolvex"));
}

TEST(SingleInstancePlugin, SecondStartGoesToDeepLinksFirstThenToTheCallback) {
  Journal journal;
  // Both instances share this hub and the name home, which makes them rivals for one lock.
  auto hub = std::make_shared<platform::sim::SingleInstanceHub>();
  auto links = std::make_shared<DeepLink>(DeepLink::Config{kSchemes}, nullptr, journal.emitter());
  // Set-up is ended first, or the link below would be held and the journal would show only the
  // callback.
  links->setup_finished();
  SingleInstancePlugin first(std::make_shared<platform::sim::SimSingleInstance>(hub, "home"), links,
                             [&](const std::vector<std::string>& args, const std::string& cwd) {
                               journal.add("second instance " + std::to_string(args.size()) + " " + cwd);
                             });
  ASSERT_EQ(first.start({{"/opt/tolvex"}, "/"}), platform::AcquireOutcome::primary);
  EXPECT_TRUE(first.holds_lock());

  SingleInstancePlugin second(std::make_shared<platform::sim::SimSingleInstance>(hub, "home"), nullptr, nullptr);
  EXPECT_EQ(second.start({{"/opt/tolvex", "tolvex://auth/callback"}, "/home/u"}),
            platform::AcquireOutcome::handed_over);
  // The journal is read without waiting, so the hand-over must have run both steps before start
  // returned. The count 2 includes the program path.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{R"(deep-link://new-url ["tolvex://auth/callback"])",
                                                      "second instance 2 /home/u"}));

  // Without a link only the callback runs; after release a new start is primary.
  EXPECT_EQ(second.start({{"/opt/tolvex"}, "/w"}), platform::AcquireOutcome::handed_over);
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"second instance 1 /w"}));
  first.release();
  EXPECT_EQ(second.start({{"/opt/tolvex"}, "/w"}), platform::AcquireOutcome::primary);
}

// The host delivers the first instance's own links only after every set-up
// hook has returned, to native listeners as the app-wide event.
TEST(DeepLinkPlugin, ColdStartLinksEmittedAfterSetupOnTheRunningApp) {
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  InMemoryWindowBackend backend;
  AppHost app({.runtime = &rt, .backend = &backend, .end_process = [](int) {}});
  Journal journal;
  auto links = std::make_shared<DeepLink>(DeepLink::Config{kSchemes}, nullptr,
                                          [&](std::string_view event, std::string payload) {
                                            // The line is built before the payload is moved from
                                            // below.
                                            journal.add("emit " + payload);
                                            (void)app.events().emit_text(event, std::move(payload));
                                          });
  links->set_launch_arguments(std::vector<std::string>{"/opt/tolvex", "tolvex://auth/callback?a=1"});

  // A promise accepts one value and throws on a second, so this also expects a single event.
  std::promise<std::string> received;
  ASSERT_TRUE(app.events().listen(kDeepLinkEvent, [&](const Event& e) { received.set_value(e.payload); }));
  ASSERT_TRUE(app.plugins().add(deep_link_plugin(links)));
  app.set_setup([&](AppHost& a) -> Result<void> {
    EXPECT_EQ(a.try_state<DeepLink>(), links);
    journal.add("setup returns");
    return {};
  });
  app.set_run_event_handler([&](AppHost& a, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::ready) a.exit(0);
  });
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(journal.take(),
            (std::vector<std::string>{"setup returns", R"(emit ["tolvex://auth/callback?a=1"])"}));
  EXPECT_EQ(received.get_future().get(), R"(["tolvex://auth/callback?a=1"])");
}

}  // namespace
}  // namespace tolvex::host
