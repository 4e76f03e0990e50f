/*
 * Turns processed frames into mono samples and writes them on a separate thread, so a slow write
 * does not hold up the pipeline. process() appends to queue_; run() swaps it with the empty
 * writing_ buffer and writes that with the mutex released. One condition variable serves both the
 * thread's wake-ups and the waiting flushes, hence the notify_all() calls.
 */
#include "capture/disk_sink.h"

#include <array>
#include <utility>

#include "audio/mix.h"
#include "log/log.h"
#include "runtime/threads.h"

namespace tolvex::capture {

namespace {
constexpr std::string_view kLogTarget = "tolvex_desktop::capture::disk_sink";
constexpr std::size_t kBatchSamples = kDiskWriteBatchFrames * audio::kFrameSamplesPerChannel;
constexpr std::size_t kQueueSamples = kDiskQueueFrames * audio::kFrameSamplesPerChannel;
}  // namespace

DiskSink::DiskSink(std::unique_ptr<media::M4aWriter> writer, ChannelLayout layout, runtime::Runtime& rt,
                   Failed failed)
    : writer_(std::move(writer)), layout_(layout), rt_(rt), failed_(std::move(failed)) {
  // Room for a batch and the frames that come while it is written; more only
  // while the writer is behind.
  queue_.reserve(2 * kBatchSamples);
  writing_.reserve(2 * kBatchSamples);
  thread_ = std::thread([this] {
    runtime::name_this_thread("disk-sink");
    run();
  });
}

DiskSink::~DiskSink() { (void)finish(); }

runtime::Awaitable<Result<void>> DiskSink::process(const audio::ProcessedFrame& frame) {
  std::array<float, audio::kFrameSamplesPerChannel> mono;
  if (layout_.microphone && layout_.system_audio) {
    audio::mono_mix(frame, mono);
  } else {
    // Samples are interleaved, left then right: with the system audio alone, mono[3] comes from
    // samples[7].
    const std::size_t channel = layout_.microphone ? 0 : 1;
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = frame.samples[2 * i + channel];
  }
  bool dropped = false;
  bool wake = false;
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kQueueSamples) {
      dropped = true;
      count = ++dropped_;
    } else {
      queue_.insert(queue_.end(), mono.begin(), mono.end());
      wake = queue_.size() >= kBatchSamples;
    }
  }
  if (wake) changed_.notify_all();
  // Warns at drop 1, 1000, 2000 and so on, so a long stall does not flood the log.
  if (dropped && (count == 1 || count % 1000 == 0)) {
    log::warn(kLogTarget, "[DiskSink] writer behind: {} frames dropped", count);
  }
  co_return Result<void>{};
}

runtime::Awaitable<Result<void>> DiskSink::flush() {
  co_await rt_.spawn_blocking([this] { wait_written(); });
  co_return Result<void>{};
}

void DiskSink::wait_written() {
  std::unique_lock lock(mutex_);
  ++flushes_waiting_;
  changed_.notify_all();
  // An empty queue is not enough: run() empties it before the write, and busy_ covers the batch
  // still being written.
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  --flushes_waiting_;
}

void DiskSink::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      return queue_.size() >= kBatchSamples || ending_ || (flushes_waiting_ > 0 && !queue_.empty());
    });
    if (queue_.empty()) return;  // ending, and everything written
    writing_.swap(queue_);
    queue_.clear();
    // The queue is still emptied after a failure, so flushes return and process() does not run
    // into a full queue.
    if (failure_) {
      // After a failed write nothing more is written.
      writing_.clear();
      changed_.notify_all();
      continue;
    }
    busy_ = true;
    lock.unlock();
    auto r = writer_->write(writing_);
    writing_.clear();
    lock.lock();
    busy_ = false;
    if (!r) {
      failure_ = r.error();
      // failed_ is called without the mutex, so it can call dropped_frames() without a deadlock
      // and does not hold up process().
      lock.unlock();
      log::error(kLogTarget, "[DiskSink] recording file write failed: {}", r.error().message());
      if (failed_) failed_(r.error().message());
      lock.lock();
    }
    changed_.notify_all();
  }
}

Result<void> DiskSink::finish() {
  {
    std::lock_guard lock(mutex_);
    // ending_ overrides the batch size: a remainder of, say, 3 frames is written before run()
    // finds the queue empty and returns.
    ending_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  auto finished = writer_->finish();
  std::lock_guard lock(mutex_);
  changed_.notify_all();
  if (failure_) return fail(*failure_);
  return finished;
}

std::uint64_t DiskSink::dropped_frames() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t DiskSink::samples_written() const { return writer_->samples_written(); }

}  // namespace tolvex::capture
