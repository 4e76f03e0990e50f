/*
 * Connects a page's check, download and install requests to the shared updater, one coroutine per
 * command. The steps are linked by resource ids: check stores an update and answers its id,
 * download turns that id into a package entry with an id of its own, and install needs both. Each
 * step looks its entries up again in the calling web view's table, so an id that is not found
 * there ends the command with the lookup's error. The install flight hold is taken by download and
 * travels inside the package entry, so it outlives the command that took it.
 */
#include "background/updater_commands.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "background/update_flows.h"
#include "background/updater.h"
#include "core/recording_service.h"
#include "host/app_host.h"
#include "host/windows.h"
#include "json/reader.h"
#include "json/value.h"
#include "log/log.h"
#include "records/capture_state.h"

namespace tolvex::background {

namespace {

using host::args;

// An update a page's check found.
struct FoundUpdate final : host::Resource {
  explicit FoundUpdate(Update found) : update(std::move(found)) {}
  Update update;
};

// A verified package file a page's download wrote, with the install flight
// held for it. The file goes when the entry does, unless it was installed.
struct DownloadedPackage final : host::Resource {
  DownloadedPackage(std::string for_version, std::filesystem::path package_file, InstallFlight::Hold held)
      : version(std::move(for_version)), file(std::move(package_file)), hold(std::move(held)) {}
  // Members are destroyed after this body runs, so the file is removed before the hold is let go.
  // The error_code overload reports a failed removal, or a file already gone, without throwing out
  // of the destructor.
  ~DownloadedPackage() override {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  // A copy would be a second owner whose destructor removes the same file.
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;

  std::string version;
  std::filesystem::path file;
  InstallFlight::Hold hold;
};

// The page gets null rather than "" for a date or notes the update does not have.
json::Value text_or_null(const std::string& text) { return text.empty() ? json::Value() : json::Value(text); }

json::Value describe(std::uint32_t rid, const Update& update) {
  json::Object answer;
  answer.set("rid", json::Value(rid));
  answer.set("currentVersion", json::Value(update.current_version));
  answer.set("version", json::Value(update.version));
  answer.set("date", text_or_null(update.pub_date));
  answer.set("body", text_or_null(update.notes));
  // A manifest that does not parse gives a null rawJson; the other members are still answered.
  auto raw = json::parse(update.manifest);
  answer.set("rawJson", raw ? std::move(*raw) : json::Value());
  return json::Value(std::move(answer));
}

json::Value download_event(std::string_view name, std::optional<json::Value> data) {
  json::Object event;
  event.set("event", json::Value(name));
  // Without data the member is left out altogether, not set to null: the last event is just
  // {"event":"Finished"}.
  if (data) event.set("data", std::move(*data));
  return json::Value(std::move(event));
}

json::Value one_member(std::string key, json::Value value) {
  json::Object object;
  object.set(std::move(key), std::move(value));
  return json::Value(std::move(object));
}

// Whether the recording in `app` would be lost by a restart now.
runtime::Awaitable<bool> recording_unsaved(host::AppHost& app) {
  auto recording = app.try_state<core::RecordingService>();
  // With no recording service registered there is nothing to lose, so an install may go ahead.
  if (!recording) co_return false;
  const records::CaptureState state = co_await recording->get_state();
  co_return std::holds_alternative<records::CaptureState::Recording>(state.value) ||
      std::holds_alternative<records::CaptureState::Stopping>(state.value) ||
      std::holds_alternative<records::CaptureState::Stopped>(state.value);
}

runtime::Awaitable<Result<json::Value>> check(std::shared_ptr<Updater> updater,
                                              std::shared_ptr<host::WebView> webview) {
  auto checked = co_await updater->check_offer();
  if (!checked) co_return std::unexpected(checked.error());
  // Two layers are unwrapped here: the outer one carries a failure, the inner one is empty when
  // there is no update to offer, which the page sees as null.
  if (!*checked) co_return json::Value();
  Update found = std::move(**checked);
  // The table gets a copy, because `found` is read again to build the answer.
  const std::uint32_t rid = webview->resources().add(std::make_shared<FoundUpdate>(found));
  co_return describe(rid, found);
}

runtime::Awaitable<Result<std::uint32_t>> download(std::filesystem::path scratch, std::uint32_t rid, std::shared_ptr<host::Channel> channel,
                                                   std::shared_ptr<host::WebView> webview,
                                                   std::shared_ptr<Updater> updater,
                                                   std::shared_ptr<InstallFlight> flight) {
  auto found = webview->resources().get<FoundUpdate>(rid);
  if (!found) co_return std::unexpected(found.error());
  // Taken before the transfer starts, so a second download fails at once without sending any
  // event. Until the package entry exists the hold belongs to this coroutine, and a failed
  // download drops it on return.
  InstallFlight::Hold hold = flight->try_hold();
  if (!hold) co_return fail("update install already in progress");
  // Shared because `start` is copied into both callbacks, and both copies must see the same flag.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto start = [channel, started](std::optional<std::uint64_t> total) {
    // exchange answers the previous value, so only the first call sends. With chunks of 4096 and
    // 1000 bytes and a total of 5096, the page gets Started (5096), Progress (4096), Progress
    // (1000), Finished.
    if (started->exchange(true)) return;
    channel->send(download_event(
        "Started", one_member("contentLength", total ? json::Value(*total) : json::Value())));
  };
  ChunkCallback on_chunk = [channel, start](std::uint64_t bytes, std::optional<std::uint64_t> total) {
    start(total);
    channel->send(download_event("Progress", one_member("chunkLength", json::Value(bytes))));
  };
  std::function<void()> on_finished = [channel, start] {
    // If no chunk arrived, this sends Started with a null contentLength, so Finished never comes
    // without a Started before it.
    start(std::nullopt);
    channel->send(download_event("Finished", std::nullopt));
  };
  const Update update = (*found)->update;
  const auto& root = updater->config().install_root;
  // Named: g++ 12 mishandles a temporary inside a co_await expression.
  std::filesystem::path folder = root ? *root / "versions" : scratch;
  auto file = co_await updater->download_into(update, std::move(folder), std::move(on_chunk), std::move(on_finished));
  if (!file) co_return std::unexpected(file.error());
  co_return webview->resources().add(std::make_shared<DownloadedPackage>(update.version, *file, std::move(hold)));
}

runtime::Awaitable<Result<void>> install(std::uint32_t update_rid, std::uint32_t bytes_rid,
                                         std::shared_ptr<host::WebView> webview, std::shared_ptr<Updater> updater,
                                         host::AppHost* app) {
  auto found = webview->resources().get<FoundUpdate>(update_rid);
  if (!found) co_return std::unexpected(found.error());
  auto package = webview->resources().get<DownloadedPackage>(bytes_rid);
  if (!package) co_return std::unexpected(package.error());
  const Update update = (*found)->update;
  // Both ids come from the page and may belong to different checks. This return leaves the package
  // in the table, so it can still be installed with the matching update id.
  if ((*package)->version != update.version) co_return fail("the package was downloaded for another update");
  // Asked as late as possible, just before the install is handed over, since a recording may have
  // begun during the download.
  if (co_await recording_unsaved(*app)) {
    (void)webview->resources().take<DownloadedPackage>(bytes_rid);
    co_return fail(std::string(kInstallDuringRecordingText));
  }
  std::filesystem::path file = (*package)->file;
  // Everything is captured by value, so the blocking job has its own update and path and keeps the
  // updater alive while it runs.
  std::function<Result<void>()> install_it = [updater, update, file] { return updater->install(update, file); };
  auto installed = co_await app->runtime().spawn_blocking(std::move(install_it));
  if (!installed) {
    (void)webview->resources().take<DownloadedPackage>(bytes_rid);
    co_return std::unexpected(installed.error());
  }
  log::info(kUpdaterLogTarget, "Installed version {} from the page", update.version);
  co_return Result<void>{};
}

}  // namespace

std::shared_ptr<host::Commands> updater_page_commands(std::filesystem::path scratch_folder) {
  auto commands = std::make_shared<host::Commands>();
  // The descriptors in args stand in the same order as the handler's parameters; change both
  // together.
  commands->task("check", args(host::Service<Updater>{"updater"}, host::CallingWebView{}), check);
  commands->task("download",
                 args(host::Required<std::uint32_t>{"rid"}, host::ChannelArg{"onEvent"}, host::CallingWebView{},
                      host::Service<Updater>{"updater"}, host::Service<InstallFlight>{"installFlight"}),
                 [scratch_folder](std::uint32_t rid, std::shared_ptr<host::Channel> channel,
                                  std::shared_ptr<host::WebView> webview, std::shared_ptr<Updater> updater,
                                  std::shared_ptr<InstallFlight> flight) {
                   // The folder is copied into the coroutine's own parameter for each call, so a
                   // suspended download does not depend on this lambda's capture.
                   return download(scratch_folder, rid, std::move(channel), std::move(webview), std::move(updater),
                                   std::move(flight));
                 });
  commands->task("install",
                 args(host::Required<std::uint32_t>{"updateRid"}, host::Required<std::uint32_t>{"bytesRid"},
                      host::CallingWebView{}, host::Service<Updater>{"updater"}, host::AppHandle{}),
                 install);
  return commands;
}

}  // namespace tolvex::background
