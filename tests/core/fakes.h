// Test doubles of the core's service interfaces and a fixture with the
// services the core needs, over stores in a temporary folder and the
// in-memory registry.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/analytics.h"
#include "core/app_settings.h"
#include "core/autostart.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "host/autostart_plugin.h"
#include "host/harness.h"
#include "host/store.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/linux/files.h"
#include "platform/sim/registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tolvex::core::testing {

// The signed-in user as a test sets it.
class FakeCurrentUser final : public CurrentUser {
 public:
  std::optional<records::ApiUser> current_user() const override {
    std::lock_guard lock(mutex_);
    return user_;
  }
  bool is_authenticated() const override {
    std::lock_guard lock(mutex_);
    return authenticated_;
  }
  void sign_in(std::string id, bool gdpr = false) {
    records::ApiUser user;
    user.id = std::move(id);
    user.gdpr = gdpr;
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
    authenticated_ = true;
  }
  // The signed-in user's e-mail (after `sign_in`).
  void set_email(std::optional<std::string> email) {
    std::lock_guard lock(mutex_);
    if (user_) user_->email = std::move(email);
  }
  // Signed in, profile not loaded yet.
  void sign_in_without_profile() {
    std::lock_guard lock(mutex_);
    user_.reset();
    authenticated_ = true;
  }
  void sign_out() {
    std::lock_guard lock(mutex_);
    user_.reset();
    authenticated_ = false;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<records::ApiUser> user_;
  bool authenticated_ = false;
};

// Keeps the error events (`messages`, an error-level tagged message too, as
// the default sink sends it) and every tagged message with its level (`tagged`).
class RecordingErrorReporter final : public ErrorReporter {
 public:
  struct Tagged {
    ReportLevel level;
    std::string text;
    std::vector<ReportTag> tags;
  };
  void capture_error(std::string_view message) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(message);
  }
  void capture_message(ReportLevel level, std::string_view message, std::vector<ReportTag> tags) override {
    std::lock_guard lock(mutex_);
    if (level == ReportLevel::error) messages_.emplace_back(message);
    tagged_.push_back({level, std::string(message), std::move(tags)});
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<Tagged> tagged() const {
    std::lock_guard lock(mutex_);
    return tagged_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<Tagged> tagged_;
};

class RecordingAnalytics final : public Analytics {
 public:
  void track(std::string_view event, std::optional<json::Value> properties) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
    properties_.push_back(std::move(properties));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The properties of each event, in the order of `events()`.
  std::vector<std::optional<json::Value>> properties() const {
    std::lock_guard lock(mutex_);
    return properties_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::optional<json::Value>> properties_;
};

using tolvex::testing::LogCapture;

// The payloads of one event as a native listener sees them, in emission order.
class EventRecorder {
 public:
  EventRecorder(host::Events& events, std::string event) : events_(events), event_(std::move(event)) {
    auto id = events.listen(event_, [state = state_](const host::Event& e) {
      std::lock_guard lock(state->mutex);
      state->payloads.push_back(e.payload);
    });
    EXPECT_TRUE(id.has_value());
    id_ = id.value_or(0);
  }
  ~EventRecorder() { events_.unlisten(id_); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Every payload emitted so far: a probe goes through the same listener and
  // is waited for, so nothing emitted before it is missed.
  std::vector<std::string> drain() {
    const std::string probe = R"({"probe":)" + std::to_string(++probes_) + "}";
    EXPECT_TRUE(events_.emit_text(event_, probe).has_value());
    std::vector<std::string> out;
    EXPECT_TRUE(host::testing::eventually([&] {
      std::lock_guard lock(state_->mutex);
      auto& payloads = state_->payloads;
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        if (payloads[i] == probe) {
          for (std::size_t j = 0; j < i; ++j) {
            if (payloads[j].rfind(R"({"probe":)", 0) != 0) out.push_back(payloads[j]);
          }
          payloads.erase(payloads.begin(), payloads.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return true;
        }
      }
      return false;
    }));
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> payloads;
  };
  host::Events& events_;
  std::string event_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::uint32_t id_ = 0;
  int probes_ = 0;
};

// The payloads of "app-settings-changed".
class SettingsEvents : public EventRecorder {
 public:
  explicit SettingsEvents(host::Events& events) : EventRecorder(events, std::string(kSettingsChangedEvent)) {}
};

inline constexpr std::string_view kExecutable = "/opt/Tolvex App/tolvex-desktop";

// An application (not running) with the core's services built from the fakes
// and registered for the services that still look them up. The stores write
// through `files`: the real file layer unless a fixture passes another (a
// simulated one that holds writes).
struct CoreFixture : ::testing::Test {
  tolvex::testing::TempDir dir;
  host::testing::HostHarness harness;
  host::AppHost& app = harness.app();
  LogCapture logs;
  std::shared_ptr<platform::Files> files;
  std::shared_ptr<host::Stores> stores = std::make_shared<host::Stores>(files, dir.path());
  std::shared_ptr<platform::sim::SimRegistry> registry = std::make_shared<platform::sim::SimRegistry>();
  std::shared_ptr<host::AutostartManager> autostart = std::make_shared<host::AutostartManager>(
      registry, host::AutostartManager::Config{"Tolvex", std::string(kExecutable), {"--from-autostart"}});
  std::shared_ptr<FakeCurrentUser> user = std::make_shared<FakeCurrentUser>();
  std::shared_ptr<RecordingErrorReporter> reporter = std::make_shared<RecordingErrorReporter>();
  std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
  std::shared_ptr<AutostartEntry> entry = std::make_shared<AutostartEntry>(autostart, registry, reporter);
  std::shared_ptr<AppSettingsService> settings = std::make_shared<AppSettingsService>(AppSettingsService::Neighbours{
      .events = app.events(), .stores = stores, .autostart = entry, .user = user, .reporter = reporter});
  std::shared_ptr<AutostartService> autostart_service = std::make_shared<AutostartService>(
      AutostartService::Neighbours{.settings = settings, .entry = entry, .user = user});
  SettingsEvents events{app.events()};

  explicit CoreFixture(std::shared_ptr<platform::Files> file_layer = platform::linux_impl::posix_files())
      : files(std::move(file_layer)) {
    app.manage(stores);
    app.manage<platform::Registry>(registry);
    app.manage(autostart);
    app.manage<CurrentUser>(user);
    app.manage<ErrorReporter>(reporter);
    app.manage<Analytics>(analytics);
    app.manage(settings);
  }

  std::filesystem::path file(std::string_view name) const { return dir.path() / name; }

  // The stored file's entries as JSON (null when the file is absent).
  json::Value stored(std::string_view name) const {
    std::error_code ec;
    if (!std::filesystem::exists(file(name), ec)) return json::Value();
    auto text = platform::read_file(file(name));
    EXPECT_TRUE(text.has_value());
    auto value = json::parse(text.value_or("null"));
    EXPECT_TRUE(value.has_value());
    return value.value_or(json::Value());
  }
  // Writes a store file before it is first opened.
  void seed(std::string_view name, std::string_view json_text) const {
    ASSERT_TRUE(platform::write_file_atomic(file(name), json_text).has_value());
  }
  // Makes every later save of `name` fail: the file's path becomes a
  // non-empty folder, which the atomic rename cannot replace.
  void break_saves(std::string_view name) const {
    std::filesystem::remove(file(name));
    std::filesystem::create_directories(file(name) / "blocker");
  }
  std::optional<std::string> run_entry() const {
    return registry->string_value(platform::RegistryHive::current_user, platform::registry_detail::kRunKey, "Tolvex");
  }
  void set_run_entry(std::string text) const {
    registry->put_string(platform::RegistryHive::current_user, platform::registry_detail::kRunKey, "Tolvex",
                         std::move(text));
  }
};

inline std::string text_of(const json::Value& v) { return json::to_string(v); }

// The length of an array value; none for any other value.
inline std::optional<std::size_t> array_length(const json::Value& v) {
  const json::Array* a = v.as_array();
  return a != nullptr ? std::optional<std::size_t>(a->size()) : std::nullopt;
}

}  // namespace tolvex::core::testing
