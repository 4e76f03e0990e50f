// The bodies over support tickets, crash reports and the log package.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/api_client.h"
#include "commands/bodies.h"
#include "core/error_reporter.h"
#include "core/log_package.h"
#include "host/app_host.h"
#include "log/log.h"
#include "uploads/requests.h"

namespace tolvex::commands {

// ---- Support and logs -----------------------------------------------------------

namespace {
constexpr std::string_view kSupportTarget = "tolvex_desktop::support::support_tickets_client";
}  // namespace

runtime::Awaitable<host::Answer> cmd_get_ticket_fields(host::AppHost* app) {
  auto fields = co_await app->state<backend::TolvexApiClient>()->get_zendesk_ticket_fields();
  // The failure travels inside the answer as text, with the same "API error: " prefix that the
  // ticket and crash commands use for service errors.
  if (!fields) {
    const std::string text = "API error: " + fields.error().message();
    log::error(kSupportTarget, "get_ticket_fields failed: {}", text);
    co_return host::Answer::error(text);
  }
  co_return host::Answer::json(records::ticket_fields_to_json_text(*fields));
}

runtime::Awaitable<Result<void>> cmd_submit_support_ticket(
    host::AppHost* app, std::string subject, std::string description,
    std::optional<std::vector<records::CustomFieldValue>> custom_fields, std::vector<std::string> tags) {
  // The subject is logged here, while the string is still whole; it is moved into the request
  // further down.
  log::info(kSupportTarget, "submit_support_ticket: starting (subject={})", subject);
  auto api = app->state<backend::TolvexApiClient>();
  log::info(kSupportTarget, "Packaging logs for support ticket...");
  // The archive is built before the service is contacted, so a packaging failure means that no
  // ticket is created.
  auto archive = co_await app->state<core::LogPackager>()->log_archive(core::LogArchiveKind::support);
  if (!archive) {
    log::error(kSupportTarget, "submit_support_ticket failed: {}", archive.error().message());
    // Packaging errors are returned as they are. Only failures of the service call get the "API
    // error: " prefix, which lets the reader tell the two stages apart.
    co_return std::unexpected(archive.error());
  }
  // The size must be read before the next statement, which moves the bytes out of the archive.
  log::info(kSupportTarget, "Submitting support request with {} ({} bytes)...", archive->name, archive->bytes.size());
  // The bytes are moved but the name is passed as it is. They are separate members, so the move
  // does not disturb the name.
  auto sent = co_await api->create_zendesk_request(std::move(subject), std::move(description),
                                                   std::move(archive->bytes), archive->name,
                                                   std::move(custom_fields), std::move(tags));
  if (!sent) {
    const std::string text = "API error: " + sent.error().message();
    log::error(kSupportTarget, "submit_support_ticket failed: {}", text);
    co_return fail(text);
  }
  log::info(kSupportTarget, "Support request submitted successfully");
  co_return Result<void>{};
}

// The steps run strictly in order: package the logs, ask the service for upload details, send the
// archive to storage, then announce the key. Each one needs the result of the step before, and the
// first failure ends the command.
runtime::Awaitable<Result<void>> cmd_submit_crash_report(host::AppHost* app) {
  log::info(kSupportTarget, "submit_crash_report: starting");
  auto api = app->state<backend::TolvexApiClient>();
  log::info(kSupportTarget, "Packaging recent logs for crash report...");
  auto archive = co_await app->state<core::LogPackager>()->log_archive(core::LogArchiveKind::crash);
  if (!archive) {
    log::error(kSupportTarget, "submit_crash_report failed: {}", archive.error().message());
    co_return std::unexpected(archive.error());
  }
  log::info(kSupportTarget, "Uploading crash report {} ({} bytes)...", archive->name, archive->bytes.size());
  // Shared by the two steps after packaging, so both log and return the same prefixed text. For
  // example, "timeout" becomes "API error: timeout".
  auto failed = [](std::string text) -> Result<void> {
    text = "API error: " + text;
    log::error(kSupportTarget, "submit_crash_report failed: {}", text);
    return fail(std::move(text));
  };
  auto presign = co_await api->generate_crash_report_presigned_post();
  if (!presign) co_return failed(presign.error().message());
  const auto key_field = presign->fields.find("key");
  // The key is used only in the messages below, so a missing field gives "unknown" instead of
  // stopping the upload. The upload itself receives the fields unchanged.
  const std::string key = key_field == presign->fields.end() ? "unknown" : key_field->second;
  auto uploaded = co_await uploads::upload_to_storage(presign->url, presign->fields, archive->name,
                                                      uploads::StorageContent::bytes(std::move(archive->bytes)),
                                                      nullptr);
  if (!uploaded) co_return failed(uploaded.error().message);
  // The reporter is optional. Without it the archive is already in storage, so the command still
  // succeeds and the key appears only in the log.
  if (auto reporter = app->try_state<core::ErrorReporter>()) {
    reporter->capture_message(core::ReportLevel::warning, "Crash report uploaded: key=" + key, {});
  }
  log::info(kSupportTarget, "Crash report uploaded successfully (key={})", key);
  co_return Result<void>{};
}

// ---- Logs -----------------------------------------------------------------------

runtime::Awaitable<Result<void>> cmd_package_logs(host::AppHost* app) {
  // The packager's result is handed back unchanged, with no prefix or logging added here.
  co_return co_await app->state<core::LogPackager>()->package_logs();
}

}  // namespace tolvex::commands
