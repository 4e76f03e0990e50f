// The parts of the service that need no user token: the update feed, the
// sign-in stand-in and the telemetry sinks (error reporting, metrics,
// analytics, feature gates), with their control-API parts. The protocols are
// those of docs/architecture.md, "Local service protocols".
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include "base/text.h"
#include "service.h"
#include "service_util.h"
#include "text_util.h"

namespace tolvex::local_service {
namespace {

// Answers requests that carry no user token. route_unauthenticated matches the path and method and
// hands the request to one handler, which either reads state held in members or appends what it
// received to a member list. The sinks for envelopes, events, profiles and exposures check the
// whole request before they append, so a refused request leaves nothing behind. Two control calls
// feed the readers: seed_release fills the manifest that latest_update returns, and set_gates
// fills the sets that gates_initialize answers from. The free functions above the service methods
// hold the shared parsing and checks.
std::string query_escape(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be negative for bytes above 127. std::isalnum is undefined for such values,
    // and the shift below would index outside the digit table.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first, then low half: a space is 0x20 and becomes %20, a slash is 0x2F and
      // becomes %2F. Text in UTF-8 is escaped byte by byte.
      out.push_back(digits[u >> 4]);
      out.push_back(digits[u & 15U]);
    }
  }
  return out;
}

// Names that go into package paths unescaped.
bool plain_name(std::string_view name) {
  // Both dot names would pass the character test below, but in a path they mean a directory step
  // and not a name. An empty name would leave an empty path segment.
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Neither a slash nor a percent sign gets through, so an accepted name stays exactly one path
    // segment.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// The location goes into the header as given, so callers escape the parameter values they append
// before they call this.
Reply redirect(std::string location) {
  Reply reply = Reply::empty(302);
  reply.headers.push_back({"Location", std::move(location)});
  return reply;
}

// The callback address of a sign-in or integration redirect: the request's
// redirectTo (scheme, host and path) when it is one of the program's schemes,
// otherwise `fallback`.
std::string callback_base(const Request& request, std::string_view fallback) {
  const auto given = request.query_param("redirectTo");
  if (given && given->starts_with("tolvex") && given->find("://") != std::string::npos) {
    return given->substr(0, given->find('?'));
  }
  return std::string(fallback);
}

// The public key of the error-reporting auth header ("... sentry_key=K, ...")
// or of the query; empty when neither gives one.
std::string error_reporting_key(const Request& request) {
  // The header goes first. The query is read only when the header is missing or has no sentry_key=
  // in it; a header with an empty key gives an empty result without a look at the query.
  if (const auto auth = request.header("X-Sentry-Auth")) {
    constexpr std::string_view name = "sentry_key=";
    const auto at = auth->find(name);
    if (at != std::string_view::npos) {
      std::string_view value = auth->substr(at + name.size());
      // Without a comma the key runs to the end of the header, since substr accepts npos as a
      // length. From "sentry_key=abc , sentry_version=7" this leaves "abc " and the trim below
      // drops the space.
      value = value.substr(0, value.find(','));
      return std::string(ascii_trim_end(value, " "));
    }
  }
  return request.query_param("sentry_key").value_or("");
}

// The entry an envelope item is kept as: its header, and its payload as JSON
// when it is JSON, otherwise as Base64.
json::Value item_entry(json::Object header, std::string_view payload) {
  // The type has to be copied out here, before the next statement moves the header into the entry.
  json::Object entry{{"type", string_member(header, "type").value_or("")}};
  entry.set("header", std::move(header));
  // Which of the two payload members is present tells a reader of the entry how to take it. Base64
  // keeps bytes that could not stand in a JSON text.
  if (auto value = json::parse(payload)) {
    entry.set("payload", std::move(*value));
  } else {
    entry.set("payload_base64", base64_encode(payload));
  }
  return entry;
}

// Parses one line and moves the object out of the parsed value. Valid JSON of another kind, such
// as a number or an array, is an error as well, so callers can look up members at once.
Result<json::Object> json_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail("an envelope line is not a JSON object");
  return std::move(*value->as_object());
}

// Splits an envelope body into its header and items.
Result<std::pair<json::Object, json::Array>> parse_envelope(std::string_view body) {
  std::size_t pos = body.find('\n');
  // In a body without a newline pos is npos, so the whole body is the header. The next step then
  // sets pos to the end, the loop does not run and the item list stays empty.
  auto header = json_line(body.substr(0, pos));
  if (!header) return fail(header.error().with_context("envelope header"));
  pos = pos == std::string_view::npos ? body.size() : pos + 1;
  json::Array items;
  // pos stays at or below body.size() throughout, which keeps the subtraction in the length check
  // from wrapping round. Each later step that could pass the end is therefore clamped or tested.
  while (pos < body.size()) {
    // The last line may lack its newline; find then gives npos and the minimum turns it into the
    // end of the body.
    const std::size_t line_end = std::min(body.find('\n', pos), body.size());
    const std::string_view line = body.substr(pos, line_end - pos);
    pos = std::min(line_end + 1, body.size());
    // An empty line is accepted only as the very end of the body, where a sender closed with an
    // extra newline. Anywhere else it stands where an item header is due, and the envelope is
    // refused.
    if (line.empty()) {
      if (pos >= body.size()) break;
      return fail("an empty envelope item header");
    }
    auto item_header = json_line(line);
    if (!item_header) return fail(item_header.error().with_context("envelope item header"));
    std::string_view payload;
    // A stated length counts bytes, so the payload may itself contain newlines. With length 3 the
    // bytes "x", newline, "y" are one payload; with no length the payload would end after "x" and
    // "y" would be read as the next item header.
    if (const auto length = u64_member(*item_header, "length")) {
      // The length is compared with what is left of the body. Adding it to pos instead could
      // overflow for a huge value and pass the test.
      if (*length > body.size() - pos) return fail("an envelope item is shorter than its length");
      payload = body.substr(pos, static_cast<std::size_t>(*length));
      pos += static_cast<std::size_t>(*length);
      // The newline after a counted payload is not part of its length. It is skipped when present,
      // otherwise the next round would take it for an empty item header.
      if (pos < body.size() && body[pos] == '\n') ++pos;
    } else {
      // With no length the payload is the rest of the next line. If the header was the last line,
      // the payload is empty.
      const std::size_t end = std::min(body.find('\n', pos), body.size());
      payload = body.substr(pos, end - pos);
      pos = std::min(end + 1, body.size());
    }
    items.push_back(item_entry(std::move(*item_header), payload));
  }
  return std::pair{std::move(*header), std::move(items)};
}

// A JSON body that carries a non-empty key under `key_name`: the body, or the
// answer to give (400 not JSON, 401 no key).
Result<json::Object> keyed_body(const Request& request, std::string_view key_name, Reply& refusal) {
  // On failure refusal holds the reply to send and the returned error only signals that. On
  // success refusal is untouched and the key is known to be present and not empty, which is why
  // the handlers dereference string_member for that same key without a test.
  auto body = body_object(request);
  if (!body) {
    refusal = error_reply(400, body.error().message());
    return fail(body.error());
  }
  // A missing key and an empty one end in the same refusal, because the default is the empty
  // string.
  if (string_member(*body, key_name).value_or("").empty()) {
    refusal = unauthorized();
    return fail("no key");
  }
  return body;
}

// Gives null both for a missing member and for one that is not an array. The pointer refers into
// the object, so the handlers keep the body alive until they have taken the element count for the
// reply.
const json::Array* array_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr ? v->as_array() : nullptr;
}

// Returns a copy, and an empty object when the member is missing or of another type. A handler
// that must refuse a wrong type has to test for it before calling this.
json::Object object_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_object() ? *v->as_object() : json::Object{};
}

}  // namespace

// An empty result means that the path is none of those listed here. A known path with the wrong
// method is still answered, with 405, so the caller can tell the two cases apart.
std::optional<Reply> Service::route_unauthenticated(const Request& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  auto allowed = [&](std::string_view wanted) { return method == wanted; };
  const Reply not_allowed = error_reply(405, "method not allowed");

  if (path == "/updates/latest.json") return allowed("GET") ? latest_update(request) : not_allowed;
  if (path == "/analytics/signin" || path == "/analytics/signup") {
    return allowed("GET") ? sign_in(request) : not_allowed;
  }
  if (path == "/analytics/desktop/integration-connect") {
    return allowed("GET") ? integration_connect(request) : not_allowed;
  }
  if (path == "/v1/metrics") return allowed("POST") ? metrics_export(request) : not_allowed;
  if (path == "/telemetry/analytics/events") return allowed("POST") ? analytics_events(request) : not_allowed;
  if (path == "/telemetry/analytics/profiles") return allowed("POST") ? analytics_profiles(request) : not_allowed;
  if (path == "/telemetry/gates/initialize") return allowed("POST") ? gates_initialize(request) : not_allowed;
  if (path == "/telemetry/gates/exposures") return allowed("POST") ? gates_exposures(request) : not_allowed;
  if (path == "/telemetry/gates/events") return allowed("POST") ? gates_events(request) : not_allowed;
  if (path.starts_with("/api/")) {
    // Drops the five characters of "/api/". The view refers to the request's path, so the project
    // is copied into a string of its own when it is passed on.
    std::string_view rest = std::string_view(path).substr(5);
    if (rest.ends_with('/')) rest.remove_suffix(1);
    const auto slash = rest.find('/');
    // For /api/42/envelope/ the rest is "42/envelope" after the trailing slash is dropped; the
    // first slash is at 2 and the project is "42". A slash at 0 would mean an empty project. Since
    // everything from the first slash on must equal "/envelope", a path with further segments does
    // not match and falls through.
    if (slash != std::string_view::npos && slash > 0 && rest.substr(slash) == "/envelope") {
      return allowed("POST") ? error_envelope(request, std::string(rest.substr(0, slash))) : not_allowed;
    }
  }
  return std::nullopt;
}

// ---- update feed

Reply Service::latest_update(const Request&) {
  // With no manifest set the answer is 204 with no body, which is distinct from a manifest that
  // names an older version.
  if (!release_manifest_) return Reply::empty(204);
  return json_reply(200, *release_manifest_);
}

// Builds and signs everything in local variables and touches the members only after the last
// check. A bad platform entry in the middle of the list therefore leaves the former release and
// its packages as they were.
Reply Service::seed_release(const Captures&, json::Object& body) {
  if (!update_key_) return error_reply(409, "the service has no update key (start it with --update-key FILE)");
  const auto version = string_member(body, "version");
  if (!version || !plain_name(*version)) return error_reply(400, "a release needs a version of letters, digits, . - _");
  const json::Value* platforms = body.find("platforms");
  if (platforms == nullptr || !platforms->is_object() || platforms->as_object()->empty()) {
    return error_reply(400, "a release needs \"platforms\" as a non-empty object");
  }
  // Read once before the loop, so the signatures of one release all carry the same time.
  const std::int64_t signed_at =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  const std::string base = "https://127.0.0.1:" + std::to_string(https_port_);
  json::Object entries;
  std::map<std::string, Asset> packages;
  for (const auto& [platform, entry] : *platforms->as_object()) {
    if (!plain_name(platform) || !entry.is_object()) return error_reply(400, "bad platform entry " + platform);
    const json::Object& s = *entry.as_object();
    // The default name for version 1.2.0 and platform linux-x86_64 is tolvex-1.2.0-linux-x86_64.
    // It is checked like a given one, though its parts have already passed.
    const std::string file_name = string_member(s, "file_name").value_or("tolvex-" + *version + "-" + platform);
    if (!plain_name(file_name)) return error_reply(400, "bad file_name for " + platform);
    Asset package{.body = string_member(s, "body").value_or(""), .content_type = "application/octet-stream"};
    // When both are given, the Base64 form replaces the text body. The decoding comes before the
    // signing because the signature has to cover the final bytes.
    if (auto b64 = string_member(s, "body_base64")) {
      auto bytes = base64_decode(*b64);
      if (!bytes) return error_reply(400, bytes.error().message());
      package.body = std::move(*bytes);
    }
    // Each variable segment has passed plain_name, so the path needs no escaping. The same string
    // serves as the end of the download address and as the key of the stored package; the two must
    // stay equal for the package to be found.
    const std::string path = "/updates/packages/" + platform + "/" + *version + "/" + file_name;
    // Has to run before the package is moved into the map below. The signature also takes in the
    // file name, so a change of name needs a new signature.
    const std::string signature = update_key_->sign_file(package.body, file_name, signed_at);
    entries.set(platform, json::Object{{"url", base + path}, {"signature", base64_encode(signature)}});
    packages[path] = std::move(package);
  }
  // Replaces packages at the same path and adds the others. Packages of earlier releases under
  // other paths are not removed, only the manifest stops naming them.
  for (auto& [path, package] : packages) assets_[path] = std::move(package);
  json::Object manifest{{"version", *version},
                        {"notes", string_member(body, "notes").value_or("")},
                        {"pub_date", string_member(body, "pub_date").value_or(time_text(now()))},
                        {"platforms", std::move(entries)}};
  // Copied, not moved, because the reply below still needs the manifest.
  release_manifest_ = manifest;
  return json_reply(200, manifest);
}

// ---- sign-in stand-in

Reply Service::sign_in(const Request& request) {
  // Checked before any token is made. The user comes from the service's own setting and not from
  // the request, so whoever opens the page is signed in as that user.
  if (!users_.contains(signin_user_id_)) return error_reply(404, "unknown sign-in user");
  const Pair pair = mint_pair(signin_user_id_);
  // callback_base returns an address without a query, so the question mark here starts it. The
  // token values are escaped so that a character such as & or + in one cannot split or alter the
  // parameters.
  std::string location = callback_base(request, "tolvex://auth/callback") + "?access_token=" +
                         query_escape(pair.access_token) + "&refresh_token=" + query_escape(pair.refresh_token);
  if (signin_api_host_) location += "&api_host=" + query_escape(*signin_api_host_);
  return redirect(std::move(location));
}

Reply Service::integration_connect(const Request& request) {
  std::string location = callback_base(request, "tolvex://integration/callback");
  // With the error switch set, the provider is not even read and no integration changes. Otherwise
  // an id that matches no integration changes nothing either, and the redirect carries no error.
  if (integration_error_) {
    location += "?error=true";
  } else if (const auto provider = request.query_param("providerId")) {
    for (Integration& integration : integrations_) {
      if (integration.id == *provider) integration.connected = true;
    }
  }
  return redirect(std::move(location));
}

// ---- telemetry sinks

Reply Service::error_envelope(const Request& request, const std::string& project) {
  const std::string key = error_reporting_key(request);
  if (key.empty()) return unauthorized();
  // The encoding "identity" means an unchanged body and is accepted in any letter case. Any other
  // value is refused here, since parse_envelope works on the plain text and would otherwise report
  // a misleading syntax error.
  if (const auto encoding = request.header("Content-Encoding"); encoding && !ascii_iequals(*encoding, "identity")) {
    return error_reply(415, "compressed envelopes are not accepted");
  }
  auto envelope = parse_envelope(request.body);
  if (!envelope) return error_reply(400, envelope.error().message());
  // Copied now because the header is moved into the stored record below, while the reply needs the
  // id after that. It is empty when the header gives none.
  const std::string event_id = string_member(envelope->first, "event_id").value_or("");
  error_envelopes_.push_back(json::Object{{"project", project},
                                          {"key", key},
                                          {"auth", std::string(request.header("X-Sentry-Auth").value_or(""))},
                                          {"header", std::move(envelope->first)},
                                          {"items", std::move(envelope->second)}});
  return json_reply(200, json::Object{{"id", event_id}});
}

Reply Service::metrics_export(const Request& request) {
  const auto key = request.bearer_token();
  if (!key || key->empty()) return unauthorized();
  // The body is not decoded. It is kept as Base64 next to its byte count, so a reader can recover
  // the exact bytes that were sent.
  metric_exports_.push_back(json::Object{{"key", *key},
                                         {"content_type", std::string(request.header("Content-Type").value_or(""))},
                                         {"bytes", request.body.size()},
                                         {"body_base64", base64_encode(request.body)}});
  // An empty body is a complete answer here: a protobuf message with no fields set encodes to zero
  // bytes.
  Reply reply = Reply::empty(200);
  reply.headers.push_back({"Content-Type", "application/x-protobuf"});
  return reply;
}

Reply Service::analytics_events(const Request& request) {
  Reply refusal;
  auto body = keyed_body(request, "token", refusal);
  if (!body) return refusal;
  const json::Array* events = array_member(*body, "events");
  if (events == nullptr) return error_reply(400, "give \"events\" as an array");
  const std::string token = *string_member(*body, "token");
  // Events collect here first and reach the member list only after the loop, so one bad event
  // refuses the whole batch and none of it is stored.
  json::Array kept;
  for (const json::Value& e : *events) {
    const json::Object* event = e.as_object();
    if (event == nullptr || !string_member(*event, "event")) return error_reply(400, "every event needs a text \"event\"");
    const json::Value* properties = event->find("properties");
    // Tested here because object_member below would quietly turn a wrong type into an empty
    // object. A missing member is allowed and does become an empty object.
    if (properties != nullptr && !properties->is_object()) return error_reply(400, "\"properties\" must be an object");
    // Only these three members are stored; whatever else the event carried is dropped.
    kept.push_back(json::Object{{"token", token},
                                {"event", *string_member(*event, "event")},
                                {"properties", object_member(*event, "properties")}});
  }
  for (auto& e : kept) analytics_events_.push_back(std::move(e));
  // The count of the input equals the count stored, because any entry that could not be kept has
  // already ended the request.
  return json_reply(200, json::Object{{"accepted", events->size()}});
}

Reply Service::analytics_profiles(const Request& request) {
  Reply refusal;
  auto body = keyed_body(request, "token", refusal);
  if (!body) return refusal;
  const json::Array* updates = array_member(*body, "updates");
  if (updates == nullptr) return error_reply(400, "give \"updates\" as an array");
  const std::string token = *string_member(*body, "token");
  json::Array kept;
  for (const json::Value& u : *updates) {
    const json::Object* update = u.as_object();
    if (update == nullptr || !string_member(*update, "distinct_id")) {
      return error_reply(400, "every update needs a text \"distinct_id\"");
    }
    // A missing "set" is stored as an empty object, whereas a missing "set_once" is left out of
    // the entry altogether. Either one is refused when it is present with another type.
    const json::Value* set = update->find("set");
    if (set != nullptr && !set->is_object()) return error_reply(400, "\"set\" must be an object");
    const json::Value* set_once = update->find("set_once");
    if (set_once != nullptr && !set_once->is_object()) return error_reply(400, "\"set_once\" must be an object");
    json::Object entry{{"token", token},
                       {"distinct_id", *string_member(*update, "distinct_id")},
                       {"set", object_member(*update, "set")}};
    // Properties to fill only where the profile has none yet; listed only when sent.
    if (set_once != nullptr) entry.set("set_once", *set_once);
    kept.push_back(std::move(entry));
  }
  for (auto& u : kept) analytics_profiles_.push_back(std::move(u));
  return json_reply(200, json::Object{{"accepted", updates->size()}});
}

Reply Service::gates_initialize(const Request& request) {
  Reply refusal;
  auto body = keyed_body(request, "client_key", refusal);
  if (!body) return refusal;
  const auto tier = string_member(object_member(*body, "environment"), "tier");
  // An absent tier compares unequal to each of the three texts, so it is refused by the same test
  // and can be dereferenced below.
  if (tier != "development" && tier != "staging" && tier != "production") {
    return error_reply(400, "environment.tier must be development, staging or production");
  }
  const json::Value* user = body->find("user");
  const auto user_id = user != nullptr && user->is_object() ? string_member(*user->as_object(), "user_id") : std::nullopt;
  if (!user_id) return error_reply(400, "user.user_id must be text");
  // Recorded only once all checks have passed. The user is stored whole, not just the id that the
  // lookup below uses.
  gate_initializations_.push_back(
      json::Object{{"client_key", *string_member(*body, "client_key")}, {"tier", *tier}, {"user", *user}});
  // Copies, because the user's own entries are laid over them next. Working on the members would
  // leak one user's settings into the answers for others.
  json::Object gates = gates_;
  json::Object experiments = experiments_;
  if (const auto own = user_gates_.find(*user_id); own != user_gates_.end()) {
    overlay(gates, own->second.first);
    overlay(experiments, own->second.second);
  }
  return json_reply(200, json::Object{{"gates", std::move(gates)}, {"experiments", std::move(experiments)}});
}

Reply Service::gates_exposures(const Request& request) {
  Reply refusal;
  auto body = keyed_body(request, "client_key", refusal);
  if (!body) return refusal;
  const json::Array* exposures = array_member(*body, "exposures");
  if (exposures == nullptr) return error_reply(400, "give \"exposures\" as an array");
  const std::string key = *string_member(*body, "client_key");
  json::Array kept;
  for (const json::Value& e : *exposures) {
    const json::Object* exposure = e.as_object();
    const auto kind = exposure != nullptr ? string_member(*exposure, "kind") : std::nullopt;
    // For an entry that is not an object, kind is empty and differs from both texts, so the first
    // half already decides and the null pointer is not dereferenced in the second. Swapping the
    // halves would break that.
    if ((kind != "gate" && kind != "experiment") || !string_member(*exposure, "name")) {
      return error_reply(400, "every exposure needs \"kind\" (gate or experiment) and a text \"name\"");
    }
    json::Object entry{{"client_key", key}};
    // Unlike analytics_events, which picks out members, this keeps the exposure with whatever
    // members it was sent.
    overlay(entry, *exposure);
    kept.push_back(std::move(entry));
  }
  for (auto& e : kept) gate_exposures_.push_back(std::move(e));
  return json_reply(200, json::Object{{"accepted", exposures->size()}});
}

Reply Service::gates_events(const Request& request) {
  Reply refusal;
  auto body = keyed_body(request, "client_key", refusal);
  if (!body) return refusal;
  const json::Array* events = array_member(*body, "events");
  if (events == nullptr) return error_reply(400, "give \"events\" as an array");
  const std::string key = *string_member(*body, "client_key");
  json::Array kept;
  for (const json::Value& e : *events) {
    const json::Object* event = e.as_object();
    // The null test must come first, since the second half dereferences the pointer.
    if (event == nullptr || !string_member(*event, "event")) {
      return error_reply(400, "every event needs a text \"event\"");
    }
    json::Object entry{{"client_key", key}};
    overlay(entry, *event);
    kept.push_back(std::move(entry));
  }
  for (auto& e : kept) gate_events_.push_back(std::move(e));
  return json_reply(200, json::Object{{"accepted", events->size()}});
}

// Checks both members completely before it writes either, so a bad experiment cannot leave new
// gates in place beside old experiments.
Reply Service::set_gates(const Captures&, json::Object& body) {
  const json::Value* gates = body.find("gates");
  const json::Value* experiments = body.find("experiments");
  if (gates != nullptr) {
    if (!gates->is_object()) return error_reply(400, "\"gates\" must be an object of booleans");
    for (const auto& [name, value] : *gates->as_object()) {
      if (!value.is_bool()) return error_reply(400, "gate " + name + " must be true or false");
    }
  }
  if (experiments != nullptr) {
    if (!experiments->is_object()) return error_reply(400, "\"experiments\" must be an object");
    for (const auto& [name, value] : *experiments->as_object()) {
      if (!value.is_object()) return error_reply(400, "experiment " + name + " must be an object of parameters");
    }
  }
  const auto user_id = string_member(body, "user_id");
  // With a user_id the targets are that user's own pair, gates first and experiments second, and
  // the entry is created if there is none. Without it they are the common sets.
  json::Object& gate_target = user_id ? user_gates_[*user_id].first : gates_;
  json::Object& experiment_target = user_id ? user_gates_[*user_id].second : experiments_;
  // A given set replaces the former one as a whole and is not merged into it, so an empty object
  // clears it. A member left out of the request leaves its set unchanged.
  if (gates != nullptr) gate_target = *gates->as_object();
  if (experiments != nullptr) experiment_target = *experiments->as_object();
  return Reply::empty(204);
}

}  // namespace tolvex::local_service
