// The frame store with its real neighbours against the local service: the
// sign-in and API client of the backend fixture, the connectivity probe on
// the service's plain-HTTP listener (or on a closed port), captured logs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/fixture.h"
#include "json/reader.h"
#include "platform/files.h"
#include "records/capture_state.h"
#include "runtime/manual_clock.h"
#include "uploads/frame_store.h"
#include "frame_test_util.h"

namespace tolvex::uploads::testing {

namespace fs = std::filesystem;

struct PassFixture : backend::testing::BackendFixture {
  core::testing::LogCapture logs;
  std::shared_ptr<backend::OnlineStatusService> online;
  std::shared_ptr<FrameStore> store;
  std::map<std::string, std::string> environment;

  void SetUp() override {
    BackendFixture::SetUp();
    if (HasFatalFailure()) return;
    online = std::make_shared<backend::OnlineStatusService>(probe_url(service().http_port()), [](bool) {});
    store = make_store(online);
    sign_in();
  }
  void TearDown() override {
    store.reset();
    BackendFixture::TearDown();
  }

  static std::string probe_url(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/generate_204";
  }

  std::shared_ptr<FrameStore> make_store(std::shared_ptr<backend::OnlineStatusService> probe,
                                         std::shared_ptr<runtime::Clock> clock = runtime::shared_clock()) {
    return FrameStore::create(dir.path(), {.runtime = &harness.runtime(),
                                           .user = auth,
                                           .api = api,
                                           .online = std::move(probe),
                                           .errors = reports,
                                           .clock = std::move(clock),
                                           .env = [this](std::string_view name) -> std::optional<std::string> {
                                             auto it = environment.find(std::string(name));
                                             if (it == environment.end()) return std::nullopt;
                                             return it->second;
                                           }});
  }

  fs::path root() const { return dir.path() / "AudioFrames" / "users"; }
  fs::path user_folder() const { return root() / tokens_.user_id; }

  // A session the service knows, owned by the signed-in user.
  void seed(const std::string& session_id) {
    ASSERT_TRUE(service().seed_session(json::Value(json::Object{{"id", session_id}, {"user_id", tokens_.user_id}})));
  }

  // The recording in progress as the pass sees it.
  void recording(std::optional<std::string> session_id) {
    store->attach_recording_state([session_id]() -> runtime::Awaitable<records::CaptureState> {
      records::CaptureState::Recording state;
      state.session_id = session_id;
      co_return records::CaptureState{std::move(state)};
    });
  }

  // Writes a complete frame folder; no description when `metadata` is empty.
  static fs::path write_frame(const fs::path& group, const std::string& name, const std::string& pcm,
                              const std::string& metadata) {
    fs::create_directories(group / name);
    EXPECT_TRUE(platform::write_file_atomic(group / name / "audioData.pcm", pcm));
    if (!metadata.empty()) {
      EXPECT_TRUE(platform::write_file_atomic(group / name / "metadata.json", metadata));
    }
    return group / name;
  }

  // A description at 48 kHz stereo with the given seq (none: left out).
  static std::string metadata(const std::string& name, std::optional<std::uint64_t> seq,
                              const std::string& extra = {}) {
    std::string text = R"({"session_id":null,"frame_id":")" + name +
                       R"(","sample_rate_hz":48000,"channels":2,"num_samples":8,)"
                       R"("t_start_iso":"2025-03-04T10:00:05.25Z","created_at_iso":"2025-03-04T10:00:10.25Z")";
    if (seq) text += ",\"seq\":" + std::to_string(*seq);
    return text + extra + "}";
  }

  void pass() { run(store->upload_pass()); }

  // The frame names of the PUTs the service received, in order.
  std::vector<std::string> uploaded_frames(const std::string& session_id) {
    std::vector<std::string> out;
    auto all = service().requests();
    EXPECT_TRUE(all);
    const std::string prefix = "/sessions/" + session_id + "/audio/";
    for (const auto& r : all.value_or(std::vector<tolvex::testing::LoggedRequest>{})) {
      if (r.method == "PUT" && r.path().starts_with(prefix)) out.push_back(r.path().substr(prefix.size()));
    }
    return out;
  }

  // Every request of the https listener (the probe's HEADs left out).
  std::vector<tolvex::testing::LoggedRequest> api_requests() {
    std::vector<tolvex::testing::LoggedRequest> out;
    auto all = service().requests();
    EXPECT_TRUE(all);
    for (auto& r : all.value_or(std::vector<tolvex::testing::LoggedRequest>{})) {
      if (r.listener == "https") out.push_back(std::move(r));
    }
    return out;
  }
};

// `count` stereo frames (4 bytes each): left = x, right = x + 2 with
// x = (k % 2000) - 1000 for frame k, so the mono mix is x + 1.
inline std::string stereo_ramp(std::size_t count) {
  std::string out;
  out.reserve(count * 4);
  auto put = [&out](std::int16_t v) {
    const auto bits = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<char>(bits & 0xFF));
    out.push_back(static_cast<char>(bits >> 8));
  };
  for (std::size_t k = 0; k < count; ++k) {
    const auto x = static_cast<std::int16_t>(static_cast<int>(k % 2000) - 1000);
    put(x);
    put(static_cast<std::int16_t>(x + 2));
  }
  return out;
}

inline std::int16_t sample_at(const std::string& pcm, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                   static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
}

}  // namespace tolvex::uploads::testing
