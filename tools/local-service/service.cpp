/*
 * Plays an HTTP backend for sessions, recordings, users and live audio, whose behaviour can be
 * seeded, scripted and inspected over a control API. handle() is the way in for ordinary requests:
 * it brings overdue processing up to date, then gives control paths on the plain HTTP listener to
 * control(), while other requests are logged, offered to the scripts and finally passed to
 * route(). Control handlers and API handlers work on the same member maps, so what a control call
 * seeds is what a later API call reads. The live_* functions keep a per-session record of live
 * connections, which the control API reads and steers. reset() returns this state to its starting
 * point, and request methods other than GET and HEAD end with save_state().
 */
#include "service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "base/text.h"
#include "json/reader.h"
#include "platform/files.h"
#include "runtime/clock.h"
#include "json/writer.h"
#include "service_util.h"
#include "text_util.h"

namespace tolvex::local_service {
namespace {

// Seconds since the epoch of RFC 3339 UTC text ("YYYY-MM-DDTHH:MM:SS",
// then any fraction and "Z" or "+00:00", which are ignored). nullopt when the
// text does not start like that.
std::optional<std::int64_t> epoch_seconds(std::string_view text) {
  int y = 0;
  unsigned mo = 0, d = 0;
  int h = 0, mi = 0, sec = 0;
  // sscanf needs terminated text, which a string_view does not promise, so the part to parse is
  // copied. substr clamps, so shorter input gives a shorter copy and fails the size check below.
  const std::string copy(text.substr(0, 19));
  // The separator is matched by `%*1[Tt ]`, which consumes one character without storing it, so a
  // full match counts six conversions and not seven.
  if (copy.size() < 19 ||
      std::sscanf(copy.c_str(), "%4d-%2u-%2u%*1[Tt ]%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) {
    return std::nullopt;
  }
  using namespace std::chrono;
  // The calendar type catches dates that scan well but do not exist, such as 2023-02-30.
  const year_month_day ymd{year{y}, month{mo}, day{d}};
  if (!ymd.ok()) return std::nullopt;
  // Whole days are turned into seconds and the time of day is added. "1970-01-02T00:01:05Z" gives
  // 1 * 86400 + 0 + 60 + 5 = 86465.
  return sys_days{ymd}.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + sec;
}

// True when `time` (a member text) lies after `after` (a query value); a
// missing bound admits everything, a missing or unreadable time nothing.
bool later_than(const std::optional<std::string>& time, const std::optional<std::string>& after) {
  // The comparison is strict and works on whole seconds, because epoch_seconds() drops fractions:
  // 10:00:00.900 does not lie after 10:00:00.100. A bound that is present but unreadable admits
  // nothing, unlike the bounds in list_user_event_groups(), where an unreadable one is ignored.
  if (!after) return true;
  if (!time) return false;
  const auto t = epoch_seconds(*time);
  const auto a = epoch_seconds(*after);
  return t && a && *t > *a;
}

// The parts of a multipart/form-data request body, or why it is not one.
Result<std::vector<FormPart>> form_parts(const Request& request) {
  // A missing Content-Type header and one without a boundary end in the same error, since the body
  // cannot be split into parts in either case.
  const auto type = request.header("Content-Type");
  const auto boundary = type ? multipart_boundary(*type) : std::nullopt;
  if (!boundary) return fail("expected a multipart/form-data body");
  return parse_multipart(request.body, *boundary);
}

std::string_view listener_name(Listener l) { return l == Listener::https ? "https" : "http"; }

// Reads one scripted answer (see README.md, "Scripts").
Result<Reply> read_reply(const json::Object& o) {
  // Starts from a default Reply and fills in what the script names, so an empty object is a plain
  // 200. An error return makes add_script() refuse the whole script.
  Reply reply;
  reply.status = static_cast<unsigned>(u64_member(o, "status").value_or(200));
  if (reply.status < 100 || reply.status > 999) return fail("status out of range");
  if (const json::Value* headers = o.find("headers")) {
    if (!headers->is_array()) return fail("headers must be an array of [name, value] pairs");
    for (const json::Value& pair : *headers->as_array()) {
      if (!pair[0].is_string() || !pair[1].is_string()) return fail("headers must be an array of [name, value] pairs");
      reply.headers.push_back({*pair[0].as_string(), *pair[1].as_string()});
    }
  }
  if (auto body = string_member(o, "body")) reply.body = std::move(*body);
  // Read after "body", so "body_json" wins when both are given. The JSON content type is added
  // only if the script named none, which lets a script send JSON under a deliberately different
  // type.
  if (const json::Value* body = o.find("body_json")) {
    reply.body = json::to_string(*body);
    if (!net::find_header(reply.headers, "Content-Type")) reply.headers.push_back({"Content-Type", "application/json"});
  }
  // Left unset when the script does not give it, so that a declared length of 0 stays distinct
  // from no declared length.
  reply.declared_length = u64_member(o, "content_length");
  reply.omit_length = bool_member(o, "omit_length");
  reply.chunk_size_bytes = static_cast<std::size_t>(u64_member(o, "chunk_size").value_or(0));
  reply.chunk_pause = std::chrono::milliseconds(u64_member(o, "chunk_pause_ms").value_or(0));
  reply.delay = std::chrono::milliseconds(u64_member(o, "delay_ms").value_or(0));
  reply.no_answer = bool_member(o, "no_answer");
  reply.close_before_answer = bool_member(o, "close_before_answer");
  // Assigned only when present, because 0 is a meaningful value here: close before the first body
  // byte.
  if (auto n = u64_member(o, "close_after_body_bytes")) reply.close_after_body_bytes = static_cast<std::size_t>(*n);
  return reply;
}

// The body is logged as base64 because it may hold arbitrary bytes, such as audio or a multipart
// file, that JSON text cannot carry unchanged.
json::Value logged(const Request& r) {
  json::Array headers;
  for (const auto& h : r.headers) headers.push_back(json::Array{h.name, h.value});
  return json::Object{{"listener", listener_name(r.listener)},
                      {"method", r.method},
                      {"target", r.target},
                      {"headers", std::move(headers)},
                      {"body_base64", base64_encode(r.body)}};
}

// Replaces `target` with the array the body holds under `key`.
Reply replace_list(const json::Object& body, const char* key, json::Array& target) {
  // The target is touched only after the check, so a refused request leaves the earlier list in
  // place. The elements themselves are not checked, so readers of the list must cope with entries
  // of another type.
  const json::Value* list = body.find(key);
  if (list == nullptr || !list->is_array()) return error_reply(400, std::string("give \"") + key + "\" as an array");
  target = *list->as_array();
  return Reply::empty(204);
}

}  // namespace

// Construction goes through reset(), so a new service and a reset one start from the same state. A
// new member with a starting value belongs in reset() too, or it will survive a reset.
Service::Service() { reset(); }

// Puts the state back to its defaults, including the session counter, so the next created session
// is "session-1" again. The default user is created again at the end because clearing the users
// removed it, while sign-in, token issue and seeded sessions fall back to its id.
void Service::reset() {
  session_id_key_ = "id";
  next_session_ = 1;
  users_.clear();
  tokens_.clear();
  sessions_.clear();
  recordings_.clear();
  grants_.clear();
  // The files must go before the map is cleared, since the map entries hold their paths. The
  // error_code overload keeps a file that is already gone from throwing and cutting the reset
  // short.
  for (const auto& [key, object] : objects_) {
    std::error_code ec;
    if (object.file) std::filesystem::remove(*object.file, ec);
  }
  objects_.clear();
  keep_object_bodies_ = true;
  assets_.clear();
  live_.clear();
  user_event_groups_.clear();
  ticket_fields_.clear();
  support_requests_.clear();
  scripts_.clear();
  log_.clear();
  processing_delay_ = std::chrono::milliseconds(0);
  processing_due_.clear();
  release_manifest_.reset();
  signin_user_id_ = std::string(kDefaultUserId);
  signin_api_host_.reset();
  integration_error_ = false;
  reset_integrations();
  error_envelopes_.clear();
  metric_exports_.clear();
  analytics_events_.clear();
  analytics_profiles_.clear();
  gates_ = json::Object{};
  experiments_ = json::Object{};
  user_gates_.clear();
  gate_initializations_.clear();
  gate_exposures_.clear();
  gate_events_.clear();
  user_metadata_.clear();
  login_sessions_.clear();
  (void)default_user();
}

// Timestamps and due times both come from this one clock, so they can be compared with each other.
runtime::SystemTime Service::now() const { return runtime::clock().utc_now(); }

// Begins the wait that ends in "completed". Callers set or check "pending" first; with a delay
// this function leaves that status alone and only notes the due time, which advance_processing()
// acts on later. Calling it again for the same session replaces the due time, so the wait starts
// over.
void Service::start_processing(const std::string& session_id, json::Object& session) {
  const runtime::SystemTime at = now();
  // Without a delay the session is completed on the spot. The erase removes a due time noted
  // earlier under a longer delay, which would otherwise linger after the work is done.
  if (processing_delay_.count() <= 0) {
    session.set("processing_status", "completed");
    session.set("completed_at", time_text(at));
    processing_due_.erase(session_id);
    return;
  }
  processing_due_[session_id] = at + processing_delay_;
}

// Completes the sessions whose due time has come. There is no timer: handle() calls this at the
// start of each request, so a completion becomes visible with the first request at or after its
// due time.
void Service::advance_processing() {
  const runtime::SystemTime at = now();
  for (auto it = processing_due_.begin(); it != processing_due_.end();) {
    if (it->second > at) {
      ++it;
      continue;
    }
    // The session may have been deleted, replaced or changed since the due time was noted. In that
    // case nothing is set and the stale entry is simply dropped below.
    if (auto s = sessions_.find(it->first);
        s != sessions_.end() && string_member(s->second, "processing_status") == "pending") {
      s->second.set("processing_status", "completed");
      // Stamped with the due time, not the current time, so the result does not depend on when the
      // next request happens to arrive. With a due time of 10:00:05 and the next request at
      // 10:00:30, "completed_at" is 10:00:05.
      s->second.set("completed_at", time_text(it->second));
    }
    // erase() returns the next entry, which is why the loop header does not advance the iterator
    // itself.
    it = processing_due_.erase(it);
  }
}

// Creates the user only when it is missing, so a default user replaced through put_user() is
// returned as it was seeded.
json::Object& Service::default_user() {
  auto it = users_.find(std::string(kDefaultUserId));
  if (it == users_.end()) {
    json::Object user{{"id", kDefaultUserId},
                      {"billing_account", json::Object{{"plan", "free"}}},
                      {"email", "demo.user@example.com"},
                      {"first_name", "Demo"},
                      {"last_name", "User"},
                      {"gdpr", false},
                      {"preferred_report_language", "en"}};
    it = users_.emplace(std::string(kDefaultUserId), std::move(user)).first;
  }
  return it->second;
}

Reply Service::handle(const Request& request) {
  // Must come first, so that the scripts, the API and the control handlers all see sessions whose
  // processing is due as completed.
  advance_processing();
  Reply reply = [&] {
    // Control requests return before the log and the scripts, so inspecting the service neither
    // adds to the log nor uses up a script step. The same path on the HTTPS listener gets no such
    // treatment and is handled like an ordinary request.
    if (request.listener == Listener::http && request.path.starts_with("/control/")) return control(request);
    log_.push_back(request);
    if (auto scripted_reply = scripted(request)) return std::move(*scripted_reply);
    return route(request);
  }();
  // Runs after the reply has been built, so that the saved state includes what this request
  // changed. It does not look at the status, so a refused POST saves as well.
  if (request.method != "GET" && request.method != "HEAD") save_state();
  return reply;
}

// Finds the step that answers this request and uses up one of its turns. Scripts are tried in the
// order they were added, and a script whose steps are spent is passed over, so a later one can
// take its place. With steps of count 2 and 1, matching requests one and two get the first step,
// the third gets the second, and the fourth moves on to the next script. The pointer refers into
// `scripts_` and is good only until that list changes.
Service::Step* Service::take_step(const Request& request) {
  for (Script& script : scripts_) {
    // An absent method or query matches everything. A given query is compared as one whole string,
    // so the same parameters in another order do not match.
    if (script.method && *script.method != request.method) continue;
    if (script.query && *script.query != request.query) continue;
    if (!match_path(script.path, request.path)) continue;
    auto step = std::find_if(script.steps.begin(), script.steps.end(),
                             [](const Step& s) { return s.forever || s.remaining > 0; });
    // Steps are used from front to back, and a `forever` step is found each time, so steps placed
    // after it are not reached.
    if (step == script.steps.end()) continue;
    if (!step->forever) --step->remaining;
    return &*step;
  }
  return nullptr;
}

// Returns nothing when no script applies, which sends handle() on to route(). A pass-through step
// lets the real handler run with its effects on the state and then changes only how the answer is
// delivered. `step` is still read after route() has run, so handlers reached from there must not
// alter `scripts_`.
std::optional<Reply> Service::scripted(const Request& request) {
  Step* step = take_step(request);
  if (step == nullptr) return std::nullopt;
  if (!step->pass_through) return step->reply;
  return with_misbehaviour(route(request), step->reply);
}

// Keeps the real status and body and takes the delivery settings from the step. These are
// overwritten even where the step left them at their defaults. Headers are appended, not replaced,
// so a name the real reply already has will appear twice.
Reply Service::with_misbehaviour(Reply real, const Reply& step) {
  real.delay = step.delay;
  real.chunk_size_bytes = step.chunk_size_bytes;
  real.chunk_pause = step.chunk_pause;
  real.no_answer = step.no_answer;
  real.close_before_answer = step.close_before_answer;
  real.close_after_body_bytes = step.close_after_body_bytes;
  real.omit_length = step.omit_length;
  real.declared_length = step.declared_length;
  for (const auto& h : step.headers) real.headers.push_back(h);
  return real;
}

// ---- tokens

std::string Service::mint(const std::string& user_id, bool refresh) {
  // The prefix only helps a reader tell the kinds apart; checks go by the stored `refresh` flag. A
  // new token leaves the user's earlier ones valid.
  std::string token = (refresh ? "rt-" : "at-") + random_hex(16);
  tokens_[token] = Token{user_id, refresh, false};
  return token;
}

Service::Pair Service::mint_pair(const std::string& user_id) {
  return Pair{mint(user_id, false), mint(user_id, true)};
}

// An unknown token, an expired one and one of the wrong kind all give null, so callers answer them
// alike. The kind check keeps a refresh token from opening API routes and an access token from
// minting new ones.
const Service::Token* Service::valid_token(const std::string& token, bool refresh) const {
  const auto it = tokens_.find(token);
  if (it == tokens_.end() || it->second.expired || it->second.refresh != refresh) return nullptr;
  return &it->second;
}

// ---- routing

Reply Service::route(const Request& request) {
  // Apart from control paths, which handle() has already taken, the plain HTTP listener answers
  // only the connectivity probe. The API below is reachable over HTTPS alone.
  if (request.listener == Listener::http) {
    if (request.path == "/generate_204" && (request.method == "HEAD" || request.method == "GET")) {
      return Reply::empty(204);
    }
    return not_found();
  }
  // Stands before the bearer check because this request carries a refresh token, which the check
  // for an access token further down would refuse.
  if (request.path == "/users/me/token") {
    if (request.method != "POST") return error_reply(405, "method not allowed");
    return refresh_token(request);
  }
  // A POST is streamed (Service::stream); anything else is refused.
  if (request.path == "/storage/upload") return error_reply(405, "method not allowed");
  // Assets are found by exact path and need no token. Because they come before the route table, an
  // asset seeded at an API path hides that path's GET, while its other methods still reach the
  // API.
  if (const auto asset = assets_.find(request.path);
      asset != assets_.end() && (request.method == "GET" || request.method == "HEAD")) {
    Reply reply;
    reply.status = 200;
    reply.headers.push_back({"Content-Type", asset->second.content_type});
    reply.body = asset->second.body;
    return reply;
  }

  if (auto reply = route_unauthenticated(request)) return std::move(*reply);

  static constexpr Route routes[] = {
      {"GET", "/users/me", &Service::get_user},
      {"GET", "/users/me/metadata", &Service::get_user_metadata},
      {"PATCH", "/users/me/metadata", &Service::patch_user_metadata},
      {"GET", "/users/me/login-sessions", &Service::login_sessions},
      {"GET", "/user-event-groups", &Service::list_user_event_groups},
      {"POST", "/sessions", &Service::create_session},
      {"GET", "/sessions", &Service::list_sessions},
      {"GET", "/sessions/poll/recent", &Service::poll_recent},
      {"GET", "/sessions/poll/own-recent-incomplete", &Service::poll_own_incomplete},
      {"PATCH", "/sessions/*/user_event_group/*", &Service::associate_user_event_group},
      {"PUT", "/sessions/*/audio/*", &Service::put_audio_frame},
      {"POST", "/sessions/*/batch_frames_metadata", &Service::empty_object},
      {"GET", "/sessions/*/bot-poll", &Service::empty_object},
      {"GET", "/sessions/*/access", &Service::get_session_access},
      {"POST", "/sessions/*/share", &Service::share_session},
      {"GET", "/integrations/zendesk/ticket-fields", &Service::ticket_fields},
      {"POST", "/integrations/zendesk/requests", &Service::support_request},
      {"GET", "/integrations", &Service::list_integrations},
      {"POST", "/meetings/assistant", &Service::add_meeting_assistant},
      {"GET", "/sessions/*", &Service::get_session},
      {"PATCH", "/sessions/*", &Service::patch_session},
      {"DELETE", "/sessions/*", &Service::delete_session},
      {"POST", "/recordings/generate-presigned-post", &Service::presign_recording},
      {"POST", "/crash-reports/generate-presigned-post", &Service::presign_crash_report},
      {"POST", "/recordings", &Service::create_recording},
      {"GET", "/recordings/*", &Service::get_recording},
  };
  // Checked before the table is searched, so a request without a valid access token gets the
  // unauthorized answer even for a path that does not exist.
  const auto bearer = request.bearer_token();
  const Token* token = bearer ? valid_token(*bearer, false) : nullptr;
  if (token == nullptr) return unauthorized();
  // Tells a wrong method from a wrong path: DELETE on "/users/me" matches a row's path but not its
  // method and gives 405, while a path that no row matches gives the not-found reply.
  bool path_known = false;
  for (const Route& r : routes) {
    auto captures = match_path(r.pattern, request.path);
    if (!captures) continue;
    path_known = true;
    if (request.method != r.method) continue;
    // The handler receives the user id by reference from the token's entry, so a handler must not
    // remove that entry while it still uses the id.
    return (this->*r.handler)(request, *captures, token->user_id);
  }
  return path_known ? error_reply(405, "method not allowed") : not_found();
}

// ---- backend API

Reply Service::refresh_token(const Request& request) {
  // The presence of an Authorization header picks one of two forms. With it, the refresh token is
  // the bearer and the new access token comes back as a cookie with an empty body. Without it, the
  // refresh token is read from the JSON body and the answer is JSON. A bad header is refused
  // outright, without a look at the body.
  if (request.header("Authorization")) {
    const auto bearer = request.bearer_token();
    const Token* refresh = bearer ? valid_token(*bearer, true) : nullptr;
    if (refresh == nullptr) return unauthorized();
    const std::string access = mint(refresh->user_id, false);
    Reply reply = Reply::empty(200);
    reply.headers.push_back({"Set-Cookie", "access_token=" + access + "; Path=/; Secure; HttpOnly"});
    return reply;
  }
  auto body = body_object(request);
  if (!body) return unauthorized();
  const auto given = string_member(*body, "refresh_token");
  const Token* refresh = given ? valid_token(*given, true) : nullptr;
  if (refresh == nullptr) return unauthorized();
  const std::string access = mint(refresh->user_id, false);
  // The refresh token is handed back unchanged and stays valid, so a client may use it repeatedly
  // until it is expired through the control API or cleared by a reset.
  return json_reply(200, json::Object{{"access_token", access}, {"refresh_token", *given}});
}

Reply Service::get_user(const Request&, const Captures&, const std::string& user_id) {
  const auto it = users_.find(user_id);
  if (it == users_.end()) return not_found();
  return json_reply(200, it->second);
}

// The user's metadata record: `{}` until a PATCH sets keys; a PATCH merges its
// object's keys over it and answers the whole record.
Reply Service::get_user_metadata(const Request&, const Captures&, const std::string& user_id) {
  // Looks the record up without creating one, so reading leaves the state as it was.
  const auto it = user_metadata_.find(user_id);
  return json_reply(200, it == user_metadata_.end() ? json::Object{} : it->second);
}

// The user's sign-in sessions as seeded (each with `ip_country` and `ip_region`).
Reply Service::login_sessions(const Request&, const Captures&, const std::string& user_id) {
  const auto it = login_sessions_.find(user_id);
  return json_reply(200, it == login_sessions_.end() ? json::Array{} : it->second);
}

Reply Service::patch_user_metadata(const Request& request, const Captures&, const std::string& user_id) {
  auto body = body_object(request);
  if (!body) return error_reply(400, body.error().message());
  // operator[] creates an empty record on a user's first PATCH. It comes after the body check, so
  // a refused body creates nothing.
  json::Object& record = user_metadata_[user_id];
  overlay(record, *body);
  return json_reply(200, record);
}

// New sessions start as "pending" with a null processing status. That status stays null until a
// recording is registered, which is what lets patch_session() tell whether there is anything to
// process.
Reply Service::create_session(const Request& request, const Captures&, const std::string& user_id) {
  auto body = body_object(request);
  if (!body) return error_reply(400, body.error().message());
  // The counter moves only once the body has been accepted, so a refused request does not leave a
  // gap in the numbering.
  std::string id = "session-" + std::to_string(next_session_++);
  json::Object session{{"id", id},
                       {"user_id", user_id},
                       {"title", string_member(*body, "title").value_or("")},
                       {"meeting_id", string_member(*body, "meeting_id").value_or("")},
                       {"meeting_platform", string_member(*body, "meeting_platform").value_or("desktop")},
                       {"creation_reason", string_member(*body, "creation_reason").value_or("")},
                       {"opt_out", false},
                       {"report_content", false},
                       {"state", "pending"},
                       {"processing_status", nullptr},
                       {"start_time", time_text(now())},
                       {"end_time", nullptr}};
  // The stored copy keeps "id" whatever key is configured, because report_entry() and the other
  // readers rely on that name. Only the answer below is renamed.
  sessions_[id] = session;
  // With the key set to "sessionId", the answer carries "sessionId": "session-1" in place of "id"
  // and is otherwise the same. The values can be moved out because the map already holds its own
  // copy.
  if (session_id_key_ != "id") {
    session.erase("id");
    json::Object answer{{session_id_key_, id}};
    for (auto& [k, v] : session) answer.set(k, std::move(v));
    return json_reply(201, answer);
  }
  return json_reply(201, session);
}

Reply Service::get_session(const Request&, const Captures& captures, const std::string&) {
  const auto it = sessions_.find(captures[0]);
  if (it == sessions_.end()) return not_found();
  return json_reply(200, it->second);
}

Reply Service::patch_session(const Request& request, const Captures& captures, const std::string&) {
  const auto it = sessions_.find(captures[0]);
  if (it == sessions_.end()) return not_found();
  auto body = body_object(request);
  if (!body) return error_reply(400, body.error().message());
  json::Object& session = it->second;
  if (const json::Value* state = body->find("state")) {
    if (!state->is_string() || *state->as_string() != "ended") return error_reply(400, "only \"ended\" can be set");
    session.set("state", "ended");
    if (auto end = string_member(*body, "end_time")) session.set("end_time", *end);
    // Covers the case where the recording was registered before the session ended. The opposite
    // order, ending first and registering afterwards, is handled in create_recording(). A session
    // without a recording is not "pending" here, so ending it starts nothing.
    if (string_member(session, "processing_status") == "pending") start_processing(captures[0], session);
  }
  if (const json::Value* title = body->find("title")) {
    if (!title->is_string()) return error_reply(400, "title must be text");
    session.set("title", *title);
  }
  return json_reply(200, session);
}

Reply Service::delete_session(const Request&, const Captures& captures, const std::string&) {
  // Only the session itself goes. Its recordings stay, and a due time left behind is discarded by
  // advance_processing().
  if (sessions_.erase(captures[0]) == 0) return not_found();
  return Reply::empty(204);
}

// Grants one upload key and remembers the exact form fields that must come back with it. The
// policy and signature are random text whose only use is the equality check in
// finish_storage_upload(). The URL is built from `https_port_`, so that must hold the listener's
// real port before a grant is requested.
Reply Service::presign(const std::string& key, const std::string& id) {
  std::map<std::string, std::string> fields{
      {"key", key}, {"policy", random_hex(24)}, {"x-signature", random_hex(32)}};
  json::Object field_object;
  // The answer's copy has to be filled before the map is moved into `grants_` on the next line.
  for (const auto& [name, value] : fields) field_object.set(name, value);
  grants_[key] = std::move(fields);
  return json_reply(200, json::Object{{"url", "https://127.0.0.1:" + std::to_string(https_port_) + "/storage/upload"},
                                      {"fields", std::move(field_object)},
                                      {"recording_id", id}});
}

Reply Service::presign_recording(const Request& request, const Captures&, const std::string&) {
  const auto session_id = request.query_param("session_id");
  const auto filename = request.query_param("recording_filename");
  if (!session_id || session_id->empty() || !filename || filename->empty()) {
    return error_reply(400, "session_id and recording_filename are required");
  }
  // The fresh id is part of the key, so uploading the same file name twice for one session gives
  // two separate objects. The session is not looked up, and an unknown id is accepted.
  const std::string id = "rec-" + random_hex(8);
  return presign("recordings/" + *session_id + "/" + id + "/" + *filename, id);
}

Reply Service::presign_crash_report(const Request&, const Captures&, const std::string&) {
  const std::string id = "crash-" + random_hex(8);
  return presign("crash-reports/" + id, id);
}

// Takes over the uploaded object together with its file on disk. A refused upload has its file
// deleted here, and an accepted one passes to `objects_`, which keeps the path until the object is
// replaced or the service is reset. A new refusal path must go through `refuse`, or the file stays
// behind.
Reply Service::finish_storage_upload(const std::map<std::string, std::string>& fields, StoredObject object) {
  const auto refuse = [&](unsigned status, std::string_view message) {
    if (object.file) {
      std::error_code ec;
      std::filesystem::remove(*object.file, ec);
    }
    return error_reply(status, message);
  };
  const auto key = fields.find("key");
  if (key == fields.end()) return refuse(403, "no key field");
  const auto grant = grants_.find(key->second);
  if (grant == grants_.end()) return refuse(403, "no upload was granted for this key");
  // Each granted field must come back with the same value; form fields beyond those are ignored.
  // The grant is not used up, so a client may repeat an upload under the same key.
  for (const auto& [name, value] : grant->second) {
    const auto given = fields.find(name);
    if (given == fields.end()) return refuse(403, "missing form field " + name);
    if (given->second != value) return refuse(403, "form field " + name + " does not match its grant");
  }
  // Assigning the new object overwrites the old path, so the old file has to be removed first or
  // nothing would refer to it any more.
  if (auto old = objects_.find(key->second); old != objects_.end() && old->second.file) {
    std::error_code ec;
    std::filesystem::remove(*old->second.file, ec);
  }
  objects_[key->second] = std::move(object);
  return Reply::empty(204);
}

Reply Service::create_recording(const Request& request, const Captures&, const std::string&) {
  auto body = body_object(request);
  if (!body) return error_reply(400, body.error().message());
  const auto session_id = string_member(*body, "session_id");
  if (!session_id) return error_reply(400, "session_id is required");
  // The client may choose the id; an empty or missing one is replaced by a random one. An id
  // already in use is refused with 409, so a repeated registration cannot overwrite the first.
  std::string id = string_member(*body, "id").value_or("");
  if (id.empty()) id = "rec-" + random_hex(8);
  if (recordings_.contains(id)) return error_reply(409, "recording already exists");
  json::Object record{{"id", id}, {"session_id", *session_id}};
  // Copied as given, whatever their type, and left out of the record when the body does not have
  // them.
  for (const char* key : {"file_name", "title", "start_time", "end_time", "calendar_event_id"}) {
    if (const json::Value* v = body->find(key)) record.set(key, *v);
  }
  // A registered recording is "pending" until its session has ended and the
  // processing delay has passed.
  std::string status = "pending";
  // Registering is what makes a session "pending", unless it is already completed. If the session
  // has ended, processing starts now; otherwise patch_session() starts it later. A second
  // recording registered during the wait starts the delay again. For an unknown session the
  // recording just stays "pending".
  if (const auto session = sessions_.find(*session_id); session != sessions_.end()) {
    if (string_member(session->second, "processing_status") != "completed") {
      session->second.set("processing_status", "pending");
      if (string_member(session->second, "state") == "ended") start_processing(*session_id, session->second);
    }
    // Read back from the session because start_processing() may have finished at once: with no
    // delay and an ended session, the answer already says "completed".
    status = string_member(session->second, "processing_status").value_or("pending");
  }
  record.set("processing_status", status);
  recordings_[id] = record;
  return json_reply(201, record);
}

Reply Service::get_recording(const Request&, const Captures& captures, const std::string&) {
  const auto it = recordings_.find(captures[0]);
  if (it == recordings_.end()) return not_found();
  // The stored status is a snapshot from registration, so a copy is given the session's current
  // status and the stored record stays as it was. If the session is gone or has no status text,
  // the snapshot is what the client sees.
  json::Object record = it->second;
  if (const auto session_id = string_member(record, "session_id")) {
    if (const auto s = sessions_.find(*session_id); s != sessions_.end()) {
      if (auto status = string_member(s->second, "processing_status")) record.set("processing_status", *status);
    }
  }
  return json_reply(200, record);
}

namespace {

// One entry of the recent-report polls.
json::Value report_entry(const json::Object& session) {
  // These members are sent as null when the session has no text for them, so the key is present in
  // each entry. The others fall back to a text value instead.
  auto text_or_null = [&](std::string_view key) -> json::Value {
    if (auto v = string_member(session, key)) return *v;
    return nullptr;
  };
  return json::Object{{"session_id", text_or_null("id")},
                      {"title", string_member(session, "title").value_or("")},
                      {"start_time", string_member(session, "start_time").value_or("")},
                      {"end_time", text_or_null("end_time")},
                      {"meeting_platform", string_member(session, "meeting_platform").value_or("desktop")},
                      {"state", string_member(session, "state").value_or("")},
                      {"processing_status", text_or_null("processing_status")},
                      {"live_link", text_or_null("live_link")}};
}

}  // namespace

Reply Service::list_user_event_groups(const Request& request, const Captures&, const std::string&) {
  const auto start = request.query_param("start_date");
  const auto end = request.query_param("end_date");
  // Groups that start inside [start_date, end_date]; missing or unreadable
  // bounds and times admit the group.
  const std::int64_t lo = (start ? epoch_seconds(*start) : std::nullopt).value_or(INT64_MIN);
  // A missing or unreadable bound becomes the largest possible value, so the comparison below
  // needs no special case. The lower bound does the same with the smallest.
  const std::int64_t hi = (end ? epoch_seconds(*end) : std::nullopt).value_or(INT64_MAX);
  json::Array out;
  for (const json::Value& group : user_event_groups_) {
    const auto* object = group.as_object();
    // The seeded list is not checked element by element, so an entry may not be an object. Such an
    // entry has no start time and is therefore listed.
    const auto begins = object ? string_member(*object, "start_time") : std::nullopt;
    const auto t = begins ? epoch_seconds(*begins) : std::nullopt;
    // Both ends are inclusive: a group starting in exactly the second given by `start_date` or
    // `end_date` is kept.
    if (t.has_value() && (t.value() < lo || t.value() > hi)) continue;
    out.push_back(group);
  }
  return json_reply(200, out);
}

Reply Service::list_sessions(const Request& request, const Captures&, const std::string& user_id) {
  const auto view = request.query_param("view");
  json::Array out;
  for (const auto& [id, session] : sessions_) {
    // A session without an owner counts as the caller's own, so it is listed for each user. The
    // two polls below use the same rule.
    if (string_member(session, "user_id").value_or(user_id) != user_id) continue;
    // Only the value "active" filters. A missing view or another value lists the user's sessions
    // in all states.
    if (view == "active" && string_member(session, "state") != "active") continue;
    out.push_back(session);
  }
  return json_reply(200, out);
}

Reply Service::associate_user_event_group(const Request& request, const Captures& captures, const std::string&) {
  const auto it = sessions_.find(captures[0]);
  if (it == sessions_.end()) return not_found();
  auto body = body_object(request);
  if (!body) return error_reply(400, body.error().message());
  // "auto_share": true shares the report with the meeting's attendees.
  const json::Value* share = body->find("auto_share");
  // Checked before the session is touched, so a refused request does not leave the group set.
  // Without "auto_share" the earlier sharing choice is kept.
  if (share != nullptr && !share->is_bool()) return error_reply(400, "auto_share must be true or false");
  it->second.set("user_event_group_id", captures[1]);
  if (share != nullptr) it->second.set("shared", *share->as_bool());
  return json_reply(200, json::Object{});
}

Reply Service::poll_recent(const Request& request, const Captures&, const std::string& user_id) {
  const auto after = request.query_param("start_after");
  json::Array out;
  for (const auto& [id, session] : sessions_) {
    if (string_member(session, "user_id").value_or(user_id) != user_id) continue;
    if (string_member(session, "processing_status") != "completed") continue;
    // Despite its name, `start_after` is compared with the completion time. A client can thus pass
    // the time of its last poll and receive what was completed since. A completed session seeded
    // without "completed_at" appears only when no bound is given.
    if (!later_than(string_member(session, "completed_at"), after)) continue;
    out.push_back(report_entry(session));
  }
  return json_reply(200, out);
}

Reply Service::poll_own_incomplete(const Request& request, const Captures&, const std::string& user_id) {
  const auto after = request.query_param("end_after");
  json::Array out;
  for (const auto& [id, session] : sessions_) {
    if (string_member(session, "user_id").value_or(user_id) != user_id) continue;
    const auto state = string_member(session, "state");
    // These are the two states that fail_session() can set. It also makes sure there is an end
    // time, which the filter below needs as soon as a bound is given.
    if (state != "cancelled" && state != "error") continue;
    if (!later_than(string_member(session, "end_time"), after)) continue;
    out.push_back(report_entry(session));
  }
  return json_reply(200, out);
}

// The frame's bytes are not kept. Only the first frame has an effect, moving a pending session to
// "active"; a frame for an ended or failed session is accepted without reviving it.
Reply Service::put_audio_frame(const Request&, const Captures& captures, const std::string&) {
  const auto it = sessions_.find(captures[0]);
  if (it == sessions_.end()) return not_found();
  if (string_member(it->second, "state") == "pending") it->second.set("state", "active");
  return json_reply(200, json::Object{});
}

// Shared by routes whose callers need no more than an acknowledgement that the session exists.
Reply Service::empty_object(const Request&, const Captures& captures, const std::string&) {
  if (!sessions_.contains(captures[0])) return not_found();
  return json_reply(200, json::Object{});
}

Reply Service::ticket_fields(const Request&, const Captures&, const std::string&) {
  return json_reply(200, json::Object{{"fields", ticket_fields_}});
}

Reply Service::support_request(const Request& request, const Captures&, const std::string& user_id) {
  auto parts = form_parts(request);
  if (!parts) return error_reply(400, parts.error().message());
  json::Object stored{{"user_id", user_id}};
  json::Array tags;
  for (const FormPart& part : *parts) {
    if (part.name == "file") {
      // Only the name and size of an attachment are stored, not its content.
      stored.set("file_name", part.filename.value_or(""));
      stored.set("file_bytes", part.content.size());
    } else if (part.name == "tags" || part.name == "tags[]") {
      // Tags may come as repeated parts, so they are gathered into one array. For other names a
      // later part replaces an earlier one.
      tags.push_back(part.content);
    } else {
      stored.set(part.name, part.content);
    }
  }
  if (!stored.contains("subject") || !stored.contains("comment_body")) {
    return error_reply(400, "subject and comment_body are required");
  }
  stored.set("tags", std::move(tags));
  // Ids count up from 1 and stay unique because the handlers here only append to the list until a
  // reset. The id is set after the parts have been copied, so a form field called "id" cannot
  // override it.
  const std::size_t id = support_requests_.size() + 1;
  stored.set("id", id);
  support_requests_.push_back(std::move(stored));
  return json_reply(201, json::Object{{"request", json::Object{{"id", id}}}});
}

// ---- live audio

std::optional<Reply> Service::live_handshake(const Request& request) {
  // Decides whether a live connection may open: no value means accept, and a reply is the refusal
  // to send. It logs the request and takes a script step itself, as handle() does for ordinary
  // requests. The checks then run in a fixed order, so a bad token is reported before an unknown
  // session, and that before an ended one.
  log_.push_back(request);
  // A pass-through script leaves the handshake to the checks below.
  if (const Step* step = take_step(request); step != nullptr && !step->pass_through) return step->reply;
  const auto bearer = request.bearer_token();
  if (!bearer || valid_token(*bearer, false) == nullptr) return unauthorized();
  // The session id is the last path segment, decoded after the split so that an encoded slash
  // within the id does not cut it short. If there were no slash, rfind() + 1 would wrap to 0 and
  // the whole path would be used.
  const std::string id = percent_decode(request.path.substr(request.path.rfind('/') + 1), false);
  const auto session = sessions_.find(id);
  if (session == sessions_.end()) return not_found();
  if (string_member(session->second, "state") == "ended") {
    return json_reply(409, json::Object{{"error_reason", "session_finalized"}});
  }
  return std::nullopt;
}

// The record belongs to the session, not to the connection, so a reconnect continues the same
// counters and message list. `query` and `sample_rate` show the latest connection, while `queries`
// collects one entry for each. `drop` is kept so that live_drop() can end the connection from
// outside.
void Service::live_opened(const std::string& session_id, const Request& request, int sample_rate,
                          std::function<void()> drop) {
  Live& live = live_[session_id];
  ++live.connections;
  live.open = true;
  live.query = request.query;
  live.queries.push_back(request.query);
  live.sample_rate = sample_rate;
  live.drop = std::move(drop);
}

void Service::live_message(const std::string& session_id, LiveMessage message) {
  Live& live = live_[session_id];
  // A message that carries an error is recorded along with the good ones, so the control API shows
  // the full sequence in order of arrival.
  json::Object entry{{"message", std::move(message.decoded)}};
  if (message.error) {
    ++live.bad_messages;
    entry.set("error", *message.error);
  }
  // Assigned only when the message has one, so later messages without it do not wipe a value
  // already noted.
  if (message.end_seq) live.end_seq = message.end_seq;
  if (message.samples) {
    ++live.packets;
    live.samples += *message.samples;
    entry.set("samples", *message.samples);
    // Audio makes a pending session active.
    if (auto s = sessions_.find(session_id); s != sessions_.end() && string_member(s->second, "state") == "pending") {
      s->second.set("state", "active");
    }
  }
  for (auto& name : message.speakers) {
    // Keeps each speaker once, in the order of first appearance. The name is moved only when it is
    // new.
    if (std::find(live.speakers.begin(), live.speakers.end(), name) == live.speakers.end()) {
      live.speakers.push_back(std::move(name));
    }
  }
  live.messages.push_back(std::move(entry));
}

// Clearing `drop` makes live_drop() answer 404 from here on, so it cannot call into a connection
// that has ended. A close without a code is logged as null, which keeps one entry in the list for
// each close.
void Service::live_closed(const std::string& session_id, std::optional<std::uint16_t> close_code) {
  Live& live = live_[session_id];
  live.open = false;
  live.drop = nullptr;
  live.closes.push_back(close_code ? json::Value(static_cast<std::uint64_t>(*close_code)) : json::Value(nullptr));
}

// Hands over the queued messages and leaves an empty queue in their place, so a message is given
// out once. The caller must send what it receives, because it cannot be fetched again.
std::vector<LiveOutgoing> Service::take_live_outbox(const std::string& session_id) {
  auto it = live_.find(session_id);
  if (it == live_.end()) return {};
  return std::exchange(it->second.outbox, {});
}

// Uses find(), so asking about an unknown session answers false and does not create a live record
// that control_live() would then report.
bool Service::live_paused(const std::string& session_id) const {
  const auto it = live_.find(session_id);
  return it != live_.end() && it->second.paused;
}

// ---- control API

Reply Service::control(const Request& request) {
  // Answered from the request alone.
  static constexpr ControlRoute routes[] = {
      {"POST", "/control/reset", &Service::control_reset},
      {"GET", "/control/requests", &Service::control_requests},
      {"DELETE", "/control/requests", &Service::control_clear_requests},
      {"GET", "/control/objects", &Service::control_object},
      {"DELETE", "/control/updates", &Service::control_clear_release},
      {"DELETE", "/control/scripts", &Service::control_clear_scripts},
      {"GET", "/control/sessions/*", &Service::control_session},
      {"GET", "/control/support-requests", &Service::control_support_requests},
      {"GET", "/control/updates", &Service::control_release},
      {"GET", "/control/error-reports", &Service::control_error_reports},
      {"GET", "/control/metrics", &Service::control_metrics},
      {"GET", "/control/analytics", &Service::control_analytics},
      {"GET", "/control/gates", &Service::control_gate_log},
      {"GET", "/control/live/*", &Service::control_live},
      {"GET", "/control/recordings/*", &Service::control_recording},
  };
  // POST requests whose body (empty, or a JSON object) is read first.
  static constexpr ControlBodyRoute body_routes[] = {
      {"/control/scripts", &Service::add_script},
      {"/control/config", &Service::set_config},
      {"/control/updates", &Service::seed_release},
      {"/control/gates", &Service::set_gates},
      {"/control/signin", &Service::set_signin},
      {"/control/tokens", &Service::issue_tokens},
      {"/control/tokens/expire", &Service::expire_token},
      {"/control/users", &Service::put_user},
      {"/control/sessions", &Service::put_session},
      {"/control/sessions/*/fail", &Service::fail_session},
      {"/control/sessions/*/flags", &Service::set_session_flags},
      {"/control/user-event-groups", &Service::set_user_event_groups},
      {"/control/ticket-fields", &Service::set_ticket_fields},
      {"/control/integrations", &Service::set_integrations},
      {"/control/login-sessions", &Service::set_login_sessions},
      {"/control/live/*/send", &Service::live_send},
      {"/control/live/*/drop", &Service::live_drop},
      {"/control/live/*/pause", &Service::live_pause},
      {"/control/assets", &Service::put_asset},
  };

  // Requests in this table are answered without parsing a body, so a stray body on a reset, for
  // example, does no harm. An unmatched path or method falls through to the second table, which
  // serves POST alone.
  for (const ControlRoute& r : routes) {
    if (request.method != r.method) continue;
    if (auto captures = match_path(r.pattern, request.path)) return (this->*r.handler)(request, *captures);
  }
  if (request.method != "POST") return not_found();

  // An empty body counts as `{}`, so handlers can apply their defaults: a bare POST to
  // "/control/tokens" issues tokens for the default user. Parsing comes before the lookup, so a
  // malformed body gives 400 even on an unknown path.
  auto body = request.body.empty() ? Result<json::Object>(json::Object{}) : body_object(request);
  if (!body) return error_reply(400, body.error().message());
  for (const ControlBodyRoute& r : body_routes) {
    if (auto captures = match_path(r.pattern, request.path)) return (this->*r.handler)(*captures, *body);
  }
  return not_found();
}

Reply Service::control_reset(const Request&, const Captures&) {
  reset();
  return Reply::empty(204);
}

Reply Service::control_requests(const Request&, const Captures&) {
  json::Array entries;
  // Entries are in order of arrival and hold API requests and live handshakes; control requests
  // are not logged.
  for (const Request& r : log_) entries.push_back(logged(r));
  return json_reply(200, json::Object{{"requests", std::move(entries)}});
}

Reply Service::control_clear_requests(const Request&, const Captures&) {
  log_.clear();
  return Reply::empty(204);
}

Reply Service::control_object(const Request& request, const Captures&) {
  const auto key = request.query_param("key");
  // A request without a key is treated like an unknown key and ends in the same not-found reply.
  const auto it = key ? objects_.find(*key) : objects_.end();
  if (it == objects_.end()) return not_found();
  const StoredObject& object = it->second;
  // Answered before the file is needed, so the digest is available whether or not the body was
  // kept. Without `digest=1`, an object that has no file gives 409 below.
  if (request.query_param("digest") == "1") {
    return json_reply(200, json::Object{{"size", object.size}, {"sha256", object.sha256}, {"file_name", object.filename}});
  }
  if (!object.file) return error_reply(409, "only the size and digest of this object were kept");
  auto bytes = platform::read_file(*object.file);
  if (!bytes) return error_reply(500, bytes.error().message());
  Reply reply;
  reply.headers.push_back({"Content-Type", "application/octet-stream"});
  reply.headers.push_back({"X-File-Name", object.filename});
  reply.body = std::move(*bytes);
  return reply;
}

Reply Service::control_clear_release(const Request&, const Captures&) {
  release_manifest_.reset();
  return Reply::empty(204);
}

Reply Service::control_clear_scripts(const Request&, const Captures&) {
  // Dropping the scripts also drops their unused steps, so the next request is answered by route()
  // again.
  scripts_.clear();
  return Reply::empty(204);
}

Reply Service::control_session(const Request&, const Captures& captures) {
  const auto it = sessions_.find(captures[0]);
  return it == sessions_.end() ? not_found() : json_reply(200, it->second);
}

Reply Service::control_support_requests(const Request&, const Captures&) {
  return json_reply(200, support_requests_);
}

Reply Service::control_release(const Request&, const Captures&) {
  if (!release_manifest_) return not_found();
  return json_reply(200, *release_manifest_);
}

Reply Service::control_error_reports(const Request&, const Captures&) {
  return json_reply(200, json::Object{{"envelopes", error_envelopes_}});
}

Reply Service::control_metrics(const Request&, const Captures&) {
  return json_reply(200, json::Object{{"exports", metric_exports_}});
}

Reply Service::control_analytics(const Request&, const Captures&) {
  return json_reply(200, json::Object{{"events", analytics_events_}, {"profile_updates", analytics_profiles_}});
}

Reply Service::control_gate_log(const Request&, const Captures&) {
  return json_reply(200, json::Object{{"initializations", gate_initializations_}, {"exposures", gate_exposures_}, {"events", gate_events_}});
}

Reply Service::control_live(const Request&, const Captures& captures) {
  const auto it = live_.find(captures[0]);
  if (it == live_.end()) return not_found();
  const Live& live = it->second;
  json::Array speakers;
  for (const auto& name : live.speakers) speakers.push_back(name);
  // Samples become milliseconds by integer division: 24000 samples at 16000 per second give 24000
  // * 1000 / 16000 = 1500. The guard avoids dividing by zero when a control call has created the
  // record before a connection set a rate.
  const std::int64_t decoded_ms = live.sample_rate > 0 ? live.samples * 1000 / live.sample_rate : 0;
  return json_reply(200, json::Object{{"connections", live.connections},
                                      {"open", live.open},
                                      {"paused", live.paused},
                                      {"query", live.query},
                                      {"queries", live.queries},
                                      {"closes", live.closes},
                                      {"packets", live.packets},
                                      {"bad_messages", live.bad_messages},
                                      {"decoded_ms", decoded_ms},
                                      {"end", live.end_seq ? json::Value(json::Object{{"seq", *live.end_seq}})
                                                           : json::Value(nullptr)},
                                      {"speakers", std::move(speakers)},
                                      {"messages", live.messages}});
}

Reply Service::control_recording(const Request&, const Captures& captures) {
  const auto it = recordings_.find(captures[0]);
  // Shows the stored record, whose processing status dates from registration, while
  // get_recording() answers with the session's current one.
  return it == recordings_.end() ? not_found() : json_reply(200, it->second);
}

// The script is built in a local variable and added only after its last reply has been checked, so
// a refused body leaves no half-made script behind. It joins the end of the list, where earlier
// scripts that match the same request still go first.
Reply Service::add_script(const Captures&, json::Object& body) {
  Script script;
  script.method = string_member(body, "method");
  auto pattern = string_member(body, "path");
  if (!pattern || !pattern->starts_with("/")) return error_reply(400, "path must start with /");
  script.path = std::move(*pattern);
  script.query = string_member(body, "query");
  const json::Value* replies = body.find("replies");
  if (replies == nullptr || !replies->is_array() || replies->as_array()->empty()) {
    return error_reply(400, "replies must be a non-empty array");
  }
  for (const json::Value& item : *replies->as_array()) {
    if (!item.is_object()) return error_reply(400, "each reply must be an object");
    auto reply = read_reply(*item.as_object());
    if (!reply) return error_reply(400, reply.error().message());
    Step step;
    step.reply = std::move(*reply);
    step.pass_through = bool_member(*item.as_object(), "pass_through");
    // A missing count means one use and 0 means unlimited. A count of 3 answers three matching
    // requests before the next step takes over.
    const std::uint64_t count = u64_member(*item.as_object(), "count").value_or(1);
    step.forever = count == 0;
    step.remaining = static_cast<unsigned>(count);
    script.steps.push_back(std::move(step));
  }
  scripts_.push_back(std::move(script));
  return Reply::empty(204);
}

Reply Service::set_config(const Captures&, json::Object& body) {
  // Changes only the key used in the answer to creating a session. Stored sessions and the other
  // answers keep "id".
  if (auto key = string_member(body, "session_id_key")) {
    if (*key != "id" && *key != "sessionId" && *key != "session_id") {
      return error_reply(400, "session_id_key must be id, sessionId or session_id");
    }
    session_id_key_ = *key;
  }
  if (const json::Value* delay = body.find("processing_delay_ms")) {
    const auto ms = delay->as_u64();
    if (!ms) return error_reply(400, "processing_delay_ms must be a whole number of milliseconds");
    // Applies to processing that starts from now on. Due times already noted were computed with
    // the earlier delay and stay as they are.
    processing_delay_ = std::chrono::milliseconds(*ms);
  }
  if (const json::Value* bodies = body.find("object_bodies")) {
    if (*bodies != json::Value("keep") && *bodies != json::Value("digest")) {
      return error_reply(400, "object_bodies must be keep or digest");
    }
    keep_object_bodies_ = *bodies == json::Value("keep");
  }
  return Reply::empty(204);
}

Reply Service::set_signin(const Captures&, json::Object& body) {
  const std::string user_id = string_member(body, "user_id").value_or(std::string(kDefaultUserId));
  if (!users_.contains(user_id)) return error_reply(404, "unknown user");
  signin_user_id_ = user_id;
  // Each call replaces the whole sign-in setup: leaving out "api_host" clears it, and leaving out
  // "integration_error" turns the error off. The user is checked first, so an unknown one changes
  // nothing.
  signin_api_host_ = string_member(body, "api_host");
  integration_error_ = bool_member(body, "integration_error");
  return Reply::empty(204);
}

Reply Service::issue_tokens(const Captures&, json::Object& body) {
  const std::string user_id = string_member(body, "user_id").value_or(std::string(kDefaultUserId));
  if (!users_.contains(user_id)) return error_reply(404, "unknown user");
  // Tokens issued earlier stay valid, so one user can hold several pairs at once, and expiring one
  // token leaves its partner usable.
  const Pair pair = mint_pair(user_id);
  return json_reply(200, json::Object{{"access_token", pair.access_token},
                                      {"refresh_token", pair.refresh_token},
                                      {"user_id", user_id}});
}

Reply Service::expire_token(const Captures&, json::Object& body) {
  const auto token = string_member(body, "token");
  const auto it = token ? tokens_.find(*token) : tokens_.end();
  if (it == tokens_.end()) return not_found();
  // The token is marked and not erased. This works for both kinds, and valid_token() refuses it
  // from then on.
  it->second.expired = true;
  return Reply::empty(204);
}

Reply Service::put_user(const Captures&, json::Object& body) {
  // Stands in for a missing id, so that it falls through both type checks below into the 400
  // answer.
  static const json::Value kNull;
  const json::Value* found = body.find("id");
  const json::Value& id = found != nullptr ? *found : kNull;
  std::string key;
  if (id.is_string()) {
    key = *id.as_string();
  } else if (auto n = id.as_i64()) {
    // A numeric id is stored under its decimal text, so a user seeded with 42 is found by the user
    // id "42". The record itself keeps the number.
    key = std::to_string(*n);
  } else {
    return error_reply(400, "a user needs an id");
  }
  // Replaces an existing user as a whole, without merging. `id` refers into the body that is moved
  // away here, so it must not be used after this line.
  users_[key] = std::move(body);
  return Reply::empty(204);
}

Reply Service::put_session(const Captures&, json::Object& body) {
  auto id = string_member(body, "id");
  if (!id || id->empty()) return error_reply(400, "a session needs an id");
  json::Object session{{"id", *id},
                       {"user_id", kDefaultUserId},
                       {"title", ""},
                       {"meeting_platform", "desktop"},
                       {"opt_out", false},
                       {"report_content", false},
                       {"state", "pending"},
                       {"processing_status", nullptr},
                       {"start_time", time_text(now())},
                       {"end_time", nullptr}};
  // The defaults go in first and the body is laid over them, so a caller names only what matters
  // and can put a session straight into a later stage, for example with "processing_status":
  // "completed". An existing session with this id is replaced, not merged.
  for (auto& [k, v] : body) session.set(k, std::move(v));
  sessions_[*id] = std::move(session);
  return Reply::empty(204);
}

Reply Service::fail_session(const Captures& captures, json::Object& body) {
  const auto it = sessions_.find(captures[0]);
  if (it == sessions_.end()) return not_found();
  auto state = string_member(body, "state").value_or("error");
  // "errored" is accepted as another spelling and stored as "error", the form that
  // poll_own_incomplete() looks for.
  if (state == "errored") state = "error";
  if (state != "cancelled" && state != "error") return error_reply(400, "state must be cancelled or error");
  it->second.set("state", state);
  // Without this, a session that was waiting for its processing would still turn "completed" after
  // it had failed.
  processing_due_.erase(it->first);
  // An end time already there is kept, so failing a session that has ended does not move its end.
  if (!string_member(it->second, "end_time")) it->second.set("end_time", time_text(now()));
  return Reply::empty(204);
}

Reply Service::set_user_event_groups(const Captures&, json::Object& body) {
  return replace_list(body, "groups", user_event_groups_);
}

Reply Service::set_ticket_fields(const Captures&, json::Object& body) {
  return replace_list(body, "fields", ticket_fields_);
}

Reply Service::set_login_sessions(const Captures&, json::Object& body) {
  const std::string user_id = string_member(body, "user_id").value_or(std::string(kDefaultUserId));
  if (!users_.contains(user_id)) return error_reply(404, "unknown user");
  const json::Value* list = body.find("sessions");
  if (list == nullptr || !list->is_array()) return error_reply(400, "give \"sessions\" as an array");
  // The whole list is checked before anything is stored, so one bad entry leaves the user's
  // earlier list in place.
  for (const json::Value& entry : *list->as_array()) {
    if (!entry.is_object()) return error_reply(400, "each sign-in session must be an object");
  }
  login_sessions_[user_id] = *list->as_array();
  return Reply::empty(204);
}

// Takes the first form present, in the order text, json, binary. Only the binary form sets
// `binary`.
Reply Service::live_send(const Captures& captures, json::Object& body) {
  LiveOutgoing out;
  if (auto t = string_member(body, "text")) {
    out.bytes = std::move(*t);
  } else if (const json::Value* v = body.find("json")) {
    out.bytes = json::to_string(*v);
  } else if (auto b64 = string_member(body, "binary_base64")) {
    auto bytes = base64_decode(*b64);
    if (!bytes) return error_reply(400, bytes.error().message());
    out.bytes = std::move(*bytes);
    out.binary = true;
  } else {
    return error_reply(400, "give \"text\", \"json\" or \"binary_base64\"");
  }
  // operator[] creates the record if needed, so a message can be queued before the session's
  // connection opens. It waits in the outbox until take_live_outbox() collects it.
  live_[captures[0]].outbox.push_back(std::move(out));
  return Reply::empty(204);
}

Reply Service::live_drop(const Captures& captures, json::Object&) {
  const auto it = live_.find(captures[0]);
  if (it == live_.end() || !it->second.drop) return error_reply(404, "no open live connection");
  // The callback is moved out before it is called. Ending the connection can lead to
  // live_closed(), which clears `drop`, and a std::function must not be destroyed while it runs.
  // It also makes a second drop of the same connection answer 404.
  auto drop = std::exchange(it->second.drop, nullptr);
  drop();
  return Reply::empty(204);
}

Reply Service::live_pause(const Captures& captures, json::Object& body) {
  const json::Value* paused = body.find("paused");
  if (paused == nullptr || !paused->is_bool()) return error_reply(400, "give \"paused\" as a boolean");
  // The flag belongs to the session and can be set before a connection opens. live_opened() does
  // not clear it, so a pause also covers a reconnect until it is lifted here or by a reset.
  live_[captures[0]].paused = *paused->as_bool();
  return Reply::empty(204);
}

Reply Service::put_asset(const Captures&, json::Object& body) {
  auto asset_path = string_member(body, "path");
  if (!asset_path || !asset_path->starts_with("/")) return error_reply(400, "path must start with /");
  Asset asset;
  // Base64 is for content that JSON text cannot carry; if both forms are given, it wins over
  // "body". With neither, the asset is empty but is still served.
  if (auto b64 = string_member(body, "body_base64")) {
    auto bytes = base64_decode(*b64);
    if (!bytes) return error_reply(400, bytes.error().message());
    asset.body = std::move(*bytes);
  } else {
    asset.body = string_member(body, "body").value_or("");
  }
  asset.content_type = string_member(body, "content_type").value_or("application/octet-stream");
  // Replaces an earlier asset at the same path. route() compares the whole path, so wildcards have
  // no meaning here.
  assets_[*asset_path] = std::move(asset);
  return Reply::empty(204);
}

}  // namespace tolvex::local_service
