// audio/transcript_consumer: passes the live transcript on to the web UI. The
// network sink hands it every answer it read from the service; the consumer
// emits turns and fragments app-wide as "broadcast-transcript", logs the
// service's errors and records the transcript latency metrics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "records/live_transcription.h"
#include "runtime/channels.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

namespace tolvex::host {
class Events;
}
namespace tolvex::core {
class FeatureGates;
class Metrics;
}  // namespace tolvex::core

namespace tolvex::audio {

inline constexpr std::string_view kTranscriptConsumerLogTarget = "tolvex_desktop::audio::transcript_consumer";
inline constexpr std::string_view kBroadcastTranscriptEvent = "broadcast-transcript";
// The gate of the transcript latency metrics.
inline constexpr std::string_view kMetricTrackingGate = "desktop_otel_metric_tracking";
// The consumer's queue; a full queue drops the newest answer.
inline constexpr std::size_t kTranscriptQueueCapacity = 100;

// One answer of the service ("turn", "turn_fragment", "error" or "end") with
// what the latency metrics need.
struct TranscriptMessage {
  records::ResponseEnvelope envelope;
  runtime::SystemTime arrived_utc{};
  runtime::Instant arrived{};
  // The stream's audio_start_time_ms (Unix ms).
  std::int64_t stream_start_ms = 0;
  // When the stream's first packet was written; none before.
  std::optional<runtime::Instant> first_packet_at;
};

// The consumer's task and the sending side of its queue.
//
//   auto transcripts = audio::TranscriptConsumer::start(rt, app.events(), metrics, gates.get());
//   auto sink = audio::NetworkSink::create(rt, config, backend, transcripts.take_sender());
class TranscriptConsumer {
 public:
  // Spawns the task. `metrics` may be null; the latency metrics are recorded
  // only when it is given and the gate "desktop_otel_metric_tracking" is on
  // (`gates` null: off), asked once here.
  [[nodiscard]] static TranscriptConsumer start(runtime::Runtime& rt, host::Events& events,
                                                std::shared_ptr<core::Metrics> metrics, core::FeatureGates* gates);

  // The sending side for the network sink (try_send only: a full queue
  // refuses), handed over once so that the queue closes with the sink.
  [[nodiscard]] runtime::Sender<TranscriptMessage> take_sender() { return std::move(*sender_); }
  // The task ends after "end", or once every sender is gone.
  [[nodiscard]] runtime::Task<void>& task() { return task_; }

 private:
  TranscriptConsumer(runtime::Sender<TranscriptMessage> sender, runtime::Task<void> task)
      : sender_(std::move(sender)), task_(std::move(task)) {}

  std::optional<runtime::Sender<TranscriptMessage>> sender_;
  runtime::Task<void> task_;
};

}  // namespace tolvex::audio
