#include "audio/echo_canceller.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/core.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace tolvex::audio {

namespace {

// The range the canceller accepts for a reported delay.
constexpr int kMaxDelayMs = 500;

}  // namespace

struct EchoCanceller::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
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
                                    std::optional<std::chrono::milliseconds> delay) {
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
  return impl_->run(reference, microphone, delay_ms);
}

void EchoCanceller::pass_through(std::span<float, kFrameSamplesPerChannel> microphone) {
  std::array<float, kFrameSamplesPerChannel> in;
  std::copy(microphone.begin(), microphone.end(), in.begin());
  // The end of the previous block, then the start of this one.
  const auto held = static_cast<std::ptrdiff_t>(kDelaySamples);
  std::copy(impl_->last_in.end() - held, impl_->last_in.end(), microphone.begin());
  std::copy(in.begin(), in.end() - held, microphone.begin() + held);
  impl_->last_in = in;
  impl_->passing = true;
}

bool EchoCanceller::uses_reported_delay() const { return impl_->reported; }

}  // namespace tolvex::audio
