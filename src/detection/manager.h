// detection/manager: the meeting detector's background service: the detector
// thread, the listener thread that hands each detection to the tracker, the
// hint, the notification service and analytics.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/analytics.h"
#include "core/background_service.h"
#include "core/notification_service.h"
#include "detection/detector.h"
#include "detection/hint.h"
#include "detection/mic_detach.h"
#include "runtime/channels.h"
#include "runtime/executor.h"

namespace tolvex::detection {

inline constexpr std::string_view kDetectorManagerLogTarget = "tolvex_desktop::detection::meeting_detector_manager";

// What the manager hands each detection to. `tracker` and `hint` are
// required; without `notifications` no meeting-detected notification is
// asked for; without `analytics` the event is dropped with the analytics
// warning.
struct DetectorNeighbours {
  std::shared_ptr<MicDetachTracker> tracker;
  std::shared_ptr<MicMeetingPlatformHint> hint;
  std::shared_ptr<core::NotificationService> notifications;
  std::shared_ptr<core::Analytics> analytics;
};

// The layers of one detector run, made anew for each start (a run keeps
// per-thread state in them).
using DetectorLayersFactory = std::function<DetectorLayers()>;

// One event: the tracker, the hint; for an appeared event also the log line
// "Meeting detected: <name> (<key>)", the meeting-detected notification
// (awaited, its result ignored) and "desktop_meeting_detected" with
// "platform" and "display_name" (the event's name or null).
runtime::Awaitable<void> handle_meeting_detected(const DetectorNeighbours& neighbours, MeetingDetectionEvent event);

// The listener thread's body: empties the tracker's holders and the hint (the
// detector reports every holder anew), then runs `handle_meeting_detected`
// for each event with `Runtime::block_on`, one at a time in the order sent,
// until the detector's side of the channel is gone.
void meeting_detector_listener(runtime::Runtime& rt, runtime::UnboundedReceiver<MeetingDetectionEvent> events,
                               DetectorNeighbours neighbours);

// The meeting detector as a sign-in background service.
//
// Threading: `start` from any thread; it returns at once.
//
//   auto manager = std::make_shared<MeetingDetectorManager>(rt, neighbours, make_layers, meet_host);
//   manager->start(generation.get_token());
class MeetingDetectorManager final : public core::BackgroundService {
 public:
  MeetingDetectorManager(runtime::Runtime& rt, DetectorNeighbours neighbours, DetectorLayersFactory layers,
                         std::string meet_host);

  // Starts the detector and listener threads joined by a new channel, and
  // detaches both. A thread that cannot start is logged ("failed to spawn
  // thread") and the start returns.
  void start(std::stop_token stop) override;
  [[nodiscard]] bool requires_auth() const override { return true; }

 private:
  runtime::Runtime& rt_;
  DetectorNeighbours neighbours_;
  DetectorLayersFactory layers_;
  std::string meet_host_;
};

}  // namespace tolvex::detection
