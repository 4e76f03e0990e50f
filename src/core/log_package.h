// core/log_package: the support log archive the web UI asks for.
#pragma once

#include <string>

#include "base/error.h"
#include "runtime/executor.h"

namespace tolvex::core {

// Which logs an archive holds: every log file for a support request
// ("<local date>-<user id>-logs.zip"), those of the last 5 days for a crash
// report ("...-crash_logs.zip"); no id and its "-" without a user.
enum class LogArchiveKind { support, crash };

// The log files as one ZIP archive in memory, with the name it is sent under.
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
  // The archive a support request or a crash report carries; never written
  // to disk. Fails with the log folder's or the packaging's text.
  virtual runtime::Awaitable<Result<LogArchive>> log_archive(LogArchiveKind kind) = 0;
};

}  // namespace tolvex::core
