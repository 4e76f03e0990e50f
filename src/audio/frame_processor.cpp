#include "audio/frame_processor.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include "audio/echo_canceller.h"
#include "audio/echo_reference.h"
#include "audio/mix.h"
#include "audio/resampler.h"

namespace tolvex::audio {

namespace {

using core::AudioSourceKind;

// Each source's ring holds two seconds of its input.
constexpr std::uint32_t kRingSeconds = 2;
// Drift control: the ratio adjustment per second of lead error (0.5 % per
// 10 ms) and the smoothing time of the measured lead.
constexpr double kDriftGainPerSecond = 0.5;
constexpr double kLeadSmoothingSeconds = 0.5;
// Every second of audio the counters are sent as a StatsUpdate.
constexpr std::uint64_t kFramesPerStatsUpdate = 100;
// The echo path's delay: smoothed over about a second, each measurement
// pulling by at most `kDelayPullMs`; a change of more than 40 ms (a device
// switched, a source resumed) is taken once it has held for
// `kDelayJumpHold`. A latency misread on a loaded machine thus moves the
// delay little, where taking it at once (or in full into the smoothing) moved
// the delay given to the canceller by up to 66 ms on the sound-server
// fixture, and the canceller converged anew after each move.
constexpr double kDelaySmoothingSeconds = 1.0;
constexpr double kDelayJumpMs = 40;
constexpr double kDelayPullMs = 5;
constexpr std::chrono::milliseconds kDelayJumpHold{500};
// The system audio counts as silent below -80 dBFS; after 1 s of it (longer
// than any echo tail the canceller's 128 ms filter can model) the canceller
// is skipped until the system audio sounds again. Its filter and far-end
// history stay as they were, so it resumes converged.
constexpr float kSilentRms = 1e-4F;
constexpr std::uint64_t kSilentFramesBeforeSkip = 100;
// The delay given to the canceller is held while the measured one, less what
// the reference stage already corrects, stays within this of it: the
// measurement follows each drift correction and wanders by a millisecond or
// so, and every change of the given delay moves the echo path the canceller
// sees by at least one whole millisecond.
constexpr double kDelayHoldMs = 2.0;

constexpr std::size_t index_of(AudioSourceKind source) { return source == AudioSourceKind::Microphone ? 0 : 1; }

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

double samples_to_ms(double samples) { return samples * 1000.0 / kFrameSampleRateHz; }

}  // namespace

SampleSink::SampleSink(core::AudioSourceKind source, SourceFormat format)
    : source_(source),
      format_(format),
      ring_(static_cast<std::size_t>(format.sample_rate_hz) * format.channels * kRingSeconds) {}

bool SampleSink::push(std::span<const float> interleaved) noexcept {
  const std::size_t whole = interleaved.size() - interleaved.size() % format_.channels;
  if (whole == 0) return true;
  if (ring_.write(interleaved.first(whole))) {
    pushed_ += whole;
    return true;
  }
  dropped_.fetch_add(whole, std::memory_order_relaxed);
  return false;
}

void SampleSink::stamp_capture_time(runtime::Instant captured_at) noexcept {
  const std::uint64_t sequence = stamp_sequence_.load(std::memory_order_relaxed);
  stamp_sequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  stamp_pushed_.store(pushed_, std::memory_order_relaxed);
  stamp_ticks_.store(captured_at.time_since_epoch().count(), std::memory_order_relaxed);
  stamp_sequence_.store(sequence + 2, std::memory_order_release);
}

std::optional<SampleSink::CaptureStamp> SampleSink::capture_stamp() const noexcept {
  for (;;) {
    const std::uint64_t before = stamp_sequence_.load(std::memory_order_acquire);
    if (before == 0) return std::nullopt;
    if (before % 2 != 0) continue;
    CaptureStamp stamp{stamp_pushed_.load(std::memory_order_relaxed),
                       runtime::Instant(runtime::Instant::duration(stamp_ticks_.load(std::memory_order_relaxed)))};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (stamp_sequence_.load(std::memory_order_relaxed) == before) return stamp;
  }
}

struct FrameProcessor::Impl {
  enum class State : std::uint8_t { Flowing, Stalled };

  struct Source {
    AudioSourceKind kind = AudioSourceKind::Microphone;
    std::shared_ptr<SampleSink> sink;
    std::unique_ptr<StreamResampler> resampler;  // none at 48 kHz
    DriftInterpolator drift;
    std::vector<float> raw;      // what one drain takes from the ring
    std::vector<float> mono;     // the same, mixed down
    std::vector<float> fixed;    // the same, resampled to 48 kHz at the nominal ratio
    std::uint64_t taken = 0;     // interleaved samples taken from the ring so far
    // Samples into and out of the drift interpolator so far.
    std::uint64_t drift_in = 0;
    std::uint64_t drift_out = 0;
    std::vector<float> pending;  // resampled 48 kHz samples from `pending_start` on
    std::size_t pending_start = 0;
    // Silence put into the stream so far (padded frames, a resumed source
    // lined up with the frames): it moves the stream as drift control does.
    std::uint64_t padding = 0;
    // The drift interpolator's offset at the end of each of its recent
    // outputs and the ratio adjustment it ran at, oldest first (a ring), so
    // that the offset of any pending sample is known: the adjustment follows
    // the source's fill and moves between drains by as much as the pending
    // samples need to shift by a sample.
    struct Run {
      std::uint64_t out_end = 0;
      double offset_end = 0;
      double adjust = 0;
    };
    std::array<Run, 128> runs{};
    std::size_t runs_first = 0;
    std::size_t runs_count = 0;
    // A source counts as stalled until its first samples arrive.
    State state = State::Stalled;
    bool warned = false;
    bool resampler_failed = false;
    runtime::Instant last_data{};
    bool lead_known = false;
    double lead_smoothed_s = 0;
    SourceStats stats;  // kept by the stepping thread, copied out under `stats_mutex`

    [[nodiscard]] std::size_t available() const { return pending.size() - pending_start; }
    void record_run() {
      if (runs_count == runs.size()) {
        runs_first = (runs_first + 1) % runs.size();
        --runs_count;
      }
      runs[(runs_first + runs_count) % runs.size()] = {drift_out, stats.drift_offset_samples, drift.adjust()};
      ++runs_count;
    }
    // How far the stream has been moved against its input (samples), at the
    // middle of the next frame: the drift interpolator's offset when that
    // sample came out (each output moves it by the run's -adjust), plus the
    // silence put in. Runs that end before it are dropped.
    [[nodiscard]] double position() {
      const double middle = static_cast<double>(drift_out) - static_cast<double>(available()) +
                            static_cast<double>(kFrameSamplesPerChannel) / 2;
      while (runs_count > 1 && static_cast<double>(runs[runs_first].out_end) < middle) {
        runs_first = (runs_first + 1) % runs.size();
        --runs_count;
      }
      double offset = stats.drift_offset_samples;
      if (runs_count > 0) {
        const Run& r = runs[runs_first];
        offset = r.offset_end + (static_cast<double>(r.out_end) - middle) * r.adjust;
      }
      return offset + static_cast<double>(padding);
    }
    // Moves up to one frame of samples into `out`; returns how many were real.
    std::size_t take_frame(std::span<float, kFrameSamplesPerChannel> out) {
      const std::size_t n = std::min(available(), kFrameSamplesPerChannel);
      std::copy_n(pending.begin() + static_cast<std::ptrdiff_t>(pending_start), n, out.begin());
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0F);
      padding += kFrameSamplesPerChannel - n;
      pending_start += n;
      if (pending_start >= kFrameSampleRateHz) {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending_start));
        pending_start = 0;
      }
      return n;
    }
  };

  std::array<std::unique_ptr<Source>, 2> sources;
  std::unique_ptr<EchoCanceller> echo;
  bool echo_failed = false;
  // The canceller's reference: the system audio held to the microphone's timing.
  EchoReference echo_reference;
  std::array<float, kFrameSamplesPerChannel> aligned_reference{};
  // The echo path's delay given to the canceller (ms): the measured one less
  // the reference stage's correction, held within kDelayHoldMs.
  std::optional<double> given_delay_ms;
  // The echo path's delay from the sources' capture stamps, smoothed (ms);
  // none while a source has no stamp.
  std::optional<double> echo_delay_ms;
  // Since when the measured delay has been more than kDelayJumpMs off.
  std::optional<runtime::Instant> delay_jump_since;
  // Consecutive frames of system audio below `kSilentRms`.
  std::uint64_t silent_reference_frames = 0;
  EchoStats echo_stats;  // stepping thread
  std::optional<Error> pending_error;
  bool started = false;
  runtime::Instant start{};
  runtime::SystemTime utc_start{};
  runtime::Instant last_control{};
  std::uint64_t made = 0;  // frames made (stepping thread)
  core::AudioPipelineStats counters;  // stepping thread

  mutable std::mutex stats_mutex;  // guards every member below
  std::array<SourceStats, 2> published_stats;
  core::AudioPipelineStats published_counters;
  EchoStats published_echo;
  std::uint64_t published_made = 0;

  [[nodiscard]] std::uint64_t frames_due(runtime::Instant horizon) const {
    if (horizon <= start) return 0;
    return static_cast<std::uint64_t>((horizon - start) / kFrameDuration);
  }
  [[nodiscard]] std::size_t owed(std::uint64_t due) const {
    return due > made ? static_cast<std::size_t>(due - made) * kFrameSamplesPerChannel : 0;
  }

  void drain(Source& s, runtime::Instant now, std::uint64_t due, Output& output);
  void interpolate(Source& s, std::span<const float> input);
  void measure_echo_delay(runtime::Instant now);
  void cancel_echo(std::span<const float, kFrameSamplesPerChannel> reference,
                   std::span<float, kFrameSamplesPerChannel> microphone, float reference_rms,
                   double relative_position, Output& output);
  void make_frames(runtime::Instant now, std::uint64_t due, bool final, Output& output);
  void control_drift(Source& s, runtime::Instant now, std::uint64_t due);
  void check_stall(Source& s, runtime::Instant now, Output& output);
  void publish();
};

void FrameProcessor::Impl::interpolate(Source& s, std::span<const float> input) {
  const std::size_t before = s.pending.size();
  s.drift.process(input, s.pending);
  s.drift_in += input.size();
  s.drift_out += s.pending.size() - before;
  s.stats.drift_offset_samples =
      static_cast<double>(s.drift_out) - static_cast<double>(s.drift_in) + s.drift.delay_samples();
  if (echo) s.record_run();
}

void FrameProcessor::Impl::drain(Source& s, runtime::Instant now, std::uint64_t due, Output& output) {
  std::size_t taken = 0;
  for (;;) {
    const std::size_t n = s.sink->take(s.raw);
    if (n == 0) break;
    s.taken += n;
    s.stats.max_ring_samples = std::max(s.stats.max_ring_samples, n);
    taken += n;
    const std::size_t channels = s.sink->format().channels;
    // A mono source's samples go on as they are; others are mixed down.
    std::span<const float> mono(s.raw.data(), n);
    if (channels > 1) {
      const std::size_t frames = n / channels;
      s.mono.resize(frames);
      for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += s.raw[i * channels + c];
        s.mono[i] = sum / static_cast<float>(channels);
      }
      mono = s.mono;
    }
    if (!s.resampler) {
      interpolate(s, mono);
      continue;
    }
    if (s.resampler_failed) continue;
    s.fixed.clear();
    if (auto r = s.resampler->process(mono, s.fixed); !r) {
      s.resampler_failed = true;
      output.on_event({core::AudioPipelineEvent::Error{std::string(core::audio_source_name(s.kind)) + ": " +
                                                       r.error().message()}});
      continue;
    }
    interpolate(s, s.fixed);
  }
  if (taken == 0) return;
  s.last_data = now;
  if (s.state == State::Stalled) {
    // Starting or resuming: line the new samples up with the frames due, the
    // target lead ahead of them.
    const std::size_t wanted = owed(due) + static_cast<std::size_t>(kTargetLead / kFrameDuration) *
                                               kFrameSamplesPerChannel;
    if (s.available() < wanted) {
      s.padding += wanted - s.available();
      s.pending.insert(s.pending.begin() + static_cast<std::ptrdiff_t>(s.pending_start), wanted - s.available(),
                       0.0F);
    }
    if (s.warned) {
      output.on_event({core::AudioPipelineEvent::Warning{
          fmt::format("Audio source {} resumed", core::audio_source_name(s.kind))}});
    }
    s.state = State::Flowing;
    s.warned = false;
    s.lead_known = false;
  }
}

void FrameProcessor::Impl::make_frames(runtime::Instant now, std::uint64_t due, bool final, Output& output) {
  Source* mic = sources[0].get();
  Source* sys = sources[1].get();
  while (made < due) {
    for (Source* s : {mic, sys}) {
      if (s == nullptr || s->state != State::Flowing || s->available() >= kFrameSamplesPerChannel) continue;
      if (final || now - s->last_data >= kStallAfter) {
        s->state = State::Stalled;
      } else {
        return;  // wait for this source's samples
      }
    }

    std::array<float, kFrameSamplesPerChannel> left{};
    std::array<float, kFrameSamplesPerChannel> right{};
    // Where the two streams stand against each other for this frame.
    const double relative_position = mic != nullptr && sys != nullptr ? mic->position() - sys->position() : 0;
    FrameSources had;
    if (mic != nullptr) {
      const std::size_t n = mic->take_frame(left);
      had.microphone = n > 0;
      if (n < kFrameSamplesPerChannel) ++mic->stats.padded_frames;
    }
    if (sys != nullptr) {
      const std::size_t n = sys->take_frame(right);
      had.system_audio = n > 0;
      if (n < kFrameSamplesPerChannel) ++sys->stats.padded_frames;
    }
    const float sys_rms = rms(right);
    if (echo && !echo_failed) cancel_echo(right, left, sys_rms, relative_position, output);
    const float mic_rms = rms(left);
    if (mic_rms >= kActiveRms) ++counters.mic_active_frames;
    if (sys_rms >= kActiveRms) ++counters.sys_active_frames;

    auto frame = std::make_shared<ProcessedFrame>();
    for (std::size_t i = 0; i < kFrameSamplesPerChannel; ++i) {
      frame->samples[2 * i] = left[i];
      frame->samples[2 * i + 1] = right[i];
    }
    frame->offset = std::chrono::duration_cast<std::chrono::microseconds>(kFrameDuration * made);
    frame->presentation_time = utc_start + frame->offset;
    frame->speaker = classify_speaker(had, mic_rms, sys_rms);
    ++made;
    output.on_frame(std::move(frame));
    if (made % kFramesPerStatsUpdate == 0) output.on_event({core::AudioPipelineEvent::StatsUpdate{counters}});
  }
}

void FrameProcessor::Impl::measure_echo_delay(runtime::Instant now) {
  Source* mic = sources[0].get();
  Source* sys = sources[1].get();
  if (!echo || mic == nullptr || sys == nullptr) return;
  if (mic->state != State::Flowing || sys->state != State::Flowing) return;
  // When the sample that starts the next frame was captured, in seconds of
  // the monotonic clock: the stamped sample's time, less the samples after
  // it up to the newest one taken, less the ones pending or held in the
  // resamplers before that.
  auto next_frame_captured = [](const Source& s) -> std::optional<double> {
    auto stamp = s.sink->capture_stamp();
    if (!stamp) return std::nullopt;
    const auto format = s.sink->format();
    const double past_stamp_s = (static_cast<double>(s.taken) - static_cast<double>(stamp->samples_pushed)) /
                                format.channels / format.sample_rate_hz;
    const double held = static_cast<double>(s.available()) + (s.resampler ? s.resampler->delay_samples() : 0) +
                        s.drift.delay_samples();
    return seconds(stamp->captured_at.time_since_epoch()) + past_stamp_s - held / kFrameSampleRateHz;
  };
  const auto mic_at = next_frame_captured(*mic);
  const auto sys_at = next_frame_captured(*sys);
  if (!mic_at || !sys_at) {
    echo_delay_ms.reset();
    delay_jump_since.reset();
    return;
  }
  // A far-end sample is heard by the microphone after it was played: its
  // echo lies later in the microphone's frames by the difference.
  const double delay_ms = (*sys_at - *mic_at) * 1000;
  if (!echo_delay_ms) {
    echo_delay_ms = delay_ms;
    delay_jump_since.reset();
    return;
  }
  const double change_ms = delay_ms - *echo_delay_ms;
  if (std::fabs(change_ms) > kDelayJumpMs) {
    if (!delay_jump_since) delay_jump_since = now;
    if (now - *delay_jump_since >= kDelayJumpHold) {
      echo_delay_ms = delay_ms;
      delay_jump_since.reset();
    }
    return;
  }
  delay_jump_since.reset();
  const double alpha = std::min(1.0, seconds(now - last_control) / kDelaySmoothingSeconds);
  *echo_delay_ms += alpha * std::clamp(change_ms, -kDelayPullMs, kDelayPullMs);
}

void FrameProcessor::Impl::cancel_echo(std::span<const float, kFrameSamplesPerChannel> reference,
                                       std::span<float, kFrameSamplesPerChannel> microphone, float reference_rms,
                                       double relative_position, Output& output) {
  // The stage runs on every frame, so that its history and correction are
  // current when cancelling resumes.
  echo_reference.process(reference, relative_position, aligned_reference);
  silent_reference_frames = reference_rms < kSilentRms ? silent_reference_frames + 1 : 0;
  if (silent_reference_frames > kSilentFramesBeforeSkip) {
    echo->pass_through(microphone);
    ++echo_stats.skipped_frames;
    return;
  }
  // The library's canceller takes the system audio as it came and the
  // measured delay: it follows a moving echo path itself, and given the
  // stage's output its echo-only loss fell from 55-86 dB to 44-64 dB and to
  // 20-30 dB in the first second after a pause. The linear filter, which
  // cannot follow a move of a fraction of a sample, takes the stage's output
  // and a delay that the streams' moves do not change: the measured one less
  // the stage's correction, held within kDelayHoldMs, less the stage's base
  // delay.
  std::optional<std::chrono::milliseconds> delay;
  std::optional<EchoCanceller::FilterReference> filter_reference;
  if (echo_delay_ms) {
    delay = std::chrono::milliseconds(std::lround(std::max(0.0, *echo_delay_ms)));
    const double path_ms = *echo_delay_ms - samples_to_ms(echo_reference.correction_samples());
    if (!given_delay_ms || std::fabs(path_ms - *given_delay_ms) > kDelayHoldMs) given_delay_ms = path_ms;
    const double path_samples = *given_delay_ms * kFrameSampleRateHz / 1000 -
                                static_cast<double>(EchoReference::kBaseDelaySamples);
    filter_reference = EchoCanceller::FilterReference{
        aligned_reference, static_cast<std::size_t>(std::lround(std::max(0.0, path_samples)))};
  } else {
    given_delay_ms.reset();
  }
  if (auto r = echo->process(reference, microphone, delay, filter_reference); !r) {
    echo_failed = true;
    output.on_event({core::AudioPipelineEvent::Error{r.error().message()}});
    return;
  }
  ++echo_stats.processed_frames;
  echo_stats.delay_ms = delay ? std::optional<double>(static_cast<double>(delay->count())) : std::nullopt;
}

void FrameProcessor::Impl::control_drift(Source& s, runtime::Instant now, std::uint64_t due) {
  const double lead = static_cast<double>(s.available()) - static_cast<double>(owed(due));
  s.stats.buffered_ms = samples_to_ms(lead);
  s.stats.max_buffered_ms = std::max(s.stats.max_buffered_ms, s.stats.buffered_ms);
  if (s.state != State::Flowing) return;
  const double lead_s = lead / kFrameSampleRateHz;
  if (!s.lead_known) {
    s.lead_smoothed_s = lead_s;
    s.lead_known = true;
  } else {
    const double alpha = std::min(1.0, seconds(now - last_control) / kLeadSmoothingSeconds);
    s.lead_smoothed_s += alpha * (lead_s - s.lead_smoothed_s);
  }
  const double target_s = seconds(kTargetLead);
  s.drift.set_adjust(kDriftGainPerSecond * (s.lead_smoothed_s - target_s));
  s.stats.ratio_adjust = s.drift.adjust();
}

void FrameProcessor::Impl::check_stall(Source& s, runtime::Instant now, Output& output) {
  if (s.state != State::Stalled || s.warned || now - s.last_data < kStallWarningAfter) return;
  s.warned = true;
  output.on_event({core::AudioPipelineEvent::Warning{fmt::format(
      "Audio source {} stalled: no samples for 5 s, padding with silence", core::audio_source_name(s.kind))}});
}

void FrameProcessor::Impl::publish() {
  std::lock_guard lock(stats_mutex);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i]) continue;
    sources[i]->stats.dropped_samples = sources[i]->sink->dropped_samples();
    published_stats[i] = sources[i]->stats;
  }
  published_counters = counters;
  published_echo = echo_stats;
  published_made = made;
}

FrameProcessor::FrameProcessor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameProcessor::~FrameProcessor() = default;

Result<std::unique_ptr<FrameProcessor>> FrameProcessor::create() {
  return std::unique_ptr<FrameProcessor>(new FrameProcessor(std::make_unique<Impl>()));
}

Result<std::shared_ptr<SampleSink>> FrameProcessor::add_source(core::AudioSourceKind source, SourceFormat format) {
  const std::string name(core::audio_source_name(source));
  if (impl_->started) return fail("audio source " + name + ": the processor has started");
  if (format.sample_rate_hz == 0 || format.channels == 0) {
    return fail(fmt::format("audio source {}: unsupported format ({} Hz, {} channels)", name, format.sample_rate_hz,
                            format.channels));
  }
  auto& slot = impl_->sources[index_of(source)];
  if (slot) return fail("audio source " + name + ": already added");
  auto s = std::make_unique<Impl::Source>();
  if (format.sample_rate_hz != kFrameSampleRateHz) {
    // A fixed ratio: the drift interpolator behind it follows the clock.
    auto resampler = StreamResampler::create(format.sample_rate_hz, kFrameSampleRateHz, StreamResampler::Mode::Fixed);
    if (!resampler) return fail(resampler.error().with_context("audio source " + name));
    s->resampler = std::move(*resampler);
    s->fixed.reserve(2 * kFrameSampleRateHz);
  }
  s->kind = source;
  s->sink = std::make_shared<SampleSink>(source, format);
  s->raw.resize(s->sink->capacity_samples());
  s->mono.reserve(s->sink->capacity_samples());
  s->pending.reserve(2 * kFrameSampleRateHz);
  auto sink = s->sink;
  slot = std::move(s);
  return sink;
}

bool FrameProcessor::has_source(core::AudioSourceKind source) const {
  return impl_->sources[index_of(source)] != nullptr;
}

void FrameProcessor::start(runtime::Instant start, runtime::SystemTime utc_start) {
  impl_->started = true;
  impl_->start = start;
  impl_->utc_start = utc_start;
  impl_->last_control = start;
  for (auto& s : impl_->sources) {
    if (s) s->last_data = start;
  }
  if (impl_->sources[0] && impl_->sources[1]) {
    auto echo = EchoCanceller::create();
    if (echo) {
      impl_->echo = std::move(*echo);
    } else {
      impl_->pending_error = echo.error();  // sent by the first step
    }
  }
}

void FrameProcessor::step(runtime::Instant now, runtime::Instant horizon, bool final, Output& output) {
  auto& impl = *impl_;
  if (impl.pending_error) {
    output.on_event({core::AudioPipelineEvent::Error{impl.pending_error->message()}});
    impl.pending_error.reset();
  }
  const std::uint64_t due = impl.frames_due(std::min(horizon, now));
  for (auto& s : impl.sources) {
    if (s) impl.drain(*s, now, due, output);
  }
  impl.measure_echo_delay(now);
  impl.make_frames(now, due, final, output);
  for (auto& s : impl.sources) {
    if (!s) continue;
    impl.control_drift(*s, now, due);
    impl.check_stall(*s, now, output);
  }
  impl.last_control = now;
  impl.publish();
}

std::uint64_t FrameProcessor::frames_made() const {
  std::lock_guard lock(impl_->stats_mutex);
  return impl_->published_made;
}

EchoStats FrameProcessor::echo_stats() const {
  std::lock_guard lock(impl_->stats_mutex);
  return impl_->published_echo;
}

core::AudioPipelineStats FrameProcessor::stats() const {
  std::lock_guard lock(impl_->stats_mutex);
  return impl_->published_counters;
}

std::optional<SourceStats> FrameProcessor::source_stats(core::AudioSourceKind source) const {
  std::lock_guard lock(impl_->stats_mutex);
  if (!impl_->sources[index_of(source)]) return std::nullopt;
  return impl_->published_stats[index_of(source)];
}

}  // namespace tolvex::audio
