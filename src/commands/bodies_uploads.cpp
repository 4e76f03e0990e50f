// The bodies over the upload queue, the recording files and the report assets.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/api_client.h"
#include "backend/auth_manager.h"
#include "backend/middleware.h"
#include "backend/online_status.h"
#include "base/text.h"
#include "commands/bodies.h"
#include "core/app_settings.h"
#include "core/error_reporter.h"
#include "host/app_host.h"
#include "log/log.h"
#include "media/mp4_tags.h"
#include "records/date_time.h"
#include "records/uuid.h"
#include "runtime/clock.h"
#include "uploads/queue_store.h"
#include "uploads/recording_files.h"
#include "uploads/report_assets.h"
#include "uploads/uploads.h"

namespace tolvex::commands {
namespace {

constexpr std::string_view kQueueTarget = "tolvex_desktop::services::upload_queue";

// Adds the session to the cancelled set, drops its queue items (announcing
// the rest), its frames and, when signed in and online, its backend session.
runtime::Awaitable<Result<void>> cancel_upload_by_session_id(uploads::PersistentUploadQueue& queue,
                                                              host::AppHost& app, const std::string& session_id) {
  // This comes before the queue is read, so the session is already marked as cancelled even if
  // reading or saving the queue fails afterwards.
  co_await queue.cancel_session(session_id);
  auto items = co_await queue.get_all_items();
  if (!items) co_return std::unexpected(items.error());
  std::vector<records::QueueItem> removed;
  std::vector<records::QueueItem> rest;
  // The items are moved into two lists that keep their order, and the source list must not be used
  // afterwards. With sessions A, B, A and a cancel for A, two items land in removed and one in
  // rest. An item without a session id never matches and stays in the queue.
  for (auto& item : *items) {
    (item.metadata.session_id == session_id ? removed : rest).push_back(std::move(item));
  }
  // If nothing matched, the queue is neither rewritten nor announced. If saving fails, the
  // function returns before it touches frames or the backend session.
  if (!removed.empty()) {
    if (auto saved = co_await queue.save_items(rest); !saved) co_return std::unexpected(saved.error());
    co_await queue.emit_queue_updated(rest);
  }
  if (auto frames = app.try_state<uploads::FrameUploader>()) {
    // Frames are cleared by session id even when no queue item matched. The loop then covers
    // frames filed under the offline id of a removed item.
    co_await frames->clear_pending_item(session_id, std::nullopt);
    for (const auto& item : removed) {
      if (item.metadata.offline_id) co_await frames->clear_pending_item(std::nullopt, item.metadata.offline_id);
    }
  }
  // These services are all optional. If one is missing, or nobody is signed in, the remote
  // deletion is skipped and the cancel still counts as a success.
  auto api = app.try_state<backend::TolvexApiClient>();
  auto auth = app.try_state<backend::AuthManager>();
  auto online = app.try_state<backend::OnlineStatusService>();
  if (api && auth && auth->is_authenticated() && online) {
    // The probe refreshes the status, so the decision below does not rest on an old reading.
    co_await online->probe();
    if (online->online()) {
      // The address is built here only to be checked and is not passed on; the delete call takes
      // the session id. A refused address is logged, and the result of the delete is dropped, so
      // neither one turns the local cancel into a failure.
      const std::string target = api->url("/sessions/" + session_id);
      if (auto ok = backend::check_url(target); !ok) {
        log::warn(kQueueTarget, "cancel_upload_by_session_id: failed to delete remote session {}: {}", session_id,
                  ok.error().message());
      } else {
        (void)co_await api->delete_remote_session(session_id);
      }
    }
  }
  co_return Result<void>{};
}

}  // namespace

runtime::Awaitable<host::Answer> cmd_get_upload_queue(std::shared_ptr<uploads::PersistentUploadQueue> queue) {
  auto items = co_await queue->get_all_items();
  if (!items) co_return host::Answer::error(items.error().message());
  json::Array values;
  // An empty queue gives an empty array. One item that cannot be converted fails the whole answer,
  // so the caller never gets a partial list.
  for (const auto& view : co_await queue->views(std::move(*items))) {
    auto value = view.to_value();
    if (!value) co_return host::Answer::error(value.error().message());
    values.push_back(std::move(*value));
  }
  co_return host::Answer::json(host::json_text(json::Value(std::move(values))));
}

runtime::Awaitable<Result<std::string>> cmd_retry_failed_upload(std::shared_ptr<uploads::PersistentUploadQueue> queue,
                                                                std::string item_id) {
  // Surrounding whitespace is tolerated, but text that is not a uuid is rejected before the queue
  // is touched.
  auto id = records::Uuid::parse(ascii_trim(item_id));
  if (!id) co_return fail("invalid uuid: " + id.error().message());
  log::info(kQueueTarget, "Retrying failed upload for item {}", id->to_string());
  if (auto retried = co_await queue->retry_failed_item(*id); !retried) co_return std::unexpected(retried.error());
  // The time is taken after the retry was accepted, so the message gives the moment of success.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock().utc_now());
  co_return "retry enqueued for item " + id->to_string() + " at " + records::format_notification_time(now);
}

runtime::Awaitable<Result<void>> cmd_delete_pending_upload(std::shared_ptr<uploads::PersistentUploadQueue> queue,
                                                           records::Uuid item_id,
                                                           std::shared_ptr<uploads::FrameUploader> frames,
                                                           host::AppHost* app) {
  auto items = co_await queue->get_all_items();
  if (!items) co_return std::unexpected(items.error());
  auto found = std::find_if(items->begin(), items->end(), [&](const auto& item) { return item.id == item_id; });
  // An unknown id is an error, not a silent success, and nothing has been changed at this point.
  if (found == items->end()) co_return fail("item " + item_id.to_string() + " not found in upload queue");
  // The copy keeps the session id, offline id and source at hand for the steps that run after the
  // item has left the queue.
  const records::QueueItem item = *found;
  log::info(kQueueTarget, "Deleting pending upload for item {}", item_id.to_string());
  if (item.metadata.session_id) {
    // The cancel works on the whole session, so other queue items with the same session id leave
    // the queue too. An item without a session skips this step.
    if (auto cancelled = co_await cancel_upload_by_session_id(*queue, *app, *item.metadata.session_id); !cancelled) {
      co_return cancelled;
    }
  }
  // This also serves items that have no session, for which the cancel above did not run and only
  // the offline id can identify the frames.
  co_await frames->clear_pending_item(item.metadata.session_id, item.metadata.offline_id);
  // The files are deleted only after this succeeds, so an error here leaves the recording on disk.
  if (auto removed = co_await queue->remove_item(item_id); !removed) co_return removed;
  // A named job: g++ 12 destroys a capturing lambda made inside a co_await
  // expression twice.
  auto remove_files = [&item] {
    uploads::delete_recording_files(item.source);
    uploads::delete_unrecorded_merge(item);
  };
  // The job holds a reference to the local item. Awaiting it keeps this coroutine, and so the
  // item, alive until the job is done; starting it without waiting would leave the reference
  // dangling.
  co_await app->runtime().spawn_blocking(remove_files);
  co_return Result<void>{};
}

runtime::Awaitable<Result<void>> cmd_delete_recording_file_by_session_id(
    std::shared_ptr<uploads::PersistentUploadQueue> queue, std::string session_id, host::AppHost* app) {
  log::info(kQueueTarget, "Deleting recording file for session_id {}", session_id);
  // The uploads are cancelled before the file is removed, and if that fails the file stays where
  // it is.
  if (auto cancelled = co_await cancel_upload_by_session_id(*queue, *app, session_id); !cancelled) {
    co_return cancelled;
  }
  auto settings = app->try_state<core::AppSettingsService>();
  auto tags = app->try_state<media::Mp4Tags>();
  auto reporter = app->try_state<core::ErrorReporter>();
  // Both services are needed to find the file. If either is missing, the file step is skipped and
  // the command still reports success.
  if (settings && tags) {
    // The job captures locals by reference, which holds only because it is awaited below. The
    // reporter is optional and may be passed on as null.
    auto remove_file = [&] {
      uploads::delete_recording_file_by_session_id(
          session_id, [&] { return settings->get_persisted_settings(); }, *tags,
          uploads::FileReports{.reporter = reporter.get()});
    };
    co_await app->runtime().spawn_blocking(remove_file);
  }
  co_return Result<void>{};
}

runtime::Awaitable<host::Answer> cmd_save_report_asset(host::AppHost* app, std::string url,
                                                       std::string default_name) {
  auto saved = co_await app->state<uploads::ReportAssetSaver>()->save(std::move(url), std::move(default_name));
  // The error goes back as structured JSON, not as plain text, so the caller can inspect its
  // parts.
  if (!saved) co_return host::Answer::failure_json(host::json_text(saved.error().to_value()));
  co_return host::Answer::json(host::json_string(*saved));
}

Result<void> cmd_rename_pending_upload(std::shared_ptr<uploads::PersistentUploadQueue> queue, records::Uuid id,
                                       std::string title, host::AppHost* app) {
  // Unlike its neighbours this is a plain function: it starts the rename on the runtime and holds
  // the calling thread until it ends.
  auto renamed = app->runtime().spawn(queue->rename_item(id, std::move(title))).wait_blocking();
  // There are two layers of result: the outer one tells whether the spawned task could be waited
  // for, and the inner one, returned below, is the outcome of the rename.
  if (!renamed) return std::unexpected(renamed.error());
  return *renamed;
}

}  // namespace tolvex::commands
