// A frame store over a temporary data folder, a runtime of its own, a fake
// signed-in user, a manual clock handed to the store only, and captured logs
// and error reports. The network neighbours are left out: the writer side
// does not use them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/fakes.h"
#include "platform/files.h"
#include "runtime/executor.h"
#include "runtime/manual_clock.h"
#include "support/temp_dir.h"
#include "frame_test_util.h"
#include "uploads/frame_store.h"

namespace tolvex::uploads::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StoreFixture : ::testing::Test {
  tolvex::testing::TempDir dir;
  core::testing::LogCapture logs;
  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<runtime::ManualClock> clock =
      std::make_shared<runtime::ManualClock>(worked_example_time(), runtime::Instant{});
  std::shared_ptr<core::testing::FakeCurrentUser> user = std::make_shared<core::testing::FakeCurrentUser>();
  std::shared_ptr<core::testing::RecordingErrorReporter> reports =
      std::make_shared<core::testing::RecordingErrorReporter>();
  std::shared_ptr<FrameStore> store;

  void SetUp() override {
    user->sign_in("1001");
    store = make_store(dir.path());
  }
  void TearDown() override {
    store.reset();
    rt.shutdown();
  }

  std::shared_ptr<FrameStore> make_store(const fs::path& data_folder) {
    return FrameStore::create(data_folder,
                              {.runtime = &rt, .user = user, .errors = reports, .clock = clock});
  }

  fs::path root() const { return dir.path() / "AudioFrames" / "users"; }

  template <class T>
  T run(runtime::Awaitable<T> body) {
    auto r = rt.block_on(std::move(body));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // A chunk of `samples` interleaved stereo samples, all `value`.
  void enqueue(std::optional<std::string> session, std::size_t samples = 960, std::int16_t value = 1) {
    run(store->enqueue_pcm(std::vector<std::int16_t>(samples, value), 48'000, 2, std::move(session), std::nullopt));
  }
};

}  // namespace tolvex::uploads::testing
