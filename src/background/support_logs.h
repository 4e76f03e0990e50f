// background/support_logs: what the support commands share to gather the
// program's log files: the error type, the user part and the name of the
// archive, and the packing of the log folder into a ZIP held in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/log_package.h"
#include "platform/files.h"
#include "runtime/executor.h"

namespace tolvex::host {
class Registry;
}

namespace tolvex::background {

inline constexpr std::string_view kSupportTicketsLogTarget = "tolvex_desktop::support::support_tickets_client";

// The error of log packaging and of the support commands that use it; its
// display text is what the web UI receives.
struct SupportTicketError {
  enum class Kind {
    log_directory_access,  // path, io
    file_access,           // path, io
    file_write,            // path, io
    invalid_filename,      // path
    no_log_files,          // path
    zip,                   // text: the ZIP writer's error
    log_directory_resolve, // text
    api,                   // text
  };
  Kind kind = Kind::zip;
  std::filesystem::path path;
  std::string text;  // the I/O error, the ZIP error or the caller's text

  // "failed to read log directory <path>: <io>", "failed to read <path>:
  // <io>", "failed to write <path>: <io>", "invalid filename: <path>", "no .log
  // files found in <path>", "zip error: <text>", "failed to resolve log
  // directory: <text>", "API error: <text>".
  [[nodiscard]] std::string display_text() const;
};

// The signed-in user's id (core::CurrentUser in `registry`); none without a
// user or without the service.
[[nodiscard]] std::optional<std::string> support_user_identifier(const host::Registry& registry);

// "<local date %Y-%m-%d>-<user id>-<kind>.zip", or "<date>-<kind>.zip" without
// a user id. `now` is the moment whose local date names the archive.
[[nodiscard]] std::string log_archive_name(std::string_view kind, const std::optional<std::string>& user_id,
                                           std::chrono::system_clock::time_point now);
// The same for the runtime clock's now.
[[nodiscard]] std::string log_archive_name(std::string_view kind, const std::optional<std::string>& user_id);

// The archive bytes or the error.
struct PackagedLogs {
  std::string bytes;
  std::uint64_t files = 0;
};
using PackageResult = std::variant<PackagedLogs, SupportTicketError>;

// Packs every file of `folder` whose extension is "log" in any letter case
// (not .logs, not .log.1) into a ZIP in memory: one Deflate entry per file,
// named with the file's name, its modification time in UTC (the packing's
// start when unreadable or outside the ZIP years 1980-2107). With `days`, a
// file whose stem begins with a local date-time "%Y-%m-%d_%H-%M-%S" earlier
// than now minus `days` is left out; other names are packed whatever their
// age. The first failure ends the packing (an unreadable file fails it all).
// Logs "Packaged N log files into ZIP (B bytes)" on success. `now` is the
// packing's start (its local date-time gives the cut-off).
[[nodiscard]] PackageResult package_logs(const std::filesystem::path& folder, std::optional<std::uint32_t> days,
                                         std::chrono::system_clock::time_point now);
[[nodiscard]] PackageResult package_logs(const std::filesystem::path& folder, std::optional<std::uint32_t> days);

// The support commands' log packaging over the program's log folder: the
// support archive ("logs", every log file) written into the folder, and the
// archives a support request ("logs") or a crash report ("crash_logs", the
// last 5 days) carries in memory. The packing and the write run on the
// blocking pool. `log_folder` is the resolved folder or why it could not be
// resolved ("failed to resolve log directory: <why>").
//
//   auto packager = std::make_shared<background::SupportLogPackager>(rt, folders.logs, files, registry);
class SupportLogPackager final : public core::LogPackager {
 public:
  SupportLogPackager(runtime::Runtime& runtime, Result<std::filesystem::path> log_folder,
                     std::shared_ptr<platform::Files> files, const host::Registry& registry);

  // Writes "<date>-<user>-logs.zip" into the log folder, an earlier one
  // replaced whole; logs "Wrote <name> (<n> bytes) to <path>".
  runtime::Awaitable<Result<void>> package_logs() override;
  runtime::Awaitable<Result<core::LogArchive>> log_archive(core::LogArchiveKind kind) override;

 private:
  runtime::Runtime& runtime_;
  Result<std::filesystem::path> log_folder_;
  std::shared_ptr<platform::Files> files_;
  const host::Registry& registry_;
};

}  // namespace tolvex::background
