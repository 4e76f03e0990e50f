// Test support: a client of a running instance's test-control socket (JSON
// lines; see src/host/headless/test_control.h for the protocol).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace tolvex::testing {

// One connection. Answers are read in request order; event lines that arrive
// meanwhile are kept for `next_event`. Not thread-safe.
//
//   auto client = TestControlClient::connect(home / "ctl.sock");
//   auto answer = client->request(json::Object{{"op", "windows"}});
//   EXPECT_EQ((*answer)["ok"], json::Value(true));
class TestControlClient {
 public:
  using Timeout = std::chrono::milliseconds;

  // Connects, retrying every `step` while the socket is not there yet, for up
  // to `timeout`.
  [[nodiscard]] static Result<TestControlClient> connect(const std::filesystem::path& socket_path,
                                                         Timeout timeout = std::chrono::seconds(20),
                                                         Timeout step = std::chrono::milliseconds(20));

  TestControlClient(TestControlClient&& other) noexcept;
  TestControlClient& operator=(TestControlClient&& other) noexcept;
  TestControlClient(const TestControlClient&) = delete;
  TestControlClient& operator=(const TestControlClient&) = delete;
  ~TestControlClient();

  // Sends one request and returns its answer line ({"ok":...}).
  [[nodiscard]] Result<json::Value> request(const json::Value& request, Timeout timeout = std::chrono::seconds(20));
  // The same with the request line given as text (without the newline).
  [[nodiscard]] Result<json::Value> request_text(std::string_view line, Timeout timeout = std::chrono::seconds(20));
  // The next event line ({"event":E,"payload":P}) of a subscription.
  [[nodiscard]] Result<json::Value> next_event(Timeout timeout = std::chrono::seconds(20));

  // Shorthands for the operations.
  [[nodiscard]] Result<json::Value> invoke(std::string_view window, std::string_view command,
                                           json::Value args = json::Object{});
  [[nodiscard]] Result<json::Value> emit(std::string_view event, json::Value payload);
  [[nodiscard]] Result<json::Value> subscribe(std::string_view event);
  [[nodiscard]] Result<json::Value> windows();
  // The entry of the window `label` in the window list; none when the list
  // cannot be read or has no such window.
  [[nodiscard]] std::optional<json::Value> window(std::string_view label);
  [[nodiscard]] Result<json::Value> exit(int code);
  [[nodiscard]] Result<json::Value> advance(std::chrono::milliseconds by);
  // Asks the main window's "get_app_initialization_state" until it answers
  // true (the instance handled Ready); false when it does not within `limit`.
  [[nodiscard]] bool wait_ready(Timeout limit = std::chrono::seconds(10));

 private:
  explicit TestControlClient(int fd) : fd_(fd) {}
  [[nodiscard]] Result<json::Value> read_line(Timeout timeout);

  int fd_ = -1;
  std::string buffer_;
  std::deque<json::Value> events_;
};

}  // namespace tolvex::testing
