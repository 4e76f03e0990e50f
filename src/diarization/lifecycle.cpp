/*
 * Runs speaker diarization adapters for as long as a meeting is visible. `SpeakerLifecycle::start`
 * spawns a supervisor thread that repeatedly snapshots the Teams and Meet candidates, lets
 * `detect_lifecycle_platform` choose one, and starts, swaps or tears down a single adapter through
 * `LifecycleRunner`. A shared atomic flag asks the supervisor to end, and its thread is joined
 * later, when it is reaped or at shutdown. Zoom takes another path: `ZoomHookFactory` starts its
 * adapter for one recording and the returned hook stops it.
 */
#include "diarization/lifecycle.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <system_error>

#include "core/feature_gates.h"
#include "detection/hint.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/timers.h"

namespace tolvex::diarization {

namespace {

constexpr auto kTick = std::chrono::milliseconds(500);
// The pause between ticks is cut into ten slices of this length, so a stop request is noticed
// after about 50 ms and not after the whole 500 ms.
constexpr auto kSlice = std::chrono::milliseconds(50);

// Judges a snapshot by two signs: a large surface with one of the client's web hosts, which means
// focused, and the meeting grid's structure, which is enough for alive.
class WebProbe final : public LifecycleProbe {
 public:
  explicit WebProbe(std::unique_ptr<MeetingClientDescriptor> descriptor)
      : descriptor_(std::move(descriptor)), hosts_(descriptor_->web_hosts()) {}

  ProbeResult probe(const platform::AxNode& snapshot) override {
    const auto started = runtime::clock().monotonic_now();
    ProbeResult result;
    result.focused = has_large_url_surface(snapshot, hosts_);
    // Focused implies alive, and the structural search runs only when the URL test fails.
    result.alive = result.focused || find_structural_grid(snapshot, *descriptor_).has_value();
    // The surfaces are counted and the hosts quoted only for the log line, so this work is skipped
    // unless debug logging is on. The time logged includes the counting.
    if (log::enabled(kDiarizationLogTarget, log::Level::Debug)) {
      const auto [surfaces, largest] = count_url_surfaces(snapshot, hosts_);
      std::vector<std::string> quoted;
      for (const auto& h : hosts_) quoted.push_back(fmt::format("\"{}\"", h));
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(runtime::clock().monotonic_now() - started).count();
      log::debug(kDiarizationLogTarget,
                 "[diarization] [{}] probe: {} url-match, max {} nodes, focused={}, alive={}, scan took {}ms",
                 fmt::join(quoted, ", "), surfaces, largest, result.focused, result.alive, ms);
    }
    return result;
  }

 private:
  // Has to stay declared before `hosts_`: members are initialised in declaration order, and the
  // constructor fills `hosts_` through this pointer.
  std::unique_ptr<MeetingClientDescriptor> descriptor_;
  std::vector<std::string> hosts_;
};

// Without a hint every candidate stays. A Meet hint keeps Meet, a Teams hint keeps the desktop
// client, and any other platform rejects both candidates, so that nothing is detected.
bool kept_by_hint(const LifecyclePlatform& platform, std::optional<detection::MeetingPlatform> hint) {
  if (!hint) return true;
  if (*hint == detection::MeetingPlatform::Meet) return platform.kind == LifecyclePlatform::Kind::Meet;
  if (*hint == detection::MeetingPlatform::Teams) return platform == LifecyclePlatform::teams_of(TeamsClientKind::Desktop);
  return false;
}

void sleep_tick(const std::atomic<bool>& stop) {
  for (auto left = std::chrono::nanoseconds(kTick); left.count() > 0; left -= kSlice) {
    if (stop.load()) return;
    runtime::thread_sleep(std::min<std::chrono::nanoseconds>(left, kSlice));
  }
}

}  // namespace

std::string lifecycle_platform_text(const LifecyclePlatform& platform) {
  if (platform.kind == LifecyclePlatform::Kind::Meet) return "Meet";
  return fmt::format("Teams({})", teams_kind_name(platform.teams));
}

std::unique_ptr<LifecycleProbe> make_teams_probe() {
  return std::make_unique<WebProbe>(std::make_unique<TeamsClientDescriptor>(TeamsClientKind::Desktop));
}

std::unique_ptr<LifecycleProbe> make_meet_probe() {
  return std::make_unique<WebProbe>(std::make_unique<MeetClientDescriptor>());
}

// The order sets the priority: the detection passes return the first match, so Teams wins when
// both candidates are equally focused or alive.
std::vector<LifecycleCandidate> build_lifecycle_probe_readers(const platform::AccessibilityReaderFactory& readers) {
  std::vector<LifecycleCandidate> candidates;
  candidates.push_back(
      {make_teams_probe(), readers(teams_desktop_target()), LifecyclePlatform::teams_of(TeamsClientKind::Desktop)});
  candidates.push_back({make_meet_probe(), readers(meet_target()), LifecyclePlatform::meet()});
  return candidates;
}

// Chooses in passes: a focused platform wins, then the watched one if it is alive, and only when
// nothing is watched any platform that is alive. While Meet is watched and alive, a Teams window
// that is merely alive changes nothing, but a focused one takes over.
std::optional<LifecyclePlatform> detect_lifecycle_platform(std::vector<LifecycleCandidate>& candidates,
                                                           const detection::MicMeetingPlatformHint* hint,
                                                           std::optional<LifecyclePlatform> watched) {
  struct Observation {
    LifecyclePlatform platform;
    ProbeResult seen;
  };
  std::vector<Observation> observations;
  for (auto& candidate : candidates) {
    const auto snapshot = candidate.reader->snapshot();
    const auto* root = std::get_if<platform::AxNode>(&snapshot);
    // A snapshot without a tree counts as neither focused nor alive, so a failed read adds to the
    // supervisor's misses and does not end the adapter at once.
    observations.push_back({candidate.platform, root != nullptr ? candidate.probe->probe(*root) : ProbeResult{}});
  }
  // Read once, after the snapshots, so that all candidates are filtered by the same hint.
  const auto current = hint != nullptr ? hint->current() : std::nullopt;
  std::erase_if(observations, [&](const Observation& o) { return !kept_by_hint(o.platform, current); });
  for (const auto& o : observations) {
    if (o.seen.focused) return o.platform;
  }
  if (watched) {
    for (const auto& o : observations) {
      if (o.platform == *watched && o.seen.alive) return watched;
    }
    // Another platform that is only alive is not taken here. It can be chosen once the supervisor
    // has given up the watched one.
    return std::nullopt;
  }
  for (const auto& o : observations) {
    if (o.seen.alive) return o.platform;
  }
  return std::nullopt;
}

void LifecycleRunner::start_adapter(const LifecyclePlatform& platform) {
  // The old adapter is stopped before the new one is created, so the runner never has two running.
  stop_adapter();
  log::info(kDiarizationLogTarget, "[diarization] lifecycle starting adapter for {}", lifecycle_platform_text(platform));
  active_ = platform.kind == LifecyclePlatform::Kind::Meet ? start_meet(context_) : start_teams(context_, platform.teams);
}

void LifecycleRunner::stop_adapter() {
  if (!active_) return;
  // Moved out first, which leaves `active_` empty before the stop and makes a repeated call do
  // nothing.
  auto adapter = std::move(active_);
  log::info(kDiarizationLogTarget, "[diarization] lifecycle stopping active adapter");
  adapter->stop();
}

void run_lifecycle_supervisor(AdapterContext context, std::shared_ptr<std::atomic<bool>> stop,
                              std::shared_ptr<detection::MicMeetingPlatformHint> hint,
                              std::function<std::vector<LifecycleCandidate>()> candidates) {
  // The factory is called here so that the probes and readers are created on the supervisor's own
  // thread.
  auto list = candidates();
  LifecycleRunner runner(std::move(context));
  std::optional<LifecyclePlatform> watched;
  std::uint32_t misses = 0;
  while (!stop->load()) {
    const auto platform = detect_lifecycle_platform(list, hint.get(), watched);
    if (!platform) {
      // Misses count only while a platform is watched, and any detection sets them back to zero,
      // so the adapter survives gaps shorter than `kTeardownTicks` ticks in a row.
      if (watched && ++misses >= kTeardownTicks) {
        log::debug(kDiarizationLogTarget, "[diarization] Meeting Grid not observed for {} ticks, tearing down diarization.",
                   kTeardownTicks);
        runner.stop_adapter();
        watched.reset();
        misses = 0;
      }
    } else {
      // The same platform seen again leaves the adapter running; a different one replaces it at
      // once, without waiting for misses.
      if (!watched || *watched != *platform) {
        runner.start_adapter(*platform);
        watched = platform;
      }
      misses = 0;
    }
    sleep_tick(*stop);
  }
  // Reached when the stop flag is set, so the adapter is stopped on this thread before the thread
  // reports its end.
  runner.stop_adapter();
}

void SpeakerLifecycle::start(LifecycleSlot& slot) {
  // With no gates or the gate off, the slot is left as it is, including a supervisor started
  // earlier.
  if (!context_.gates || !core::gate_is_on(kAxDiarizationGate, context_.gates.get())) return;
  // Shared by the thread, the supervisor list and the slot's running object, so either `stop` or
  // `shutdown` can end the loop.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = runtime::spawn_thread([context = context_, flag, ended, hint = slot.hint]() mutable {
      name_this_thread("diarization-lifecycle");
      // Copied before `context` is moved from in the next statement, as the candidate factory
      // still needs the readers.
      auto readers = context.readers;
      run_lifecycle_supervisor(std::move(context), flag, std::move(hint),
                               [readers] { return build_lifecycle_probe_readers(readers); });
      // The thread's last step, so a supervisor marked as ended can be joined with next to no
      // wait.
      ended->store(true);
    });
  } catch (const std::system_error& e) {
    log::warn(kDiarizationLogTarget, "[diarization] failed to spawn lifecycle supervisor: {}", e.what());
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    reap_locked();
    supervisors_.push_back({flag, ended, std::move(thread)});
  }
  // Dropping this object is the stop request: its destructor sets the flag, whether the slot is
  // cleared or given a new supervisor.
  struct Running final : RunningLifecycle {
    explicit Running(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
    ~Running() override { flag->store(true); }
    std::shared_ptr<std::atomic<bool>> flag;
  };
  {
    const std::lock_guard lock(slot.mutex);
    slot.running = std::make_unique<Running>(flag);  // an earlier supervisor's flag is set as it is dropped
  }
  log::info(kDiarizationLogTarget, "[diarization] lifecycle started - watching for Teams/Meet meeting");
}

// Only asks for the stop and does not wait; the supervisor stops its adapter on its own thread
// soon after. With nothing running it returns without logging.
void SpeakerLifecycle::stop(LifecycleSlot& slot) {
  std::unique_ptr<RunningLifecycle> running;
  {
    const std::lock_guard lock(slot.mutex);
    running = std::move(slot.running);
    if (!running) return;
    running.reset();  // sets the flag
  }
  log::info(kDiarizationLogTarget, "[diarization] lifecycle stopped");
}

// The caller holds `mutex_`. Only supervisors that have reported their end are joined, so the lock
// is not held for one still in its loop.
void SpeakerLifecycle::reap_locked() {
  std::erase_if(supervisors_, [](Supervisor& s) {
    if (!s.ended->load()) return false;
    runtime::join_thread(s.thread);
    return true;
  });
}

void SpeakerLifecycle::shutdown() {
  std::vector<Supervisor> all;
  {
    const std::lock_guard lock(mutex_);
    // The list is taken out under the lock and joined outside it, so other callers are not blocked
    // while the threads wind down.
    all = std::move(supervisors_);
    supervisors_.clear();
  }
  // All flags are set before the first join, which lets the supervisors wind down side by side.
  for (auto& s : all) s.stop->store(true);
  for (auto& s : all) runtime::join_thread(s.thread);
}

// Supervisors asked to stop but not yet ended are still counted.
std::size_t SpeakerLifecycle::running_supervisors() {
  const std::lock_guard lock(mutex_);
  reap_locked();
  return supervisors_.size();
}

namespace {

// Owns the Zoom adapter for one recording. Both `stop` and the destructor hand it off, and the
// first hand-off empties `handle_`, so the adapter is stopped once.
class ZoomHook final : public RecordingHook {
 public:
  ZoomHook(runtime::Runtime& runtime, std::unique_ptr<RemoteSpeakerHandle> handle)
      : runtime_(runtime), handle_(std::move(handle)) {}
  ~ZoomHook() override { hand_off(); }
  void stop() override {
    log::info(kDiarizationLogTarget, "[diarization] stopping Zoom poller - recording ended");
    hand_off();
  }

 private:
  // The adapter is stopped and dropped on the blocking pool; nobody waits.
  void hand_off() {
    if (!handle_) return;
    // Holding the handle in a `shared_ptr` makes the closure copyable, which a captured
    // `unique_ptr` would not allow.
    auto job = [handle = std::shared_ptr<RemoteSpeakerHandle>(std::move(handle_))]() mutable {
      handle->stop();
      // Released here so that the adapter's destructor also runs on the pool thread.
      handle.reset();
    };
    (void)runtime_.spawn([](runtime::Runtime& rt, decltype(job) j) -> runtime::Awaitable<void> {
      // Uses parameters and not captures: parameters live in the coroutine frame, while captures
      // would go with the temporary lambda. The runtime is held by reference and has to outlive
      // the task.
      co_await rt.spawn_blocking(std::move(j));
    }(runtime_, std::move(job)));
  }

  runtime::Runtime& runtime_;
  std::unique_ptr<RemoteSpeakerHandle> handle_;
};

}  // namespace

// Null means that no poller runs for this recording, either because the gate is off or because
// `start_zoom` gave no handle.
std::unique_ptr<RecordingHook> ZoomHookFactory::start() {
  if (!context_.gates || !core::gate_is_on(kAxDiarizationGate, context_.gates.get())) {
    log::debug(kDiarizationLogTarget, "[diarization] desktop_ax_diarization off - poller not started");
    return nullptr;
  }
  log::info(kDiarizationLogTarget, "[diarization] starting Zoom poller for recording");
  auto handle = start_zoom(context_);
  if (!handle) return nullptr;
  return std::make_unique<ZoomHook>(context_.runtime, std::move(handle));
}

}  // namespace tolvex::diarization
