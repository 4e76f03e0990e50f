// The child process of the crash-recovery tests: one run of the recording
// flow over a real data folder, on the simulated recorder, which the test
// kills with SIGKILL while it records.
//
//   tolvex_recording_flow_child <data folder> run           start a flow; "RECORDING" once it records
//   tolvex_recording_flow_child <data folder> recover       the start-up recovery; "RECORDING" or "ENDED"
//   tolvex_recording_flow_child <data folder> recover-stop  the same, then a stop of a resumed flow; "DONE"
//
// Queued recordings are appended to <data folder>/queue.txt, one line per
// item, its files joined by "|".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/sim/sim_recorder.h"
#include "host/harness.h"
#include "log/log.h"
#include "manager_fixture.h"
#include "orchestrator_fixture.h"
#include "platform/files.h"
#include "platform/linux/files.h"
#include "recording/permissions.h"

namespace tolvex::recording::testing {
namespace {

class FileQueue final : public uploads::UploadQueue {
 public:
  explicit FileQueue(std::filesystem::path path) : path_(std::move(path)) {}
  runtime::Awaitable<Result<records::QueueItem>> add_item(records::RecordingSource source,
                                                           records::RecordingMetadata metadata,
                                                           std::optional<std::string>) override {
    std::string line;
    if (const auto* paths = std::get_if<std::vector<std::filesystem::path>>(&source.value)) {
      for (const auto& p : *paths) line += (line.empty() ? "" : "|") + p.string();
    }
    auto text = platform::read_file(path_).value_or("");
    if (auto written = platform::write_file_atomic(path_, text + line + "\n"); !written) {
      co_return std::unexpected(written.error());
    }
    records::QueueItem item;
    item.id = records::Uuid::new_v4();
    item.source = std::move(source);
    item.metadata = std::move(metadata);
    co_return item;
  }

 private:
  std::filesystem::path path_;
};

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

[[noreturn]] void wait_for_the_kill() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int child_main(const std::filesystem::path& data, const std::string& mode) {
  (void)log::init({.log_dir = {}, .stdout_output = true});
  host::testing::HostHarness harness;
  auto& app = harness.app();
  auto stores = std::make_shared<host::Stores>(platform::linux_impl::posix_files(), data);
  app.manage(stores);
  auto recorder = std::make_shared<capture::sim::SimRecorder>();
  app.manage<uploads::UploadQueue>(std::make_shared<FileQueue>(data / "queue.txt"));
  auto permissions = std::make_shared<PermissionsService>(stores, recorder, PermissionModalTracker(nullptr));
  (void)permissions->save_permissions_state({.microphone = true, .system = true});
  auto manager = std::make_shared<RecordingManager>(app, stores, recorder, std::make_shared<FakeAnalyzer>(),
                                                    std::make_shared<FakeTracker>(),
                                                    RecordingManager::OptionalNeighbours{.permissions = permissions});
  app.manage(manager);
  app.manage<core::RecordingService>(manager);
  auto backup = BackupStore::open(*stores);
  if (!backup) return 2;
  auto outcomes = std::make_shared<CurrentlyRecordingManager>();
  auto starting = std::make_shared<StartingRecordingManager>(app, manager);
  auto start_step = std::make_shared<StartRecordingStep>(starting, nullptr);
  auto orchestrator = std::make_shared<RecordingOrchestrator>(
      app.events(), app.runtime(), stores, *backup,
      std::vector<std::shared_ptr<RecordingStep>>{
          std::make_shared<RequestPermissionsStep>(permissions, recorder, std::make_shared<RequestPermissionsManager>()),
          std::make_shared<SessionCreationStep>(app.events(), std::make_shared<FakeSessionApi>()), start_step,
          std::make_shared<CurrentlyRecordingStep>(app.events(), app.runtime(), manager, outcomes, nullptr,
                                                   start_step),
          std::make_shared<SaveRecordingStep>(manager)},
      manager);
  (void)app.events().listen(kRequestSessionTitleEvent, [&app](const host::Event&) {
    (void)app.events().emit_text(kSessionTitleProvidedEvent, R"({"title":"Crash"})");
  });
  auto recording = [&] {
    auto current = orchestrator->current_state();
    return current && current->current_step == records::RecordingStepKey::Recording;
  };

  if (mode == "run") {
    auto flow = harness.runtime().spawn(orchestrate_recording_task(orchestrator, {}));
    if (!eventually(recording)) return 3;
    say("RECORDING");
    wait_for_the_kill();
  }
  auto task = harness.runtime().spawn(
      recording_recovery_task(std::make_shared<tolvex::testing::FixedFeatureGates>(true), orchestrator));
  if (!eventually([&] { return recording() || task.is_finished(); })) return 4;
  if (!recording()) {
    say("ENDED");
    std::_Exit(0);
  }
  if (mode == "recover") {
    say("RECORDING");
    wait_for_the_kill();
  }
  // The step may not wait for its outcome yet the moment it shows.
  if (!eventually([&] { return outcomes->signal_stop(std::nullopt).has_value(); })) return 5;
  if (!eventually([&] { return task.is_finished(); })) return 6;
  say("DONE");
  std::_Exit(0);
}

}  // namespace
}  // namespace tolvex::recording::testing

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  return tolvex::recording::testing::child_main(argv[1], argv[2]);
}
