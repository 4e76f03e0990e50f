// The full instance's backend wiring in a real process against the local
// service: the developer sign-in restored at start, the current user fetched
// through the request middlewares with the application headers, the 401
// retry inside the auth injection, and the sign-in listener's recoveries once
// the profile has loaded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/files.h"
#include "records/queue_item.h"
#include "records/uuid.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/local_service.h"
#include "support/temp_dir.h"
#include "support/test_control_client.h"

#ifndef TOLVEX_DESKTOP_BINARY
#error "TOLVEX_DESKTOP_BINARY must name the application binary"
#endif


namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A full instance started in `work_dir` with its own TOLVEX_HOME, the
// headless host, the test control and `extra_env`; killed when it goes away.
class FullInstance {
 public:
  FullInstance(const fs::path& home, const fs::path& work_dir, std::vector<std::string> extra_env,
               std::vector<std::string> args = {"--full-app"}, std::string output = "output.txt")
      : process_(with_binary(std::move(args)), environment(home, std::move(extra_env)), home / output, work_dir) {}

  // The exit status; none within 30 s.
  std::optional<int> wait_exit() { return process_.wait_exit(); }

  void signal(int sig) const { process_.signal(sig); }

  // SIGTERM and the exit status; none within 30 s.
  std::optional<int> terminate() {
    process_.signal(SIGTERM);
    return process_.wait_exit();
  }

 private:
  static std::vector<std::string> with_binary(std::vector<std::string> args) {
    args.insert(args.begin(), TOLVEX_DESKTOP_BINARY);
    return args;
  }
  static std::vector<std::string> environment(const fs::path& home, std::vector<std::string> extra_env) {
    auto env = testing::desktop_environment(home, {"DEV_", "DISABLE_KEYRING="});
    for (auto& e : extra_env) env.push_back(std::move(e));
    return env;
  }

  testing::ChildProcess process_;
};

// The local service with a minted sign-in, and a full instance pointed at it
// (the override as scripts/run writes it) signing in from the developer
// tokens with the keyring disabled.
class SetupWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = testing::LocalService::start();
    ASSERT_TRUE(service.has_value()) << service.error().message();
    service_ = std::move(*service);
    auto tokens = service_->mint_tokens();
    ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
    tokens_ = std::move(*tokens);

    const json::Object members = service_->program_override();
    ASSERT_TRUE(platform::write_file_atomic(home_.path() / "override.json", json::to_string(json::Value(members)))
                    .has_value());
    // The developer sign-in takes its tokens once a .env is found from the
    // working folder up.
    ASSERT_TRUE(platform::write_file_atomic(work_.path() / ".env", "# developer sign-in\n").has_value());
  }

  std::unique_ptr<FullInstance> start(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env{"TOLVEX_CONFIG_OVERRIDE=" + (home_.path() / "override.json").string(),
                                 "DISABLE_KEYRING=1", "DEV_ACCESS_TOKEN=" + tokens_.access_token,
                                 "DEV_REFRESH_TOKEN=" + tokens_.refresh_token};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<FullInstance>(home_.path(), work_.path(), std::move(env));
  }

  // An instance without the developer sign-in (signed out), with `args`.
  std::unique_ptr<FullInstance> start_signed_out(std::vector<std::string> args, std::string output = "output.txt") {
    std::vector<std::string> env{"TOLVEX_CONFIG_OVERRIDE=" + (home_.path() / "override.json").string(),
                                 "DISABLE_KEYRING=1"};
    return std::make_unique<FullInstance>(home_.path(), work_.path(), std::move(env), std::move(args),
                                          std::move(output));
  }

  // Waits for Ready through the test control.
  testing::TestControlClient wait_initialized() {
    auto client = testing::TestControlClient::connect(home_.path() / "ctl.sock");
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message()) << "\n" << log();
    if (!client) std::abort();
    if (!client->wait_ready()) ADD_FAILURE() << "never initialized\n" << log();
    return std::move(*client);
  }

  // The logged requests whose method and path are these, waiting up to 20 s
  // for at least `count`.
  std::vector<testing::LoggedRequest> requests_for(std::string_view method, std::string_view path,
                                                   std::size_t count) {
    std::vector<testing::LoggedRequest> found;
    testing::eventually(
        [&] {
          found.clear();
          auto all = service_->requests();
          if (all) {
            for (auto& r : *all) {
              if (r.method == method && r.path() == path) found.push_back(std::move(r));
            }
          }
          return found.size() >= count;
        },
        20s, 10ms);
    return found;
  }

  [[nodiscard]] std::string log() const {
    return platform::read_file(home_.path() / "logs" / "Tolvex.log").value_or("");
  }

  // The environment entry for simulated devices: a silent microphone and
  // speakers, paced by the clock.
  std::string simulated_audio() {
    const fs::path manifest = work_.path() / "devices.json";
    EXPECT_TRUE(platform::write_file_atomic(manifest, R"({"inputs": [{"id": "m", "name": "Mic", "default": true}],
                                                          "outputs": [{"id": "s", "name": "Speakers", "default": true}]})")
                    .has_value());
    return "TOLVEX_AUDIO=sim:" + manifest.string();
  }

  // The stored "upload_queue" as compact JSON ("" when it does not read).
  [[nodiscard]] std::string stored_queue() const {
    auto text = platform::read_file(home_.path() / "data" / "uploads.dat");
    auto parsed = text ? json::parse(*text) : Result<json::Value>(fail("unread"));
    return parsed ? json::to_string((*parsed)["upload_queue"]) : "";
  }

  // Waits until the recording at `path` holds more than `bytes` (a few
  // fragments written).
  void wait_recorded(const fs::path& path, std::uintmax_t bytes) {
    const bool grew = testing::eventually(
        [&] {
          std::error_code ec;
          return fs::file_size(path, ec) > bytes && !ec;
        },
        20s, 20ms);
    ASSERT_TRUE(grew) << path << "\n" << log();
  }

  // One recording's upload at the local service: its storage upload larger
  // than `bytes` and its registration, and the queue empty afterwards.
  void expect_uploaded(std::uintmax_t bytes) {
    auto stored = requests_for("POST", "/storage/upload", 1);
    ASSERT_EQ(stored.size(), 1u) << log();
    const auto length = stored[0].header("Content-Length");
    ASSERT_TRUE(length.has_value());
    EXPECT_GT(std::stoul(*length), bytes);
    ASSERT_EQ(requests_for("POST", "/recordings", 1).size(), 1u) << log();
    EXPECT_TRUE(testing::eventually([&] { return stored_queue() == "[]"; }, 20s, 20ms)) << stored_queue() << "\n" << log();
  }

  void expect_backup_uploaded_not_resumed(const std::string& exit_state);

  // Waits until the program knows the signed-in user's profile, which a
  // recording takes its owner from.
  void wait_user_known(testing::TestControlClient& client) {
    const bool known = testing::eventually(
        [&] {
          auto answer = client.invoke("main", "cmd_is_user_context_present");
          return answer && (*answer)["value"] == json::Value(true);
        },
        20s, 20ms);
    ASSERT_TRUE(known) << log();
  }

  // Expects the one recording registered with the service (POST /recordings)
  // to name `session`.
  void expect_registered_to(const std::string& session) {
    auto registered = requests_for("POST", "/recordings", 1);
    ASSERT_EQ(registered.size(), 1u) << log();
    EXPECT_NE(registered[0].body.find("\"session_id\":\"" + session + "\""), std::string::npos) << registered[0].body;
  }

  // An instance with the orchestrated flow on, recording from `audio` until its
  // file holds 4,000 bytes, with the flow's session and file.
  struct OrchestratedRecording {
    std::unique_ptr<FullInstance> instance;
    std::string session;
    fs::path file;
  };
  OrchestratedRecording record_orchestrated(const std::string& audio) {
    EXPECT_TRUE(service_->set_gates(json::Value(json::Object{
        {"gates", json::Value(json::Object{{"desktop_recording_flow_orchestrator", true}})}})));
    OrchestratedRecording recording{.instance = start({audio})};
    auto client = wait_initialized();
    wait_user_known(client);
    std::tie(recording.session, recording.file) = start_orchestrated(client);
    if (!recording.session.empty()) wait_recorded(recording.file, 4000);
    return recording;
  }

  // Starts the orchestrated recording flow and waits until it records: the
  // permissions granted, the session titled "Retro". Answers the flow's
  // backend session and its file.
  std::pair<std::string, fs::path> start_orchestrated(testing::TestControlClient& client) {
    EXPECT_TRUE(client.subscribe("request-session-title").has_value());
    auto started = client.invoke("main", "cmd_orchestrate_start_recording");
    EXPECT_TRUE(started.has_value());
    EXPECT_EQ((*started)["ok"], json::Value(true)) << json::to_string(*started) << "\n" << log();
    const bool granted = testing::eventually(
        [&] {
          auto answer = client.invoke("main", "cmd_complete_recording_permissions");
          return answer && (*answer)["ok"] == json::Value(true);
        },
        20s, 20ms);
    EXPECT_TRUE(granted) << log();
    for (int i = 0; i < 10; ++i) {
      auto event = client.next_event();
      EXPECT_TRUE(event.has_value()) << (event ? "" : event.error().message()) << "\n" << log();
      if (!event || (*event)["event"] == json::Value("request-session-title")) break;
    }
    EXPECT_TRUE(client.emit("session-title-provided", json::Value(json::Object{{"title", "Retro"}})).has_value());
    json::Value state;
    const bool recording = testing::eventually(
        [&] {
          auto answer = client.invoke("main", "cmd_get_orchestrator_recording_state");
          if (!answer) return false;
          state = (*answer)["value"];
          return state["current_step"] == json::Value("Recording");
        },
        20s, 20ms);
    EXPECT_TRUE(recording) << json::to_string(state) << "\n" << log();
    const auto* session = state["recording_state"]["session"]["Online"].as_string();
    const auto* files = state["recording_state"]["recording_file_paths"].as_array();
    EXPECT_TRUE(session != nullptr && files != nullptr && files->size() == 1) << json::to_string(state);
    if (session == nullptr || files == nullptr || files->empty()) return {};
    return {*session, fs::path(*files->front().as_string())};
  }

  // Both tokens expire at the service and the program's next request is
  // refused its refresh: the program signs out without the user asking.
  void expire_sign_in(testing::TestControlClient& client) {
    ASSERT_TRUE(service_->expire_token(tokens_.access_token).has_value());
    ASSERT_TRUE(service_->expire_token(tokens_.refresh_token).has_value());
    (void)client.invoke("main", "cmd_get_ticket_fields");
    const bool signed_out = testing::eventually(
        [&] {
          return log().find("signed out without the user asking (TokenRefreshFailed401)") != std::string::npos;
        },
        20s, 20ms);
    ASSERT_TRUE(signed_out) << log();
  }

  // The same user signs in again through a sign-in link handed to the
  // running instance by a second start.
  void sign_in_again() {
    auto tokens = service_->mint_tokens(tokens_.user_id);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
    const std::string link =
        "tolvex://auth/callback?access_token=" + tokens->access_token + "&refresh_token=" + tokens->refresh_token;
    auto second = start_signed_out({link}, "second.txt");
    ASSERT_EQ(second->wait_exit(), std::optional<int>(0)) << log();
  }

  // The one stored queue item, waiting for at least one.
  json::Value the_queued_item() {
    json::Value item;
    testing::eventually(
        [&] {
          auto text = platform::read_file(home_.path() / "data" / "uploads.dat");
          auto parsed = text ? json::parse(*text) : Result<json::Value>(fail("unread"));
          const auto* list = parsed ? (*parsed)["upload_queue"].as_array() : nullptr;
          if (list == nullptr || list->size() != 1) return false;
          item = list->front();
          return true;
        },
        20s, 20ms);
    return item;
  }

  testing::TempDir home_;
  testing::TempDir work_;
  std::unique_ptr<testing::LocalService> service_;
  testing::TokenPair tokens_;
};

TEST_F(SetupWiring, DeveloperSignInFetchesTheUserWithAppHeadersAndRunsTheSignInListener) {
  // The profile answer comes late, so the start's own recoveries run before
  // the user is known and only the sign-in listener can apply them.
  testing::ScriptedReply late{.delay = 3s, .pass_through = true};
  ASSERT_TRUE(service_->script({.method = "GET", .path = "/users/me", .replies = {late}}).has_value());
  auto instance = start();
  auto client = wait_initialized();
  ASSERT_TRUE(client.subscribe("auth-state-changed").has_value());

  std::optional<json::Value> signed_in;
  for (int i = 0; i < 10 && !signed_in; ++i) {
    auto event = client.next_event();
    ASSERT_TRUE(event.has_value()) << event.error().message() << "\n" << log();
    if ((*event)["payload"]["current_user"]["id"] == json::Value(tokens_.user_id)) signed_in = (*event)["payload"];
  }
  ASSERT_TRUE(signed_in.has_value()) << log();
  EXPECT_EQ((*signed_in)["is_authenticated"], json::Value(true)) << json::to_string(*signed_in);
  EXPECT_EQ((*signed_in)["tokens"], json::Value(nullptr)) << json::to_string(*signed_in);

  auto fetches = requests_for("GET", "/users/me", 1);
  ASSERT_EQ(fetches.size(), 1u) << log();
  EXPECT_EQ(fetches[0].listener, "https");
  EXPECT_EQ(fetches[0].header("Authorization"), std::optional<std::string>("Bearer " + tokens_.access_token));
  EXPECT_EQ(fetches[0].header("X-Tolvex-App-Info"), std::optional<std::string>("@app/desktop:v1.30.2"));

  // The listener's recoveries mark the signed-in user's settings object.
  const fs::path settings_file = home_.path() / "data" / "app_settings.json";
  const std::string key = "user_settings:" + tokens_.user_id;
  json::Value object;
  testing::eventually(
      [&] {
        auto text = platform::read_file(settings_file);
        auto parsed = text ? json::parse(*text) : Result<json::Value>(fail("unread"));
        if (parsed) object = (*parsed)[key];
        return object["showToolbarRecoveryApplied"] == json::Value(true) &&
               object["mixpanelV120RecoveryApplied"] == json::Value(true);
      },
      20s, 10ms);
  EXPECT_EQ(object["showToolbarRecoveryApplied"], json::Value(true)) << json::to_string(object) << "\n" << log();
  EXPECT_EQ(object["mixpanelV120RecoveryApplied"], json::Value(true)) << json::to_string(object);

  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
  const std::string text = log();
  EXPECT_NE(text.find("AuthManager init: keyring_disabled=true"), std::string::npos) << text;
  EXPECT_NE(text.find("Deferring show toolbar recovery until user profile is loaded"), std::string::npos) << text;
  EXPECT_EQ(text.find("on auth change: "), std::string::npos) << text;
  // The sign-in group heard the restored sign-in, so the profile's report
  // found it running.
  EXPECT_NE(text.find("auth-gated background tasks already running"), std::string::npos) << text;
  EXPECT_EQ(text.find(tokens_.access_token), std::string::npos);
  EXPECT_EQ(text.find(tokens_.refresh_token), std::string::npos);
}

TEST_F(SetupWiring, TheFrameStoresPassSendsAStoredFrameToItsSession) {
  ASSERT_TRUE(service_->seed_session(json::Value(json::Object{{"id", "S"}, {"user_id", tokens_.user_id}})));
  const fs::path frame = home_.path() / "data" / "AudioFrames" / "users" / tokens_.user_id / "S" / "F";
  fs::create_directories(frame);
  ASSERT_TRUE(platform::write_file_atomic(frame / "audioData.pcm", std::string(120, '\0')));
  ASSERT_TRUE(platform::write_file_atomic(
      frame / "metadata.json",
      R"({"frame_id":"F","sample_rate_hz":48000,"channels":2,"num_samples":60,"t_start_iso":"2025-03-04T10:00:05Z","created_at_iso":"2025-03-04T10:00:05Z","seq":1})"));
  auto instance = start();
  wait_initialized();

  auto puts = requests_for("PUT", "/sessions/S/audio/F", 1);
  ASSERT_EQ(puts.size(), 1u) << log();
  EXPECT_EQ(puts[0].body.size(), 20u);
  EXPECT_EQ(puts[0].header("Authorization"), std::optional<std::string>("Bearer " + tokens_.access_token));
  ASSERT_EQ(requests_for("POST", "/sessions/S/batch_frames_metadata", 1).size(), 1u) << log();
  for (int i = 0; i < 2000 && fs::exists(frame); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(frame));
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

TEST_F(SetupWiring, AQueuedRecordingIsUploadedOnceTheUserIsSignedIn) {
  ASSERT_TRUE(service_->seed_session(json::Value(json::Object{{"id", "S"}, {"user_id", tokens_.user_id}})));
  const fs::path recording = work_.path() / "rec" / "take.m4a";
  fs::create_directories(recording.parent_path());
  ASSERT_TRUE(platform::write_file_atomic(recording, std::string(5000, 'r')));
  records::QueueItem item;
  item.id = records::Uuid::new_v4();
  item.source = records::RecordingSource::consolidated(recording);
  item.metadata.session_id = "S";
  const fs::path uploads = home_.path() / "data" / "uploads.dat";
  fs::create_directories(uploads.parent_path());
  ASSERT_TRUE(platform::write_file_atomic(uploads, "{\"upload_queue\":[" + json::to_text(item).value() + "]}"));
  auto instance = start();
  wait_initialized();

  ASSERT_EQ(requests_for("POST", "/recordings/generate-presigned-post", 1).size(), 1u) << log();
  auto stored = requests_for("POST", "/storage/upload", 1);
  ASSERT_EQ(stored.size(), 1u) << log();
  const auto length = stored[0].header("Content-Length");
  ASSERT_TRUE(length.has_value());
  EXPECT_GT(std::stoul(*length), 5000u);
  expect_registered_to("S");
  std::string list;
  for (int i = 0; i < 2000; ++i) {
    auto text = platform::read_file(uploads);
    auto parsed = text ? json::parse(*text) : Result<json::Value>(fail("unread"));
    list = parsed ? json::to_string((*parsed)["upload_queue"]) : "";
    if (list == "[]") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(list, "[]") << log();
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

// The sign-in's background services send their first requests with the
// expired token too, and each 401 refreshes, so the refreshes are counted as
// at least one, all made with the refresh token. A refresh that changed the
// refresh token while the user's fetch ran queues one more fetch after it, so
// the user is fetched two or three times, each after the first with a new token.
TEST_F(SetupWiring, AnExpiredAccessTokenIsRefreshedAndTheFetchResentWithTheNewToken) {
  ASSERT_TRUE(service_->expire_token(tokens_.access_token).has_value());
  auto instance = start();
  wait_initialized();

  auto fetches = requests_for("GET", "/users/me", 2);
  ASSERT_GE(fetches.size(), 2u) << log();
  ASSERT_LE(fetches.size(), 3u) << log();
  for (std::size_t i = 1; i < fetches.size(); ++i) {
    EXPECT_NE(fetches[i].header("Authorization"), std::optional<std::string>("Bearer " + tokens_.access_token)) << i;
  }
  auto refreshes = requests_for("POST", "/users/me/token", 1);
  ASSERT_GE(refreshes.size(), 1u) << log();
  for (const auto& refresh : refreshes) {
    EXPECT_EQ(refresh.header("Authorization"), std::optional<std::string>("Bearer " + tokens_.refresh_token));
  }
  EXPECT_EQ(fetches[0].header("Authorization"), std::optional<std::string>("Bearer " + tokens_.access_token));
  auto resent = fetches[1].header("Authorization");
  ASSERT_TRUE(resent.has_value());
  EXPECT_TRUE(resent->starts_with("Bearer ")) << *resent;
  EXPECT_NE(*resent, "Bearer " + tokens_.access_token);
  EXPECT_EQ(fetches[1].header("X-Tolvex-App-Info"), std::optional<std::string>("@app/desktop:v1.30.2"));
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

// The recorder's audio: the simulated devices a manifest names, and the
// system's audio when the manifest cannot be read.
TEST_F(SetupWiring, TheRecorderTakesTheSimulatedDevicesTolvexAudioNames) {
  ASSERT_TRUE(platform::write_file_atomic(work_.path() / "devices.json",
                                          R"({"inputs": [{"id": "m", "name": "Mic", "default": true}]})")
                  .has_value());
  struct Case {
    std::string manifest;
    std::string line;
  };
  const Case cases[] = {
      {(work_.path() / "devices.json").string(), "[Recorder] simulated audio devices from "},
      {(work_.path() / "missing.json").string(), "[Recorder] TOLVEX_AUDIO: audio manifest "},
  };
  for (const auto& c : cases) {
    auto instance = start({"TOLVEX_AUDIO=sim:" + c.manifest});
    (void)wait_initialized();
    EXPECT_NE(log().find(c.line + c.manifest), std::string::npos) << log();
    EXPECT_EQ(instance->terminate(), std::optional<int>(0));
  }
}

TEST_F(SetupWiring, ThePagesErrorReportsAndProfileUpdatesReachTheirSinks) {
  auto instance = start();
  auto client = wait_initialized();
  // An envelope with an identifier in its message: sent with the native DSN,
  // the identifier scrubbed.
  const std::string envelope =
      "{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\"}\n{\"type\":\"event\"}\n"
      "{\"message\":\"page failed for 7c9e6679-7425-40de-944b-e07fc1f90ae7\"}\n";
  auto sent = client.invoke("main", "plugin:sentry|envelope", json::Object{{"envelope", json::Value(envelope)}});
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ((*sent)["ok"], json::Value(true)) << json::to_string(*sent);
  ASSERT_TRUE(client.invoke("main", "plugin:mixpanel|identify", json::Object{{"distinctId", json::Value("user-9")}}));
  auto set = client.invoke("main", "plugin:mixpanel|people_set",
                           json::Object{{"prop", json::Value("plan")}, {"to", json::Value("pro")}});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ((*set)["ok"], json::Value(true)) << json::to_string(*set) << "\n" << log();

  json::Value reports;
  testing::eventually(
      [&] {
        auto all = service_->error_reports();
        if (!all || all->as_array() == nullptr || all->as_array()->empty()) return false;
        reports = *all;
        return true;
      },
      20s, 10ms);
  const std::string reported = json::to_string(reports);
  EXPECT_NE(reported.find("page failed for *"), std::string::npos) << reported;
  EXPECT_EQ(reported.find("7c9e6679"), std::string::npos) << reported;
  auto analytics = service_->analytics();
  ASSERT_TRUE(analytics.has_value());
  EXPECT_EQ(json::to_string((*analytics)["profile_updates"]),
            R"([{"token":"0123456789abcdef0123456789abcdef","distinct_id":"user-9","set":{"plan":"pro"}}])");
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

TEST_F(SetupWiring, TheRestoredSignInDeletesTheUsersGhostSessionAndStartsTheSignInLoops) {
  ASSERT_TRUE(service_->seed_session(json::Value(json::Object{{"id", "ghost"}, {"user_id", tokens_.user_id}})));
  const std::string mine = "pending_desktop_session_id_" + tokens_.user_id;
  const std::string theirs = "pending_desktop_session_id_someone-else";
  json::Object markers;
  markers.set(mine, json::Value("ghost"));
  markers.set(theirs, json::Value("not-ours"));
  fs::create_directories(home_.path() / "data");
  ASSERT_TRUE(platform::write_file_atomic(home_.path() / "data" / "app_state.json",
                                          json::to_string(json::Value(std::move(markers)))));
  auto instance = start();
  wait_initialized();

  ASSERT_EQ(requests_for("DELETE", "/sessions/ghost", 1).size(), 1u) << log();
  json::Value stored;
  testing::eventually(
      [&] {
        auto text = platform::read_file(home_.path() / "data" / "app_state.json");
        auto parsed = text ? json::parse(*text) : Result<json::Value>(fail("unread"));
        if (parsed) stored = *parsed;
        return stored[mine].is_null();
      },
      20s, 10ms);
  EXPECT_TRUE(stored[mine].is_null()) << json::to_string(stored);
  EXPECT_EQ(stored[theirs], json::Value("not-ours"));
  ASSERT_GE(requests_for("HEAD", "/generate_204", 1).size(), 1u) << log();
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
  const std::string text = log();
  EXPECT_NE(text.find("session deletion succeeded: session_id=ghost"), std::string::npos) << text;
  EXPECT_NE(text.find("Starting background service online_status_checker"), std::string::npos) << text;
  // The build tree is no installed copy: the idle updater says so once and
  // never looks for an update.
  EXPECT_NE(text.find("auto updater off: this copy of the program is not an installed one"), std::string::npos) << text;
  EXPECT_EQ(text.find("Starting background service auto_updater"), std::string::npos) << text;
}

}  // namespace
}  // namespace tolvex::app

namespace tolvex::app {
namespace {

TEST_F(SetupWiring, ASecondStartWithASignInLinkSignsInAndRaisesMainWithoutLoggingTheToken) {
  auto instance = start_signed_out({"--full-app", "--from-autostart"});
  auto client = wait_initialized();
  ASSERT_TRUE(client.subscribe("auth-callback-handled").has_value());
  // The sign-in page's redirect to the program's own scheme.
  auto https = service_->https();
  auto redirect = https.get("/analytics/signin");
  ASSERT_TRUE(redirect.has_value()) << redirect.error().message();
  auto link = testing::find_header(redirect->headers, "location");
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(link->starts_with("tolvex://auth/callback?access_token=")) << *link;
  const std::string token = link->substr(link->find('=') + 1, link->find('&') - link->find('=') - 1);

  auto second = start_signed_out({*link}, "second.txt");
  EXPECT_EQ(second->wait_exit(), std::optional<int>(0));
  auto event = client.next_event();
  ASSERT_TRUE(event.has_value()) << event.error().message() << "\n" << log();
  EXPECT_EQ(requests_for("GET", "/users/me", 1).size(), 1u);
  auto windows = client.windows();
  ASSERT_TRUE(windows.has_value());
  bool main_visible = false;
  for (const auto& w : *(*windows)["value"].as_array()) {
    if (*w["label"].as_string() == "main") main_visible = *w["visible"].as_bool();
  }
  EXPECT_TRUE(main_visible) << "raised by the hand-over";
  const std::string text = log();
  EXPECT_NE(text.find("deep link auth callback: tolvex://auth/callback"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << "the token reached the log";
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

// The toolbar page's commands reach the desktop toolbar registered at set-up.
TEST_F(SetupWiring, TheToolbarCommandsReachTheDesktopToolbar) {
  auto instance = start();
  auto client = wait_initialized();
  auto toolbar = [&]() -> json::Value {
    auto windows = client.windows();
    EXPECT_TRUE(windows.has_value());
    for (const auto& w : *(*windows)["value"].as_array()) {
      if (*w["label"].as_string() == "toolbar") return w;
    }
    return json::Value();
  };
  auto sized = client.invoke("toolbar", "set_toolbar_size",
                             json::Object{{"size", json::Value(json::Object{{"width", json::Value(301)},
                                                                            {"height", json::Value(67)}})}});
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ((*sized)["ok"], json::Value(true)) << json::to_string(*sized) << "\n" << log();
  EXPECT_EQ(toolbar()["width"], json::Value(301));
  EXPECT_EQ(toolbar()["height"], json::Value(67));
  auto hidden = client.invoke("toolbar", "hide_toolbar");
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ((*hidden)["ok"], json::Value(true)) << json::to_string(*hidden);
  EXPECT_EQ(toolbar()["visible"], json::Value(false));
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

// A recording that an exit cut off is uploaded after the restart: stopped
// and queued under its session by a SIGTERM, found on disk after a kill,
// and the recordings of a queue file set aside as unreadable.
TEST_F(SetupWiring, ASigtermDuringARecordingStopsAndQueuesItUnderItsSession) {
  ASSERT_TRUE(service_->seed_session(json::Value(json::Object{{"id", "S"}, {"user_id", tokens_.user_id}})));
  const std::string audio = simulated_audio();
  const fs::path file = home_.path() / "data" / "Standup.m4a";
  {
    auto instance = start({audio});
    auto client = wait_initialized();
    auto started = client.invoke("main", "cmd_start_recording",
                                 json::Object{{"recordingFilename", "Standup"}, {"sessionId", "S"}});
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ((*started)["ok"], json::Value(true)) << json::to_string(*started) << "\n" << log();
    wait_recorded(file, 4000);
    EXPECT_EQ(instance->terminate(), std::optional<int>(0));
  }
  const std::string queued = stored_queue();
  EXPECT_NE(queued.find(R"("session_id":"S")"), std::string::npos) << queued << "\n" << log();
  EXPECT_NE(log().find("[exit] recording saved to the upload queue before the exit: Standup"), std::string::npos)
      << log();
  const auto recorded = fs::file_size(file);
  auto instance = start({audio});
  wait_initialized();
  expect_uploaded(recorded - 1);
  expect_registered_to("S");
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

TEST_F(SetupWiring, ARecordingCutOffByAKillIsQueuedAndUploadedToItsSessionAfterTheRestart) {
  ASSERT_TRUE(service_->seed_session(json::Value(json::Object{{"id", "S"}, {"user_id", tokens_.user_id}})));
  const std::string audio = simulated_audio();
  const fs::path file = home_.path() / "data" / "Standup.m4a";
  {
    auto instance = start({audio});
    auto client = wait_initialized();
    wait_user_known(client);
    auto started = client.invoke("main", "cmd_start_recording",
                                 json::Object{{"recordingFilename", "Standup"}, {"sessionId", "S"}});
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ((*started)["ok"], json::Value(true)) << json::to_string(*started) << "\n" << log();
    wait_recorded(file, 4000);
    instance->signal(SIGKILL);
    EXPECT_EQ(instance->wait_exit(), std::optional<int>(128 + SIGKILL));
  }
  const auto recorded = fs::file_size(file);
  auto instance = start({audio});
  wait_initialized();
  expect_uploaded(recorded);
  EXPECT_NE(log().find("Queued a recording nobody claimed: " + file.string()), std::string::npos) << log();
  expect_registered_to("S");
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

// A step backup that no recovery of this run takes (a clean exit could not
// remove it, or a crash left it while the recording flow is off) claims
// nothing for long: its recording is queued and uploaded to the session its
// flow recorded for, the backup goes, and nothing records.
void SetupWiring::expect_backup_uploaded_not_resumed(const std::string& exit_state) {
  ASSERT_TRUE(service_->seed_session(json::Value(json::Object{{"id", "S"}, {"user_id", tokens_.user_id}})));
  const fs::path data = home_.path() / "data";
  fs::create_directories(data);
  const fs::path segment = data / "recording_Jan_02_2025_03_04_05_000.m4a";
  ASSERT_TRUE(platform::write_file_atomic(segment, std::string(5000, 'r')));
  // Recorded a minute ago: an item that old is still uploaded.
  const auto began = std::chrono::duration_cast<std::chrono::milliseconds>(
                         (std::chrono::system_clock::now() - 1min).time_since_epoch())
                         .count();
  ASSERT_TRUE(platform::write_file_atomic(
      data / "recording_state_backup.dat",
      R"({"recording_state_backup":{"current_step":"Recording","saved_at":)" + std::to_string(began / 1000) +
          R"(,"recovery_attempts_count":0,)"
          R"("recording_state":{"session":{"Online":"S"},"microphone_input_device":null,"recording_start_time":)" +
          std::to_string(began) + R"(,"associated_event":null,"recording_file_paths":[)" +
          json::to_string(json::Value(segment.string())) + R"(],"detected_platform":null}}})"));
  ASSERT_TRUE(platform::write_file_atomic(data / "app_state.json", R"({"crash_detection_state":")" + exit_state + R"("})"));
  auto instance = start({simulated_audio()});
  auto client = wait_initialized();
  expect_uploaded(5000);
  expect_registered_to("S");
  auto state = client.invoke("main", "cmd_get_recording_state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["value"], json::Value("Idle")) << json::to_string(*state);
  // The backup is gone from its store.
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto stored = platform::read_file(data / "recording_state_backup.dat");
        return stored && stored->find("recording_state_backup") == std::string::npos;
      },
      20s, 20ms))
      << log();
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

TEST_F(SetupWiring, TheRecordingOfABackupLeftByACleanExitIsUploadedToItsSessionAndNotResumed) {
  expect_backup_uploaded_not_resumed("clean_shutdown");
}

TEST_F(SetupWiring, TheRecordingOfABackupACrashLeftWithTheFlowOffIsUploadedToItsSessionAndNotResumed) {
  expect_backup_uploaded_not_resumed("run_in_progress");
}

TEST_F(SetupWiring, TheRecordingsOfAQueueFileSetAsideAreQueuedAgain) {
  const fs::path data = home_.path() / "data";
  fs::create_directories(data);
  ASSERT_TRUE(platform::write_file_atomic(data / "take.m4a", std::string(5000, 'r')));
  ASSERT_TRUE(platform::write_file_atomic(data / "uploads.dat", "{\"upload_queue\": [ not json"));
  auto instance = start();
  wait_initialized();
  expect_uploaded(5000);
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

// A sign-out the user did not ask for (both tokens expired at the service)
// stops the running recording and keeps it, queued under its owner; it is
// uploaded to its session once that user signs in again. The direct flow,
// then the orchestrated one.
TEST_F(SetupWiring, AnInvoluntarySignOutKeepsTheDirectRecordingForItsOwnersNextSignIn) {
  ASSERT_TRUE(service_->seed_session(json::Value(json::Object{{"id", "S"}, {"user_id", tokens_.user_id}})));
  auto instance = start({simulated_audio()});
  auto client = wait_initialized();
  wait_user_known(client);
  auto started = client.invoke("main", "cmd_start_recording",
                               json::Object{{"recordingFilename", "Standup"}, {"sessionId", "S"}});
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ((*started)["ok"], json::Value(true)) << json::to_string(*started) << "\n" << log();
  const fs::path file = home_.path() / "data" / "Standup.m4a";
  wait_recorded(file, 4000);

  expire_sign_in(client);
  const json::Value item = the_queued_item();
  EXPECT_EQ(item["owner"], json::Value(tokens_.user_id)) << json::to_string(item) << "\n" << log();
  EXPECT_EQ(item["metadata"]["session_id"], json::Value("S")) << json::to_string(item);
  ASSERT_TRUE(fs::exists(file));
  const auto recorded = fs::file_size(file);
  EXPECT_EQ(log().find("Deleted recording file"), std::string::npos) << log();
  EXPECT_EQ(log().find("user aborted recording"), std::string::npos) << log();
  // Nothing goes up while its owner is signed out.
  auto so_far = service_->requests();
  ASSERT_TRUE(so_far.has_value());
  for (const auto& r : *so_far) EXPECT_NE(r.path(), "/storage/upload");

  sign_in_again();
  expect_uploaded(recorded - 1);
  expect_registered_to("S");
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

TEST_F(SetupWiring, AnInvoluntarySignOutKeepsTheOrchestratedRecordingForItsOwnersNextSignIn) {
  auto instance = start({simulated_audio()});
  auto client = wait_initialized();
  wait_user_known(client);
  const auto [session, file] = start_orchestrated(client);
  ASSERT_FALSE(session.empty());
  wait_recorded(file, 4000);

  expire_sign_in(client);
  const json::Value item = the_queued_item();
  EXPECT_EQ(item["owner"], json::Value(tokens_.user_id)) << json::to_string(item) << "\n" << log();
  EXPECT_EQ(item["metadata"]["session_id"], json::Value(session)) << json::to_string(item);
  // The flow ended by saving: no flow, no backup left.
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto answer = client.invoke("main", "cmd_get_orchestrator_recording_state");
        return answer && (*answer)["value"].is_null();
      },
      20s, 20ms))
      << log();
  EXPECT_EQ(platform::read_file(home_.path() / "data" / "recording_state_backup.dat").value_or("").find("current_step"),
            std::string::npos);
  ASSERT_TRUE(fs::exists(file));
  const auto recorded = fs::file_size(file);
  EXPECT_EQ(log().find("Deleted recording file"), std::string::npos) << log();

  sign_in_again();
  expect_uploaded(recorded - 1);
  expect_registered_to(session);
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

// A SIGTERM during an orchestrated recording: the flow is stopped and saved
// before the exit, and after the restart the recording goes to its session.
TEST_F(SetupWiring, ASigtermDuringAnOrchestratedRecordingQueuesItAndTheRestartUploadsItToItsSession) {
  const std::string audio = simulated_audio();
  auto [first, session, file] = record_orchestrated(audio);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(first->terminate(), std::optional<int>(0));
  first.reset();
  const std::string queued = stored_queue();
  EXPECT_NE(queued.find("\"session_id\":\"" + session + "\""), std::string::npos) << queued << "\n" << log();
  const auto recorded = fs::file_size(file);
  auto instance = start({audio});
  auto client = wait_initialized();
  expect_uploaded(recorded - 1);
  expect_registered_to(session);
  // Saved, not resumed: the microphone stays off.
  auto state = client.invoke("main", "cmd_get_recording_state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["value"], json::Value("Idle")) << json::to_string(*state);
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

// A kill during an orchestrated recording: the next start finds the crash and resumes the
// flow into a new segment of the same session; once it is stopped, both segments go up to
// that session as one recording.
TEST_F(SetupWiring, AKillDuringAnOrchestratedRecordingIsResumedAndItsStopUploadsItToItsSession) {
  const std::string audio = simulated_audio();
  auto [first, session, file] = record_orchestrated(audio);
  ASSERT_FALSE(session.empty());
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait_exit(), std::optional<int>(128 + SIGKILL));
  first.reset();
  const auto recorded = fs::file_size(file);
  auto instance = start({audio});
  auto client = wait_initialized();
  json::Value state;
  const bool resumed = testing::eventually(
      [&] {
        auto answer = client.invoke("main", "cmd_get_orchestrator_recording_state");
        if (!answer) return false;
        state = (*answer)["value"];
        const auto* files = state["recording_state"]["recording_file_paths"].as_array();
        return state["current_step"] == json::Value("Recording") && files != nullptr && files->size() == 2;
      },
      30s, 20ms);
  ASSERT_TRUE(resumed) << json::to_string(state) << "\n" << log();
  EXPECT_EQ(state["recording_state"]["session"]["Online"], json::Value(session)) << json::to_string(state);
  wait_recorded(fs::path(*state["recording_state"]["recording_file_paths"][1].as_string()), 4000);
  auto stopped = client.invoke("main", "cmd_signal_recording_stop", json::Object{{"source", "toolbar"}});
  ASSERT_TRUE(stopped.has_value());
  ASSERT_EQ((*stopped)["ok"], json::Value(true)) << json::to_string(*stopped) << "\n" << log();
  expect_uploaded(recorded + 4000);
  expect_registered_to(session);
  EXPECT_EQ(instance->terminate(), std::optional<int>(0));
}

}  // namespace
}  // namespace tolvex::app
