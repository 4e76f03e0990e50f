// A test fixture on the manual clock with a runtime of its own (two workers, one
// blocking thread): the clock is installed before the test and taken away
// after the runtime has stopped, so no task of the test sees the system clock.
//
//   class MyLoop : public testing::ManualClockTest { ... };
//   clock_->advance(5s);
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "runtime/manual_clock.h"
#include "runtime/runtime.h"

namespace tolvex::testing {

class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::set_clock(clock_); }
  void TearDown() override {
    runtime_.shutdown();
    runtime::set_clock(nullptr);
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime runtime_{runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
};

}  // namespace tolvex::testing
