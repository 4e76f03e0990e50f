// The disk sink over a writer that keeps what it is given: the channel a file
// takes, the batches the writer thread writes, a full queue and a failed
// write.
#include "capture/disk_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace tolvex::capture {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kFrame = audio::kFrameSamplesPerChannel;

// Keeps every sample and the size of every write; can hold its writes until
// released, and fail them.
class KeepingWriter final : public media::M4aWriter {
 public:
  struct State {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<float> samples;
    std::vector<std::size_t> writes;  // samples per write call that succeeded
    std::size_t attempts = 0;         // write calls
    bool hold = false;
    bool entered = false;  // a write has begun
    std::optional<std::string> fail_with;
  };

  explicit KeepingWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Result<void> write(std::span<const float> samples) override {
    std::unique_lock lock(state_->mutex);
    state_->entered = true;
    ++state_->attempts;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return !state_->hold; });
    if (state_->fail_with) return fail(*state_->fail_with);
    state_->writes.push_back(samples.size());
    state_->samples.insert(state_->samples.end(), samples.begin(), samples.end());
    written_ += samples.size();
    return {};
  }
  Result<void> finish() override { return {}; }
  const std::filesystem::path& path() const noexcept override { return path_; }
  std::uint64_t samples_written() const noexcept override { return written_; }

 private:
  std::shared_ptr<State> state_;
  std::filesystem::path path_ = "kept.m4a";
  std::uint64_t written_ = 0;
};

// Frame k: left k/1000, right 1/8 (sums stay below the soft limiter's knee).
audio::ProcessedFrame frame(std::size_t k) {
  audio::ProcessedFrame f;
  for (std::size_t i = 0; i < kFrame; ++i) {
    f.samples[2 * i] = static_cast<float>(k) / 1000.0F;
    f.samples[2 * i + 1] = 0.125F;
  }
  return f;
}

class DiskSinkTest : public ::testing::Test {
 protected:
  void TearDown() override { rt_.shutdown(); }

  std::shared_ptr<DiskSink> sink(ChannelLayout layout, std::vector<std::string>* failures = nullptr) {
    return std::make_shared<DiskSink>(std::make_unique<KeepingWriter>(state_), layout, rt_,
                                      [failures](std::string cause) {
                                        if (failures != nullptr) failures->push_back(std::move(cause));
                                      });
  }
  void process(DiskSink& s, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) ASSERT_TRUE(rt_.block_on(s.process(frame(k))).has_value());
  }
  void flush(DiskSink& s) { ASSERT_TRUE(rt_.block_on(s.flush()).has_value()); }
  // Waits (at most 10 s) until the writer thread is inside a write.
  void wait_entered() {
    std::unique_lock lock(state_->mutex);
    ASSERT_TRUE(state_->changed.wait_for(lock, 10s, [&] { return state_->entered; }))
        << "the writer thread never began a write";
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->hold = false;
    state_->changed.notify_all();
  }

  std::shared_ptr<KeepingWriter::State> state_ = std::make_shared<KeepingWriter::State>();
  runtime::Runtime rt_{{.worker_threads = 1, .blocking_threads = 1}};
};

// The file takes the mono sum with both sources, else the one source's
// channel; the writer thread writes batches of frames, and a flush writes
// what is left of a batch.
TEST_F(DiskSinkTest, WritesEachFramesChannelInOrderInBatchesAndAFlushWritesTheRest) {
  struct Case {
    const char* name;
    ChannelLayout layout;
    float (*sample)(std::size_t k);  // what frame k's samples are in the file
  };
  const Case cases[] = {
      {"both", {true, true}, [](std::size_t k) { return static_cast<float>(k) / 1000.0F + 0.125F; }},
      {"microphone", {true, false}, [](std::size_t k) { return static_cast<float>(k) / 1000.0F; }},
      {"system audio", {false, true}, [](std::size_t) { return 0.125F; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<KeepingWriter::State>();
    auto s = sink(c.layout);
    constexpr std::size_t kFrames = 25;
    process(*s, 0, kFrames);
    flush(*s);
    std::lock_guard lock(state_->mutex);
    ASSERT_EQ(state_->samples.size(), kFrames * kFrame);
    for (std::size_t k = 0; k < kFrames; ++k) {
      const float expected = c.sample(k);
      ASSERT_FLOAT_EQ(state_->samples[k * kFrame], expected) << "frame " << k;
      ASSERT_FLOAT_EQ(state_->samples[k * kFrame + kFrame - 1], expected) << "frame " << k;
    }
    // Whole batches, then the rest at the flush: not one write a frame.
    ASSERT_FALSE(state_->writes.empty());
    EXPECT_LE(state_->writes.size(), kFrames / kDiskWriteBatchFrames + 1);
    for (std::size_t w = 0; w + 1 < state_->writes.size(); ++w) {
      EXPECT_GE(state_->writes[w], kDiskWriteBatchFrames * kFrame) << "write " << w;
    }
    EXPECT_EQ(s->dropped_frames(), 0U);
  }
}

// While the writer is held, the queue takes kDiskQueueFrames frames and drops
// (and counts) the rest; once it goes on, every queued frame is written.
TEST_F(DiskSinkTest, AFullQueueDropsTheNewFramesAndKeepsTheQueued) {
  state_->hold = true;
  auto s = sink({true, true});
  process(*s, 0, kDiskWriteBatchFrames);
  wait_entered();  // the first batch is taken and its write held
  process(*s, kDiskWriteBatchFrames, kDiskWriteBatchFrames + kDiskQueueFrames + 5);
  EXPECT_EQ(s->dropped_frames(), 5U);
  release();
  flush(*s);
  std::lock_guard lock(state_->mutex);
  ASSERT_EQ(state_->samples.size(), (kDiskWriteBatchFrames + kDiskQueueFrames) * kFrame);
  const std::size_t last = kDiskWriteBatchFrames + kDiskQueueFrames - 1;
  EXPECT_FLOAT_EQ(state_->samples.back(), static_cast<float>(last) / 1000.0F + 0.125F);
}

// The first failed write is told once; nothing is written after it, and the
// finish answers it.
TEST_F(DiskSinkTest, AFailedWriteIsToldOnceAndEndsTheWriting) {
  state_->fail_with = "No space left on device";
  std::vector<std::string> failures;
  auto s = sink({true, true}, &failures);
  process(*s, 0, 3 * kDiskWriteBatchFrames);
  flush(*s);
  auto finished = s->finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message(), "No space left on device");
  EXPECT_EQ(failures, std::vector<std::string>{"No space left on device"});
  std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->attempts, 1U);
  EXPECT_TRUE(state_->samples.empty());
}

}  // namespace
}  // namespace tolvex::capture
