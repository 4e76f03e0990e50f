// support/local_service_suite: a GoogleTest fixture sharing one running local
// service per test suite. Every test starts from a reset service and a fresh
// token pair in `tokens_`.
//
//   class UploadTest : public tolvex::testing::LocalServiceSuite {};
//   TEST_F(UploadTest, Stores) { auto https = service().https(); ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/local_service.h"

namespace tolvex::testing {

class LocalServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = LocalService::start();
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->reset());
    auto tokens = service_->mint_tokens();
    ASSERT_TRUE(tokens) << tokens.error().message();
    tokens_ = *tokens;
  }

  static LocalService& service() { return *service_; }

  // Suites run one after another, so one slot serves them all.
  static inline std::unique_ptr<LocalService> service_;
  TokenPair tokens_;
};

}  // namespace tolvex::testing
