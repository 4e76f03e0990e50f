// The background services over the backend fixture (a real local service, the
// signed-in API client), on the manual clock, with the notification and
// recording doubles.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/fixture.h"
#include "background/checkers.h"
#include "records/date_time.h"
#include "runtime/manual_clock.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/recording_notifications.h"
#include "support/scripted_recording_service.h"

namespace tolvex::background::testing {

using namespace std::chrono_literals;

// 4 March 2025, 10:15:30.123456789 UTC.
inline runtime::SystemTime fixture_start() {
  return runtime::SystemTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4).time_since_epoch() + 10h + 15min +
                             30s + 123456789ns);
}

struct BackgroundFixture : backend::testing::BackendFixture {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(fixture_start(), runtime::Instant{});
  std::shared_ptr<tolvex::testing::RecordingNotifications> notifications =
      std::make_shared<tolvex::testing::RecordingNotifications>();
  std::shared_ptr<tolvex::testing::ScriptedRecordingService> recording =
      std::make_shared<tolvex::testing::ScriptedRecordingService>();
  tolvex::testing::LogCapture log;

  BackgroundFixture() { runtime::set_clock(clock); }
  ~BackgroundFixture() override {
    harness.runtime().shutdown();
    runtime::set_clock(nullptr);
  }

  PollNeighbours neighbours() {
    return PollNeighbours{.runtime = harness.runtime(), .api = api, .notifications = notifications, .reporter = reports};
  }

  [[nodiscard]] records::UtcTime now() const {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->utc_now());
  }

  // Answers every request for `path` with `answer` (a JSON body) from now on.
  void answer(const std::string& method, const std::string& path, json::Value body, unsigned status = 200) {
    ASSERT_TRUE(service().clear_scripts().has_value());
    tolvex::testing::ScriptedReply reply;
    reply.status = status;
    reply.body_json = std::move(body);
    reply.count = 0;
    ASSERT_TRUE(service().script({.method = method, .path = path, .replies = {reply}}).has_value());
  }

  // The notification calls named `operation`, in order.
  std::vector<tolvex::testing::NotificationCall> calls(std::string_view operation) const {
    std::vector<tolvex::testing::NotificationCall> out;
    for (auto& call : notifications->calls()) {
      if (call.operation == operation) out.push_back(call);
    }
    return out;
  }

  // Waits until `n` log lines end with `message`.
  bool wait_line(std::string_view message, std::size_t n = 1) {
    return tolvex::testing::eventually([&] { return log.count(message) >= n; });
  }
};

// One poll entry in the backend's form.
inline json::Value report(std::string id, std::string title = "Weekly", std::string state = "completed") {
  json::Object entry;
  entry.set("session_id", json::Value(std::move(id)));
  entry.set("title", json::Value(std::move(title)));
  entry.set("start_time", json::Value("2025-03-04T09:00:00.000Z"));
  entry.set("end_time", json::Value("2025-03-04T09:30:00.000Z"));
  entry.set("meeting_platform", json::Value("zoom"));
  entry.set("state", json::Value(std::move(state)));
  return json::Value(std::move(entry));
}

}  // namespace tolvex::background::testing
