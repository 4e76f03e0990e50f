// The mic-detach tracker double: counts the recording starts and resets it is
// told about and answers the meeting apps a test sets.
#pragma once

#include <mutex>
#include <vector>

#include "detection/mic_detach.h"

namespace tolvex::testing {

class FakeMicDetachTracker final : public detection::MicDetachTracker {
 public:
  runtime::Awaitable<void> on_recording_started() override {
    std::lock_guard lock(mutex);
    ++starts;
    co_return;
  }
  runtime::Awaitable<std::vector<detection::MeetingPlatform>> meeting_apps() override {
    std::lock_guard lock(mutex);
    co_return apps;
  }
  runtime::Awaitable<void> reset() override {
    std::lock_guard lock(mutex);
    ++resets;
    co_return;
  }
  runtime::Awaitable<void> handle_detection(detection::MeetingDetectionEvent) override { co_return; }
  runtime::Awaitable<void> clear_holders() override { co_return; }
  std::mutex mutex;
  int starts = 0;
  int resets = 0;
  std::vector<detection::MeetingPlatform> apps;
};

}  // namespace tolvex::testing
