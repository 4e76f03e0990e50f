// recording/power: the keep-awake request of a running recording and the
// power listener that ends a recording when the system goes to sleep.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/power.h"
#include "recording/recording_manager.h"
#include "runtime/channels.h"

namespace tolvex::runtime {
class Runtime;
}

namespace tolvex::recording {

class CurrentlyRecordingManager;

inline constexpr std::string_view kPowerLogTarget = "tolvex_desktop::recording::power";
// How long a suspend is held back for the stop of a recording.
inline constexpr auto kSleepStopLimit = std::chrono::seconds(4);

// Holds an idle-sleep request ("Recording in progress") from the start of a
// recording until its release. Without a power service (no bus) it logs one
// warning per run of the program and holds nothing; the recording goes on.
//
// Threading: the request and its release run on the blocking pool.
class SystemKeepAwake final : public KeepAwake {
 public:
  explicit SystemKeepAwake(std::shared_ptr<platform::Power> power) : power_(std::move(power)) {}
  runtime::Awaitable<void> run(runtime::OneshotReceiver<Signal> release) override;

 private:
  std::shared_ptr<platform::Power> power_;
  std::once_flag warned_;
};

// Listens to the system's sleep notices. It holds a sleep delay while it
// runs; when the system is about to sleep, and again when it has resumed, it
// ends the recording: through the recording flow's pending outcome (a stop
// without a source) when a flow waits, else, when the manager records, with
// a direct stop (reason SystemSleep, which keeps the stopped recording
// across a restart). Before sleeping it lets the delay go once the stop has
// ended (at most 4 s), and takes it again on resume. Without a bus: one
// warning, no delay and no notices.
//
// Threading: notices arrive on the power layer's thread and are handed in
// order to one task on the runtime; `start` is called once, `stop` ends the
// subscription.
//
//   auto listener = std::make_shared<PowerListener>(rt, power, outcomes, manager);
//   listener->start();
class PowerListener : public std::enable_shared_from_this<PowerListener> {
 public:
  PowerListener(runtime::Runtime& rt, std::shared_ptr<platform::Power> power,
                std::shared_ptr<CurrentlyRecordingManager> outcomes, std::shared_ptr<RecordingManager> manager);
  ~PowerListener();

  // Takes the delay and subscribes; fails only when the task cannot start.
  // The listener must be held by a shared_ptr.
  [[nodiscard]] Result<void> start();
  // Whether the sleep delay is held now.
  [[nodiscard]] bool holds_delay() const;

 private:
  // Runs while the listener lives: each notice is handled by the listener
  // when it is still there.
  static runtime::Awaitable<void> serve(std::weak_ptr<PowerListener> self, runtime::UnboundedReceiver<bool> notices);
  runtime::Awaitable<void> handle(bool going_to_sleep);
  runtime::Awaitable<void> end_recording();
  runtime::Awaitable<void> wait_until_stopped();
  void take_delay();

  runtime::Runtime& rt_;
  std::shared_ptr<platform::Power> power_;
  std::shared_ptr<CurrentlyRecordingManager> outcomes_;
  std::shared_ptr<RecordingManager> manager_;
  std::unique_ptr<platform::SleepSubscription> subscription_;
  mutable std::mutex mutex_;  // guards delay_
  std::unique_ptr<platform::PowerRequest> delay_;
};

}  // namespace tolvex::recording
