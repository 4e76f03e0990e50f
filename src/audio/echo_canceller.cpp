#include "audio/echo_canceller.h"

#include <array>
#include <string>

#include <fmt/core.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace tolvex::audio {

struct EchoCanceller::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream{static_cast<int>(kFrameSampleRateHz), 1, false};
  std::array<float, kFrameSamplesPerChannel> reverse_out{};
};

EchoCanceller::EchoCanceller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EchoCanceller::~EchoCanceller() = default;

Result<std::unique_ptr<EchoCanceller>> EchoCanceller::create() {
  webrtc::Config config;
  // The echo path of a loudspeaker and a desktop microphone is long and its
  // delay unknown to us: the extended filter and the internal delay estimate.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  auto impl = std::make_unique<Impl>();
  impl->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!impl->apm) return fail("echo canceller: could not be created");
  webrtc::ProcessingConfig processing{{impl->stream, impl->stream, impl->stream, impl->stream}};
  if (int rc = impl->apm->Initialize(processing); rc != webrtc::AudioProcessing::kNoError) {
    return fail(fmt::format("echo canceller: initialization failed ({})", rc));
  }
  if (int rc = impl->apm->echo_cancellation()->Enable(true); rc != webrtc::AudioProcessing::kNoError) {
    return fail(fmt::format("echo canceller: could not be enabled ({})", rc));
  }
  return std::unique_ptr<EchoCanceller>(new EchoCanceller(std::move(impl)));
}

Result<void> EchoCanceller::process(std::span<const float, kFrameSamplesPerChannel> reference,
                                    std::span<float, kFrameSamplesPerChannel> microphone) {
  const float* reverse_in[] = {reference.data()};
  float* reverse_out[] = {impl_->reverse_out.data()};
  if (int rc = impl_->apm->ProcessReverseStream(reverse_in, impl_->stream, impl_->stream, reverse_out);
      rc != webrtc::AudioProcessing::kNoError) {
    return fail(fmt::format("echo canceller: far-end block refused ({})", rc));
  }
  // Required with echo cancellation on; the delay-agnostic mode finds the real one.
  (void)impl_->apm->set_stream_delay_ms(0);
  const float* near_in[] = {microphone.data()};
  float* near_out[] = {microphone.data()};
  if (int rc = impl_->apm->ProcessStream(near_in, impl_->stream, impl_->stream, near_out);
      rc != webrtc::AudioProcessing::kNoError) {
    return fail(fmt::format("echo canceller: microphone block refused ({})", rc));
  }
  return {};
}

}  // namespace tolvex::audio
