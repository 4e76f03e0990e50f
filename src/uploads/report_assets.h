// uploads/report_assets: saves a meeting report's assets to a file the user
// picks: the report's text (a "data:text/plain," URL) or its video,
// downloaded from the service's recordings host, with progress events.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/forced_update_blocker.h"
#include "core/host_pattern.h"
#include "host/events.h"
#include "json/value.h"
#include "net/http_client.h"
#include "platform/dialogs.h"
#include "runtime/executor.h"

namespace tolvex::uploads {

inline constexpr std::string_view kReportAssetProgressEvent = "save-report-asset-progress";
inline constexpr std::string_view kTextAssetPrefix = "data:text/plain,";

// Why a save failed. JSON form: "Cancelled", or {"<Kind>": message}.
struct ReportAssetError {
  enum class Kind { Cancelled, InvalidUrl, InvalidFilePath, Download, SaveFile };
  Kind kind = Kind::Cancelled;
  std::string message;  // empty for Cancelled

  [[nodiscard]] json::Value to_value() const;
  friend bool operator==(const ReportAssetError&, const ReportAssetError&) = default;
};

// Saves report assets. A save holds the forced-update blocker from its start
// to its end (whatever the outcome, also when the task is dropped), so no
// update is installed meanwhile.
//
// The user picks the file first (the dialog runs on the blocking pool). A
// text URL is percent-decoded (it must give UTF-8) into "<chosen>.txt"; any
// other URL must match the recordings-host pattern and start with "https://"
// and is downloaded into "<chosen>.mp4", with "save-report-asset-progress"
// {"downloaded_bytes","total_bytes"} app-wide whenever a chunk ends within
// 0.05 % above a whole percent of a declared length (always for the last). A
// redirect is followed only to an https URL that matches the pattern too.
//
// Files are written to a hidden file beside the target, synced and closed,
// then renamed into place, so a failed save leaves nothing at the final name.
// The file the user picked is replaced; a file the user did not pick (the
// picked name with its extension changed) never is: the next free name
// ("clip (2).mp4") is taken instead. The answer is the path written.
//
// Threading: any task; saves may overlap.
//
//   ReportAssetSaver saver({.dialogs = dialogs, .events = app.events(), .runtime = rt,
//                           .blocker = blocker, .recordings_host = config.recordings_host_pattern});
//   auto saved = co_await saver.save(url, "Standup notes");
class ReportAssetSaver {
 public:
  struct Neighbours {
    std::shared_ptr<platform::Dialogs> dialogs;
    host::Events& events;
    runtime::Runtime& runtime;
    std::shared_ptr<core::ForcedUpdateBlocker> blocker;
    core::HostPattern recordings_host;
    // The download client: the plain TLS client (no middleware, no time
    // limit) with redirects left to the saver.
    net::HttpClient client = net::HttpClient({.max_redirects = 0});
  };

  explicit ReportAssetSaver(Neighbours neighbours) : neighbours_(std::move(neighbours)) {}

  using Saved = std::expected<std::string, ReportAssetError>;
  [[nodiscard]] runtime::Awaitable<Saved> save(std::string url, std::string default_name);

  // Fails with InvalidUrl (the URL) when it does not match the pattern.
  [[nodiscard]] std::expected<void, ReportAssetError> is_allowed_recordings_url(std::string_view url) const;

 private:
  [[nodiscard]] runtime::Awaitable<std::expected<std::filesystem::path, ReportAssetError>> pick_save_path(
      std::string default_name);
  [[nodiscard]] runtime::Awaitable<Saved> save_text_asset(std::filesystem::path chosen, std::string url);
  [[nodiscard]] runtime::Awaitable<Saved> download_asset(std::filesystem::path chosen, std::string url);
  void emit_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);

  Neighbours neighbours_;
};

// The path as text, or SaveFile "Could not convert file path to string" when
// it is not UTF-8.
[[nodiscard]] std::expected<std::string, ReportAssetError> path_to_string(const std::filesystem::path& path);

// The text of a "data:text/plain," URL's rest: "%XX" becomes that byte (other
// "%" and "+" stay); the bytes must be UTF-8 ("invalid utf-8 sequence of N
// bytes from index I", "incomplete utf-8 byte sequence from index I").
[[nodiscard]] std::expected<std::string, std::string> decode_text_asset(std::string_view encoded);

}  // namespace tolvex::uploads
