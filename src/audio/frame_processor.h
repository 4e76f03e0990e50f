// audio/frame_processor: the signal path of the pipeline without its thread:
// the producers' sample sinks, resampling to 48 kHz with drift control, echo
// cancellation, the channel mix, the speaker flag, the activity counters and
// the padding of stalled sources. `SharedAudioProcessor` runs it on its own
// thread; it can also be driven directly with explicit times.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/frame.h"
#include "audio/sample_ring.h"
#include "base/error.h"
#include "core/pipeline_events.h"
#include "runtime/clock.h"

namespace tolvex::audio {

// The format a producer delivers: interleaved 32-bit float samples in
// [-1, 1] at `sample_rate_hz` with `channels` channels.
struct SourceFormat {
  std::uint32_t sample_rate_hz = kFrameSampleRateHz;
  std::uint32_t channels = 1;
};

// Where a producer's capture thread puts its samples: a lock-free ring of
// two seconds of input. `push` never blocks and never allocates; what does
// not fit is dropped and counted (the processor empties the ring every 10 ms,
// so a full ring means the processor itself is stuck).
//
// Threading: `push` from one capture thread at a time; the rest from any
// thread.
//
//   auto sink = processor->add_source(core::AudioSourceKind::Microphone, {44'100, 2});
//   (*sink)->push(interleaved);   // capture thread
class SampleSink {
 public:
  SampleSink(core::AudioSourceKind source, SourceFormat format);

  // Queues whole frames of `interleaved` (a trailing partial frame is
  // ignored); false when they did not fit and were dropped.
  bool push(std::span<const float> interleaved) noexcept;

  // When the newest pushed sample was captured (monotonic clock: the time of
  // the push minus the latency the device reports). The processor derives
  // the echo path's delay from the two sources' stamps. From the capture
  // thread, after `push`; never blocks.
  void stamp_capture_time(runtime::Instant captured_at) noexcept;
  struct CaptureStamp {
    std::uint64_t samples_pushed = 0;  // interleaved samples pushed up to the stamped one
    runtime::Instant captured_at{};
  };
  // The latest stamp; none before the first.
  [[nodiscard]] std::optional<CaptureStamp> capture_stamp() const noexcept;

  [[nodiscard]] core::AudioSourceKind source() const noexcept { return source_; }
  [[nodiscard]] SourceFormat format() const noexcept { return format_; }
  // Samples dropped because the ring was full.
  [[nodiscard]] std::uint64_t dropped_samples() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // The processor's side: takes up to `out.size()` queued samples.
  std::size_t take(std::span<float> out) noexcept { return ring_.read(out); }
  [[nodiscard]] std::size_t queued_samples() const noexcept { return ring_.size(); }
  [[nodiscard]] std::size_t capacity_samples() const noexcept { return ring_.capacity(); }

 private:
  const core::AudioSourceKind source_;
  const SourceFormat format_;
  SampleRing ring_;
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t pushed_ = 0;  // capture thread only
  // The stamp, written by the capture thread under a sequence count (odd
  // while a write is under way) so that the reader never sees half of one.
  std::atomic<std::uint64_t> stamp_sequence_{0};
  std::atomic<std::uint64_t> stamp_pushed_{0};
  std::atomic<runtime::Instant::rep> stamp_ticks_{0};
};

// How one source has fared so far.
struct SourceStats {
  // Samples buffered ahead of the frames due (48 kHz), in milliseconds: now
  // and the largest seen after a step.
  double buffered_ms = 0;
  double max_buffered_ms = 0;
  // The largest number of samples found waiting in the producer's ring.
  std::size_t max_ring_samples = 0;
  // The current resampling-ratio adjustment (drift control), a fraction.
  double ratio_adjust = 0;
  // How far drift control has moved the source against its input so far:
  // the drift interpolator's output less its input, in 48 kHz samples
  // (positive: stretched). Between two sources of one clock the difference
  // of the two is how far the echo path between them has moved.
  double drift_offset_samples = 0;
  // Frames in which the source was padded with silence.
  std::uint64_t padded_frames = 0;
  std::uint64_t dropped_samples = 0;
};

// What the echo canceller has done so far.
struct EchoStats {
  // The echo path's delay the canceller was last given (from the sources'
  // capture stamps); none: it estimates the delay itself.
  std::optional<double> delay_ms;
  std::uint64_t processed_frames = 0;
  // Frames skipped because the system audio had been silent for a second:
  // the microphone passed as it was.
  std::uint64_t skipped_frames = 0;
};

// The synchronous signal path. Frames follow the given clock: frame k covers
// [start + k * 10 ms, start + (k + 1) * 10 ms) and is made once `horizon`
// has passed its end and every flowing source has its samples.
//
// Per source: the ring is emptied at every step, the samples are mixed down
// to mono, resampled to 48 kHz at the nominal ratio (no resampler for a
// 48 kHz source) and passed through the drift interpolator. A source that starts or
// resumes is aligned to the stream: silence is put before its samples so that
// `kTargetLead` is buffered ahead of the frames due. A flowing source that
// lacks samples holds the frames up until it has delivered nothing for
// `kStallAfter`; then it is stalled and padded with silence, so the other
// source flows and the stream time follows the clock. A `Warning` names a
// source that has delivered nothing for `kStallWarningAfter` and one that
// resumes after such a warning. Drift control: every step the samples
// buffered ahead (smoothed over about half a second) are compared with
// `kTargetLead`, and the drift interpolator's ratio is adjusted by 0.5 % per
// 10 ms of difference, at most ±1 %.
//
// Mixing: left = the microphone after echo cancellation against the system
// audio (when both sources exist), right = the system audio; the canceller
// is given the echo path's delay from the sources' capture stamps (see
// `SampleSink::stamp_capture_time`; without stamps it estimates the delay
// itself) and is skipped while the system audio has been silent for a
// second; a missing or
// padded source is silence. The speaker flag follows `classify_speaker`;
// the activity counters count frames whose microphone (after cancellation)
// or system audio reaches `kActiveRms`.
//
// Threading: `add_source` before `start`; `start` and `step` from one thread
// (the processing thread); the stats getters from any thread.
//
//   auto p = FrameProcessor::create();
//   auto mic = (*p)->add_source(core::AudioSourceKind::Microphone, {48'000, 1});
//   (*p)->start(t0, utc0);
//   (*p)->step(now, now, false, output);   // output.on_frame(...) per frame made
class FrameProcessor {
 public:
  static constexpr std::chrono::milliseconds kStallAfter{200};
  static constexpr std::chrono::seconds kStallWarningAfter{5};
  static constexpr std::chrono::milliseconds kTargetLead{10};

  // What the processor hands out while it steps (on the stepping thread).
  class Output {
   public:
    virtual ~Output() = default;
    virtual void on_frame(std::shared_ptr<const ProcessedFrame> frame) = 0;
    virtual void on_event(core::AudioPipelineEvent event) = 0;
  };

  [[nodiscard]] static Result<std::unique_ptr<FrameProcessor>> create();
  ~FrameProcessor();
  FrameProcessor(const FrameProcessor&) = delete;
  FrameProcessor& operator=(const FrameProcessor&) = delete;

  // One source per kind; fails for a second one, a zero rate or channel
  // count, or after `start`.
  [[nodiscard]] Result<std::shared_ptr<SampleSink>> add_source(core::AudioSourceKind source, SourceFormat format);
  [[nodiscard]] bool has_source(core::AudioSourceKind source) const;

  // The stream starts at `start` (monotonic) and `utc_start` (the first
  // frame's presentation time).
  void start(runtime::Instant start, runtime::SystemTime utc_start);
  // Takes the sinks' samples at `now` and makes the frames due by `horizon`
  // (<= now). With `final` no source is waited for: whatever is missing is
  // padded (the last step, after the producers stopped).
  void step(runtime::Instant now, runtime::Instant horizon, bool final, Output& output);

  [[nodiscard]] std::uint64_t frames_made() const;
  [[nodiscard]] core::AudioPipelineStats stats() const;
  [[nodiscard]] EchoStats echo_stats() const;
  [[nodiscard]] std::optional<SourceStats> source_stats(core::AudioSourceKind source) const;

 private:
  struct Impl;
  explicit FrameProcessor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::audio
