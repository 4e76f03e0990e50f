/*
 * Holds the system awake during a recording and ends the recording around a system sleep. The
 * power layer's callback puts each notice into a channel, and one task takes them out in order and
 * handles each to its end before the next. Handling stops the recording first, then releases the
 * sleep delay or takes it again. The delay is shared between threads under the mutex. The listener
 * must already be owned by a shared_ptr when start runs, because the task gets a weak pointer to
 * it.
 */
#include "recording/power.h"

#include <utility>

#include "core/recording_service.h"
#include "host/app_host.h"
#include "host/events.h"
#include "json/value.h"
#include "log/log.h"
#include "recording/currently_recording.h"
#include "runtime/executor.h"
#include "runtime/timers.h"

namespace tolvex::recording {
namespace {

constexpr const char* kWho = "Tolvex";

// Stopping counts as unsettled, so a waiter does not return in the middle of a stop.
bool settled(const records::CaptureState& state) {
  return !std::holds_alternative<records::CaptureState::Recording>(state.value) &&
         !std::holds_alternative<records::CaptureState::Stopping>(state.value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Keep-awake

runtime::Awaitable<void> SystemKeepAwake::run(runtime::OneshotReceiver<Signal> release) {
  auto take = [this]() -> std::unique_ptr<platform::PowerRequest> {
    auto held = power_->request(platform::InhibitKind::Idle, kWho, "Recording in progress");
    if (held) return std::move(*held);
    // The flag belongs to the object, so later recordings served by the same object add no further
    // warning.
    std::call_once(warned_, [&] {
      log::warn(kPowerLogTarget, "cannot keep the system awake while recording (no power service): {}",
                held.error().message());
    });
    return nullptr;
  };
  auto held = co_await runtime::spawn_blocking(std::move(take));
  (void)co_await release.recv();
  // The release is awaited even when no request was obtained, so the task ends at the same point
  // either way.
  if (!held) co_return;
  // The closure takes ownership and resets the request itself, so the release happens on the
  // blocking pool and not on the coroutine's thread.
  auto drop = [request = std::move(held)]() mutable { request.reset(); };
  co_await runtime::spawn_blocking(std::move(drop));
}

// ---------------------------------------------------------------------------
// Power listener

PowerListener::PowerListener(runtime::Runtime& rt, std::shared_ptr<platform::Power> power,
                             std::shared_ptr<CurrentlyRecordingManager> outcomes,
                             std::shared_ptr<RecordingManager> manager)
    : rt_(rt), power_(std::move(power)), outcomes_(std::move(outcomes)), manager_(std::move(manager)) {}

// Members are destroyed in reverse order of declaration, which would take delay_ and mutex_ before
// the subscription. The reset ends the notices first.
PowerListener::~PowerListener() { subscription_.reset(); }

// The request is made before the lock is taken, so holds_delay does not wait for the power
// service. A failed request leaves delay_ as it was.
void PowerListener::take_delay() {
  auto delay = power_->request(platform::InhibitKind::SleepDelay, kWho, "Stopping a recording before sleep");
  std::lock_guard lock(mutex_);
  if (delay) delay_ = std::move(*delay);
}

bool PowerListener::holds_delay() const {
  std::lock_guard lock(mutex_);
  return delay_ != nullptr;
}

Result<void> PowerListener::start() {
  auto [notices, received] = runtime::unbounded_channel<bool>();
  // The callback captures the channel's sender and not the listener, so a notice on the power
  // layer's thread does not touch the listener.
  auto subscribed = power_->subscribe([notices](bool going_to_sleep) mutable { (void)notices.send(going_to_sleep); });
  if (!subscribed) {
    log::warn(kPowerLogTarget, "no sleep notices (recordings are not stopped before the system sleeps): {}",
              subscribed.error().message());
    return {};
  }
  subscription_ = std::move(*subscribed);
  take_delay();
  (void)rt_.spawn(serve(weak_from_this(), std::move(received)));
  return {};
}

// The weak pointer keeps this task from holding the listener alive while it waits. A strong
// reference exists just while one notice is handled.
runtime::Awaitable<void> PowerListener::serve(std::weak_ptr<PowerListener> self,
                                              runtime::UnboundedReceiver<bool> notices) {
  for (;;) {
    auto notice = co_await notices.recv();
    if (!notice) co_return;
    auto listener = self.lock();
    if (!listener) co_return;
    co_await listener->handle(*notice);
  }
}

runtime::Awaitable<void> PowerListener::handle(bool going_to_sleep) {
  if (going_to_sleep) {
    log::info(kPowerLogTarget, "System is going to sleep; stopping the recording");
    // The stop must end or time out before the delay is dropped, since dropping it lets the
    // suspend go ahead.
    co_await end_recording();
    auto drop = [this]() {
      // Declared before the lock, so it is destroyed after the unlock and the request is released
      // outside the mutex.
      std::unique_ptr<platform::PowerRequest> delay;
      std::lock_guard lock(mutex_);
      delay = std::move(delay_);
    };
    co_await rt_.spawn_blocking(std::move(drop));
  } else {
    log::info(kPowerLogTarget, "System resumed");
    // Catches a recording that is still running after the resume, for instance when the stop
    // before the sleep ran out of time.
    co_await end_recording();
    auto retake = [this]() { take_delay(); };
    co_await rt_.spawn_blocking(std::move(retake));
  }
}

runtime::Awaitable<void> PowerListener::end_recording() {
  std::optional<std::string> no_source;
  if (outcomes_->signal_stop(std::move(no_source))) {
    co_await wait_until_stopped();
    co_return;
  }
  if (!co_await manager_->is_recording()) co_return;
  // Takes the manager by shared_ptr, so the spawned task has its own hold on it. The time limit
  // below applies to the wait for the join.
  auto stop = [](std::shared_ptr<RecordingManager> manager) -> runtime::Awaitable<void> {
    auto stopped = co_await manager->stop_recording(std::nullopt, std::nullopt, true, records::StopReason::SystemSleep);
    if (!stopped) log::warn(kPowerLogTarget, "sleep stop failed: {}", stopped.error().display_text());
  };
  auto stopping = rt_.spawn(stop(manager_));
  auto joined = co_await runtime::timeout(kSleepStopLimit, stopping.join());
  if (!joined) log::warn(kPowerLogTarget, "the recording did not stop within 4 s; letting the system sleep");
}

runtime::Awaitable<void> PowerListener::wait_until_stopped() {
  auto check = [](std::shared_ptr<RecordingManager> manager) -> runtime::Awaitable<void> {
    // The flow's stop holds the state lock while it runs, so a read after the
    // flow has begun it waits for its end.
    for (;;) {
      auto state = co_await manager->get_state();
      if (settled(state)) co_return;
      co_await runtime::sleep(std::chrono::milliseconds(50));
    }
  };
  // With a read each 50 ms, 4 s allow about 80 reads at most; a read that waits for the state lock
  // counts against the same limit.
  auto waited = co_await runtime::timeout(kSleepStopLimit, check(manager_));
  if (!waited) log::warn(kPowerLogTarget, "the recording did not stop within 4 s; letting the system sleep");
}

}  // namespace tolvex::recording
