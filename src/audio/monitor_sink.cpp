#include "audio/monitor_sink.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/mix.h"

namespace tolvex::audio {

MonitorSink::MonitorSink(ChunkCallback callback, std::unique_ptr<StreamResampler> resampler)
    : callback_(std::move(callback)), resampler_(std::move(resampler)) {
  resampled_.reserve(2 * kChunkSamples);
}

Result<std::shared_ptr<MonitorSink>> MonitorSink::create(ChunkCallback callback) {
  auto resampler = StreamResampler::create(kFrameSampleRateHz, kSampleRateHz, StreamResampler::Mode::Fixed);
  if (!resampler) return fail(resampler.error().with_context("monitor sink"));
  return std::shared_ptr<MonitorSink>(new MonitorSink(std::move(callback), std::move(*resampler)));
}

void MonitorSink::emit(std::size_t count) {
  std::vector<std::int16_t> chunk(count);
  for (std::size_t i = 0; i < count; ++i) {
    const float v = std::clamp(resampled_[i], -1.0F, 1.0F) * 32767.0F;
    chunk[i] = static_cast<std::int16_t>(std::lround(v));
  }
  resampled_.erase(resampled_.begin(), resampled_.begin() + static_cast<std::ptrdiff_t>(count));
  callback_(kSampleRateHz, kChannels, std::move(chunk));
}

runtime::Awaitable<Result<void>> MonitorSink::process(const ProcessedFrame& frame) {
  std::array<float, kFrameSamplesPerChannel> mono{};
  mono_mix(frame, mono);
  if (auto r = resampler_->process(mono, resampled_); !r) co_return fail(r.error().with_context("monitor sink"));
  while (resampled_.size() >= kChunkSamples) emit(kChunkSamples);
  co_return Result<void>{};
}

runtime::Awaitable<Result<void>> MonitorSink::flush() {
  auto r = resampler_->finish(resampled_);
  while (resampled_.size() >= kChunkSamples) emit(kChunkSamples);
  if (!resampled_.empty()) emit(resampled_.size());
  if (!r) co_return fail(r.error().with_context("monitor sink"));
  co_return Result<void>{};
}

}  // namespace tolvex::audio
