// core/log_package: the support log archive the web UI asks for.
#pragma once

#include "base/error.h"
#include "runtime/executor.h"

namespace tolvex::core {

// Registered in the host registry under this interface by the background
// services.
//
// Threading: any task; file work runs on the blocking pool.
class LogPackager {
 public:
  virtual ~LogPackager() = default;
  // Writes the archive of the program's logs for the user (an earlier one is
  // replaced whole, never left half-written).
  virtual runtime::Awaitable<Result<void>> package_logs() = 0;
};

}  // namespace tolvex::core
