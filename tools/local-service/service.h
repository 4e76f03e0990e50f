// local-service/service: the in-memory state of the stand-in backend (users,
// tokens, sessions, recordings, stored objects, assets, the update feed, what
// the telemetry sinks received, feature-gate values), the routing of every
// request to its handler, the scripted answers and the request log of the
// control API.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http_message.h"
#include "json/value.h"
#include "runtime/clock.h"
#include "update_signing.h"

namespace tolvex::local_service {

// What one live-audio WebSocket message carried, as the connection decoded it.
struct LiveMessage {
  json::Value decoded;                // the message in JSON form (bin as {"bin_bytes": N})
  std::optional<int> samples;         // samples per channel of its Opus packet, when it decoded
  std::vector<std::string> speakers;  // speaker names it listed
  std::optional<std::uint64_t> end_seq;  // the "seq" of an end-of-stream map {"end": true, "seq": N}
  std::optional<std::string> error;   // why it did not decode
};

// One message queued for a live socket by the control API.
struct LiveOutgoing {
  std::string bytes;
  bool binary = false;
};

// Owns all service state. Every call comes from the one thread that runs the
// server's io_context, so nothing here is locked.
//
//   Service service;
//   service.set_https_port(server.https_port());
//   server.set_handler([&](const Request& r) { return service.handle(r); });
class Service {
 public:
  Service();

  // The HTTPS port the presigned upload URLs point at.
  void set_https_port(std::uint16_t port) { https_port_ = port; }
  // The folder that uploaded objects are written to (created when missing).
  void set_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }
  // The key the update feed's packages are signed with; without one, seeding
  // a release is refused.
  void set_update_key(UpdateKey key) { update_key_ = std::move(key); }
  // Reads the state an earlier run on the same data folder kept (users,
  // tokens, sessions, recordings, metadata, stored objects); a folder without
  // one starts fresh. From then on every request that changes that state
  // rewrites the file.
  [[nodiscard]] Result<void> load_state();

  // Logs the request (control requests excepted), applies a matching script,
  // otherwise answers it from the service state.
  [[nodiscard]] Reply handle(const Request& request);

  // A storage upload (POST /storage/upload on the HTTPS listener) is
  // streamed: the sink parses the form as it arrives and writes the file part
  // to the data folder (or keeps only its size and digest). Null for every
  // other request, which is read whole.
  [[nodiscard]] std::unique_ptr<BodySink> stream(const Request& head);

  // Live audio. The handshake is logged and checked against the scripts
  // first; the answer is the refusal to give (a scripted reply, 401 bad
  // token, 404 unknown session, 409 finalized session) or nullopt.
  [[nodiscard]] std::optional<Reply> live_handshake(const Request& request);
  // `drop` ends the connection abruptly; it is called at most once, by the
  // control API, while the connection is open.
  void live_opened(const std::string& session_id, const Request& request, int sample_rate,
                   std::function<void()> drop);
  void live_message(const std::string& session_id, LiveMessage message);
  // `close_code`: the code of the client's close frame; none for a
  // connection that ended without one.
  void live_closed(const std::string& session_id, std::optional<std::uint16_t> close_code);
  // Messages queued by the control API, in order; the queue is emptied.
  [[nodiscard]] std::vector<LiveOutgoing> take_live_outbox(const std::string& session_id);
  // Whether the control API paused the reading of the session's sockets.
  [[nodiscard]] bool live_paused(const std::string& session_id) const;

 private:
  struct Token {
    std::string user_id;
    bool refresh = false;
    bool expired = false;
  };
  // One answer of a script, used `remaining` more times (0: every time).
  struct Step {
    Reply reply;
    bool pass_through = false;
    unsigned remaining = 1;
    bool forever = false;
  };
  struct Script {
    std::optional<std::string> method;
    std::string path;
    std::optional<std::string> query;
    std::vector<Step> steps;
  };
  // An uploaded object: its size and SHA-256 (lower-case hex), and its bytes
  // in a file of the data folder unless only the digest was kept.
  struct StoredObject {
    std::optional<std::filesystem::path> file;
    std::uint64_t size = 0;
    std::string sha256;
    std::string filename;
  };
  struct Asset {
    std::string body;
    std::string content_type;
  };
  struct Live {
    unsigned connections = 0;
    bool open = false;
    bool paused = false;
    std::string query;    // of the latest connection
    json::Array queries;  // of every connection, in order
    json::Array closes;   // the close code of every ended connection (null: none)
    int sample_rate = 0;
    std::uint64_t packets = 0;
    std::uint64_t bad_messages = 0;
    std::int64_t samples = 0;
    std::optional<std::uint64_t> end_seq;
    std::vector<std::string> speakers;  // distinct names, first seen first
    json::Array messages;
    std::vector<LiveOutgoing> outbox;
    std::function<void()> drop;  // set while a connection is open
  };
  using Captures = std::vector<std::string>;
  using ApiHandler = Reply (Service::*)(const Request&, const Captures&, const std::string& user_id);
  struct Route {
    const char* method;
    const char* pattern;
    ApiHandler handler;
  };
  using ControlHandler = Reply (Service::*)(const Request&, const Captures&);
  using ControlBodyHandler = Reply (Service::*)(const Captures&, json::Object& body);
  struct ControlRoute {
    const char* method;
    const char* pattern;
    ControlHandler handler;
  };
  struct ControlBodyRoute {  // POST only
    const char* pattern;
    ControlBodyHandler handler;
  };

  void reset();
  // The kept state as JSON text, and its write when it changed since the last.
  [[nodiscard]] std::string state_text() const;
  void save_state();
  // The first script step that answers `request`, used up by one; nullptr when none.
  [[nodiscard]] Step* take_step(const Request& request);
  [[nodiscard]] std::optional<Reply> scripted(const Request& request);
  // `real` with the misbehaviour of a pass-through script step applied.
  [[nodiscard]] static Reply with_misbehaviour(Reply real, const Reply& step);
  [[nodiscard]] Reply route(const Request& request);
  [[nodiscard]] Reply control(const Request& request);

  // Token helpers.
  struct Pair {
    std::string access_token;
    std::string refresh_token;
  };
  [[nodiscard]] Pair mint_pair(const std::string& user_id);
  [[nodiscard]] std::string mint(const std::string& user_id, bool refresh);
  [[nodiscard]] const Token* valid_token(const std::string& token, bool refresh) const;

  // Backend API handlers.
  Reply refresh_token(const Request& request);
  Reply get_user(const Request&, const Captures&, const std::string& user_id);
  Reply get_user_metadata(const Request&, const Captures&, const std::string& user_id);
  Reply patch_user_metadata(const Request&, const Captures&, const std::string& user_id);
  Reply login_sessions(const Request&, const Captures&, const std::string& user_id);
  Reply create_session(const Request&, const Captures&, const std::string& user_id);
  Reply get_session(const Request&, const Captures&, const std::string& user_id);
  Reply patch_session(const Request&, const Captures&, const std::string& user_id);
  Reply delete_session(const Request&, const Captures&, const std::string& user_id);
  Reply presign_recording(const Request&, const Captures&, const std::string& user_id);
  Reply presign_crash_report(const Request&, const Captures&, const std::string& user_id);
  Reply create_recording(const Request&, const Captures&, const std::string& user_id);
  Reply get_recording(const Request&, const Captures&, const std::string& user_id);
  // The end of a storage upload: checks the form fields against the grant of
  // their key and stores the object (its file is moved into the data folder).
  Reply finish_storage_upload(const std::map<std::string, std::string>& fields, StoredObject object);
  friend class StorageUploadSink;
  Reply list_user_event_groups(const Request&, const Captures&, const std::string& user_id);
  Reply list_sessions(const Request&, const Captures&, const std::string& user_id);
  Reply associate_user_event_group(const Request&, const Captures&, const std::string& user_id);
  Reply poll_recent(const Request&, const Captures&, const std::string& user_id);
  Reply poll_own_incomplete(const Request&, const Captures&, const std::string& user_id);
  Reply put_audio_frame(const Request&, const Captures&, const std::string& user_id);
  Reply empty_object(const Request&, const Captures&, const std::string& user_id);
  Reply ticket_fields(const Request&, const Captures&, const std::string& user_id);
  Reply support_request(const Request&, const Captures&, const std::string& user_id);
  Reply list_integrations(const Request&, const Captures&, const std::string& user_id);
  Reply add_meeting_assistant(const Request&, const Captures&, const std::string& user_id);
  // Report sharing (session_sharing.cpp).
  Reply get_session_access(const Request&, const Captures&, const std::string& user_id);
  Reply share_session(const Request&, const Captures&, const std::string& user_id);
  Reply set_session_flags(const Captures& captures, json::Object& body);
  [[nodiscard]] const json::Object* linked_group(const json::Object& session) const;
  [[nodiscard]] json::Array access_list(const json::Object& session) const;

  [[nodiscard]] Reply presign(const std::string& key, const std::string& id);
  [[nodiscard]] json::Object& default_user();

  // Processing: an ended session with a registered recording completes
  // `processing_delay_` after it was handed over (see README.md, "State").
  void start_processing(const std::string& session_id, json::Object& session);
  void advance_processing();
  [[nodiscard]] runtime::SystemTime now() const;

  // Update feed, sign-in stand-in and telemetry sinks (no user token).
  [[nodiscard]] std::optional<Reply> route_unauthenticated(const Request& request);
  Reply latest_update(const Request& request);
  Reply sign_in(const Request& request);
  Reply integration_connect(const Request& request);
  void reset_integrations();
  Reply error_envelope(const Request& request, const std::string& project);
  Reply metrics_export(const Request& request);
  Reply analytics_events(const Request& request);
  Reply analytics_profiles(const Request& request);
  Reply gates_initialize(const Request& request);
  Reply gates_exposures(const Request& request);
  Reply gates_events(const Request& request);
  // Control API parts of the above.
  Reply seed_release(const Captures&, json::Object& body);
  Reply set_gates(const Captures&, json::Object& body);

  // Control API handlers: reads of the recorded state, then the POSTs that
  // set it up from a JSON body.
  Reply control_reset(const Request&, const Captures&);
  Reply control_requests(const Request&, const Captures&);
  Reply control_clear_requests(const Request&, const Captures&);
  Reply control_object(const Request& request, const Captures&);
  Reply control_clear_release(const Request&, const Captures&);
  Reply control_clear_scripts(const Request&, const Captures&);
  Reply control_session(const Request&, const Captures& captures);
  Reply control_support_requests(const Request&, const Captures&);
  Reply control_release(const Request&, const Captures&);
  Reply control_error_reports(const Request&, const Captures&);
  Reply control_metrics(const Request&, const Captures&);
  Reply control_analytics(const Request&, const Captures&);
  Reply control_gate_log(const Request&, const Captures&);
  Reply control_live(const Request&, const Captures& captures);
  Reply control_recording(const Request&, const Captures& captures);
  Reply add_script(const Captures&, json::Object& body);
  Reply set_config(const Captures&, json::Object& body);
  Reply set_signin(const Captures&, json::Object& body);
  Reply issue_tokens(const Captures&, json::Object& body);
  Reply expire_token(const Captures&, json::Object& body);
  Reply put_user(const Captures&, json::Object& body);
  Reply put_session(const Captures&, json::Object& body);
  Reply fail_session(const Captures& captures, json::Object& body);
  Reply set_user_event_groups(const Captures&, json::Object& body);
  Reply set_ticket_fields(const Captures&, json::Object& body);
  Reply set_integrations(const Captures&, json::Object& body);
  Reply set_login_sessions(const Captures&, json::Object& body);
  Reply live_send(const Captures& captures, json::Object& body);
  Reply live_drop(const Captures& captures, json::Object&);
  Reply live_pause(const Captures& captures, json::Object& body);
  Reply put_asset(const Captures&, json::Object& body);

  std::uint16_t https_port_ = 0;
  std::string session_id_key_ = "id";
  std::uint64_t next_session_ = 1;
  std::map<std::string, json::Object> users_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, json::Object> sessions_;
  std::map<std::string, json::Object> recordings_;
  std::map<std::string, std::map<std::string, std::string>> grants_;  // by object key
  std::map<std::string, StoredObject> objects_;
  std::filesystem::path data_dir_ = "local-service-data";
  std::uint64_t next_object_ = 1;
  bool keep_object_bodies_ = true;  // false: only size and SHA-256 ("object_bodies": "digest")
  std::map<std::string, Asset> assets_;  // by path
  std::map<std::string, Live> live_;  // by session id
  json::Array user_event_groups_;
  json::Array ticket_fields_;
  json::Array support_requests_;
  std::vector<Script> scripts_;
  std::vector<Request> log_;

  std::chrono::milliseconds processing_delay_{0};
  std::map<std::string, runtime::SystemTime> processing_due_;  // by session id

  std::optional<UpdateKey> update_key_;
  std::optional<json::Object> release_manifest_;

  std::string signin_user_id_;
  std::optional<std::string> signin_api_host_;
  bool integration_error_ = false;
  // The integration catalogue GET /integrations lists, in order.
  struct Integration {
    std::string id;
    std::string kind;  // "calendar" or "other"
    bool connected = false;
    std::optional<std::string> admin_block_reason;
  };
  std::vector<Integration> integrations_;

  json::Array error_envelopes_;
  json::Array metric_exports_;
  json::Array analytics_events_;
  json::Array analytics_profiles_;
  json::Object gates_;        // gate name -> bool, for every user
  json::Object experiments_;  // experiment name -> parameters, for every user
  std::map<std::string, std::pair<json::Object, json::Object>> user_gates_;  // by user id
  json::Array gate_initializations_;
  json::Array gate_exposures_;
  json::Array gate_events_;
  std::map<std::string, json::Object> user_metadata_;  // by user id
  std::map<std::string, json::Array> login_sessions_;  // by user id
  std::string saved_state_;  // the text last written to the state file
};

}  // namespace tolvex::local_service
