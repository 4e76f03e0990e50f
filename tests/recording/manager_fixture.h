// Doubles of the recording manager's neighbours and a fixture with a manager
// over the simulated recorder, real stores in a temporary folder and the
// manual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <span>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/sim/sim_recorder.h"
#include "core/fakes.h"
#include "core/system_tray.h"
#include "json/record.h"
#include "recording/prefs.h"
#include "recording/recording_manager.h"
#include "runtime/manual_clock.h"
#include "support/fake_frame_uploader.h"
#include "support/fake_mic_detach_tracker.h"
#include "support/fixed_feature_gates.h"
#include "support/hold.h"
#include "uploads/uploads.h"

namespace tolvex::recording::testing {

using records::CaptureState;

using tolvex::testing::FakeFrameUploader;
using tolvex::testing::Hold;

class FakeAnalyzer final : public audio::AudioAnalyzer {
 public:
  void push_pcm_i16(std::uint32_t, std::uint32_t, std::span<const std::int16_t> samples) override {
    std::lock_guard lock(mutex);
    if (enabled_) pushed += samples.size();
  }
  void reset() override {
    std::lock_guard lock(mutex);
    ++resets;
  }
  void set_enabled(bool enabled) override {
    std::lock_guard lock(mutex);
    enabled_ = enabled;
  }
  bool enabled() const override {
    std::lock_guard lock(mutex);
    return enabled_;
  }
  std::optional<audio::SpectrumBands> compute_spectrum() override { return std::nullopt; }
  audio::SpectrumBands current_bands() const override { return {}; }
  mutable std::mutex mutex;
  std::size_t pushed = 0;
  int resets = 0;

 private:
  bool enabled_ = false;
};

using FakeTracker = tolvex::testing::FakeMicDetachTracker;

class FakeTray final : public core::SystemTray {
 public:
  void set_recording(bool recording) override {
    std::lock_guard lock(mutex);
    calls.push_back(recording);
  }
  bool icon_shown() const override { return true; }
  void quit() override {}
  std::vector<bool> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  std::mutex mutex;
  std::vector<bool> calls;
};

class FakePermissions final : public core::PermissionsStore {
 public:
  core::PermissionsGatheredState load_permissions_state() override {
    std::lock_guard lock(mutex);
    return state;
  }
  Result<void> save_permissions_state(core::PermissionsGatheredState s) override {
    std::lock_guard lock(mutex);
    state = s;
    ++saves;
    return {};
  }
  std::mutex mutex;
  core::PermissionsGatheredState state{.microphone = true, .system = true};
  int saves = 0;
};

// The upload queue's add: keeps the items, can fail once or wait.
class FakeQueue final : public uploads::UploadQueue {
 public:
  runtime::Awaitable<Result<records::QueueItem>> add_item(records::RecordingSource source,
                                                           records::RecordingMetadata metadata,
                                                           std::optional<std::string> owner) override {
    {
      std::lock_guard lock(mutex);
      ++calls;
    }
    co_await hold.pass();
    std::lock_guard lock(mutex);
    if (auto error = std::exchange(fail_next, std::nullopt)) co_return fail(*error);
    records::QueueItem item;
    item.id = records::Uuid::new_v4();
    item.source = std::move(source);
    item.metadata = std::move(metadata);
    item.owner = std::move(owner);
    items.push_back(item);
    co_return item;
  }
  std::vector<records::QueueItem> snapshot() {
    std::lock_guard lock(mutex);
    return items;
  }
  std::mutex mutex;
  int calls = 0;
  std::vector<records::QueueItem> items;
  std::optional<std::string> fail_next;
  Hold hold;
};

class FakeLifecycle final : public diarization::MeetingLifecycle {
 public:
  void start(diarization::LifecycleSlot&) override { ++starts; }
  void stop(diarization::LifecycleSlot&) override { ++stops; }
  std::atomic<int> starts = 0;
  std::atomic<int> stops = 0;
};

// Counts the power requests and their releases.
class FakeKeepAwake final : public KeepAwake {
 public:
  runtime::Awaitable<void> run(runtime::OneshotReceiver<Signal> release) override {
    ++running;
    (void)co_await release.recv();
    --running;
  }
  std::atomic<int> running = 0;
};

class FakeReminderLoop final : public ReminderLoop {
 public:
  runtime::Awaitable<void> run(std::shared_ptr<RecordingManager>, std::int64_t, records::StartRecordingParams,
                               runtime::OneshotReceiver<Signal> stop) override {
    ++running;
    ++started;
    (void)co_await stop.recv();
    --running;
  }
  std::atomic<int> running = 0;
  std::atomic<int> started = 0;
};

// Records each watcher start; waits while `hold` is armed.
class FakeWatcher final : public MaxDurationWatcher {
 public:
  struct Call {
    RecordingSerial recording;
    std::uint8_t plan;
    std::uint32_t minutes;
    bool warned;
  };
  runtime::Awaitable<void> run(RecordingManager&, RecordingSerial recording, std::uint8_t plan,
                               std::uint32_t minutes, bool warned) override {
    {
      std::lock_guard lock(mutex);
      calls.push_back({recording, plan, minutes, warned});
    }
    co_await hold.pass();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  std::mutex mutex;
  std::vector<Call> calls;
  Hold hold;
};

// The payloads of "recording-state-changed", in emission order.
class StateEvents {
 public:
  explicit StateEvents(host::Events& events) : recorder_(events, std::string(kRecordingStateChangedEvent)) {}

  // Every payload emitted so far, shortened to the variant name ("Idle",
  // "Recording", ...).
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& payload : recorder_.drain()) out.push_back(variant_name(payload));
    return out;
  }
  static std::string variant_name(const std::string& payload) {
    auto value = json::parse(payload);
    if (!value) return "<bad>";
    if (auto* text = value->as_string()) return *text;
    if (auto* object = value->as_object(); object != nullptr && object->size() == 1) {
      return object->begin()->first;
    }
    return "<bad>";
  }

 private:
  core::testing::EventRecorder recorder_;
};

struct ManagerFixture : core::testing::CoreFixture {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(
      std::chrono::sys_days(std::chrono::year(2025) / 1 / 2) + std::chrono::hours(3) + std::chrono::minutes(4) +
          std::chrono::seconds(5),
      runtime::Instant{});
  std::shared_ptr<capture::sim::SimRecorder> recorder = std::make_shared<capture::sim::SimRecorder>();
  std::shared_ptr<FakeAnalyzer> shared_analyzer = std::make_shared<FakeAnalyzer>();
  std::shared_ptr<FakeTracker> shared_tracker = std::make_shared<FakeTracker>();
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::shared_ptr<core::testing::FakeCurrentUser> user = std::make_shared<core::testing::FakeCurrentUser>();
  std::shared_ptr<FakeFrameUploader> frames = std::make_shared<FakeFrameUploader>();
  std::shared_ptr<FakeLifecycle> lifecycle = std::make_shared<FakeLifecycle>();
  std::shared_ptr<FakeKeepAwake> keep_awake = std::make_shared<FakeKeepAwake>();
  std::shared_ptr<FakeReminderLoop> reminders = std::make_shared<FakeReminderLoop>();
  std::shared_ptr<FakeWatcher> watcher = std::make_shared<FakeWatcher>();
  FakeAnalyzer& analyzer = *shared_analyzer;
  FakeTracker& tracker = *shared_tracker;
  StateEvents state_events{app.events()};
  // The manager's preferences as a test reads them.
  const RecordingPrefs prefs{stores, reporter};
  std::shared_ptr<RecordingManager> manager;
  // Whether the next build hands the manager the frame uploader.
  bool frames_given = false;

  ManagerFixture() { runtime::set_clock(clock); }
  ~ManagerFixture() override {
    settle();
    runtime::set_clock(nullptr);
  }

  // The doubles as the manager's optional neighbours.
  RecordingManager::OptionalNeighbours neighbours() const {
    return RecordingManager::OptionalNeighbours{
        .permissions = permissions,
        .gates = std::make_shared<tolvex::testing::FixedFeatureGates>(false),
        .platform_hint = nullptr,
        .tray = tray,
        .errors = reporter,
        .analytics = analytics,
        .settings = settings,
        .frames = frames_given ? frames : nullptr,
        .user = user,
        .lifecycle = lifecycle,
        .keep_awake = keep_awake,
        .reminders = reminders,
        .watcher = watcher,
    };
  }
  // Builds the manager (again: a restart) from the doubles and registers it,
  // which only its reminder loop looks up.
  RecordingManager& build(bool register_manager = true) { return build_from(neighbours(), register_manager); }
  RecordingManager& build_from(RecordingManager::OptionalNeighbours optional, bool register_manager = true) {
    manager = std::make_shared<RecordingManager>(app, stores, recorder, shared_analyzer, shared_tracker,
                                                 std::move(optional));
    if (register_manager) app.manage(manager);
    return *manager;
  }
  // The upload queue stays a registry lookup of the manager's.
  void with_queue() { app.manage<uploads::UploadQueue>(queue); }
  void with_frames() { frames_given = true; }

  // Runs an operation to its end from the test thread.
  template <class T>
  T run(runtime::Awaitable<T> body) {
    auto result = harness.runtime().block_on(std::move(body));
    EXPECT_TRUE(result.has_value()) << result.error().message();
    settle();
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }
  // Waits for a spawned operation and gives its result.
  template <class T>
  T join(runtime::Task<T>& task) {
    auto result = harness.runtime().block_on(task.join());
    EXPECT_TRUE(result.has_value() && result->has_value());
    settle();
    return std::move(**result);
  }
  // Lets detached tasks reach their next wait.
  void settle() { clock->advance(std::chrono::seconds(0)); }

  // Parameters as the callers build them: the output path without the
  // extension, which the recorder adds.
  records::StartRecordingParams params(std::string name = "rec") const {
    records::StartRecordingParams p;
    p.output_path = dir.path() / "out" / name;
    p.audio_sources = records::AudioSources::Both;
    return p;
  }
  // The file the recorder writes for `p`.
  static std::filesystem::path recorded(const records::StartRecordingParams& p) {
    auto path = p.output_path;
    path += ".m4a";
    return path;
  }
  core::RecordingResult<CaptureState> start(std::optional<std::string> session_id = std::nullopt,
                                            std::string name = "rec") {
    return run(manager->start_recording(params(std::move(name)), std::move(session_id)));
  }
  core::RecordingResult<core::FinalizedRecording> stop(std::optional<records::StopReason> reason = std::nullopt) {
    return run(manager->stop_recording(std::nullopt, std::nullopt, true, reason));
  }
  CaptureState state() { return run(manager->get_state()); }
  std::string state_name() {
    auto text = json::to_text(state());
    return StateEvents::variant_name(text.value_or(""));
  }
  std::optional<json::Value> stored_sleep_state() const {
    auto entries = stored(kPrefsFile);
    const auto* object = entries.as_object();
    if (object == nullptr) return std::nullopt;
    const auto* value = object->find(kSleepStoppedStateKey);
    if (value == nullptr) return std::nullopt;
    return *value;
  }
};

}  // namespace tolvex::recording::testing
