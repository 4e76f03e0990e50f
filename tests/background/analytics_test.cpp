// Analytics: events stamped and queued, drained every 5 s of virtual time into
// batches of at most 50 posted to the local service's sink; held offline,
// discarded when analytics is off, dropped beyond the queue's capacity; and
// the direct path of the minimal instance.
#include "background/analytics_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/online_status.h"
#include "core/analytics_plugin.h"
#include "json/reader.h"
#include "json/writer.h"
#include "tolvex/tier.h"
#include "telemetry_fixture.h"

namespace tolvex::background {
namespace {

using namespace std::chrono_literals;

// The plugin below is configured with the base "/telemetry/analytics", and events arrive one level
// under it, so this is the path the tests filter the sink's requests by.
constexpr std::string_view kEventsPath = "/telemetry/analytics/events";

// googletest builds a fresh fixture object for each test, so the queue, the online flag and the
// stop source start anew each time. Within one test they are shared: the services fill the same
// queue_ that the consumers drain, and both see the same online_.
class AnalyticsTest : public testing::TelemetryFixture {
 protected:
  void SetUp() override {
    TelemetryFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // lines below would go on to use a service that may not have started.
    if (HasFatalFailure()) return;
    plugin_ = std::make_shared<core::AnalyticsPluginState>(
        core::AnalyticsPluginConfig{"tok123", service().https_base_url() + "/telemetry/analytics"});
    client_ = std::make_shared<AnalyticsClient>(plugin_, user);
    user->sign_in("1001");
  }

  // Each call builds a new consumer over the shared queue. Tests can therefore write
  // consumer()->tick() twice and have the second call continue where the first stopped, because
  // the backlog lives in queue_ and not in the consumer.
  std::shared_ptr<MixpanelQueueConsumer> consumer() {
    return std::make_shared<MixpanelQueueConsumer>(MixpanelQueueConsumer::Neighbours{
        .runtime = rt_, .queue = queue_, .online = online_, .settings = settings, .client = client_});
  }

  // The events of each POST to the sink, in arrival order.
  static std::vector<json::Array> batches() {
    std::vector<json::Array> out;
    for (const auto& r : requests_to(kEventsPath)) {
      auto body = json::parse(r.body);
      EXPECT_TRUE(body && body->is_object());
      // EXPECT_TRUE records a failure but does not stop, so a body that is no JSON object has to
      // be skipped here before it is indexed.
      if (!body || !body->is_object()) continue;
      EXPECT_EQ(json::to_string((*body)["token"]), R"("tok123")");
      out.push_back(*(*body)["events"].as_array());
    }
    return out;
  }

  // The dereference relies on a capacity above zero; create gives no value for 0, as the offline
  // test checks at its end.
  std::shared_ptr<MixpanelEventQueue> queue_ = *MixpanelEventQueue::create(kMixpanelQueueCapacity);
  // The tests here do not probe. They store into flag() directly, and the first test relies on the
  // service reporting online before anything is stored.
  std::shared_ptr<backend::OnlineStatusService> online_ =
      std::make_shared<backend::OnlineStatusService>("http://127.0.0.1:1/generate_204", [](bool) {});
  std::shared_ptr<core::AnalyticsPluginState> plugin_;
  std::shared_ptr<AnalyticsClient> client_;
  std::stop_source stop_;
};

// Follows 120 events through the running consumer: 1 meeting event, 117 recordings, 1 untagged and
// 1 with an empty tag list. Order is kept throughout, so in the flattened list the untagged event
// has index 118 and the empty-tag event index 119.
TEST_F(AnalyticsTest, OneHundredTwentyEventsGoOutAsFiftyFiftyTwentyStampedAndTagged) {
  MixpanelService mixpanel(queue_, online_);
  core::Analytics& native = mixpanel;
  // The caller supplies its own "time", a string, to show that the service's stamp replaces it;
  // the checks on the first event below expect a number.
  native.track("desktop_meeting_detected", json::Value(json::Object{{"time", "caller's"}, {"platform", "zoom"}}));
  // The loop starts at 1 because the meeting event above counts as the first; i runs from 1 to
  // 117.
  for (int i = 1; i < 118; ++i) native.track("desktop_start_recording", std::nullopt);
  mixpanel.track_untagged("ui_clicked", json::Object{{"button", "stop"}});
  mixpanel.track("desktop_ax_permission_enabled", {}, std::nullopt);
  ASSERT_EQ(queue_->size(), 120u);

  auto c = consumer();
  c->start(stop_.get_token());
  // The first batch is due at once, before any virtual time has passed. Each later batch needs
  // another 5 s, and the test waits for one request before moving the clock again, so that the
  // batches stay apart.
  clock_->advance(0s);
  ASSERT_TRUE(wait_for_requests(kEventsPath, 1));
  clock_->advance(5s);
  ASSERT_TRUE(wait_for_requests(kEventsPath, 2));
  clock_->advance(5s);
  ASSERT_TRUE(wait_for_requests(kEventsPath, 3));
  // A fourth tick with nothing left in the queue. It must add no request, which the batch count of
  // 3 below confirms.
  clock_->advance(5s);

  const auto sent = batches();
  ASSERT_EQ(sent.size(), 3u) << "an empty queue posts nothing";
  std::vector<std::size_t> sizes;
  std::vector<json::Value> all;
  for (const auto& b : sent) {
    sizes.push_back(b.size());
    // Joins the batches into one list, so that an index in it equals the order of tracking,
    // whatever batch the event travelled in.
    all.insert(all.end(), b.begin(), b.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));

  const json::Value& first = all.front();
  EXPECT_EQ(json::to_string(first["event"]), R"("desktop_meeting_detected")");
  const json::Value& props = first["properties"];
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->utc_now().time_since_epoch()).count();
  ASSERT_TRUE(props["time"].as_i64().has_value() || props["time"].as_u64().has_value());
  // The clock has been advanced by 3 times 5 s since the events were tracked; the margin of 20 s
  // leaves room for those 15 s.
  EXPECT_NEAR(static_cast<double>(props["time"].as_i64().value_or(0)), static_cast<double>(now), 20.0);
  EXPECT_TRUE(json::to_string(props).starts_with(R"({"time":)")) << "a replaced caller key keeps its place";
  EXPECT_EQ(json::to_string(props["online_status"]), R"("Online")");
  EXPECT_EQ(json::to_string(props["tags"]), R"(["Automation","TolvexHost"])");
  EXPECT_EQ(json::to_string(props["distinct_id"]), R"("1001")");

  const json::Value& untagged = all[118];
  EXPECT_EQ(json::to_string(untagged["event"]), R"("ui_clicked")");
  EXPECT_EQ(json::to_string(untagged["properties"]).find("\"tags\""), std::string::npos) << "UI events carry no tags";
  EXPECT_EQ(json::to_string(untagged["properties"]["online_status"]), R"("Online")");
  EXPECT_EQ(json::to_string(all[119]["properties"]["tags"]), "[]") << "an empty tag list is still sent";
  // The stop is requested before the clock moves, so a loop woken by this advance already finds it
  // set.
  stop_.request_stop();
  clock_->advance(5s);
}

// Being off wins over being offline: a tick still takes up to 50 events but throws them away,
// whereas with analytics on an offline tick takes nothing. The switch turns analytics off only for
// the exact text "true"; other case or a leading space leaves the decision to the setting.
TEST_F(AnalyticsTest, AnalyticsOffDiscardsAtEachTickOnlineOrNot) {
  struct Case {
    const char* name;
    bool setting;
    const char* switch_value;
    bool online;
    bool sent;
  };
  for (const Case& c : std::vector<Case>{{"setting off", false, nullptr, true, false},
                                         {"setting off, offline", false, nullptr, false, false},
                                         {"switch true", true, "true", true, false},
                                         {"switch TRUE decides nothing", true, "TRUE", true, true},
                                         {"switch ' true' decides nothing", true, " true", true, true}}) {
    SCOPED_TRACE(c.name);
    // The service and the queue outlive a row of the table. Requests are cleared here, and the
    // queue is empty again because each row ends with its second tick: 60 events, then 10, then 0.
    ASSERT_TRUE(service().clear_requests());
    SettingsAnalyticsOptIn opt_in(settings);  // the web UI's switch
    opt_in.set_enabled(c.setting);
    ScopedEnv env(std::string(kAnalyticsSwitch), c.switch_value);
    EXPECT_EQ(opt_in.is_enabled(), c.sent);
    online_->flag()->store(c.online);
    MixpanelService mixpanel(queue_, online_);
    for (int i = 0; i < 60; ++i) mixpanel.track("desktop_start_recording", kNativeTags, std::nullopt);
    rt_.block_on(consumer()->tick());
    // Waits only where a request is expected, since the exact count is compared right after.
    if (c.sent) {
      ASSERT_TRUE(wait_for_requests(kEventsPath, 1));
    }
    EXPECT_EQ(queue_->size(), 10u) << "one drain takes 50";
    EXPECT_EQ(requests_to(kEventsPath).size(), c.sent ? 1u : 0u);
    rt_.block_on(consumer()->tick());
    EXPECT_EQ(queue_->size(), 0u);
    if (c.sent) {
      EXPECT_TRUE(wait_for_requests(kEventsPath, 2)) << "the last 10";
    }
  }
}

// Fills the queue to the brim while offline, so that a single further event overflows it. The
// overflow is logged once and leaves the size unchanged.
TEST_F(AnalyticsTest, OfflineHoldsEventsAndTheQueueDropsBeyondItsCapacity) {
  online_->flag()->store(false);
  MixpanelService mixpanel(queue_, online_);
  for (std::size_t i = 0; i < kMixpanelQueueCapacity; ++i) mixpanel.track("desktop_start_recording", kNativeTags, {});
  rt_.block_on(consumer()->tick());
  EXPECT_EQ(queue_->size(), kMixpanelQueueCapacity) << "offline: nothing is taken";
  EXPECT_EQ(logs.count("Mixpanel queue full, dropping event"), 0u);
  mixpanel.track("desktop_start_recording", kNativeTags, {});
  EXPECT_EQ(logs.count("Mixpanel queue full, dropping event"), 1u);
  EXPECT_EQ(queue_->size(), kMixpanelQueueCapacity);

  online_->flag()->store(true);
  rt_.block_on(consumer()->tick());
  ASSERT_TRUE(wait_for_requests(kEventsPath, 1));
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), kMixpanelDrainMax);
  EXPECT_EQ(json::to_string(sent[0][0]["properties"]["online_status"]), R"("Offline")")
      << "the state when the event was tracked";

  // A closed queue refuses events with a log line of its own, different from that of a full queue,
  // and enqueue reports the refusal as false.
  queue_->close();
  EXPECT_FALSE(queue_->enqueue({"x", {}}));
  EXPECT_EQ(logs.count("Mixpanel queue closed, dropping event"), 1u);
  EXPECT_FALSE(MixpanelEventQueue::create(0).has_value());
}

// Covers both ways of having no service, a null pointer and a relay not yet connected. Events
// tracked before connect are lost and not kept for later, so the queue holds 1 event at the end,
// not 2.
TEST_F(AnalyticsTest, TrackWithoutAServiceWarnsAndDropsAndTheRelayPassesOnOnceConnected) {
  track_mixpanel_event(nullptr, "desktop_start_recording", kNativeTags);
  EXPECT_EQ(logs.count("Mixpanel service unavailable, dropping event 'desktop_start_recording'"), 1u);
  AnalyticsRelay relay;
  relay.track("desktop_update_failed", std::nullopt);
  EXPECT_EQ(logs.count("Mixpanel service unavailable, dropping event 'desktop_update_failed'"), 1u);
  relay.connect(std::make_shared<MixpanelService>(queue_, online_));
  relay.track("desktop_update_failed", json::Value(json::Object{{"reason", "download_failed"}}));
  EXPECT_EQ(queue_->size(), 1u);
}

// The minimal instance: no queue; the core's analytics service sends each
// event at once, with "time" and the tags but no "online_status".
TEST_F(AnalyticsTest, DirectEventsOfTheMinimalInstanceAreSentAtOnceOrDroppedWhenOff) {
  DirectMixpanel direct({.runtime = rt_, .settings = settings, .client = client_});
  // The call goes through the core's interface, which takes no tags; the native tags expected
  // below are added on the way.
  core::Analytics& through_core = direct;
  through_core.track("desktop_auto_update_started",
                  json::Value(json::Object{{"current_version", "1.30.1"}, {"new_version", "1.30.2"}}));
  ASSERT_TRUE(wait_for_requests(kEventsPath, 1));
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 1u);
  const json::Value& props = sent[0][0]["properties"];
  EXPECT_EQ(json::to_string(sent[0][0]["event"]), R"("desktop_auto_update_started")");
  EXPECT_NE(json::to_string(props).find("\"time\":"), std::string::npos);
  EXPECT_EQ(json::to_string(props).find("online_status"), std::string::npos);
  EXPECT_EQ(json::to_string(props["tags"]), R"(["Automation","TolvexHost"])");
  // to_string yields JSON text, so the expected version needs its quotes added.
  EXPECT_EQ(json::to_string(props["App Version"]), "\"" + std::string(kAppVersion) + "\"");

  // With the setting off, the event is dropped before any work is started, and the caller gets an
  // empty result in place of a task.
  ASSERT_TRUE(settings->set_app_setting("mixpanel_enabled", json::Value(false)));
  EXPECT_FALSE(track_direct_mixpanel_event({.runtime = rt_, .settings = settings, .client = client_},
                                           "desktop_update_failed", kNativeTags)
                   .has_value())
      << "no task is started";
  EXPECT_EQ(logs.count("Mixpanel disabled, dropping direct event 'desktop_update_failed'"), 1u);

  // A failed direct send is logged (the sink refuses an empty token... here
  // nobody is identified or signed in).
  ASSERT_TRUE(settings->set_app_setting("mixpanel_enabled", json::Value(true)));
  // Signing out removes the only source of a distinct id in this fixture, as no user was
  // identified separately.
  user->sign_out();
  auto task = track_direct_mixpanel_event({.runtime = rt_, .settings = settings, .client = client_},
                                          "desktop_update_failed", kNativeTags);
  // The missing id is discovered inside the task and not by the call itself. The task therefore
  // exists, and it must be waited for before its log line can be counted.
  ASSERT_TRUE(task.has_value());
  (void)task->wait_blocking();
  EXPECT_EQ(logs.count("failed to send direct mixpanel event: no distinct id: no user is identified or signed in"), 1u);
}

}  // namespace
}  // namespace tolvex::background
