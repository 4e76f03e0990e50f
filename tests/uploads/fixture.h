// The upload stage over a real local service (HTTPS with its test CA, the
// probe on its plain-HTTP port), a signed-in API client with the program's
// middleware chain, the stores in a temporary folder, and the shared doubles
// of the frame store, the segment merge and the MP4 tags.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "core/app_state.h"
#include "core/error_reporter.h"
#include "core/fakes.h"
#include "host/harness.h"
#include "host/store.h"
#include "json/reader.h"
#include "json/writer.h"
#include "net/trust.h"
#include "platform/linux/files.h"
#include "platform/sim/credential_store.h"
#include "records/date_time.h"
#include "runtime/clock.h"
#include "support/fake_frame_uploader.h"
#include "support/fake_media.h"
#include "support/local_service_suite.h"
#include "support/temp_dir.h"
#include <openssl/evp.h>

#include "uploads/queue_store.h"
#include "uploads/worker.h"

namespace tolvex::uploads::testing {

namespace fs = std::filesystem;

// Assembles an upload stage that tests can drive one queue step at a time, with file helpers and
// settings whose reads can be made to fail. The stage's constructor wires everything in dependency
// order: trust, state managed by the app, sign-in manager, middleware, API client, queue, worker,
// and last the sign-in. Tests then call its helpers, which block on the harness runtime until a
// queue or worker coroutine has finished. The queue, the worker and the test share the same
// doubles, so a change made by the test reaches both. The fixture builds a new stage for each test
// and clears the service's request log afterwards, leaving sign-in traffic out of the test's
// counts.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file in binary. A file that does not open gives an empty string, the same as an
// empty file, so a test that cares about the difference has to check existence as well.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// SHA-256 of a file's bytes, in lower-case hex.
inline std::string sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Hashing goes through a 1 MiB buffer, so a large recording is not held in memory as a whole.
  std::string buffer(1 << 20, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // still count. A file of 1.5 MiB gives one full read, then one of 512 KiB, and only then does
    // the loop end. Hashing gcount() bytes keeps leftovers of the earlier block out of the digest.
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    // The high half goes first and each byte gives exactly two digits, so 0x0F becomes "0f" and
    // leading zeros are kept.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Settings as the test sets them; `unreadable` makes every read fail.
struct FakeSettings {
  std::mutex mutex;  // guards the members below
  records::PersistedAppSettings settings;
  bool unreadable = false;

  // The returned function holds a pointer to this object, so the settings must outlive whoever
  // reads through it. It looks at the members anew on each call and returns a copy made under the
  // lock. A test can therefore change the settings, or set `unreadable`, after the worker was
  // built, provided it holds `mutex` while the worker may be reading.
  SettingsReader reader() {
    return [this]() -> Result<records::PersistedAppSettings> {
      std::lock_guard lock(mutex);
      if (unreadable) return fail("settings cannot be read");
      return settings;
    };
  }
};

// Where the service is and whom it signs in.
struct ServiceAccess {
  std::string base_url;
  std::uint16_t http_port = 0;
  fs::path ca_file;
  records::AuthTokens tokens;
  // The connectivity probe; empty: the service's plain-HTTP listener.
  std::string probe_url;
};

// One program's upload stage over the stores of `data_dir`.
struct UploadStage {
  UploadStage(const ServiceAccess& access, fs::path data) : data_dir(std::move(data)) {
    // With no CA file given, the trust set is left as it is.
    if (!access.ca_file.empty()) {
      auto trust = net::load_trust_set(access.ca_file);
      EXPECT_TRUE(trust) << trust.error().message();
      if (trust) net::install_trust(*trust);
    }
    app.manage(std::make_shared<backend::HttpPluginState>());
    auto app_state = std::make_shared<core::PersistedDesktopAppState>(stores);
    app.manage(app_state);
    app.manage<core::ErrorReporter>(reporter);
    backend::AuthManager::Options options;
    // Lookups find nothing and writes are discarded, so variables set on the developer's machine
    // cannot change how the test signs in, and the test does not alter the process environment.
    options.env = backend::AuthEnvironment{.get = [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
                                           .set_if_absent = [](std::string_view, std::string_view) {}};
    options.working_dir = data_dir;
    auth = std::make_shared<backend::AuthManager>(backend::AuthManager::Neighbours{.runtime = harness.runtime(),
                                                                           .events = app.events(),
                                                                           .store = keyring,
                                                                           .app_state = app_state,
                                                                           .reporter = reporter},
                                                  options);
    app.manage(auth);
    app.manage<core::CurrentUser>(auth);
    // All three middlewares are registered before the client is built from the same app. The two
    // authentication ones hold `auth`, which is why it has to exist by now.
    backend::register_http_middleware(
        app, std::make_shared<backend::AuthInjectMiddleware>(
                 auth, std::make_shared<const backend::AppHeaders>(auth, app.windows())));
    backend::register_http_middleware(app, std::make_shared<backend::AuthRetryMiddleware>(auth));
    backend::register_http_middleware(app, std::make_shared<backend::TrackNetworkIoMiddleware>(bytes));
    api = backend::build_http_client(app, access.base_url);
    app.manage(api);
    // The manager and the client need each other: the client's middleware uses the manager, and
    // the manager is given the client here, once both exist.
    auth->connect_api(api);
    probe_url = access.probe_url.empty()
                    ? "http://127.0.0.1:" + std::to_string(access.http_port) + "/generate_204"
                    : access.probe_url;
    online = std::make_shared<backend::OnlineStatusService>(probe_url, [](bool) {});
    auto opened = PersistentUploadQueue::open(
        *stores, {.events = app.events(), .runtime = harness.runtime(), .online_status = online, .reporter = reporter});
    EXPECT_TRUE(opened) << opened.error().message();
    queue = *opened;
    // The worker below gets this same double, so queue and worker see one frame store.
    queue->attach_frames(frames);
    // Written without the lock, which is fine only because no reader has been handed out yet.
    settings.settings.recording_location = data_dir / "saved";
    worker = std::make_shared<UploadQueueWorker>(UploadWorkerNeighbours{.queue = queue,
                                                                        .api = api,
                                                                        .frames = frames,
                                                                        .user = auth,
                                                                        .transcription_ends = ends,
                                                                        .concatenator = concatenator,
                                                                        .tags = tags,
                                                                        .settings = settings.reader(),
                                                                        .storage = {},
                                                                        // where the tests write recordings
                                                                        .recording_folders = {data_dir.parent_path() / "rec", data_dir}});
    // An empty access token leaves the stage signed out, for tests that start without a user.
    if (!access.tokens.access_token.empty()) sign_in(access.tokens);
  }

  // Setting the tokens does not by itself mean that the user is known, so this polls until
  // current_user() has a value and then waits for the credential store. Code after it can
  // dereference the user.
  void sign_in(const records::AuthTokens& tokens) {
    auth->set_tokens(tokens);
    EXPECT_TRUE(host::testing::eventually([&] { return auth->current_user().has_value(); }));
    auth->wait_for_credential_store();
  }

  // Blocks the calling thread until the coroutine ends. Only the outer result, whether the body
  // ran to its end, is checked here. When T is itself a Result, as in tick(), its error is passed
  // on for the test to judge.
  template <class T>
  T run(runtime::Awaitable<T> body) {
    auto r = harness.runtime().block_on(std::move(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    // A void body has no value to unwrap, and dereferencing would not give one to return.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  Result<void> tick() { return run(worker->process_next_item_in_queue()); }
  std::vector<records::QueueItem> items() {
    auto all = run(queue->get_all_items());
    EXPECT_TRUE(all) << all.error().message();
    // A failed read is recorded as a test failure and then treated as an empty list, so the caller
    // can go on.
    return all.value_or(std::vector<records::QueueItem>{});
  }
  records::QueueItem add(records::RecordingSource source, records::RecordingMetadata metadata = {},
                         std::optional<std::string> owner = std::nullopt) {
    auto added = run(queue->add_item(std::move(source), std::move(metadata), std::move(owner)));
    EXPECT_TRUE(added) << added.error().message();
    return added.value_or(records::QueueItem{});
  }
  // The stored item list as it is written in "uploads.dat".
  json::Value stored(std::string_view key = kUploadQueueKey) {
    // Goes through the store and not through the queue, so a test can compare what was persisted
    // with what the queue reports. A key that is not there reads as JSON null.
    auto store = stores->open(kUploadsStoreName);
    EXPECT_TRUE(store);
    return (*store)->get(key).value_or(json::Value(nullptr));
  }

  // Members are initialised in the order they are declared, and some depend on it: `stores` reads
  // `data_dir`, and `app` refers into `harness`. Destruction runs the other way, so the stage lets
  // go of the worker and the queue before the harness. Keep this order when adding members.
  fs::path data_dir;
  host::testing::HostHarness harness;
  host::AppHost& app = harness.app();
  std::shared_ptr<host::Stores> stores = std::make_shared<host::Stores>(platform::linux_impl::posix_files(), data_dir);
  std::shared_ptr<core::testing::RecordingErrorReporter> reporter =
      std::make_shared<core::testing::RecordingErrorReporter>();
  std::shared_ptr<platform::sim::SimCredentialStore> keyring = std::make_shared<platform::sim::SimCredentialStore>();
  std::shared_ptr<backend::NetworkBytesAccumulator> bytes = std::make_shared<backend::NetworkBytesAccumulator>();
  std::shared_ptr<backend::AuthManager> auth;
  std::shared_ptr<backend::TolvexApiClient> api;
  std::string probe_url;
  std::shared_ptr<backend::OnlineStatusService> online;
  std::shared_ptr<tolvex::testing::FakeFrameUploader> frames = std::make_shared<tolvex::testing::FakeFrameUploader>();
  std::shared_ptr<tolvex::testing::FakeConcatenator> concatenator =
      std::make_shared<tolvex::testing::FakeConcatenator>();
  std::shared_ptr<tolvex::testing::FakeTags> tags = std::make_shared<tolvex::testing::FakeTags>();
  std::shared_ptr<audio::PendingTranscriptionEnds> ends = std::make_shared<audio::PendingTranscriptionEnds>();
  FakeSettings settings;
  std::shared_ptr<PersistentUploadQueue> queue;
  std::shared_ptr<UploadQueueWorker> worker;
};

// A suite with one local service and a fresh stage per test.
struct UploadFixture : tolvex::testing::LocalServiceSuite {
  tolvex::testing::TempDir dir;
  core::testing::LogCapture logs;
  std::unique_ptr<UploadStage> stage;

  void SetUp() override {
    LocalServiceSuite::SetUp();
    // The base set-up comes first because access() asks the running service for its addresses and
    // uses the tokens of the suite.
    stage = std::make_unique<UploadStage>(access(), dir.path() / "data");
    ASSERT_TRUE(service().clear_requests());
  }
  // Ends the stage while the temporary folder it stores into still exists.
  void TearDown() override { stage.reset(); }

  const std::string& user_id() const { return tokens_.user_id; }

  ServiceAccess access() const {
    return ServiceAccess{service().https_base_url(), service().http_port(), service().ca_file(),
                         records::AuthTokens{.access_token = tokens_.access_token, .refresh_token = tokens_.refresh_token}};
  }

  // A backend session of the service, as POST /sessions makes it.
  std::string new_session(std::string_view state = "pending") {
    // The counter separates sessions within one process, and the eight characters of a random UUID
    // separate runs, giving ids such as "sess-1-" followed by those characters.
    static int n = 0;
    const std::string id = "sess-" + std::to_string(++n) + "-" + records::Uuid::new_v4().to_string().substr(0, 8);
    EXPECT_TRUE(service().seed_session(json::Object{{"id", id}, {"user_id", tokens_.user_id}, {"state", state}}));
    return id;
  }

  // Requests the service logged for `path` (method too when given).
  std::vector<tolvex::testing::LoggedRequest> logged(std::string_view path, std::string_view method = {}) {
    auto all = service().requests();
    EXPECT_TRUE(all) << all.error().message();
    std::vector<tolvex::testing::LoggedRequest> out;
    for (auto& r : all.value_or(std::vector<tolvex::testing::LoggedRequest>{})) {
      if ((path.empty() || r.path() == path || (path.ends_with("*") && r.path().starts_with(path.substr(0, path.size() - 1)))) &&
          (method.empty() || r.method == method)) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }
};

}  // namespace tolvex::uploads::testing
