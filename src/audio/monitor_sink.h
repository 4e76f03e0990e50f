// audio/monitor_sink: the consumer that hands the stream's mono mix, as
// 16 kHz 16-bit samples in 100 ms chunks, to a callback (the recorder's
// audio path: the level analyzer and the length checks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/frame.h"
#include "audio/resampler.h"
#include "base/error.h"

namespace tolvex::audio {

// Mixes every frame down to mono (left + right through the soft limiter),
// resamples it to 16 kHz and calls the callback with each complete 100 ms
// chunk (1,600 samples); `flush` hands on the rest, the resampler's tail
// included, as a last, shorter chunk (the sink takes no frames after it).
//
// Threading: driven by its consumer task; the callback runs there and must
// not wait.
//
//   auto sink = MonitorSink::create([&](std::uint32_t rate, std::uint32_t channels, std::vector<std::int16_t> pcm) {
//     listener.on_pcm_chunk(rate, channels, std::move(pcm));
//   });
//   co_await processor->add_consumer(*sink, kMonitorQueueFrames);
class MonitorSink final : public AudioConsumer {
 public:
  static constexpr std::uint32_t kSampleRateHz = 16'000;
  static constexpr std::uint32_t kChannels = 1;
  static constexpr std::size_t kChunkSamples = 1'600;  // 100 ms

  using ChunkCallback = std::function<void(std::uint32_t sample_rate_hz, std::uint32_t channels,
                                           std::vector<std::int16_t> samples)>;

  [[nodiscard]] static Result<std::shared_ptr<MonitorSink>> create(ChunkCallback callback);

  runtime::Awaitable<Result<void>> process(const ProcessedFrame& frame) override;
  [[nodiscard]] std::string name() const override { return "monitor"; }
  runtime::Awaitable<Result<void>> flush() override;

 private:
  MonitorSink(ChunkCallback callback, std::unique_ptr<StreamResampler> resampler);
  void emit(std::size_t count);

  ChunkCallback callback_;
  std::unique_ptr<StreamResampler> resampler_;
  std::vector<float> resampled_;  // 16 kHz mono samples not yet handed on
  std::vector<std::int16_t> chunk_;
};

}  // namespace tolvex::audio
