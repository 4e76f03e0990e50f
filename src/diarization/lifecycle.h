// diarization/lifecycle: when speaker identification runs. The meeting
// lifecycle (Teams, Meet) is a supervisor thread per recording that looks
// twice a second at the Teams desktop window and the Meet browser windows,
// starts the adapter for the platform it sees and tears it down after 60
// ticks without it; the Zoom hook starts the Zoom adapter beside the
// recording step's wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/feature_gates.h"
#include "diarization/meeting_lifecycle.h"
#include "diarization/recording_hook.h"
#include "diarization/source.h"

namespace tolvex::detection {
class MicMeetingPlatformHint;
}

namespace tolvex::diarization {

inline constexpr core::OverridableGate kAxDiarizationGate{"TOLVEX_DESKTOP_AX_DIARIZATION", "desktop_ax_diarization"};
inline constexpr std::uint32_t kTeardownTicks = 60;

// The platform the lifecycle watches: "Teams(Desktop)", "Teams(Web)", "Meet".
struct LifecyclePlatform {
  enum class Kind : std::uint8_t { Teams, Meet };
  Kind kind = Kind::Meet;
  TeamsClientKind teams = TeamsClientKind::Desktop;
  friend bool operator==(const LifecyclePlatform&, const LifecyclePlatform&) = default;
  static LifecyclePlatform meet() { return {Kind::Meet, TeamsClientKind::Desktop}; }
  static LifecyclePlatform teams_of(TeamsClientKind k) { return {Kind::Teams, k}; }
};
[[nodiscard]] std::string lifecycle_platform_text(const LifecyclePlatform& platform);

struct ProbeResult {
  bool focused = false;
  bool alive = false;
};

// Tells from one snapshot whether the client's meeting surface is in front
// (a URL-match surface of at least 50 nodes) or at least alive (a structural
// grid).
class LifecycleProbe {
 public:
  virtual ~LifecycleProbe() = default;
  [[nodiscard]] virtual ProbeResult probe(const platform::AxNode& snapshot) = 0;
};
// The Teams probe (desktop descriptor, the two Teams hosts) and the Meet probe.
[[nodiscard]] std::unique_ptr<LifecycleProbe> make_teams_probe();
[[nodiscard]] std::unique_ptr<LifecycleProbe> make_meet_probe();

struct LifecycleCandidate {
  std::unique_ptr<LifecycleProbe> probe;
  std::unique_ptr<platform::AccessibilityReader> reader;
  LifecyclePlatform platform;
};
// Teams desktop, then Meet, with readers from `readers` (call it on the
// supervisor thread).
[[nodiscard]] std::vector<LifecycleCandidate> build_lifecycle_probe_readers(
    const platform::AccessibilityReaderFactory& readers);

// One detection pass: every candidate observed, filtered by the microphone
// hint (none keeps all; Meet keeps Meet; Teams keeps Teams desktop; any other
// platform keeps none), then the first focused one, else the watched one
// while it is alive, else (nothing watched) the first alive one.
[[nodiscard]] std::optional<LifecyclePlatform> detect_lifecycle_platform(
    std::vector<LifecycleCandidate>& candidates, const detection::MicMeetingPlatformHint* hint,
    std::optional<LifecyclePlatform> watched);

// The supervisor's adapter owner.
class LifecycleRunner {
 public:
  explicit LifecycleRunner(AdapterContext context) : context_(std::move(context)) {}
  ~LifecycleRunner() { stop_adapter(); }
  LifecycleRunner(const LifecycleRunner&) = delete;
  LifecycleRunner& operator=(const LifecycleRunner&) = delete;
  void start_adapter(const LifecyclePlatform& platform);
  void stop_adapter();
  [[nodiscard]] bool active() const { return active_ != nullptr; }

 private:
  AdapterContext context_;
  std::unique_ptr<RemoteSpeakerHandle> active_;
};

// Body of the "diarization-lifecycle" thread: ticks every 500 ms (50 ms
// slices, the flag read before each) until `stop` is set, then stops its
// adapter. `candidates` builds the candidate list on this thread.
void run_lifecycle_supervisor(AdapterContext context, std::shared_ptr<std::atomic<bool>> stop,
                              std::shared_ptr<detection::MicMeetingPlatformHint> hint,
                              std::function<std::vector<LifecycleCandidate>()> candidates);

// The meeting lifecycle registered at set-up. `shutdown` (also run by the
// destructor) sets every supervisor's flag and joins their threads, which
// stop their adapters first.
//
// Threading: any thread; `start` and `stop` never wait.
class SpeakerLifecycle final : public MeetingLifecycle {
 public:
  explicit SpeakerLifecycle(AdapterContext context) : context_(std::move(context)) {}
  ~SpeakerLifecycle() override { shutdown(); }
  SpeakerLifecycle(const SpeakerLifecycle&) = delete;
  SpeakerLifecycle& operator=(const SpeakerLifecycle&) = delete;

  void start(LifecycleSlot& slot) override;
  void stop(LifecycleSlot& slot) override;
  void shutdown();
  // Supervisors whose threads have not ended yet.
  [[nodiscard]] std::size_t running_supervisors();

 private:
  struct Supervisor {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> ended;
    std::thread thread;
  };
  void reap_locked();

  AdapterContext context_;
  std::mutex mutex_;  // guards supervisors_
  std::vector<Supervisor> supervisors_;
};

// The Zoom hook: the master gate, then the Zoom adapter.
class ZoomHookFactory final : public RecordingHookFactory {
 public:
  explicit ZoomHookFactory(AdapterContext context) : context_(std::move(context)) {}
  [[nodiscard]] std::unique_ptr<RecordingHook> start() override;

 private:
  AdapterContext context_;
};

}  // namespace tolvex::diarization
