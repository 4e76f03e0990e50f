// A running application over the in-memory window backend: the main thread is
// a thread of the fixture, pages talk to the host through the same wire the
// bridge script uses, and the end of the process is observed, not performed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/app_host.h"
#include "host/in_memory_windows.h"
#include "support/eventually.h"

namespace tolvex::host {
inline void PrintTo(const Answer& a, std::ostream* os) {
  static constexpr const char* kinds[] = {"json", "bytes", "failure"};
  *os << kinds[static_cast<int>(a.kind())] << " " << (a.kind() == Answer::Kind::bytes ? std::to_string(a.data().size()) + " bytes" : a.text());
}
}  // namespace tolvex::host

namespace tolvex::host::testing {

using tolvex::testing::eventually;

inline WindowConfig page_window(std::string label = "main") {
  return WindowConfig{.label = std::move(label), .title = "Tolvex", .url = "tolvex://localhost/index.html"};
}

class HostHarness {
 public:
  explicit HostHarness(std::vector<WindowConfig> windows = {page_window()})
      : runtime_(runtime::Runtime::Options{.worker_threads = 4, .blocking_threads = 2}),
        app_(AppOptions{.runtime = &runtime_,
                        .backend = &backend_,
                        .windows = std::move(windows),
                        .own_origins = {"tolvex://localhost"},
                        .end_process = [this](int code) { ended_code_ = code; }}) {}

  ~HostHarness() {
    if (main_.joinable()) {
      app_.exit(0);
      main_.join();
    }
    runtime_.shutdown();
  }

  static WindowConfig main_window(std::string label = "main") { return page_window(std::move(label)); }

  AppHost& app() { return app_; }
  InMemoryWindowBackend& backend() { return backend_; }
  runtime::Runtime& runtime() { return runtime_; }

  // Starts the main thread; returns once Ready was delivered.
  void start() {
    std::promise<void> ready;
    auto handler = std::move(run_handler_);
    app_.set_run_event_handler([&ready, handler, this](AppHost& app, const RunEvent& event) {
      run_events_.push_back(event);
      if (handler) handler(app, event);
      if (event.kind == RunEvent::Kind::ready) ready.set_value();
    });
    main_ = std::thread([this] { run_result_ = app_.run(); });
    ready.get_future().wait();
  }
  void join() { main_.join(); }

  // Set before start: called after the harness records the event.
  void on_run_event(AppHost::RunEventHandler handler) { run_handler_ = std::move(handler); }
  [[nodiscard]] const std::vector<RunEvent>& run_events() const { return run_events_; }
  [[nodiscard]] std::optional<int> ended_code() const { return ended_code_; }
  [[nodiscard]] int run_result() const { return run_result_; }

  InMemoryWindow& sim(std::string_view label = "main") { return *backend_.window(label); }
  std::shared_ptr<WebView> webview(std::string_view label = "main") { return app_.windows().get(label)->webview(); }

  // Sends a call as the page of `label` would and returns its callback id.
  std::uint64_t send(const std::string& request_json, std::optional<Bytes> bytes = std::nullopt,
                     std::string_view label = "main") {
    auto request = parse_page_request(request_json, std::move(bytes));
    EXPECT_TRUE(request.has_value()) << request.error().message();
    app_.handle_page_request(webview(label), std::move(*request));
    return 0;
  }

  // Invokes `command` with the JSON text `args` (or raw bytes) from the page
  // of `label` and waits for its answer.
  Answer call(const std::string& command, const std::string& args = "{}", std::optional<Bytes> bytes = std::nullopt,
              std::string_view label = "main") {
    std::uint64_t id = next_callback_;
    next_callback_ += 2;
    std::string text = R"({"cmd":)" + json_string(command) + R"(,"callback":)" + std::to_string(id) +
                       R"(,"error":)" + std::to_string(id + 1) + (bytes ? "" : R"(,"payload":)" + args) + "}";
    send(text, std::move(bytes), label);
    std::optional<Answer> answer;
    bool got = eventually([&] {
      auto found = answers_for(id, label);
      if (found.empty()) return false;
      answer = found.front();
      return true;
    });
    EXPECT_TRUE(got) << "no answer for " << command;
    return answer.value_or(Answer::error("<no answer>"));
  }

  // Every answer the page of `label` received for the call with callback `id`.
  std::vector<Answer> answers_for(std::uint64_t id, std::string_view label = "main") {
    std::vector<Answer> out;
    for (const auto& m : sim(label).messages()) {
      if (const auto* a = std::get_if<AnswerMessage>(&m); a && a->callback == id) out.push_back(a->answer);
    }
    return out;
  }

  template <class T>
  std::vector<T> page_messages(std::string_view label = "main") {
    std::vector<T> out;
    for (const auto& m : sim(label).messages()) {
      if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }

 private:
  runtime::Runtime runtime_;
  InMemoryWindowBackend backend_;
  AppHost app_;
  std::thread main_;
  AppHost::RunEventHandler run_handler_;
  std::vector<RunEvent> run_events_;  // main thread until joined
  std::optional<int> ended_code_;  // written on the main thread, read after join
  int run_result_ = -1;
  std::uint64_t next_callback_ = 1;
};

}  // namespace tolvex::host::testing
