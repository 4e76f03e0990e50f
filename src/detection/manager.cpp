/*
 * Runs the detector on one thread and a listener on another, joined by an unbounded channel. The
 * listener handles one event at a time, finishing the tracker, the hint and any notification
 * before it takes the next. When the detector ends, its sender goes with it and the listener ends
 * too. Both threads are detached, so the runtime must outlive them.
 */
#include "detection/manager.h"

#include <system_error>
#include <thread>
#include <utility>

#include "json/value.h"
#include "log/log.h"
#include "runtime/timers.h"
#include "runtime/threads.h"

namespace tolvex::detection {

runtime::Awaitable<void> handle_meeting_detected(const DetectorNeighbours& neighbours, MeetingDetectionEvent event) {
  co_await neighbours.tracker->handle_detection(event);
  neighbours.hint->record_event(event);
  // The tracker and the hint need both kinds of event; the notification and the analytics are for
  // appearances only.
  if (event.kind == MeetingDetectionEvent::Kind::Vanished) co_return;
  log::info(kDetectorManagerLogTarget, "Meeting detected: {} ({})",
            event.name ? std::string_view(*event.name) : meeting_platform_display_name(event.platform),
            meeting_platform_key(event.platform));
  if (neighbours.notifications) {
    (void)co_await neighbours.notifications->show_meeting_detected_notification(event.platform, event.name);
  }
  json::Object properties;
  properties.set("platform", json::Value(std::string(meeting_platform_key(event.platform))));
  properties.set("display_name", event.name ? json::Value(*event.name) : json::Value());
  core::track_event(neighbours.analytics, "desktop_meeting_detected", json::Value(std::move(properties)));
}

void meeting_detector_listener(runtime::Runtime& rt, runtime::UnboundedReceiver<MeetingDetectionEvent> events,
                               DetectorNeighbours neighbours) {
  log::info(kDetectorManagerLogTarget, "Meeting detection listener started.");
  // Both are emptied before the first event is taken. A new detector starts with an empty cache,
  // so it would send no vanished event for a pid left over from an earlier run.
  neighbours.hint->clear();
  (void)rt.block_on(neighbours.tracker->clear_holders());
  for (;;) {
    auto next = rt.block_on(events.recv());
    // Ends when the wait itself fails or when it brings no event.
    if (!next || !*next) break;
    (void)rt.block_on(handle_meeting_detected(neighbours, std::move(**next)));
  }
  log::info(kDetectorManagerLogTarget, "Meeting detection listener stopped.");
}

MeetingDetectorManager::MeetingDetectorManager(runtime::Runtime& rt, DetectorNeighbours neighbours,
                                               DetectorLayersFactory layers, std::string meet_host)
    : rt_(rt), neighbours_(std::move(neighbours)), layers_(std::move(layers)), meet_host_(std::move(meet_host)) {}

void MeetingDetectorManager::start(std::stop_token stop) {
  auto [sender, receiver] = runtime::unbounded_channel<MeetingDetectionEvent>();
  try {
    // The listener starts first; if that fails, no detector is started. It gets its own copy of
    // the neighbours, so it does not depend on the manager staying alive.
    std::thread listener(
        [](runtime::Runtime& rt, runtime::UnboundedReceiver<MeetingDetectionEvent> events, DetectorNeighbours neighbours) {
          runtime::name_this_thread("meeting-events");
          meeting_detector_listener(rt, std::move(events), std::move(neighbours));
        },
        std::ref(rt_), std::move(receiver), neighbours_);
    listener.detach();
  } catch (const std::system_error& e) {
    (void)e;
    log::error(kDetectorManagerLogTarget, "failed to spawn thread");
    return;
  }
  try {
    // `layers_()` is called here, on the caller's thread; only `run`, with its thread preparation,
    // executes on the new one.
    auto detector = runtime::spawn_thread(
        [detector = MeetingDetector(layers_(), meet_host_, std::move(sender)), stop = std::move(stop)]() mutable {
          runtime::name_this_thread("meeting-detect");
          detector.run(stop);
        });
    detector.detach();
  } catch (const std::system_error& e) {
    // The sender went with the failed thread's body: the listener ends.
    (void)e;
    log::error(kDetectorManagerLogTarget, "failed to spawn thread");
  }
}

}  // namespace tolvex::detection
