/*
 * Drains a bounded queue of service answers in one coroutine and turns them into UI events, log
 * lines and latency samples. start() settles whether metrics are kept, makes the channel and
 * spawns consume(), which takes the receiving end while the returned object keeps the sender and
 * the task. Messages are handled one after another in queue order. `events` is held by reference
 * and must outlive the task.
 */
#include "audio/transcript_consumer.h"

#include <chrono>
#include <string>

#include "core/feature_gates.h"
#include "core/metrics.h"
#include "host/events.h"
#include "json/value.h"
#include "log/log.h"

namespace tolvex::audio {
namespace {

double milliseconds_between(runtime::Instant from, runtime::Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::int64_t unix_ms(runtime::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

runtime::Awaitable<void> consume(runtime::Receiver<TranscriptMessage> rx, host::Events& events,
                                 std::shared_ptr<core::Metrics> metrics) {
  bool first_transcript = true;
  for (;;) {
    std::optional<TranscriptMessage> message = co_await rx.recv();
    if (!message) co_return;
    const records::ResponseEnvelope& envelope = message->envelope;
    if (envelope.type == "turn" || envelope.type == "turn_fragment") {
      // Skipped before the flag below is cleared, so the next answer that has data can still count
      // as the first.
      if (!envelope.data) continue;
      const json::Value payload = json::Object{{"type", envelope.type}, {"data", envelope.data->to_ui_value()}};
      if (auto emitted = events.emit(kBroadcastTranscriptEvent, payload); !emitted) {
        log::warn(kTranscriptConsumerLogTarget, "[TranscriptConsumer] Failed to emit transcript: {}",
                  emitted.error().message());
      }
      if (metrics) {
        // end_time_ms counts from the stream's start: a start of 1,000,000, an end of 2,500 and an
        // arrival at 1,002,800 give 300 ms.
        const auto latency = unix_ms(message->arrived_utc) - message->stream_start_ms - envelope.data->end_time_ms;
        metrics->record_histogram(core::OtelMetric::TranscriptLatency, static_cast<double>(latency));
        if (first_transcript && message->first_packet_at) {
          metrics->record_histogram(core::OtelMetric::TranscriptTtft,
                                    milliseconds_between(*message->first_packet_at, message->arrived));
        }
      }
      // Cleared without metrics or a packet time too, so the histogram gets at most one sample per
      // task.
      first_transcript = false;
    } else if (envelope.type == "error") {
      log::warn(kTranscriptConsumerLogTarget, "[TranscriptConsumer] Transcription error from the service{}",
                envelope.data ? ": " + envelope.data->text : std::string());
    } else if (envelope.type == "end") {
      log::info(kTranscriptConsumerLogTarget, "[TranscriptConsumer] Transcript stream ended");
      co_return;
    }
  }
}

}  // namespace

TranscriptConsumer TranscriptConsumer::start(runtime::Runtime& rt, host::Events& events,
                                             std::shared_ptr<core::Metrics> metrics, core::FeatureGates* gates) {
  // consume() tests only for null, so dropping the pointer here switches the metrics off for good.
  if (metrics && (gates == nullptr || !gates->check_gate(kMetricTrackingGate))) metrics.reset();
  auto [tx, rx] = runtime::channel<TranscriptMessage>(kTranscriptQueueCapacity);
  auto task = rt.spawn(consume(std::move(rx), events, std::move(metrics)));
  return TranscriptConsumer(std::move(tx), std::move(task));
}

}  // namespace tolvex::audio
