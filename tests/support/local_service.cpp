/*
 * Runs the local service as a child process and turns each scenario step of a test into an HTTP
 * request to its control API. start() spawns the binary, waits for its port file, reads both ports
 * from it and then creates the one plain-HTTP client that the control calls share. The calls go
 * through control(), most of them by way of control_2xx() and then control_ok() or control_json(),
 * which decide what counts as failure and whether the answer's body is kept. The process id lives
 * in the object, so every early return from start() after the spawn also ends the child.
 */
#include "support/local_service.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errno_text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/eventually.h"

// POSIX leaves it to the program to declare this; start() passes it on so that the child inherits
// the test's environment.
extern char** environ;

namespace tolvex::testing {
namespace {

// A file that is missing or cannot be opened gives an empty string, not an error. The failure
// messages in start() can therefore append the log without checking for it first.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Percent-encodes every byte outside the unreserved set, so a key or id stays one query value or
// one path segment: "a&b" becomes "a%26b" and "a/b" becomes "a%2Fb".
std::string query_escape(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // With a signed char, a byte from 0x80 up would be negative, which isalnum does not accept and
    // which would index outside the digit table below.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(digits[u >> 4]);
      out.push_back(digits[u & 15]);
    }
  }
  return out;
}

// Gathers 6 bits per character and emits a byte whenever 8 are there. For "TQ==", T is 19 and Q is
// 16, so acc is 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 gives 77, which is "M". The first "="
// ends the input, and the 4 bits left over are dropped.
Result<std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const std::size_t v = alphabet.find(c);
    if (v == std::string_view::npos) return fail("invalid Base64 in the request log");
    // At most 12 bits are pending at this point, so the 24-bit mask discards only bits that have
    // already been emitted and keeps acc from growing with the text.
    acc = ((acc << 6) | static_cast<unsigned>(v)) & 0xffffffU;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xffU));
    }
  }
  return out;
}

// Members left at their defaults are omitted, so the service sees only what the test asked for.
// Durations are sent as whole milliseconds.
json::Value reply_json(const ScriptedReply& r) {
  // The count is sent even when it is 0, because 0 has a meaning of its own: the reply serves all
  // requests.
  json::Object o{{"status", r.status}, {"count", r.count}};
  if (!r.headers.empty()) {
    // An array of [name, value] pairs rather than an object keeps the order and allows a name to
    // occur twice, as Set-Cookie may.
    json::Array headers;
    for (const auto& h : r.headers) headers.push_back(json::Array{h.name, h.value});
    o.set("headers", std::move(headers));
  }
  // A JSON body wins over a text one; the two are never sent together.
  if (r.body_json) {
    o.set("body_json", *r.body_json);
  } else if (!r.body.empty()) {
    o.set("body", r.body);
  }
  if (r.content_length) o.set("content_length", *r.content_length);
  if (r.omit_length) o.set("omit_length", true);
  if (r.chunk_size_bytes > 0) o.set("chunk_size", r.chunk_size_bytes);
  if (r.chunk_pause.count() > 0) o.set("chunk_pause_ms", r.chunk_pause.count());
  if (r.delay.count() > 0) o.set("delay_ms", r.delay.count());
  if (r.no_answer) o.set("no_answer", true);
  if (r.close_before_answer) o.set("close_before_answer", true);
  if (r.close_after_body_bytes) o.set("close_after_body_bytes", *r.close_after_body_bytes);
  if (r.pass_through) o.set("pass_through", true);
  return o;
}

std::filesystem::path service_binary() {
  // A variable that is set but empty counts as unset, so the built-in default applies.
  if (const char* env = std::getenv("TOLVEX_LOCAL_SERVICE_BIN"); env != nullptr && *env != '\0') return env;
#ifdef TOLVEX_LOCAL_SERVICE_DEFAULT_BIN
  return TOLVEX_LOCAL_SERVICE_DEFAULT_BIN;
#else
  return "tolvex-local-service";
#endif
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const { return find_header(headers, name); }

// Follows TOLVEX_LOCAL_SERVICE_BIN as well: with /b/tolvex-local-service the result is
// /b/tolvex-update-keygen.
std::filesystem::path LocalService::keygen_binary() { return service_binary().parent_path() / "tolvex-update-keygen"; }

Result<std::unique_ptr<LocalService>> LocalService::start(LocalServiceOptions options) {
  // The constructor is private, so std::make_unique cannot reach it. From here on the unique_ptr
  // cleans up on every failure path.
  std::unique_ptr<LocalService> service(new LocalService());
  const auto binary = service_binary();
  const auto port_file = service->dir_.path() / "ports.json";
  const auto log_file = service->dir_.path() / "service.log";
  const std::string tls_dir = (service->dir_.path() / "tls").string();
  // Both ports are requested as 0 and the real ones are learned from the port file, so a test has
  // no fixed port to agree on.
  std::vector<std::string> args{binary.string(), "--port", "0", "--http-port", "0", "--tls-dir", tls_dir,
                                "--port-file", port_file.string(), "--data-dir",
                                (options.data_dir.empty() ? service->dir_.path() / "data" : options.data_dir).string()};
  if (!options.update_key.empty()) {
    args.push_back("--update-key");
    args.push_back(options.update_key.string());
  }
  // The pointers refer to the strings inside args, so args must not change or go away before the
  // spawn. The list has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order of these two actions matters: stdout is opened on the log file first, and only then
  // is stderr made a copy of it. Both streams thus end up in the one log that the failure messages
  // quote.
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // The path is used as given, without a search through PATH. The error comes back as the return
  // value and not in errno, hence errno_text(rc) below.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("cannot start " + binary.string() + ": " + errno_text(rc));
  // Stored before anything else can fail, so that the destructor ends the child if a later step
  // returns an error.
  service->pid_ = pid;

  // The service writes the port file atomically once both listeners are up.
  bool exited = false;
  // The result of the wait is not used; the two checks after it tell an early exit from a time-out
  // by looking at the flag and the file.
  eventually(
      [&] {
        if (std::filesystem::exists(port_file)) return true;
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs and its pid once it has ended.
        // Noticing an early exit here spares the test the full 30 seconds.
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        return exited;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(5));
  if (exited) {
    // The waitpid above has already reaped the child, so its pid may be reused by another process;
    // clearing it keeps the destructor from signalling that one.
    service->pid_ = -1;
    return fail("the local service exited at start: " + read_text(log_file));
  }
  if (!std::filesystem::exists(port_file)) {
    return fail("the local service wrote no port file within 30 s: " + read_text(log_file));
  }
  auto ports = json::parse(read_text(port_file));
  if (!ports) return fail(ports.error().with_context("no usable port file"));
  const auto https = (*ports)["https"].as_u64();
  const auto http = (*ports)["http"].as_u64();
  if (!https || !http) return fail("the port file lacks its ports");
  service->https_port_ = static_cast<std::uint16_t>(*https);
  service->http_port_ = static_cast<std::uint16_t>(*http);
  // Created last because the port is known only now. Control traffic uses the plain listener and
  // so does not depend on the TLS files.
  service->control_client_ = std::make_unique<HttpClient>(HttpClient::http("127.0.0.1", service->http_port_));
  return service;
}

// The body runs before the members are destroyed, so the process has ended by the time dir_, which
// holds its files, goes away.
LocalService::~LocalService() {
  control_client_.reset();
  // The guard is essential: kill() with a pid of -1 would signal every process the user may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // The wait blocks until the child has ended and reaps it, so no zombie is left behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string LocalService::https_base_url() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

json::Object LocalService::program_override() const {
  const std::string base = https_base_url();
  const std::string port = std::to_string(https_port_);
  // The API-host test matches the pattern against the URL's host alone, so
  // the port is optional here.
  const std::string host_pattern = "^(https://)?127\\.0\\.0\\.1(:" + port + ")?(/.*)?$";
  json::Object members;
  members.set("api_base_url", json::Value(base));
  members.set("telemetry_base_url", json::Value(base));
  members.set("analytics_base_url", json::Value(base + "/telemetry/analytics"));
  members.set("feature_gate_base_url", json::Value(base + "/telemetry/gates"));
  members.set("web_app_origin", json::Value(base));
  members.set("update_feed_url", json::Value(base + "/updates/latest.json"));
  // Assembled by hand instead of from base, because the user part has to stand between the scheme
  // and the host.
  members.set("error_reporting_dsn", json::Value("https://0123456789abcdef0123456789abcdef@127.0.0.1:" + port + "/1"));
  members.set("connectivity_probe_url",
              json::Value("http://127.0.0.1:" + std::to_string(http_port_) + "/generate_204"));
  members.set("allowed_api_host_pattern", json::Value(host_pattern));
  members.set("recordings_host_pattern", json::Value(host_pattern));
  members.set("ca_file", json::Value(ca_file().string()));
  return members;
}

// The host is both the address to connect to and the name checked in the certificate. Each call
// gives a client with its own connection, separate from the control one.
HttpClient LocalService::https(std::string host) const { return HttpClient::https(std::move(host), https_port_, ca_file()); }

HttpClient LocalService::http() const { return HttpClient::http("127.0.0.1", http_port_); }

// Fails only when no complete answer arrives; any HTTP status is returned as a success, which lets
// stored_object() tell a 404 from other answers.
Result<HttpResponse> LocalService::control(std::string method, std::string target, std::string body) {
  std::vector<HttpHeader> headers;
  if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
  // The target is copied, not moved, because the error message below still needs it.
  auto r = control_client_->send({.method = std::move(method), .target = target, .headers = std::move(headers),
                                  .body = std::move(body)});
  if (!r) return fail(r.error().with_context("control request " + target));
  return r;
}

Result<HttpResponse> LocalService::control_2xx(std::string method, std::string target, std::string body) {
  auto r = control(std::move(method), target, std::move(body));
  if (!r) return fail(r.error());
  // Integer division keeps the hundreds digit: 204 / 100 is 2 and passes, 404 / 100 is 4 and
  // fails. The answer's body goes into the message to show the service's own reason.
  if (r->status / 100 != 2) return fail("control request " + target + " answered " + std::to_string(r->status) + ": " + r->body);
  return r;
}

Result<void> LocalService::control_ok(std::string method, std::string target, std::string body) {
  auto r = control_2xx(std::move(method), std::move(target), std::move(body));
  if (!r) return fail(r.error());
  return {};
}

// For calls whose answer matters: a 2xx answer whose body does not parse as JSON is a failure too.
Result<json::Value> LocalService::control_json(std::string method, std::string target, std::string body) {
  auto r = control_2xx(std::move(method), std::move(target), std::move(body));
  if (!r) return fail(r.error());
  return json::parse(r->body);
}

Result<void> LocalService::reset() { return control_ok("POST", "/control/reset", {}); }

Result<TokenPair> LocalService::mint_tokens(std::string user_id) {
  json::Object body;
  // Without a user id the member is left out rather than sent empty; the answer's user_id then
  // tells whom the tokens belong to.
  if (!user_id.empty()) body.set("user_id", user_id);
  auto v = control_json("POST", "/control/tokens", json::to_string(body));
  if (!v) return fail(v.error());
  const auto* access = (*v)["access_token"].as_string();
  const auto* refresh = (*v)["refresh_token"].as_string();
  const auto* user = (*v)["user_id"].as_string();
  if (access == nullptr || refresh == nullptr || user == nullptr) return fail("malformed token answer");
  // The three pointers refer to strings owned by v, so the pair is built from copies before v goes
  // out of scope.
  return TokenPair{*access, *refresh, *user};
}

Result<void> LocalService::expire_token(std::string_view token) {
  return control_ok("POST", "/control/tokens/expire", json::to_string(json::Object{{"token", token}}));
}

Result<void> LocalService::seed_user(const json::Value& api_user) {
  return control_ok("POST", "/control/users", json::to_string(api_user));
}

Result<void> LocalService::seed_session(const json::Value& session) {
  return control_ok("POST", "/control/sessions", json::to_string(session));
}

// Encodes 8 bits in, 6 bits out. For the single byte "M" (77), 77 >> 2 gives 19, "T"; the 2 bits
// left are shifted up by 4 to give 16, "Q"; padding to a multiple of four yields "TQ==".
Result<void> LocalService::seed_asset(std::string path, std::string body, std::string content_type) {
  // Base64 keeps binary assets intact inside the JSON text.
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  unsigned acc = 0;
  int bits = 0;
  for (const char c : body) {
    acc = ((acc << 8) | static_cast<unsigned char>(c)) & 0xffffffU;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      b64.push_back(alphabet[(acc >> bits) & 63U]);
    }
  }
  // Fills the last 2 or 4 bits up to 6 with zeros on the right; a body whose length is a multiple
  // of three leaves none over.
  if (bits > 0) b64.push_back(alphabet[(acc << (6 - bits)) & 63U]);
  while (b64.size() % 4 != 0) b64.push_back('=');
  return control_ok("POST", "/control/assets",
                    json::to_string(json::Object{{"path", std::move(path)},
                                                 {"body_base64", std::move(b64)},
                                                 {"content_type", std::move(content_type)}}));
}

Result<void> LocalService::set_session_id_key(std::string key) {
  return control_ok("POST", "/control/config", json::to_string(json::Object{{"session_id_key", std::move(key)}}));
}

Result<void> LocalService::script(const Script& s) {
  json::Array replies;
  for (const auto& r : s.replies) replies.push_back(reply_json(r));
  json::Object o{{"path", s.path}, {"replies", std::move(replies)}};
  // An empty method is omitted and so matches any. The query is tested for presence, not
  // emptiness, so a given but empty query is still sent as a condition.
  if (!s.method.empty()) o.set("method", s.method);
  if (s.query) o.set("query", *s.query);
  return control_ok("POST", "/control/scripts", json::to_string(o));
}

Result<void> LocalService::clear_scripts() { return control_ok("DELETE", "/control/scripts", {}); }

Result<std::vector<LoggedRequest>> LocalService::requests() {
  auto v = control_json("GET", "/control/requests");
  if (!v) return fail(v.error());
  const auto* entries = (*v)["requests"].as_array();
  if (entries == nullptr) return fail("malformed request log");
  std::vector<LoggedRequest> out;
  for (const json::Value& e : *entries) {
    LoggedRequest r;
    // A member that is absent or not a string becomes an empty string, so an incomplete entry does
    // not fail the whole call; a body that is not valid Base64 does.
    auto text = [&](std::string_view key) { return e[key].as_string() ? *e[key].as_string() : std::string(); };
    r.listener = text("listener");
    r.method = text("method");
    r.target = text("target");
    if (const auto* headers = e["headers"].as_array()) {
      for (const json::Value& h : *headers) {
        // A header entry is kept only when both its name and its value are strings.
        if (h[0].as_string() && h[1].as_string()) r.headers.push_back({*h[0].as_string(), *h[1].as_string()});
      }
    }
    auto body = base64_decode(text("body_base64"));
    if (!body) return fail(body.error());
    r.body = std::move(*body);
    out.push_back(std::move(r));
  }
  return out;
}

// Fetches the whole log anew on each call. The method must match exactly, and the query is
// ignored: a target of "/users/me?x=1" matches the path "/users/me".
bool LocalService::has_logged(std::string_view method, std::string_view path) {
  auto logged = requests();
  if (!logged) return false;
  for (const auto& r : *logged) {
    if (r.method == method && r.path() == path) return true;
  }
  return false;
}

Result<void> LocalService::clear_requests() { return control_ok("DELETE", "/control/requests", {}); }

// Uses control() directly, since a 404 is an ordinary result here and becomes nullopt. An object
// stored with no bytes gives an empty string instead.
Result<std::optional<std::string>> LocalService::stored_object(std::string_view key) {
  auto r = control("GET", "/control/objects?key=" + query_escape(key));
  if (!r) return fail(r.error());
  if (r->status == 404) return std::optional<std::string>();
  if (r->status != 200) return fail("stored object lookup answered " + std::to_string(r->status));
  return std::optional<std::string>(std::move(r->body));
}

// Has the same 404 rule as stored_object(), but asks for the digest form, whose answer is JSON and
// must carry all three members.
Result<std::optional<ObjectDigest>> LocalService::stored_object_digest(std::string_view key) {
  auto r = control("GET", "/control/objects?key=" + query_escape(key) + "&digest=1");
  if (!r) return fail(r.error());
  if (r->status == 404) return std::optional<ObjectDigest>();
  if (r->status != 200) return fail("stored object lookup answered " + std::to_string(r->status));
  auto v = json::parse(r->body);
  if (!v) return fail(v.error());
  const auto size = (*v)["size"].as_u64();
  const auto* sha = (*v)["sha256"].as_string();
  const auto* name = (*v)["file_name"].as_string();
  if (!size || sha == nullptr || name == nullptr) return fail("stored object digest without its members: " + r->body);
  return std::optional<ObjectDigest>(ObjectDigest{*size, *sha, *name});
}

Result<void> LocalService::keep_object_digests_only(bool digests_only) {
  return control_ok("POST", "/control/config",
                    json::to_string(json::Object{{"object_bodies", digests_only ? "digest" : "keep"}}));
}

Result<json::Value> LocalService::session(std::string_view id) {
  return control_json("GET", "/control/sessions/" + query_escape(id));
}

Result<json::Value> LocalService::recording(std::string_view id) {
  return control_json("GET", "/control/recordings/" + query_escape(id));
}

Result<void> LocalService::fail_session(std::string_view id, std::string_view state) {
  return control_ok("POST", "/control/sessions/" + query_escape(id) + "/fail",
                    json::to_string(json::Object{{"state", state}}));
}

Result<void> LocalService::set_session_flags(std::string_view id, const json::Value& flags) {
  return control_ok("POST", "/control/sessions/" + query_escape(id) + "/flags", json::to_string(flags));
}

Result<void> LocalService::set_user_event_groups(json::Array groups) {
  return control_ok("POST", "/control/user-event-groups", json::to_string(json::Object{{"groups", std::move(groups)}}));
}

Result<void> LocalService::set_ticket_fields(json::Array fields) {
  return control_ok("POST", "/control/ticket-fields", json::to_string(json::Object{{"fields", std::move(fields)}}));
}

Result<void> LocalService::set_integrations(json::Value integrations) {
  return control_ok("POST", "/control/integrations",
                    json::to_string(json::Object{{"integrations", std::move(integrations)}}));
}

Result<void> LocalService::set_login_sessions(std::string_view user_id, json::Array sessions) {
  return control_ok("POST", "/control/login-sessions",
                    json::to_string(json::Object{{"user_id", user_id}, {"sessions", std::move(sessions)}}));
}

Result<json::Value> LocalService::support_requests() { return control_json("GET", "/control/support-requests"); }

Result<json::Value> LocalService::live(std::string_view session_id) {
  return control_json("GET", "/control/live/" + query_escape(session_id));
}

Result<void> LocalService::live_send(std::string_view session_id, std::string text) {
  return control_ok("POST", "/control/live/" + query_escape(session_id) + "/send",
                    json::to_string(json::Object{{"text", std::move(text)}}));
}

// Shares its endpoint with live_send(); the member name in the body tells the two apart. The
// caller passes text that is already encoded, unlike seed_asset(), which encodes raw bytes itself.
Result<void> LocalService::live_send_binary_base64(std::string_view session_id, std::string base64) {
  return control_ok("POST", "/control/live/" + query_escape(session_id) + "/send",
                    json::to_string(json::Object{{"binary_base64", std::move(base64)}}));
}

Result<void> LocalService::live_drop(std::string_view session_id) {
  // The "{}" makes the body non-empty, so control() labels it as JSON.
  return control_ok("POST", "/control/live/" + query_escape(session_id) + "/drop", "{}");
}

Result<void> LocalService::live_pause(std::string_view session_id, bool paused) {
  return control_ok("POST", "/control/live/" + query_escape(session_id) + "/pause",
                    json::to_string(json::Object{{"paused", paused}}));
}

Result<void> LocalService::set_processing_delay(std::chrono::milliseconds delay) {
  return control_ok("POST", "/control/config", json::to_string(json::Object{{"processing_delay_ms", delay.count()}}));
}

Result<json::Value> LocalService::seed_release(const json::Value& release) {
  return control_json("POST", "/control/updates", json::to_string(release));
}

Result<void> LocalService::clear_release() { return control_ok("DELETE", "/control/updates", {}); }

Result<void> LocalService::set_sign_in(const SignInSetup& setup) {
  json::Object body{{"user_id", setup.user_id}, {"integration_error", setup.integration_error}};
  if (setup.api_host) body.set("api_host", *setup.api_host);
  return control_ok("POST", "/control/signin", json::to_string(body));
}

// Returns the list inside the answer, as metric_exports() does, whereas analytics() hands back the
// whole answer object.
Result<json::Value> LocalService::error_reports() {
  auto v = control_json("GET", "/control/error-reports");
  if (!v) return fail(v.error());
  return (*v)["envelopes"];
}

Result<json::Value> LocalService::metric_exports() {
  auto v = control_json("GET", "/control/metrics");
  if (!v) return fail(v.error());
  return (*v)["exports"];
}

Result<json::Value> LocalService::analytics() { return control_json("GET", "/control/analytics"); }

Result<void> LocalService::set_gates(const json::Value& values) {
  return control_ok("POST", "/control/gates", json::to_string(values));
}

Result<json::Value> LocalService::gate_log() { return control_json("GET", "/control/gates"); }

}  // namespace tolvex::testing
