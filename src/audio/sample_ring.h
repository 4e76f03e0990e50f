// audio/sample_ring: the lock-free single-producer, single-consumer ring of
// samples between a capture thread and the processor thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tolvex::audio {

// A fixed ring of 32-bit float samples. One thread writes, one thread reads;
// neither ever blocks or allocates (the storage is allocated once, by the
// constructor). The capacity is rounded up to a power of two.
//
// Threading: `write` from the producer thread only, `read` from the consumer
// thread only; `size` from either (exact for the calling side, a lower or
// upper bound for the other).
//
//   SampleRing ring(96'000);
//   ring.write(samples);          // capture thread: stores what fits
//   auto n = ring.read(buffer);   // processor thread
class SampleRing {
 public:
  explicit SampleRing(std::size_t min_capacity)
      : capacity_(std::bit_ceil(std::max<std::size_t>(min_capacity, 2))),
        mask_(capacity_ - 1),
        storage_(std::make_unique<float[]>(capacity_)) {}
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // Samples waiting to be read.
  [[nodiscard]] std::size_t size() const noexcept {
    return static_cast<std::size_t>(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire));
  }
  // Room for writing, as the producer sees it.
  [[nodiscard]] std::size_t free_space() const noexcept { return capacity_ - size(); }

  // Stores all of `samples` when they fit and returns true; stores nothing and
  // returns false otherwise (the caller counts the loss).
  bool write(std::span<const float> samples) noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    if (samples.size() > capacity_ - static_cast<std::size_t>(head - tail)) return false;
    copy_in(head, samples);
    head_.store(head + samples.size(), std::memory_order_release);
    return true;
  }

  // Moves up to `out.size()` samples into `out`; returns how many.
  std::size_t read(std::span<float> out) noexcept {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::size_t n = std::min(out.size(), static_cast<std::size_t>(head - tail));
    const std::size_t start = static_cast<std::size_t>(tail & mask_);
    const std::size_t first = std::min(n, capacity_ - start);
    std::copy_n(storage_.get() + start, first, out.begin());
    std::copy_n(storage_.get(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

 private:
  void copy_in(std::uint64_t head, std::span<const float> samples) noexcept {
    const std::size_t start = static_cast<std::size_t>(head & mask_);
    const std::size_t first = std::min(samples.size(), capacity_ - start);
    std::copy_n(samples.begin(), first, storage_.get() + start);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.size() - first, storage_.get());
  }

  const std::size_t capacity_;
  const std::size_t mask_;
  const std::unique_ptr<float[]> storage_;
  // Positions count samples ever written / read; they never wrap in practice.
  alignas(64) std::atomic<std::uint64_t> head_{0};  // written by the producer only
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // written by the consumer only
};

}  // namespace tolvex::audio
