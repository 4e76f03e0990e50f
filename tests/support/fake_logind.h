// support/fake_logind: a stand-in for logind's manager object on a private
// bus. Inhibit hands out the write end of a pipe and keeps the read end, so
// the test sees when the caller closed its descriptor; PrepareForSleep is
// sent when the test asks.
//
//   testing::PrivateBus bus("system");
//   testing::FakeLogind logind(bus.address());
//   logind.send_prepare_for_sleep(true);
//   EXPECT_EQ(logind.held("idle"), 0);
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::testing {

class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Requests of `what` ("idle", "sleep") whose descriptor is still open.
  [[nodiscard]] int held(const std::string& what) const;
  // Every request of `what` so far, with its mode ("block", "delay").
  [[nodiscard]] std::vector<std::string> modes(const std::string& what) const;
  void send_prepare_for_sleep(bool going_to_sleep);

 private:
  struct Inhibitor {
    std::string what;
    std::string mode;
    int read_end = -1;
  };
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards inhibitors_
  std::vector<Inhibitor> inhibitors_;
};

}  // namespace tolvex::testing
