// uploads/frame_upload_sink: the audio consumer that hands the frame store
// the mixed stream of a recording in chunks of 5 s.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/frame.h"
#include "runtime/sync.h"

namespace tolvex::uploads {

class FrameStore;

inline constexpr std::string_view kFrameUploadSinkTarget = "tolvex_desktop::audio::sinks::frame_upload";

// 5 s of the 48 kHz stereo stream: 480,000 interleaved samples, 500 speaker
// flags.
inline constexpr std::size_t kChunkSamples = 480'000;
inline constexpr std::size_t kChunkFlags = kChunkSamples / audio::kFrameSamples;

// Collects every processed frame's samples and speaker flag; each full chunk
// (and, at the flush, what is left) goes to `FrameStore::enqueue_pcm` as
// 16-bit samples under the sink's session, with who spoke in each second when
// the split switch is on.
//
// Threading: the pipeline's consumer task awaits process and flush one at a
// time, so chunks reach the store one by one in capture order.
//
//   auto sink = store->make_frame_upload_sink(session_id, diarization_split_enabled(gates));
class FrameUploadSink final : public audio::AudioConsumer {
 public:
  FrameUploadSink(std::shared_ptr<FrameStore> store, std::optional<std::string> session_id, bool split_speakers);

  runtime::Awaitable<Result<void>> process(const audio::ProcessedFrame& frame) override;
  [[nodiscard]] std::string name() const override { return "frame_upload"; }
  runtime::Awaitable<Result<void>> flush() override;

  // Converts the chunk to 16 bits, logs it and awaits the store's write.
  runtime::Awaitable<void> send_chunk(std::vector<float> samples, std::vector<std::uint8_t> flags);

 private:
  std::shared_ptr<FrameStore> store_;
  const std::optional<std::string> session_id_;
  const bool split_speakers_;
  runtime::AsyncMutex buffer_mutex_;
  std::vector<float> samples_;         // guarded by buffer_mutex_
  std::vector<std::uint8_t> flags_;    // guarded by buffer_mutex_
};

// A float sample as 16 bits: clamped to [-1, 1], times 32767, truncated
// toward zero; NaN gives 0.
[[nodiscard]] std::int16_t sample_to_i16(float sample) noexcept;

}  // namespace tolvex::uploads
