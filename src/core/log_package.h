// core/log_package: the support log archive the web UI asks for.
#pragma once

#include <string>

#include "base/error.h"
#include "runtime/executor.h"

namespace tolvex::core {

// The log files as one ZIP archive in memory, with the name it is sent
// under ("<local date>-<user id>-logs.zip"; no id without a user).
struct LogArchive {
  std::string name;
  std::string bytes;
};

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
  // The archive a support request carries; never written to disk. Fails with
  // the log folder's or the packaging's text.
  virtual runtime::Awaitable<Result<LogArchive>> support_archive() = 0;
};

}  // namespace tolvex::core
