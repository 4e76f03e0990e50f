#include "audio/frame_processor.h"

#include <algorithm>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include "audio/echo_canceller.h"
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
  if (ring_.write(interleaved.first(whole))) return true;
  dropped_.fetch_add(whole, std::memory_order_relaxed);
  return false;
}

struct FrameProcessor::Impl {
  enum class State : std::uint8_t { Flowing, Stalled };

  struct Source {
    AudioSourceKind kind = AudioSourceKind::Microphone;
    std::shared_ptr<SampleSink> sink;
    std::unique_ptr<StreamResampler> resampler;
    std::vector<float> raw;      // what one drain takes from the ring
    std::vector<float> mono;     // the same, mixed down
    std::vector<float> pending;  // resampled 48 kHz samples from `pending_start` on
    std::size_t pending_start = 0;
    // A source counts as stalled until its first samples arrive.
    State state = State::Stalled;
    bool warned = false;
    bool resampler_failed = false;
    runtime::Instant last_data{};
    bool lead_known = false;
    double lead_smoothed_s = 0;
    SourceStats stats;  // kept by the stepping thread, copied out under `stats_mutex`

    [[nodiscard]] std::size_t available() const { return pending.size() - pending_start; }
    // Moves up to one frame of samples into `out`; returns how many were real.
    std::size_t take_frame(std::span<float, kFrameSamplesPerChannel> out) {
      const std::size_t n = std::min(available(), kFrameSamplesPerChannel);
      std::copy_n(pending.begin() + static_cast<std::ptrdiff_t>(pending_start), n, out.begin());
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0F);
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
  std::uint64_t published_made = 0;

  [[nodiscard]] std::uint64_t frames_due(runtime::Instant horizon) const {
    if (horizon <= start) return 0;
    return static_cast<std::uint64_t>((horizon - start) / kFrameDuration);
  }
  [[nodiscard]] std::size_t owed(std::uint64_t due) const {
    return due > made ? static_cast<std::size_t>(due - made) * kFrameSamplesPerChannel : 0;
  }

  void drain(Source& s, runtime::Instant now, std::uint64_t due, Output& output);
  void make_frames(runtime::Instant now, std::uint64_t due, bool final, Output& output);
  void control_drift(Source& s, runtime::Instant now, std::uint64_t due);
  void check_stall(Source& s, runtime::Instant now, Output& output);
  void publish();
};

void FrameProcessor::Impl::drain(Source& s, runtime::Instant now, std::uint64_t due, Output& output) {
  std::size_t taken = 0;
  for (;;) {
    const std::size_t n = s.sink->take(s.raw);
    if (n == 0) break;
    s.stats.max_ring_samples = std::max(s.stats.max_ring_samples, n);
    taken += n;
    const std::size_t channels = s.sink->format().channels;
    const std::size_t frames = n / channels;
    s.mono.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += s.raw[i * channels + c];
      s.mono[i] = channels == 1 ? sum : sum / static_cast<float>(channels);
    }
    if (s.resampler_failed) continue;
    if (auto r = s.resampler->process(s.mono, s.pending); !r) {
      s.resampler_failed = true;
      output.on_event({core::AudioPipelineEvent::Error{std::string(core::audio_source_name(s.kind)) + ": " +
                                                       r.error().message()}});
    }
  }
  if (taken == 0) return;
  s.last_data = now;
  if (s.state == State::Stalled) {
    // Starting or resuming: line the new samples up with the frames due, the
    // target lead ahead of them.
    const std::size_t wanted = owed(due) + static_cast<std::size_t>(kTargetLead / kFrameDuration) *
                                               kFrameSamplesPerChannel;
    if (s.available() < wanted) {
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
    if (echo && !echo_failed) {
      if (auto r = echo->process(right, left); !r) {
        echo_failed = true;
        output.on_event({core::AudioPipelineEvent::Error{r.error().message()}});
      }
    }
    const float mic_rms = rms(left);
    const float sys_rms = rms(right);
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
  s.resampler->set_adjust(kDriftGainPerSecond * (s.lead_smoothed_s - target_s));
  s.stats.ratio_adjust = s.resampler->adjust();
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
  auto resampler = StreamResampler::create(format.sample_rate_hz, kFrameSampleRateHz, StreamResampler::Mode::Variable);
  if (!resampler) return fail(resampler.error().with_context("audio source " + name));
  auto s = std::make_unique<Impl::Source>();
  s->kind = source;
  s->sink = std::make_shared<SampleSink>(source, format);
  s->resampler = std::move(*resampler);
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
