// The uploads' slots: the upload queue with the segment merge and the session
// tags, the frame store, the pending transcription ends the queue's uploads
// close; at the shared-service start the frame store's upload pass.
#include <chrono>
#include <memory>
#include <utility>

#include "app/wire/wire.h"
#include "audio/pending_transcription_ends.h"
#include "backend/api_client.h"
#include "backend/online_status.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "host/store.h"
#include "media/loader.h"
#include "platform/paths.h"
#include "runtime/clock.h"
#include "runtime/timers.h"
#include "uploads/frame_store.h"
#include "uploads/queue_store.h"
#include "uploads/uploads.h"

namespace tolvex::app {

runtime::Awaitable<void> frame_uploader_interval_task(std::shared_ptr<uploads::FrameUploader> uploader) {
  auto ticks = runtime::interval(std::chrono::seconds(5));
  for (;;) {
    co_await ticks.tick();
    co_await uploader->upload_pass();
  }
}

void wire_uploads(SetupRunner& runner) {
  using Shared = SharedStateSlot;
  using Start = SharedServicesSlot;
  // The upload queue over "uploads.dat", as itself and as the recording
  // side's queue; a store that cannot be opened ends the start.
  runner.fill(Shared::upload_queue, [](host::AppHost& app) -> Result<void> {
    auto queue = uploads::PersistentUploadQueue::open(*app.state<host::Stores>(),
                                                      {.events = app.events(),
                                                       .runtime = app.runtime(),
                                                       .online_status = app.state<backend::OnlineStatusService>(),
                                                       .reporter = app.try_state<core::ErrorReporter>()});
    if (!queue) return fail(queue.error());
    app.manage(*queue);
    app.manage<uploads::UploadQueue>(*queue);
    // The item upload's segment merge and the recordings' session tags (their
    // first call loads the media libraries, on the blocking pool).
    app.manage<media::M4aConcatenator>(std::shared_ptr<media::M4aConcatenator>(media::make_concatenator()));
    app.manage<media::Mp4Tags>(std::shared_ptr<media::Mp4Tags>(media::make_tags()));
    return {};
  });
  // The frame store, under its own type, as the recording side's frame
  // uploader and as the session creation's hook.
  runner.fill(Shared::frame_uploader, [](host::AppHost& app) -> Result<void> {
    auto store = uploads::FrameStore::create(app.state<host::Stores>()->folder(),
                                             {.runtime = &app.runtime(),
                                              .user = app.state<core::CurrentUser>(),
                                              .api = app.state<backend::TolvexApiClient>(),
                                              .online = app.state<backend::OnlineStatusService>(),
                                              .errors = app.try_state<core::ErrorReporter>(),
                                              .clock = runtime::shared_clock(),
                                              .env = platform::environment_variable});
    app.manage(store);
    app.manage<uploads::FrameUploader>(store);
    app.manage<backend::FrameUploaderHook>(store);
    if (auto queue = app.try_state<uploads::PersistentUploadQueue>()) queue->attach_frames(store);
    return {};
  });
  runner.fill(Shared::pending_transcription_ends, registering([](host::AppHost&) {
    return std::make_shared<audio::PendingTranscriptionEnds>();
  }));
  // The frame store's upload pass every 5 s; set-ups without a frame uploader
  // (the tests' partial ones) skip the task.
  runner.fill(Start::frame_upload_task, [](host::AppHost& app) -> Result<void> {
    if (auto uploader = app.try_state<uploads::FrameUploader>()) {
      (void)app.runtime().spawn(frame_uploader_interval_task(std::move(uploader)));
    }
    return {};
  });
}

}  // namespace tolvex::app
