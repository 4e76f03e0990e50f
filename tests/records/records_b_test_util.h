// Shared checks of the record tests: a reading outcome is either the written
// text of the record or the reader's exact message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace tolvex::records::testing {

template <class T>
::testing::AssertionResult fails_with(const Result<T>& r, const std::string& message) {
  if (r) return ::testing::AssertionFailure() << "read succeeded, expected error: " << message;
  if (r.error().message() != message)
    return ::testing::AssertionFailure() << "error was: " << r.error().message() << "\nexpected:  " << message;
  return ::testing::AssertionSuccess();
}

}  // namespace tolvex::records::testing
