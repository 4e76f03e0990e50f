/*
 * Gathers float audio frames into fixed-size chunks, converts each to 16-bit samples and stores it
 * through the frame store. process and flush share the sample and flag buffers under one async
 * lock, move what they need out of them, and call send_chunk only after releasing it. A last flush
 * is needed, or the part below one chunk stays in memory.
 */
#include "uploads/frame_upload_sink.h"

#include <algorithm>
#include <cmath>

#include "json/debug.h"
#include "log/log.h"
#include "uploads/frame_store.h"

namespace tolvex::uploads {

std::int16_t sample_to_i16(float sample) noexcept {
  // clamp lets NaN through, and converting NaN to an integer is undefined. Otherwise the fraction
  // is cut off: 0.5 becomes 16383.5, then 16383, and -1.0 becomes -32767.
  if (std::isnan(sample)) return 0;
  const float scaled = std::clamp(sample, -1.0F, 1.0F) * 32767.0F;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
}

FrameUploadSink::FrameUploadSink(std::shared_ptr<FrameStore> store, std::optional<std::string> session_id,
                                 bool split_speakers)
    : store_(std::move(store)), session_id_(std::move(session_id)), split_speakers_(split_speakers) {
  samples_.reserve(kChunkSamples);
  flags_.reserve(kChunkFlags);
}

runtime::Awaitable<Result<void>> FrameUploadSink::process(const audio::ProcessedFrame& frame) {
  std::vector<float> chunk;
  std::vector<std::uint8_t> flags;
  {
    auto guard = co_await buffer_mutex_.lock();
    samples_.insert(samples_.end(), frame.samples.begin(), frame.samples.end());
    flags_.push_back(static_cast<std::uint8_t>(frame.speaker));
    // At most one chunk leaves per call; a surplus stays for the next call or flush.
    if (samples_.size() >= kChunkSamples) {
      chunk.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(kChunkSamples));
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(kChunkSamples));
      // One flag arrives per frame, not per sample, so there may be fewer than kChunkFlags; extras
      // stay for the next chunk.
      const auto taken = static_cast<std::ptrdiff_t>(std::min(kChunkFlags, flags_.size()));
      flags.assign(flags_.begin(), flags_.begin() + taken);
      flags_.erase(flags_.begin(), flags_.begin() + taken);
    }
  }
  if (!chunk.empty()) co_await send_chunk(std::move(chunk), std::move(flags));
  co_return Result<void>{};
}

runtime::Awaitable<Result<void>> FrameUploadSink::flush() {
  std::vector<float> rest;
  std::vector<std::uint8_t> flags;
  {
    auto guard = co_await buffer_mutex_.lock();
    // Swapping leaves both buffers empty, so a second flush sends nothing.
    rest.swap(samples_);
    flags.swap(flags_);
  }
  if (!rest.empty()) co_await send_chunk(std::move(rest), std::move(flags));
  log::info(kFrameUploadSinkTarget, "[FrameUploadSink] Flushed remaining buffer");
  co_return Result<void>{};
}

runtime::Awaitable<void> FrameUploadSink::send_chunk(std::vector<float> samples, std::vector<std::uint8_t> flags) {
  std::vector<std::int16_t> pcm(samples.size());
  std::ranges::transform(samples, pcm.begin(), sample_to_i16);
  const std::string session = session_id_ ? "Some(" + json::debug_string(*session_id_) + ")" : "None";
  log::info(kFrameUploadSinkTarget, "[FrameUploadSink] Enqueueing chunk: {} i16 samples (~{:.1f}s) session={}",
            pcm.size(), static_cast<float>(pcm.size()) / 96000.0F, session);
  std::optional<SpeakerPerSecond> speakers;
  if (split_speakers_) speakers = speaker_per_second_from_flags(flags);
  co_await store_->enqueue_pcm(std::move(pcm), audio::kFrameSampleRateHz, audio::kFrameChannels, session_id_,
                               std::move(speakers));
}

}  // namespace tolvex::uploads
