/*
 * Checks that context added to an error precedes its message, separated by a colon and a space.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

TEST(Error, ContextIsPrefixedWithColon) {
  Result<int> r = fail("disk full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().with_context("failed to save store").message(), "failed to save store: disk full");
}

}  // namespace
}  // namespace tolvex
