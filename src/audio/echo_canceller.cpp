#include "audio/echo_canceller.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/core.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "audio/linear_echo_filter.h"

namespace tolvex::audio {

namespace {

// The range the canceller accepts for a reported delay.
constexpr int kMaxDelayMs = 500;
// The outputs' energies are compared smoothed over about five blocks; the
// filter's is given out while the near end talks only if it holds at most
// 100 times (20 dB) the library's, or if the filter's usual loss is at least
// kFilterSureLossDb.
constexpr double kOutputSmoothing = 0.8;
constexpr double kFilteredAboveLibrary = 100.0;
// While the far end speaks alone the quieter output is given out: the
// filter's once it holds half (3 dB below) the library's, until it holds
// more than the library's. Both hold only echo then (and the library's
// comfort noise), so the quieter one left less of it: the library's after a
// moved echo path takes it seconds to follow (down to 18 dB where it is
// otherwise at 50-80), the filter's, which follows the streams' moves, holds
// its 20-30 dB.
constexpr double kFilteredBelowLibrary = 0.5;
constexpr double kFilterSureLossDb = 30.0;

using Block = std::array<float, kFrameSamplesPerChannel>;

// `block` delayed as the library's output is (by kDelaySamples): the end of
// `last`, then the start of `block`, into `out`; `last` becomes `block`.
void delay_as_the_library(Block& last, const Block& block, std::span<float, kFrameSamplesPerChannel> out) {
  const auto held = static_cast<std::ptrdiff_t>(EchoCanceller::kDelaySamples);
  std::copy(last.end() - held, last.end(), out.begin());
  std::copy(block.begin(), block.end() - held, out.begin() + held);
  last = block;
}

}  // namespace

struct EchoCanceller::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  // Beside the library's canceller while a delay is reported.
  std::unique_ptr<LinearEchoFilter> filter;
  // The filter's last output (or the last passed block), for its output
  // delayed as the library's is; and whether the last block gave it out
  // instead of the library's (while the near end talks).
  std::array<float, kFrameSamplesPerChannel> last_filtered{};
  bool gave_filtered = false;
  // Both outputs' energies, smoothed.
  double library_energy = 0;
  double filtered_energy = 0;
  webrtc::StreamConfig stream{static_cast<int>(kFrameSampleRateHz), 1, false};
  std::array<float, kFrameSamplesPerChannel> reverse_out{};
  bool reported = false;  // the mode the canceller is in
  // The last microphone block that went in, and whether it was passed.
  std::array<float, kFrameSamplesPerChannel> last_in{};
  bool passing = false;

  Result<void> run(std::span<const float, kFrameSamplesPerChannel> reference,
                   std::span<float, kFrameSamplesPerChannel> microphone, int delay_ms) {
    const float* reverse_in[] = {reference.data()};
    float* reverse_outs[] = {reverse_out.data()};
    if (int rc = apm->ProcessReverseStream(reverse_in, stream, stream, reverse_outs);
        rc != webrtc::AudioProcessing::kNoError) {
      return fail(fmt::format("echo canceller: far-end block refused ({})", rc));
    }
    (void)apm->set_stream_delay_ms(delay_ms);
    const float* near_in[] = {microphone.data()};
    float* near_out[] = {microphone.data()};
    if (int rc = apm->ProcessStream(near_in, stream, stream, near_out); rc != webrtc::AudioProcessing::kNoError) {
      return fail(fmt::format("echo canceller: microphone block refused ({})", rc));
    }
    return {};
  }

  void set_mode(bool use_reported) {
    if (use_reported == reported) return;
    reported = use_reported;
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(!use_reported));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(!use_reported));
    apm->SetExtraOptions(config);
  }
};

EchoCanceller::EchoCanceller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EchoCanceller::~EchoCanceller() = default;

Result<std::unique_ptr<EchoCanceller>> EchoCanceller::create() {
  webrtc::Config config;
  // Until a delay is reported: the internal delay estimate with the
  // extended filter (128 ms), which tolerates its errors. With a reported
  // delay the normal filter (48 ms) covers the rest of the echo path.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  auto impl = std::make_unique<Impl>();
  auto filter = LinearEchoFilter::create();
  if (!filter) return fail(filter.error().with_context("echo canceller"));
  impl->filter = std::move(*filter);
  impl->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!impl->apm) return fail("echo canceller: could not be created");
  webrtc::ProcessingConfig processing{{impl->stream, impl->stream, impl->stream, impl->stream}};
  if (int rc = impl->apm->Initialize(processing); rc != webrtc::AudioProcessing::kNoError) {
    return fail(fmt::format("echo canceller: initialization failed ({})", rc));
  }
  (void)impl->apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
  if (int rc = impl->apm->echo_cancellation()->Enable(true); rc != webrtc::AudioProcessing::kNoError) {
    return fail(fmt::format("echo canceller: could not be enabled ({})", rc));
  }
  return std::unique_ptr<EchoCanceller>(new EchoCanceller(std::move(impl)));
}

Result<void> EchoCanceller::process(std::span<const float, kFrameSamplesPerChannel> reference,
                                    std::span<float, kFrameSamplesPerChannel> microphone,
                                    std::optional<std::chrono::milliseconds> delay,
                                    std::optional<FilterReference> filter_reference) {
  impl_->set_mode(delay.has_value());
  // Required with echo cancellation on; without a reported delay the
  // internal estimate finds the real one.
  const int delay_ms = delay ? std::clamp(static_cast<int>(delay->count()), 0, kMaxDelayMs) : 0;
  if (impl_->passing) {
    // The canceller still holds the end of the block before the passed
    // ones: it takes the latest passed block (against silence, as it was),
    // whose output the passing already gave.
    impl_->passing = false;
    static const std::array<float, kFrameSamplesPerChannel> kSilence{};
    std::array<float, kFrameSamplesPerChannel> again = impl_->last_in;
    if (auto r = impl_->run(kSilence, again, delay_ms); !r) return r;
  }
  std::copy(microphone.begin(), microphone.end(), impl_->last_in.begin());
  if (!delay) {
    impl_->gave_filtered = false;
    return impl_->run(reference, microphone, delay_ms);
  }
  // With the delay known the linear filter runs beside the library's
  // canceller and keeps its estimate through double talk. While the near end
  // talks over the far end the library's suppression takes the near end down
  // with the rest, so then (only then: where the echo path moves, as through
  // the sound server's loopback, the filter leaves more echo than the
  // library) the filter's output is given out instead, delayed
  // as the library's is (and crossfaded over the block where one takes over
  // from the other). The library keeps the raw microphone: fed the filter's
  // residual, whose echo path changes whenever the filter's foreground does,
  // it lost 20-40 dB where the echo path moves.
  std::array<float, kFrameSamplesPerChannel> now;
  std::copy(microphone.begin(), microphone.end(), now.begin());
  if (filter_reference) {
    impl_->filter->process(filter_reference->samples, now, filter_reference->delay_samples);
  } else {
    impl_->filter->process(reference, now, static_cast<std::size_t>(delay_ms) * kFrameSampleRateHz / 1000);
  }
  std::array<float, kFrameSamplesPerChannel> filtered;
  delay_as_the_library(impl_->last_filtered, now, filtered);
  if (auto r = impl_->run(reference, microphone, delay_ms); !r) return r;
  // Unless the filter's block, smoothed over about five blocks, holds far
  // more than the library's while the filter's usual loss is modest: an echo
  // path that moved away from the filter explains that (the loopback
  // fixture's rate adjustment made the filter's test take the echo it left
  // for the near end), while the library's suppression takes the near end's
  // speech down by 12-20 dB in some blocks (given its output then, the
  // still-path test lost 6-10 dB of echo loss in 4 of 12 runs under load). A
  // filter that takes the echo 30 dB down is taken as it is.
  double library_energy = 0;
  double filtered_energy = 0;
  for (std::size_t i = 0; i < kFrameSamplesPerChannel; ++i) {
    library_energy += static_cast<double>(microphone[i]) * static_cast<double>(microphone[i]);
    filtered_energy += static_cast<double>(filtered[i]) * static_cast<double>(filtered[i]);
  }
  impl_->library_energy = kOutputSmoothing * impl_->library_energy + library_energy;
  impl_->filtered_energy = kOutputSmoothing * impl_->filtered_energy + filtered_energy;
  const auto filter_loss = impl_->filter->usual_loss_db();
  const bool filter_sure = filter_loss && *filter_loss >= kFilterSureLossDb;
  const bool give_filtered =
      impl_->filter->near_end_talks()
          ? filter_sure || impl_->filtered_energy <= kFilteredAboveLibrary * impl_->library_energy
          : impl_->filtered_energy < (impl_->gave_filtered ? 1.0 : kFilteredBelowLibrary) * impl_->library_energy;
  if (give_filtered || impl_->gave_filtered) {
    const bool fade = give_filtered != impl_->gave_filtered;
    for (std::size_t i = 0; i < kFrameSamplesPerChannel; ++i) {
      float w = give_filtered ? 1.0F : 0.0F;  // the filter's share
      if (fade) {
        const float t = static_cast<float>(i + 1) / static_cast<float>(kFrameSamplesPerChannel);
        w = give_filtered ? t : 1.0F - t;
      }
      microphone[i] = w * filtered[i] + (1.0F - w) * microphone[i];
    }
  }
  impl_->gave_filtered = give_filtered;
  return {};
}

void EchoCanceller::pass_through(std::span<float, kFrameSamplesPerChannel> microphone) {
  std::array<float, kFrameSamplesPerChannel> in;
  std::copy(microphone.begin(), microphone.end(), in.begin());
  delay_as_the_library(impl_->last_in, in, microphone);
  impl_->last_filtered = in;  // the far end is silent: the filter takes nothing out
  impl_->gave_filtered = false;
  impl_->passing = true;
}

bool EchoCanceller::uses_reported_delay() const { return impl_->reported; }

}  // namespace tolvex::audio
