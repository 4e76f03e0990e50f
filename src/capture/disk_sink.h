// capture/disk_sink: the consumer that writes the recording file: the mono of
// each processed frame, handed to the file writer on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/frame.h"
#include "media/m4a_writer.h"
#include "runtime/executor.h"

namespace tolvex::capture {

// Frames waiting for the writer thread; a frame that finds the queue full is
// dropped (and counted), never waited for.
inline constexpr std::size_t kDiskQueueFrames = 200;
// The writer thread is woken once this many frames wait (or by a flush and
// the finish), and writes them in one go: 10 wake-ups a second instead of
// 100. The encoder takes 1,024 samples at a time and the file goes to disk a
// fragment (1 s) at a time, so the file is as it was, at most 100 ms later.
inline constexpr std::size_t kDiskWriteBatchFrames = 10;

// Which sources the pipeline carries: the file takes the microphone (left),
// the system audio (right) or, with both, their mono sum through the soft
// limiter.
struct ChannelLayout {
  bool microphone = true;
  bool system_audio = true;
};

// `process` queues the frame's mono samples and returns at once; the writer
// thread writes them in order, `kDiskWriteBatchFrames` at a time. The first failed write is told to `failed`
// (on the writer thread) and nothing more is written; the file keeps what was
// written before. `flush` (the pipeline's stop) returns once the queue is
// written; `finish` ends the thread and finishes the file.
//
// Threading: process and flush from the consumer task; finish once, on the
// blocking pool, after the last flush.
class DiskSink final : public audio::AudioConsumer {
 public:
  using Failed = std::function<void(std::string cause)>;

  DiskSink(std::unique_ptr<media::M4aWriter> writer, ChannelLayout layout, runtime::Runtime& rt, Failed failed);
  ~DiskSink() override;
  DiskSink(const DiskSink&) = delete;
  DiskSink& operator=(const DiskSink&) = delete;

  [[nodiscard]] runtime::Awaitable<Result<void>> process(const audio::ProcessedFrame& frame) override;
  [[nodiscard]] std::string name() const override { return "disk"; }
  [[nodiscard]] runtime::Awaitable<Result<void>> flush() override;

  // Stops the writer thread after the queue and finishes the file; the
  // first write failure, or the finish's.
  [[nodiscard]] Result<void> finish();

  [[nodiscard]] const std::filesystem::path& path() const { return writer_->path(); }
  [[nodiscard]] std::uint64_t dropped_frames() const;
  [[nodiscard]] std::uint64_t samples_written() const;

 private:
  void run();
  void wait_written();

  std::unique_ptr<media::M4aWriter> writer_;
  const ChannelLayout layout_;
  runtime::Runtime& rt_;
  const Failed failed_;

  mutable std::mutex mutex_;  // guards everything below but writing_
  std::condition_variable changed_;
  // The queued frames' mono samples, one after the other; it and writing_
  // trade buffers, so their room is reused, not allocated per frame.
  std::vector<float> queue_;
  std::size_t flushes_waiting_ = 0;  // flushes waiting for the queue to be written
  bool busy_ = false;  // the thread is writing a taken batch
  bool ending_ = false;
  std::optional<Error> failure_;
  std::uint64_t dropped_ = 0;
  std::vector<float> writing_;  // the batch being written; the writer thread's
  std::thread thread_;
};

}  // namespace tolvex::capture
