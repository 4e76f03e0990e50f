// Test support: starts the local service binary for a test and drives it
// through its control API, so that integration tests read like scenarios:
//
//   auto service = LocalService::start();
//   auto tokens = (*service)->mint_tokens();
//   (*service)->script({.method = "GET", .path = "/users/me", .replies = {{.status = 504, .count = 2}}});
//   auto client = (*service)->https();
//   auto r = client.get("/users/me", {bearer(tokens->access_token)});  // 504
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/value.h"
#include "support/https_client.h"
#include "support/temp_dir.h"

namespace tolvex::testing {

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
};

// One scripted answer; the fields mirror the control API's reply keys.
struct ScriptedReply {
  unsigned status = 200;
  std::vector<HttpHeader> headers;               // in order; Set-Cookie may repeat
  std::string body;
  std::optional<json::Value> body_json;          // replaces `body`, adds a JSON Content-Type
  std::optional<std::uint64_t> content_length;   // declared instead of the body's size
  bool omit_length = false;                      // no Content-Length; the close ends the body
  std::size_t chunk_size_bytes = 0;              // > 0: chunked transfer
  std::chrono::milliseconds chunk_pause{0};
  std::chrono::milliseconds delay{0};
  bool no_answer = false;
  bool close_before_answer = false;
  std::optional<std::size_t> close_after_body_bytes;
  bool pass_through = false;  // the service's own answer, with the misbehaviour above
  unsigned count = 1;         // how many requests this answer serves; 0: all of them
};

// Answers for requests whose method (empty: any), path pattern ("*" = one
// segment) and, when given, raw query match. The first script that matches
// and still has answers left wins.
struct Script {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  std::vector<ScriptedReply> replies;
};

// What the service kept of an uploaded object in digest form.
struct ObjectDigest {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  std::string file_name;
};

// How to start the service.
struct LocalServiceOptions {
  // The update-signing secret-key file (--update-key); empty: none, and
  // seeding a release is refused.
  std::filesystem::path update_key;
  // The service's data folder (--data-dir), where it keeps its state across
  // restarts; empty: a folder of its own temporary folder.
  std::filesystem::path data_dir;
};

// What the sign-in stand-in hands out (see the control API's /control/signin).
struct SignInSetup {
  std::string user_id = "1001";
  std::optional<std::string> api_host;  // added to the auth callback when given
  bool integration_error = false;       // the integration callback carries error=true
};

// One entry of the service's request log.
struct LoggedRequest {
  std::string listener;  // "https" or "http"
  std::string method;
  std::string target;    // raw, as sent
  std::vector<HttpHeader> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::string path() const { return target.substr(0, target.find('?')); }
};

// A running tolvex-local-service process with its TLS and port files in a
// temporary folder; the process is ended when the object goes away. The
// binary is $TOLVEX_LOCAL_SERVICE_BIN, else the one this build made.
// Not thread-safe: the control calls share one connection.
class LocalService {
 public:
  [[nodiscard]] static Result<std::unique_ptr<LocalService>> start(LocalServiceOptions options = {});
  // The binary that makes update-signing key pairs, built beside the service.
  [[nodiscard]] static std::filesystem::path keygen_binary();
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  [[nodiscard]] std::uint16_t https_port() const noexcept { return https_port_; }
  [[nodiscard]] std::uint16_t http_port() const noexcept { return http_port_; }
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_.path() / "tls" / "ca.pem"; }
  [[nodiscard]] std::filesystem::path folder() const { return dir_.path(); }
  // "https://127.0.0.1:<port>", the API base URL.
  [[nodiscard]] std::string https_base_url() const;
  // The development override's members (the file TOLVEX_CONFIG_OVERRIDE
  // names) that point a program at this service: every base URL, the
  // connectivity probe, the API and recordings host patterns and the CA.
  [[nodiscard]] json::Object program_override() const;
  // New clients: HTTPS trusting the test CA, and plain HTTP.
  [[nodiscard]] HttpClient https(std::string host = "127.0.0.1") const;
  [[nodiscard]] HttpClient http() const;

  // Control API.
  [[nodiscard]] Result<void> reset();
  [[nodiscard]] Result<TokenPair> mint_tokens(std::string user_id = {});
  [[nodiscard]] Result<void> expire_token(std::string_view token);
  [[nodiscard]] Result<void> seed_user(const json::Value& api_user);
  [[nodiscard]] Result<void> seed_session(const json::Value& session);
  [[nodiscard]] Result<void> seed_asset(std::string path, std::string body,
                                        std::string content_type = "application/octet-stream");
  [[nodiscard]] Result<void> set_session_id_key(std::string key);
  [[nodiscard]] Result<void> script(const Script& script);
  [[nodiscard]] Result<void> clear_scripts();
  [[nodiscard]] Result<std::vector<LoggedRequest>> requests();
  // Whether the request log holds a `method` request to `path` (false when
  // the log cannot be read).
  [[nodiscard]] bool has_logged(std::string_view method, std::string_view path);
  [[nodiscard]] Result<void> clear_requests();
  // The bytes stored under an object key by a presigned upload; nullopt when none.
  [[nodiscard]] Result<std::optional<std::string>> stored_object(std::string_view key);
  // The size, SHA-256 (lower-case hex) and file name of a stored upload;
  // nullopt when none.
  [[nodiscard]] Result<std::optional<ObjectDigest>> stored_object_digest(std::string_view key);
  // True: later uploads keep only their size and digest, not their bytes.
  [[nodiscard]] Result<void> keep_object_digests_only(bool digests_only);
  [[nodiscard]] Result<json::Value> session(std::string_view id);
  [[nodiscard]] Result<json::Value> recording(std::string_view id);
  // Ends a session as failed: `state` is "cancelled" or "error" ("errored" is
  // taken for "error").
  [[nodiscard]] Result<void> fail_session(std::string_view id, std::string_view state);
  // Sets a session's {"opt_out"?: bool, "report_content"?: bool}.
  [[nodiscard]] Result<void> set_session_flags(std::string_view id, const json::Value& flags);
  // Replaces the calendar meetings (backend form) and the ticket fields.
  [[nodiscard]] Result<void> set_user_event_groups(json::Array groups);
  [[nodiscard]] Result<void> set_ticket_fields(json::Array fields);
  // Replaces the integration catalogue: {"id","kind","connected"?,"admin_block_reason"?} each.
  [[nodiscard]] Result<void> set_integrations(json::Value integrations);
  // Replaces the user's sign-in sessions (entries with `ip_country`, `ip_region`).
  [[nodiscard]] Result<void> set_login_sessions(std::string_view user_id, json::Array sessions);
  // The support requests received, each with its form parts.
  [[nodiscard]] Result<json::Value> support_requests();
  // What the live-audio socket of a session received (see README.md).
  [[nodiscard]] Result<json::Value> live(std::string_view session_id);
  // Queues a text message (or, base64-encoded, a binary one) for the
  // session's live-audio socket.
  [[nodiscard]] Result<void> live_send(std::string_view session_id, std::string text);
  [[nodiscard]] Result<void> live_send_binary_base64(std::string_view session_id, std::string base64);
  // Ends the session's open live connection abruptly (no close frame, no TLS
  // close_notify); fails when none is open.
  [[nodiscard]] Result<void> live_drop(std::string_view session_id);
  // Stops (true) or resumes (false) reading the session's live sockets.
  [[nodiscard]] Result<void> live_pause(std::string_view session_id, bool paused);
  // How long an ended session's recording takes to become "completed".
  [[nodiscard]] Result<void> set_processing_delay(std::chrono::milliseconds delay);

  // Update feed: seeds the release {"version","notes"?,"pub_date"?,"platforms":
  // {key: {"file_name"?, "body"|"body_base64"}}} and answers its manifest;
  // clear_release makes /updates/latest.json answer 204 again.
  [[nodiscard]] Result<json::Value> seed_release(const json::Value& release);
  [[nodiscard]] Result<void> clear_release();
  // Sign-in stand-in.
  [[nodiscard]] Result<void> set_sign_in(const SignInSetup& setup);
  // What the telemetry sinks received, in arrival order: error-reporting
  // envelopes, metric exports, analytics {"events","profile_updates"}.
  [[nodiscard]] Result<json::Value> error_reports();
  [[nodiscard]] Result<json::Value> metric_exports();
  [[nodiscard]] Result<json::Value> analytics();
  // Feature gates: {"gates":{name:bool},"experiments":{name:{...}},"user_id"?};
  // gate_log answers {"initializations","exposures","events"}.
  [[nodiscard]] Result<void> set_gates(const json::Value& values);
  [[nodiscard]] Result<json::Value> gate_log();

 private:
  LocalService() = default;
  [[nodiscard]] Result<HttpResponse> control(std::string method, std::string target, std::string body = {});
  // The same, failing unless the answer is 2xx.
  [[nodiscard]] Result<HttpResponse> control_2xx(std::string method, std::string target, std::string body);
  [[nodiscard]] Result<void> control_ok(std::string method, std::string target, std::string body);
  [[nodiscard]] Result<json::Value> control_json(std::string method, std::string target, std::string body = {});

  TempDir dir_;
  int pid_ = -1;
  std::uint16_t https_port_ = 0;
  std::uint16_t http_port_ = 0;
  std::unique_ptr<HttpClient> control_client_;
};

}  // namespace tolvex::testing
