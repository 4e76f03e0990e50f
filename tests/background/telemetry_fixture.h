// The telemetry tests' fixture: the core's services over a temporary folder
// (settings, current user), one local service per suite trusted over TLS,
// and a runtime on the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/fakes.h"
#include "net/trust.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/manual_clock.h"
#include "support/eventually.h"
#include "support/local_service.h"

namespace tolvex::background::testing {

class TelemetryFixture : public core::testing::CoreFixture {
 protected:
  static void SetUpTestSuite() {
    auto started = tolvex::testing::LocalService::start();
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->reset());
    ASSERT_TRUE(net::configure_trust(service_->ca_file()).has_value());
    runtime::set_clock(clock_);
  }
  void TearDown() override {
    rt_.shutdown();
    runtime::set_clock(nullptr);
  }

  static tolvex::testing::LocalService& service() { return *service_; }

  // The logged requests to `path`, in arrival order.
  static std::vector<tolvex::testing::LoggedRequest> requests_to(std::string_view path) {
    std::vector<tolvex::testing::LoggedRequest> out;
    auto all = service().requests();
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (auto& r : *all) {
      if (r.path() == path) out.push_back(std::move(r));
    }
    return out;
  }
  // Waits (real time: the sends are real I/O) until `path` has had `n` requests.
  static bool wait_for_requests(std::string_view path, std::size_t n) {
    return tolvex::testing::eventually([&] { return requests_to(path).size() >= n; }, std::chrono::seconds(10),
                                       std::chrono::milliseconds(20));
  }

  // Sets an environment variable for the test's duration.
  struct ScopedEnv {
    std::string name;
    ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
      if (value != nullptr) {
        ::setenv(name.c_str(), value, 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ~ScopedEnv() { ::unsetenv(name.c_str()); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
  };

  static inline std::unique_ptr<tolvex::testing::LocalService> service_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
};

}  // namespace tolvex::background::testing
