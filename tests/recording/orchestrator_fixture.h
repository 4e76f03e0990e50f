// A recording flow over the manager fixture: the five steps with a
// session-API double (or the real API client), the backup store on its own
// recorded file layer, and helpers that run a flow and watch its steps.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/api_client.h"
#include "json/writer.h"
#include "manager_fixture.h"
#include "platform/sim/files.h"
#include "recording/backup_store.h"
#include "recording/currently_recording.h"
#include "recording/orchestrator.h"
#include "recording/request_permissions.h"
#include "support/eventually.h"

namespace tolvex::recording::testing {

using tolvex::testing::eventually;

// Creates sessions "session-1", "session-2", ... unless told to fail; keeps
// every call.
class FakeSessionApi final : public backend::SessionCreationApi {
 public:
  runtime::Awaitable<Result<std::string>> create_session(std::string title, std::string meeting_id) override {
    std::lock_guard lock(mutex);
    created.emplace_back(std::move(title), std::move(meeting_id));
    if (failure) co_return fail(*failure);
    co_return "session-" + std::to_string(created.size());
  }
  runtime::Awaitable<Result<records::GetSessionResp>> get_session(std::string) override {
    co_return fail("not used");
  }
  runtime::Awaitable<Result<void>> delete_session(std::string) override { co_return Result<void>{}; }
  runtime::Awaitable<Result<void>> associate_session_with_user_event_group(std::string session,
                                                                           std::string group) override {
    std::lock_guard lock(mutex);
    associated.emplace_back(std::move(session), std::move(group));
    co_return Result<void>{};
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> created;
  std::vector<std::pair<std::string, std::string>> associated;
  std::optional<std::string> failure;
};

struct OrchestratorFixture : ManagerFixture {
  std::shared_ptr<platform::sim::SimFiles> backup_files =
      std::make_shared<platform::sim::SimFiles>(platform::linux_impl::posix_files());
  std::shared_ptr<host::Stores> backup_stores = std::make_shared<host::Stores>(backup_files, dir.path());
  std::shared_ptr<RequestPermissionsManager> decisions = std::make_shared<RequestPermissionsManager>();
  std::shared_ptr<CurrentlyRecordingManager> outcomes = std::make_shared<CurrentlyRecordingManager>();
  std::shared_ptr<backend::SessionCreationApi> api = std::make_shared<FakeSessionApi>();
  std::shared_ptr<diarization::RecordingHookFactory> hooks;
  std::shared_ptr<BackupStore> backup;
  std::shared_ptr<RecordingOrchestrator> orchestrator;
  core::testing::EventRecorder flow_events{app.events(), std::string(kOrchestratorStateChangedEvent)};
  // The title the web UI answers "request-session-title" with (none: no answer).
  std::optional<std::string> title_answer = R"({"title":"Standup"})";
  std::uint32_t title_listener = 0;
  // Changes the manager's neighbours before the next build_flow.
  std::function<void(RecordingManager::OptionalNeighbours&)> adjust_neighbours;

  FakeSessionApi& fake_api() { return static_cast<FakeSessionApi&>(*api); }

  // The manager (again: a restart), then the steps and the orchestrator.
  void build_flow() {
    auto optional = neighbours();
    if (adjust_neighbours) adjust_neighbours(optional);
    build_from(std::move(optional));
    with_queue();
    app.manage<core::RecordingService>(manager);
    // A new collection, as a new process opens the file anew.
    backup_stores = std::make_shared<host::Stores>(backup_files, dir.path());
    auto opened = BackupStore::open(*backup_stores);
    ASSERT_TRUE(opened) << opened.error().message();
    backup = *opened;
    auto starting = std::make_shared<StartingRecordingManager>(app, manager);
    auto start_step = std::make_shared<StartRecordingStep>(starting, analytics);
    std::vector<std::shared_ptr<RecordingStep>> steps{
        std::make_shared<RequestPermissionsStep>(permissions, recorder, decisions),
        std::make_shared<SessionCreationStep>(app.events(), api),
        start_step,
        std::make_shared<CurrentlyRecordingStep>(app.events(), app.runtime(), manager, outcomes, hooks, start_step),
        std::make_shared<SaveRecordingStep>(manager),
    };
    orchestrator = std::make_shared<RecordingOrchestrator>(app.events(), app.runtime(), app.try_state<host::Stores>(),
                                                           backup, std::move(steps), manager);
    if (title_listener == 0) {
      auto id = app.events().listen(kRequestSessionTitleEvent, [this](const host::Event&) {
        if (title_answer) (void)app.events().emit_text(kSessionTitleProvidedEvent, *title_answer);
      });
      ASSERT_TRUE(id);
      title_listener = *id;
    }
  }
  ~OrchestratorFixture() override {
    if (title_listener != 0) app.events().unlisten(title_listener);
  }

  runtime::Task<void> start_flow(records::RecordingState initial = {}) {
    return harness.runtime().spawn(orchestrate_recording_task(orchestrator, std::move(initial)));
  }
  // Waits (settling the manual clock) until the flow runs `step`.
  bool reaches(records::RecordingStepKey step) {
    return eventually([&] {
      settle();
      auto current = orchestrator->current_state();
      if (!current || current->current_step != step) return false;
      settle();  // the step's own tasks reach their waits
      return true;
    });
  }
  // Waits until the flow has ended (its flag is free).
  bool ends() {
    return eventually([&] {
      settle();
      return !orchestrator->running() && !orchestrator->current_state();
    });
  }
  // The step key of every backup written, in order (a removal writes none).
  std::vector<std::string> backup_steps() const {
    std::vector<std::string> out;
    for (const auto& write : backup_files->writes()) {
      auto value = json::parse(write.bytes);
      if (!value) continue;
      const auto* backup_value = value->as_object() ? value->as_object()->find(kBackupKey) : nullptr;
      if (backup_value == nullptr) continue;
      const auto* step = backup_value->as_object()->find("current_step");
      out.push_back(step != nullptr && step->as_string() != nullptr ? *step->as_string() : "?");
    }
    return out;
  }
  // The stored backup, compact (none when there is none).
  std::optional<std::string> stored_backup() const {
    auto entries = stored(kBackupFile);
    const auto* object = entries.as_object();
    if (object == nullptr) return std::nullopt;
    const auto* value = object->find(kBackupKey);
    if (value == nullptr) return std::nullopt;
    return json::to_string(*value);
  }
  // The backup written before `step`, compact.
  std::optional<std::string> backup_before(std::string_view step) const {
    for (const auto& write : backup_files->writes()) {
      auto value = json::parse(write.bytes);
      if (!value || value->as_object() == nullptr) continue;
      const auto* backup_value = value->as_object()->find(kBackupKey);
      if (backup_value == nullptr) continue;
      const auto* key = backup_value->as_object()->find("current_step");
      if (key != nullptr && key->as_string() != nullptr && *key->as_string() == step) {
        return json::to_string(*backup_value);
      }
    }
    return std::nullopt;
  }
  // The recording's files on disk.
  std::vector<std::filesystem::path> recordings_on_disk() const {
    std::vector<std::filesystem::path> out;
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
      if (file.path().extension() == ".m4a") out.push_back(file.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::filesystem::path> queued_files(std::size_t item) {
    auto items = queue->snapshot();
    if (item >= items.size()) return {};
    const auto* segmented = std::get_if<std::vector<std::filesystem::path>>(&items[item].source.value);
    return segmented != nullptr ? *segmented : std::vector<std::filesystem::path>{};
  }
};

}  // namespace tolvex::recording::testing
