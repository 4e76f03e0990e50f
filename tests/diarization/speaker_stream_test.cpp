// Speaker identification end to end: the active speaker a Zoom adapter reads
// from a scripted desktop goes through the shared slot into the live stream's
// speaker lists, as the local service receives them, with the split on. The
// process clock is a manual clock (the adapter's polls); the sockets are real.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/live_transcription.h"
#include "audio/frame.h"
#include "audio/network_sink.h"
#include "backend/fixture.h"
#include "core/remote_speaker.h"
#include "diarization/source.h"
#include "json/writer.h"
#include "manual_clock_scope.h"
#include "platform/sim/accessibility.h"
#include "support/fixed_feature_gates.h"

namespace tolvex::diarization {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimAxWindow;
using tolvex::testing::eventually;

SimAxWindow zoom_window(const std::string& label) {
  return {.executable = "/usr/bin/zoom", .pid = 5, .title = "Zoom Meeting", .area = 1, .visible = true,
          .trees = {platform::sim::parse_sim_tree(R"({"name":")" + label + R"("})")}};
}

struct SpeakerStreamTest : backend::testing::BackendFixture {
  ManualClockScope clock;
  std::shared_ptr<tolvex::testing::FixedFeatureGates> gates = std::make_shared<tolvex::testing::FixedFeatureGates>(true);
  std::shared_ptr<core::RemoteSpeakerSlot> slot = std::make_shared<core::RemoteSpeakerSlot>();
  std::shared_ptr<platform::sim::SimAccessibility> desktop = std::make_shared<platform::sim::SimAccessibility>();
  const runtime::SystemTime stream_start = clock.clock->utc_now();
  std::uint64_t next_frame = 0;

  ~SpeakerStreamTest() override { harness.runtime().shutdown(); }

  // One 40 ms packet of silent frames, all of `flag`.
  void send_packet(audio::NetworkSink& sink, audio::SpeakerFlag flag) {
    for (int i = 0; i < 4; ++i) {
      audio::ProcessedFrame f;
      f.offset = std::chrono::microseconds(next_frame++ * 10'000);
      f.presentation_time = stream_start + f.offset;
      f.speaker = flag;
      ASSERT_TRUE(run(sink.process(f)));
    }
  }
  // Moves on one poll and waits for the bridge to hand its update over.
  void poll_until(const std::optional<std::string>& name) {
    clock.clock->advance(500ms);
    ASSERT_TRUE(eventually([&] { return slot->get() == name; })) << name.value_or("(none)");
  }
};

TEST_F(SpeakerStreamTest, TheSlotsNameReachesTheSpeakerListsButTheUsersOwnNameDoesNot) {
  ASSERT_TRUE(service().seed_session(json::Object{{"id", "s-speakers"}}));
  sign_in();
  desktop->set_windows({zoom_window("Ada Lovelace, active speaker")});
  auto handle = start_zoom({.runtime = harness.runtime(),
                            .gates = gates,
                            .slot = slot,
                            .readers = [d = desktop](const platform::WindowTarget& target) {
                              return d->reader(target, image_matches_target);
                            },
                            .interval = 500ms});
  ASSERT_TRUE(handle);
  clock.clock->advance(0s);
  ASSERT_TRUE(eventually([&] { return slot->get() == "Ada Lovelace"; }));

  auto backend = tolvex::app::make_live_transcription_backend(api, auth);
  auto config = run(audio::build_network_sink_config("s-speakers", *backend, slot, gates.get()));
  ASSERT_TRUE(config.diarization_split);
  ASSERT_EQ(config.user_display_name, "Demo User");
  auto sink = audio::NetworkSink::create(harness.runtime(), std::move(config), backend, std::nullopt);
  ASSERT_TRUE(sink) << sink.error().message();

  using audio::SpeakerFlag;
  send_packet(**sink, SpeakerFlag::SystemAudio);  // the remote speaker by name
  desktop->set_windows({zoom_window("Demo User, active speaker")});
  poll_until("Demo User");
  send_packet(**sink, SpeakerFlag::SystemAudio);  // the user's own name is no remote label
  send_packet(**sink, SpeakerFlag::Microphone);   // the user
  desktop->set_windows({});
  poll_until(std::nullopt);                        // the window is gone
  send_packet(**sink, SpeakerFlag::SystemAudio);

  json::Value live;
  ASSERT_TRUE(eventually([&] {
    auto v = service().live("s-speakers");
    if (!v) return false;
    live = *v;
    return live["packets"].as_u64() == 4u;
  })) << json::to_string(live);
  const std::vector<std::string> expected = {
      R"([{"name":"Ada Lovelace","timestamp_ms":0}])",
      R"([{"name":"System Audio","timestamp_ms":40}])",
      R"([{"name":"Demo User","timestamp_ms":80}])",
      R"([{"name":"System Audio","timestamp_ms":120}])",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(json::to_string(live["messages"][i]["message"]["speakers"]), expected[i]) << i;
  }

  clock.while_advancing([&] { handle->stop(); });
  EXPECT_EQ(slot->get(), std::nullopt);
  sink->reset();
}

}  // namespace
}  // namespace tolvex::diarization
