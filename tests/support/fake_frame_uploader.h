// The frame uploader's double: it keeps what it was asked, answers what the
// test set, and times its upload passes on the process clock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/timers.h"
#include "support/hold.h"
#include "uploads/uploads.h"

namespace tolvex::testing {

// Sessions: `current_session_id` answers `current`, the offline-id
// resolution answers `resolution` (and notes the id in `resolved_ids`),
// `clear_pending_item` notes its pair in `cleared` and then waits while
// `hold_clear` is armed. Passes: the i-th pass lasts `pass_durations[i]` of
// process-clock time (none when not listed); their start instants are kept,
// and an overlap of two passes is noted. Frames wait for the sessions in
// `pending_frames` (each question is counted); its sink is `sink` (none
// unless set), and each request for one is noted in `sink_requests` (session
// id and speaker split).
//
// Set the public members before the code under test runs, or hold `mutex`.
class FakeFrameUploader final : public uploads::FrameUploader {
 public:
  explicit FakeFrameUploader(std::vector<std::chrono::seconds> pass_durations = {})
      : pass_durations_(std::move(pass_durations)) {}

  runtime::Awaitable<std::optional<std::string>> current_session_id() override {
    std::lock_guard lock(mutex);
    co_return current;
  }
  runtime::Awaitable<std::optional<std::string>> take_current_session() override {
    std::lock_guard lock(mutex);
    co_return std::exchange(current, std::nullopt);
  }
  runtime::Awaitable<void> clear_fallback_session() override {
    std::lock_guard lock(mutex);
    ++fallback_clears;
    co_return;
  }
  runtime::Awaitable<std::optional<std::string>> resolve_session_for_offline_id(std::string id) override {
    std::lock_guard lock(mutex);
    resolved_ids.push_back(id);
    co_return resolution;
  }
  runtime::Awaitable<void> clear_pending_item(std::optional<std::string> session_id,
                                              std::optional<std::string> offline_id) override {
    {
      std::lock_guard lock(mutex);
      cleared.emplace_back(std::move(session_id), std::move(offline_id));
    }
    co_await hold_clear.pass();
  }
  bool has_pending_frames(const std::string& session_id) override {
    std::lock_guard lock(mutex);
    ++pending_checks;
    return pending_frames.contains(session_id);
  }
  std::shared_ptr<audio::AudioConsumer> make_frame_upload_sink(std::optional<std::string> session_id,
                                                               bool split_speakers) override {
    std::lock_guard lock(mutex);
    sink_requests.emplace_back(std::move(session_id), split_speakers);
    return sink;
  }
  runtime::Awaitable<void> upload_pass() override {
    std::chrono::seconds lasts{0};
    {
      std::lock_guard lock(mutex);
      pass_starts_.push_back(runtime::clock().monotonic_now());
      if (pass_starts_.size() <= pass_durations_.size()) lasts = pass_durations_[pass_starts_.size() - 1];
    }
    if (++passes_running_ > 1) passes_overlapped_ = true;
    if (lasts.count() > 0) co_await runtime::sleep(lasts);
    --passes_running_;
  }

  // The passes' start times after `origin`, in whole seconds.
  [[nodiscard]] std::vector<long> pass_starts_since(runtime::Instant origin) {
    std::lock_guard lock(mutex);
    std::vector<long> out;
    for (auto start : pass_starts_) {
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(start - origin).count());
    }
    return out;
  }
  [[nodiscard]] bool passes_overlapped() const { return passes_overlapped_; }

  std::mutex mutex;  // guards the members below and the pass record
  std::optional<std::string> current;
  std::optional<std::string> resolution;
  std::vector<std::string> resolved_ids;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cleared;
  int fallback_clears = 0;
  Hold hold_clear;
  std::shared_ptr<audio::AudioConsumer> sink;
  std::vector<std::pair<std::optional<std::string>, bool>> sink_requests;
  std::set<std::string> pending_frames;
  int pending_checks = 0;

 private:
  std::vector<std::chrono::seconds> pass_durations_;
  std::vector<runtime::Instant> pass_starts_;
  std::atomic<int> passes_running_{0};
  std::atomic<bool> passes_overlapped_{false};
};

}  // namespace tolvex::testing
