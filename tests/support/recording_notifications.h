// The notification service's double: it keeps every call in order and answers
// success (or `answer` when a test sets a failure).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/notification_service.h"

namespace tolvex::testing {

// One call: the operation's name and its arguments.
struct NotificationCall {
  std::string operation;  // "show_meeting_detected_notification", "show_interactive", ...
  // The fields from here on stay empty or zero unless the recorded operation takes such an
  // argument, so a test should look at `operation` first.
  std::optional<records::MeetingPlatform> platform;
  std::optional<std::string> text;         // app name, source, id or session id
  std::optional<std::string> second_text;  // title
  std::optional<records::InteractiveNotificationPayload> payload;
  std::vector<records::UserEventGroup> groups;
  // Filled by resize_interactive alone.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Thread-safe. `current` answers has_current and is_showing.
class RecordingNotifications final : public core::NotificationService {
 public:
  // The question itself goes into calls(), so a test that compares the whole list must expect
  // these entries too. An answer set with set_answer() has no effect here, as only `current`
  // decides the result.
  bool has_current() override {
    (void)note({"has_current"});
    return current;
  }
  bool is_showing() override {
    (void)note({"is_showing"});
    return current;
  }
  // The scheduled time is not kept; a test can check the groups but not when they were due.
  runtime::Awaitable<Result<void>> schedule_interactive(std::vector<records::UserEventGroup> groups,
                                                        records::UtcTime) override {
    NotificationCall call{"schedule_interactive"};
    call.groups = std::move(groups);
    co_return note(std::move(call));
  }
  runtime::Awaitable<Result<void>> show_meeting_detected_notification(records::MeetingPlatform platform,
                                                                      std::optional<std::string> app_name) override {
    NotificationCall call{"show_meeting_detected_notification"};
    call.platform = platform;
    call.text = std::move(app_name);
    co_return note(std::move(call));
  }
  runtime::Awaitable<Result<void>> show_interactive(records::InteractiveNotificationPayload payload) override {
    NotificationCall call{"show_interactive"};
    call.payload = std::move(payload);
    co_return note(std::move(call));
  }
  runtime::Awaitable<Result<void>> dismiss_interactive(std::optional<std::string> source) override {
    NotificationCall call{"dismiss_interactive"};
    call.text = std::move(source);
    co_return note(std::move(call));
  }
  runtime::Awaitable<Result<void>> resize_interactive(std::string id, std::uint32_t width,
                                                      std::uint32_t height) override {
    NotificationCall call{"resize_interactive"};
    call.text = std::move(id);
    call.width = width;
    call.height = height;
    co_return note(std::move(call));
  }
  Result<void> emit_interactive_payload() override {
    // The call is recorded before `current` is looked at, so a refused one still shows up in
    // calls(). A failure set by the test comes back unchanged; "no current notification" appears
    // only when the set answer is success and `current` is false.
    auto answer = note({"emit_interactive_payload"});
    if (answer && !current) return fail("no current notification");
    return answer;
  }
  // Returns nothing, so a failure set by the test can't be seen through this call.
  void handle_router_ready() override { (void)note({"handle_router_ready"}); }
  runtime::Awaitable<Result<void>> show_issue_adding_notification(std::string session_id,
                                                                  std::string title) override {
    NotificationCall call{"show_issue_adding_notification"};
    call.text = std::move(session_id);
    call.second_text = std::move(title);
    co_return note(std::move(call));
  }
  runtime::Awaitable<Result<void>> show_report_ready_notification(std::string session_id,
                                                                  std::string title) override {
    NotificationCall call{"show_report_ready_notification"};
    call.text = std::move(session_id);
    call.second_text = std::move(title);
    co_return note(std::move(call));
  }

  // A copy made under the lock: calls that arrive later don't change it, and the test can walk
  // through it while other threads go on recording.
  [[nodiscard]] std::vector<NotificationCall> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  // Holds for every later call until it is replaced, not just for the next one.
  void set_answer(Result<void> answer) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  // Set by the test alone: showing or dismissing a notification doesn't change it. Being atomic,
  // it can be flipped without mutex_ while other threads ask.
  std::atomic<bool> current = false;

 private:
  // Every operation passes through here. Storing the call and copying the answer under one lock
  // keeps calls_ in the order in which the answers were given, even with several threads.
  Result<void> note(NotificationCall call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return answer_;
  }

  mutable std::mutex mutex_;  // guards calls_ and answer_
  std::vector<NotificationCall> calls_;
  Result<void> answer_;
};

}  // namespace tolvex::testing
