/*
 * Builds the HTTP requests to the service's REST API and turns each answer into a record, a plain
 * value or an error text. A call typically makes its target with url(), checks it, adds
 * default_headers() and sends through send_checked(), which turns a status outside 200 to 299 into
 * a failure, or through send_with_middleware(), which leaves the status to the caller. The token
 * refresh stands apart and uses a bare HttpClient. Calls that need their own time limit build a
 * middleware client for that one call. The base URL is looked up anew for each target, so a
 * changed one reaches the next call.
 */
#include "backend/api_client.h"

#include <boost/url/parse.hpp>

#include <array>

#include "backend/auth_manager.h"
#include "base/text.h"
#include "core/config.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "host/app_host.h"
#include "json/debug.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/multipart.h"
#include "net/status.h"
#include "records/uuid.h"

namespace tolvex::backend {

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Looks at the scheme only and is case-sensitive; what follows the scheme is left to check_url.
bool has_http_scheme(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

// The body as text; an unreadable body counts as empty.
runtime::Awaitable<std::string> body_text_or_empty(net::Response& response) {
  // The read error is lost here, so calls that must tell a failed read from an empty body use
  // read_all themselves.
  auto text = co_await response.body.read_all();
  co_return text ? std::move(*text) : std::string();
}

// The first cookie named "access_token" among the Set-Cookie headers.
std::optional<std::string> access_token_cookie(const net::Response& response) {
  auto trim = [](std::string_view s) { return ascii_trim(s, " \t"); };
  for (auto header : response.headers_named("set-cookie")) {
    // The cookie's pair ends at the first ';', where attributes such as Path or HttpOnly begin.
    // Without a ';' find gives npos and substr takes the whole header.
    std::string_view pair = header.substr(0, header.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(pair.substr(0, eq));
    if (name.empty()) continue;
    std::string_view value = trim(pair.substr(eq + 1));
    // One pair of surrounding quotes is removed, so "abc" in quotes gives abc. The size test
    // matters for a lone quote, which is both front and back: its size of 1 minus 2 would wrap
    // around to a huge length.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (name == "access_token") return std::string(value);
  }
  return std::nullopt;
}

// Keeps an absent text and an empty one apart in messages: the first prints None, the second still
// prints Some(...).
std::string debug_option(const std::optional<std::string>& text) {
  return text ? "Some(" + json::debug_string(*text) + ")" : "None";
}

// Adds `query` to `url` after "?", or after "&" when the URL has a query.
void append_query(std::string& url, std::string_view query) {
  // The query is added as it stands, so callers pass their values through form_encode first.
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += query;
}

// Puts each of `headers` on the request, replacing same-named ones.
void put_headers(net::Request& request, net::Headers headers) {
  // The list is taken by value so that each header's value can be moved onto the request instead
  // of copied.
  for (auto& h : headers) net::set_header(request.headers, h.name, std::move(h.value));
}

// A request with an optional JSON body (built outside any coroutine: g++ 12
// miscompiles string literals in braced initializers inside co_await).
net::Request make_request(std::string method, std::string url, std::optional<std::string> json_body = std::nullopt) {
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Without JSON neither a body nor a Content-Type is set. Callers that fill request.body
  // themselves, such as the frame upload and the multipart form, therefore have to add the type
  // too.
  if (json_body) {
    request.headers.push_back(net::Header{std::string("Content-Type"), std::string("application/json")});
    request.body = net::RequestBody::bytes(std::move(*json_body));
  }
  return request;
}

// The headers of an answer as a map in debug form: {"name": "value", ...},
// names in lower case.
std::string debug_headers(const net::Headers& headers) {
  std::string out = "{";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_string(ascii_lower(headers[i].name));
    out += ": ";
    out += json::debug_string(headers[i].value);
  }
  out += "}";
  return out;
}

// The "detail" text of a JSON object body, when there is one.
std::optional<std::string> json_detail(std::string_view body) {
  // Whatever does not fit gives nullopt and not an error: a body that is not JSON, a top level
  // that is not an object, no "detail" key, or a "detail" that is an array or object instead of a
  // string.
  auto value = json::parse(body);
  if (!value) return std::nullopt;
  const auto* object = value->as_object();
  if (object == nullptr) return std::nullopt;
  const json::Value* detail = object->find("detail");
  if (detail == nullptr) return std::nullopt;
  if (const auto* text = detail->as_string()) return *text;
  return std::nullopt;
}

// `headers` with `name: value` set (replacing a same-named one) at its end.
void put(net::Headers& headers, std::string_view name, std::string value) {
  net::set_header(headers, name, std::move(value));
}

}  // namespace

// std::visit needs an overload for each alternative of `value`, so a new kind of upload error has
// to get its text here as well. The service's body and detail appear for Forbidden alone, the one
// kind for which upload_frame_audio reads them.
std::string FrameUploadError::display_text() const {
  struct Shown {
    std::string operator()(const Request& e) const { return "frame upload failed: " + e.message; }
    std::string operator()(const Forbidden& e) const {
      return "frame upload forbidden: status=" + net::status_text(e.status) + " url=" + e.url +
             " detail=" + debug_option(e.detail) + " body=" + e.body;
    }
    std::string operator()(const Status& e) const {
      return "frame upload failed: status=" + net::status_text(e.status) + " url=" + e.url;
    }
  };
  return std::visit(Shown{}, value);
}

// The four keys are written every time, also when create_session leaves the platform and the
// reason at their defaults.
std::string CreateSessionBody::to_json_text() const {
  return json::to_string(json::Value(json::Object{{"title", title},
                                                  {"meeting_id", meeting_id},
                                                  {"meeting_platform", meeting_platform},
                                                  {"creation_reason", creation_reason}}));
}

// Checks the syntax only and contacts nobody. Boost's parse_uri wants an absolute URI, so a
// missing scheme is refused, and so is a raw space or another character that has to be
// percent-encoded. Calls run it before sending, so that a malformed base URL shows up as its own
// error and not as a failed request.
Result<void> check_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(parsed.error().message());
  return {};
}

// Encodes one form value byte by byte: letters, digits and * - . _ stay, a space becomes '+', and
// the rest becomes %XX. "10:30 +" gives "10%3A30+%2B". A UTF-8 character of several bytes gets one
// escape per byte, so é gives %C3%A9. Apply it to single values and not to a joined query, because
// '&' and '=' are escaped too.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // char may be signed. Without the cast a byte from 0x80 up would be negative, and b >> 4 would
    // index outside kHex.
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
        b == '.' || b == '_') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: ':' is 0x3A and gives '3' and 'A'.
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

// An explicit base wins over the configured one. Either may lack a scheme and then gets https; a
// plain http base is kept as given. Trailing slashes stay, since url() strips them when it joins a
// path.
std::string normalise_base_url(std::optional<std::string> base_url) {
  std::string base = base_url ? std::move(*base_url) : core::app_config().api_base_url;
  if (!has_http_scheme(base)) base = "https://" + base;
  return base;
}

// Takes the default options. Calls with a time limit of their own construct a separate HttpClient
// instead of changing this one.
net::HttpClient build_tls_client() { return net::HttpClient(); }

std::shared_ptr<TolvexApiClient> build_http_client(host::AppHost& app, std::optional<std::string> base_url) {
  return std::make_shared<TolvexApiClient>(app, normalise_base_url(std::move(base_url)),
                                           build_middleware_client(app, build_tls_client()));
}

// The current-user state is looked up once, here, so it has to be registered before the client is
// built for headers_ to receive it.
TolvexApiClient::TolvexApiClient(host::AppHost& app, std::string base_url, MiddlewareClient client)
    : app_(app),
      base_url_(std::move(base_url)),
      client_(std::move(client)),
      headers_(app.try_state<core::CurrentUser>(), app.windows()) {}

// A base URL stored by the backend wins over the one given at construction, which is only the
// fallback. The lookup runs on each call and nothing is cached, so two calls in a row may go to
// different bases.
std::string TolvexApiClient::base_url() const {
  if (auto stored = backend_provided_base_url(app_)) return *stored;
  return base_url_;
}

// An absolute URL passes through unchanged. Otherwise all trailing slashes of the base are dropped
// and the path is appended as it is, so the path must begin with '/': a base ending in "//" and
// the path "/users/me" still join with a single slash. Ids inside the path must be encoded by the
// caller.
std::string TolvexApiClient::url(std::string_view path) const {
  if (has_http_scheme(path)) return std::string(path);
  std::string base = base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// Relies on the AuthManager being registered with the host: unlike the optional lookup with
// try_state, the result is used without a test.
bool TolvexApiClient::is_authenticated() const { return app_.state<AuthManager>()->is_authenticated(); }

// An error from here means that no answer came. A 4xx or 5xx is an ordinary answer, and the caller
// has to look at its status. Both arguments are taken by value so that the coroutine owns them
// while it is suspended.
runtime::Awaitable<SendResult> TolvexApiClient::send_with_middleware(net::Request request, net::Headers headers) const {
  put_headers(request, std::move(headers));
  co_return co_await client_.send(std::move(request));
}

// Folds the outcomes into an answer with a 2xx status or an ApiFailure. A failure without a status
// means that no answer came; one with a status means that the service refused. A null `client`
// selects the shared client_. `texts` and `client` are used after suspension without being copied,
// so they must live until the call is done; the callers here keep both in their own frames and
// await the call at once.
runtime::Awaitable<std::expected<net::Response, ApiFailure>> TolvexApiClient::send_checked(
    net::Request request, net::Headers headers, const FailureTexts& texts, const MiddlewareClient* client) const {
  using Out = std::expected<net::Response, ApiFailure>;
  const MiddlewareClient& via = client != nullptr ? *client : client_;
  put_headers(request, std::move(headers));
  auto answer = co_await via.send(std::move(request));
  if (!answer) co_return Out(std::unexpected(ApiFailure{texts.no_answer + answer.error().display_text(), {}}));
  if (is_success(answer->status)) co_return Out(std::move(*answer));
  // The message is joined as refused, status, refused_tail and body. The tail thus holds what
  // stands between status and body, such as the "): " that closes a bracket opened in `refused`.
  std::string message = texts.refused + answer->status_text() + texts.refused_tail;
  // The body is read only when the message is to quote it; otherwise it is dropped unread with the
  // answer.
  if (texts.with_body) {
    std::string body = co_await body_text_or_empty(*answer);
    message += body;
  }
  co_return Out(std::unexpected(ApiFailure{std::move(message), answer->status}));
}

// Trades the refresh token for an access token, which the service returns in a Set-Cookie header
// and not in the body. The result keeps the outcomes apart: a default TokenRefresh when no answer
// was had (bad URL, bad header value, failed send), one with a status when the service refused,
// kind no_token for a success without the cookie, and kind token with the value.
runtime::Awaitable<TokenRefresh> TolvexApiClient::get_access_token(std::string refresh_token) const {
  const std::string target = url("/users/me/token");
  if (!check_url(target)) co_return TokenRefresh{};
  std::string authorization = "Bearer " + refresh_token;
  // A token that cannot stand in a header value, for example one with a line break, ends the call
  // before any request is made.
  if (!net::is_valid_header_value(authorization)) co_return TokenRefresh{};
  net::Headers headers = default_headers();
  net::set_header(headers, "Authorization", std::move(authorization));

  // This request goes past the middleware chain that client_ puts around the other calls, so the
  // headers it needs are set by hand below.
  net::HttpClient client({.total_timeout = std::chrono::seconds(30)});
  constexpr int kMaxRetries = 3;
  // Only a 504 with retries left goes round again. Attempts 0, 1 and 2 may retry and attempt 3 may
  // not, so at most four requests go out, and a fourth 504 is returned as a refusal with that
  // status. The attempts follow each other without a pause.
  for (int attempt = 0;; ++attempt) {
    // Built anew on each turn, because the send below moves the request away; `headers` is copied
    // for the same reason.
    net::Request request = make_request("POST", target);
    request.headers = headers;
    request.body = net::RequestBody::bytes(std::string());
    keep_user_headers_on_origin(request);
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
      log::warn(kApiLogTarget, "get_access_token: error: {}", answer.error().message());
      co_return TokenRefresh{};
    }
    if (answer->status == 504 && attempt < kMaxRetries) {
      log::warn(kApiLogTarget, "get_access_token: gateway timeout, retrying request");
      continue;
    }
    if (!is_success(answer->status)) co_return TokenRefresh{.status = answer->status};
    if (auto token = access_token_cookie(*answer)) {
      co_return TokenRefresh{.kind = TokenRefresh::Kind::token, .access_token = std::move(*token)};
    }
    co_return TokenRefresh{.kind = TokenRefresh::Kind::no_token};
  }
}

// Best effort: only a malformed URL comes back as an error. A request without an answer is logged
// and reported, a refusal is logged as a warning, and both return success, so the result does not
// tell whether the service ended the session.
runtime::Awaitable<Result<void>> TolvexApiClient::end_session(std::string session_id,
                                                              std::optional<std::string> end_time) const {
  const std::string target = url("/sessions/" + percent_encode(session_id));
  if (auto ok = check_url(target); !ok) co_return std::unexpected(ok.error());
  log::info(kApiLogTarget, "Ending session {} at {}", session_id, debug_option(end_time));
  json::Object body{{"state", "ended"}};
  // Without an end time the key is left out altogether and not sent as null.
  if (end_time) body.set("end_time", *end_time);
  net::Request request = make_request("PATCH", target, json::to_string(json::Value(std::move(body))));
  net::Headers headers = default_headers();
  auto answer = co_await send_with_middleware(std::move(request), std::move(headers));
  if (!answer) {
    std::string text = "[end_session] Ran into an error while ending session " + answer.error().display_text();
    log::error(kApiLogTarget, "{}", text);
    core::report_error(app_.registry(), text);
    co_return Result<void>{};
  }
  // Read before the branch because both log lines quote it; an unreadable body shows as empty.
  std::string text = co_await body_text_or_empty(*answer);
  if (is_success(answer->status)) {
    log::debug(kApiLogTarget, "Ended session {}. Status Code: {}, Body {}", session_id, answer->status_text(), text);
  } else {
    log::warn(kApiLogTarget, "Ended session {}. Status Code: {}, Body {}", session_id, answer->status_text(), text);
  }
  co_return Result<void>{};
}

// Returns the service's JSON as parsed, without a record type, so the caller has to check its
// shape before using it.
runtime::Awaitable<Result<json::Value>> TolvexApiClient::get_recording(std::string recording_id) const {
  const std::string target = url("/recordings/" + percent_encode(recording_id));
  if (auto ok = check_url(target); !ok) co_return std::unexpected(ok.error());
  const FailureTexts texts{.no_answer = "get recording request failed: ",
                           .refused = "get recording failed: status=",
                           .refused_tail = " url=" + target};
  net::Request request = make_request("GET", target);
  net::Headers headers = default_headers();
  auto answer = co_await send_checked(std::move(request), std::move(headers), texts);
  if (!answer) co_return fail(answer.error().message);
  auto text = co_await answer->body.read_all();
  if (!text) co_return fail("get recording parse failed: " + text.error().message());
  auto value = json::parse(*text);
  if (!value) co_return fail("get recording parse failed: " + value.error().message());
  co_return std::move(*value);
}

// Posts the body and digs the new session's id out of the answer. A 2xx answer alone is not
// enough: without a usable id the call fails, although the service may have created the session by
// then.
runtime::Awaitable<Result<std::string>> TolvexApiClient::create_session_with_body(CreateSessionBody body) const {
  const std::string target = url("/sessions");
  if (auto ok = check_url(target); !ok) co_return std::unexpected(ok.error());
  // Has to stay in this frame until the send is over, since send_checked gets only a pointer to
  // it.
  MiddlewareClient timed = build_middleware_client(app_, net::HttpClient({.total_timeout = kCreateSessionTimeout}));
  const FailureTexts texts{.no_answer = "create_session request failed: ",
                           .refused = "create_session failed: status=",
                           .refused_tail = " url=" + target};
  net::Request request = make_request("POST", target, body.to_json_text());
  net::Headers headers = default_headers();
  auto answer = co_await send_checked(std::move(request), std::move(headers), texts, &timed);
  if (!answer) co_return fail(answer.error().message);
  auto text = co_await answer->body.read_all();
  if (!text) co_return fail("create_session parse failed: " + text.error().message());
  auto value = json::parse(*text);
  if (!value) co_return fail("create_session parse failed: " + value.error().message());
  if (const auto* object = value->as_object()) {
    static constexpr std::array<std::string_view, 3> kIdKeys{"sessionId", "session_id", "id"};
    // The first key that is present decides, even when its value is unusable. {"id": "x"} gives x,
    // but {"session_id": 7, "id": "x"} ends in "missing session id", because the break stops the
    // search at the number.
    for (std::string_view key : kIdKeys) {
      const json::Value* found = object->find(key);
      if (found == nullptr) continue;
      if (const auto* id = found->as_string()) co_return *id;
      break;
    }
  }
  co_return fail("missing session id");
}

// Reading and parsing fail with different texts, which is why the body is not read through
// body_text_or_empty here. The parse error also quotes the whole body.
runtime::Awaitable<Result<records::ApiUser>> TolvexApiClient::get_current_user() const {
  const std::string target = url("/users/me");
  if (auto ok = check_url(target); !ok) co_return std::unexpected(ok.error());
  const FailureTexts texts{.no_answer = "user request failed: ", .refused = "user request failed: status "};
  net::Request request = make_request("GET", target);
  net::Headers headers = default_headers();
  auto answer = co_await send_checked(std::move(request), std::move(headers), texts);
  if (!answer) co_return fail(answer.error().message);
  auto text = co_await answer->body.read_all();
  if (!text) co_return fail("failed to read user body: " + text.error().message());
  auto user = records::ApiUser::from_json_text(*text);
  if (!user) co_return fail("failed to parse user json: " + user.error().message() + " body=" + *text);
  co_return std::move(*user);
}

runtime::Awaitable<std::expected<std::vector<records::UserEventGroup>, ApiFailure>>
TolvexApiClient::get_user_event_groups(records::UtcTime start, records::UtcTime end) const {
  using Out = std::expected<std::vector<records::UserEventGroup>, ApiFailure>;
  // For failures on this side, which mostly have no status. A refusal by the service does not go
  // through here: send_checked's ApiFailure is passed on unchanged below, so that its status
  // survives.
  auto failed = [](std::string message, std::optional<unsigned> status = std::nullopt) {
    return Out(std::unexpected(ApiFailure{std::move(message), status}));
  };
  std::string target = url("/user-event-groups");
  // Checked before the query is added. The query can be left out of the check because its variable
  // parts are form-encoded.
  if (auto ok = check_url(target); !ok) co_return failed("invalid url: " + ok.error().message());
  append_query(target, "start_date=" + form_encode(records::format_queue_time(start)) +
                           "&end_date=" + form_encode(records::format_queue_time(end)));
  const FailureTexts texts{.no_answer = "request failed: ", .refused = "request failed: status "};
  net::Request request = make_request("GET", target);
  net::Headers headers = default_headers();
  auto answer = co_await send_checked(std::move(request), std::move(headers), texts);
  if (!answer) co_return Out(std::unexpected(std::move(answer.error())));
  auto text = co_await answer->body.read_all();
  if (!text) co_return failed("failed to parse events: " + text.error().message());
  auto groups = records::read_user_event_groups(*text);
  if (!groups) co_return failed("failed to parse events: " + groups.error().message());
  log::debug(kApiLogTarget, "events: {}", json::debug_text(*groups));
  co_return Out(std::move(*groups));
}

// Asks for active sessions in a window of 14,400 seconds, which is four hours, to either side of
// now: at 12:00 UTC it runs from 08:00 to 16:00. Unlike most reads here it returns an ApiFailure,
// so the caller can tell a refusal, which has a status, from a failed read or parse, which has
// none.
runtime::Awaitable<std::expected<std::vector<records::GetSessionResp>, ApiFailure>>
TolvexApiClient::get_active_sessions() const {
  using Out = std::expected<std::vector<records::GetSessionResp>, ApiFailure>;
  // One clock reading serves both ends, which keeps the window exactly eight hours wide.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(records::utc_now());
  std::string target = url("/sessions");
  if (auto ok = check_url(target); !ok) co_return Out(std::unexpected(ApiFailure{ok.error().message(), {}}));
  append_query(target, "view=active&start_date=" +
                           form_encode(records::format_queue_time(now - std::chrono::seconds(14400))) +
                           "&end_date=" + form_encode(records::format_queue_time(now + std::chrono::seconds(14400))) +
                           "&page=0&include_summary_fields=false");
  const FailureTexts texts{
      .no_answer = "[get_active_sessions] client failed while sending GET request on /sessions failed ",
      .refused = "[get_active_sessions] GET /sessions returned a non-successful response! status="};
  net::Request request = make_request("GET", target);
  net::Headers headers = default_headers();
  auto answer = co_await send_checked(std::move(request), std::move(headers), texts);
  if (!answer) co_return Out(std::unexpected(std::move(answer.error())));
  auto text = co_await answer->body.read_all();
  // A failed read and a failed parse are folded into one Result, so that the single message below
  // covers both.
  Result<std::vector<records::GetSessionResp>> sessions =
      text ? records::read_active_sessions(*text) : Result<std::vector<records::GetSessionResp>>(std::unexpected(text.error()));
  if (!sessions) {
    co_return Out(std::unexpected(ApiFailure{
        "[tolvex_api/TolvexApiClient::get_active_sessions] GET /sessions parse failed: " + sessions.error().message(),
        {}}));
  }
  co_return Out(std::move(*sessions));
}

// Sends the title as the only key, to the same path that end_session patches with the state. The
// answer's body is read only for the text of a refusal.
runtime::Awaitable<Result<void>> TolvexApiClient::update_session_title(std::string session_id, std::string title) const {
  const std::string target = url("/sessions/" + percent_encode(session_id));
  if (auto ok = check_url(target); !ok) co_return std::unexpected(ok.error());
  const FailureTexts texts{.no_answer = "Request failed for " + target + ". ",
                           .refused = "update_session_title failed: status=",
                           .refused_tail = " body=",
                           .with_body = true};
  net::Request request = make_request("PATCH", target, json::to_string(json::Value(json::Object{{"title", title}})));
  net::Headers headers = default_headers();
  auto answer = co_await send_checked(std::move(request), std::move(headers), texts);
  if (!answer) co_return fail(answer.error().message);
  co_return Result<void>{};
}

runtime::Awaitable<Result<std::vector<records::ZendeskTicketField>>> TolvexApiClient::get_zendesk_ticket_fields()
    const {
  const std::string target = url("/integrations/zendesk/ticket-fields");
  if (auto ok = check_url(target); !ok) co_return std::unexpected(ok.error());
  // A client for this call alone, limited to 30 seconds; send_checked borrows it by pointer.
  MiddlewareClient client = build_middleware_client(app_, net::HttpClient({.total_timeout = std::chrono::seconds(30)}));
  const FailureTexts texts{.no_answer = "get zendesk ticket fields failed: ",
                           .refused = "get ticket fields failed (",
                           .refused_tail = "): ",
                           .with_body = true};
  net::Request request = make_request("GET", target);
  net::Headers headers = default_headers();
  auto answer = co_await send_checked(std::move(request), std::move(headers), texts, &client);
  if (!answer) co_return fail(answer.error().message);
  // A body that could not be read arrives as empty text, so such a failure surfaces, if at all, as
  // a parse error.
  std::string body = co_await body_text_or_empty(*answer);
  auto parsed = records::TicketFieldsResponse::from_json_text(body);
  if (!parsed) co_return fail("failed to parse ticket fields: " + parsed.error().message());
  log::info(kApiLogTarget, "Fetched {} ticket fields", parsed->fields.size());
  co_return std::move(parsed->fields);
}

// Only fetches the data for a later upload and sends no report itself. The POST carries no body. A
// refusal quotes the service's body, while a body that cannot be read after a success is an error
// of its own.
runtime::Awaitable<Result<records::PresignPostResp>> TolvexApiClient::generate_crash_report_presigned_post() const {
  const std::string target = url("/crash-reports/generate-presigned-post");
  if (auto ok = check_url(target); !ok) co_return std::unexpected(ok.error());
  const FailureTexts texts{.no_answer = "presign request failed: ",
                           .refused = "presign failed: status=",
                           .refused_tail = " url=" + target + " body=",
                           .with_body = true};
  net::Request request = make_request("POST", target);
  net::Headers headers = default_headers();
  auto answer = co_await send_checked(std::move(request), std::move(headers), texts);
  if (!answer) co_return fail(answer.error().message);
  auto body = co_await answer->body.read_all();
  if (!body) co_return fail("presign parse failed: " + body.error().message());
  auto parsed = records::PresignPostResp::from_json_text(*body);
  if (!parsed) co_return fail("presign parse failed: " + parsed.error().message());
  co_return std::move(*parsed);
}

// Sends the request as one multipart form: the two texts, the zip archive as the part "file", the
// custom fields when given, and the tags. The archive is a string held wholly in memory, and it is
// moved into the form to avoid a second copy. The limit is 120 seconds, four times that of the
// ticket-field call, as the upload counts against it.
runtime::Awaitable<Result<void>> TolvexApiClient::create_zendesk_request(
    std::string subject, std::string comment_body, std::string archive, std::string archive_name,
    std::optional<std::vector<records::CustomFieldValue>> custom_fields, std::vector<std::string> tags) const {
  const std::string target = url("/integrations/zendesk/requests");
  if (auto ok = check_url(target); !ok) co_return std::unexpected(ok.error());
  MiddlewareClient client =
      build_middleware_client(app_, net::HttpClient({.total_timeout = std::chrono::seconds(120)}));
  // The boundary must not occur inside any part, the binary archive included; a random UUID makes
  // a clash practically impossible.
  net::MultipartBody form("----tolvexboundary" + records::Uuid::new_v4().to_string());
  auto text_part = [&form](std::string_view name, std::string content) {
    form.add_part({{"Content-Disposition", "form-data; name=\"" + std::string(name) + "\""}}, std::move(content));
  };
  text_part("subject", std::move(subject));
  text_part("comment_body", std::move(comment_body));
  form.add_part({{"Content-Disposition", "form-data; name=\"file\"; filename=\"" + archive_name + "\""},
                 {"Content-Type", "application/zip"}},
                std::move(archive));
  // The custom fields are left out when absent, whereas the tags are sent in any case, an empty
  // list as an empty JSON array.
  if (custom_fields) text_part("custom_fields", records::custom_fields_to_json_text(*custom_fields));
  json::Array tag_values;
  for (auto& tag : tags) tag_values.emplace_back(std::move(tag));
  text_part("tags", json::to_string(json::Value(std::move(tag_values))));
  const FailureTexts texts{.no_answer = "zendesk request failed: ",
                           .refused = "zendesk request failed (",
                           .refused_tail = "): ",
                           .with_body = true};
  // The form's type follows the application headers.
  net::Request request = make_request("POST", target);
  put_headers(request, default_headers());
  // The type names the boundary and has to be asked for before the next line, which gives the form
  // up to make the body.
  request.headers.push_back({"Content-Type", form.content_type()});
  request.body = std::move(form).into_body();
  // The default headers are already on the request, so an empty list goes along; passing them
  // again would run them through set_header after the form's type.
  auto answer = co_await send_checked(std::move(request), net::Headers{}, texts, &client);
  if (!answer) co_return fail(answer.error().message);
  co_return Result<void>{};
}

// Sorts failures into three kinds: Request when the URL is malformed or no answer came, Forbidden
// for a 403 with the service's body and detail, and Status for other refusals. It uses
// send_with_middleware because send_checked would reduce a 403 to a text and lose the headers and
// body needed below.
runtime::Awaitable<std::expected<void, FrameUploadError>> TolvexApiClient::upload_frame_audio(
    std::string session_id, std::string frame_name, std::string audio, std::uint32_t sample_rate_hz,
    std::uint32_t channels, std::string encoding, std::string meeting_platform, std::string stream_metadata,
    std::string t) const {
  using Out = std::expected<void, FrameUploadError>;
  // The sample rate travels in the query while the channel count and the encoding travel as
  // headers. Here the query is part of the target from the start, so check_url sees it too.
  const std::string target = url("/sessions/" + percent_encode(session_id) + "/audio/" + percent_encode(frame_name) +
                                 "?sample_rate=" + std::to_string(sample_rate_hz));
  if (auto ok = check_url(target); !ok) {
    co_return Out(std::unexpected(FrameUploadError{FrameUploadError::Request{ok.error().message()}}));
  }
  net::Headers headers = default_headers();
  // These go on top of the default headers, and put() replaces a default of the same name instead
  // of sending it twice.
  put(headers, "Content-Type", "application/octet-stream");
  put(headers, "channels", std::to_string(channels));
  put(headers, "encoding", std::move(encoding));
  put(headers, "meeting-platform", std::move(meeting_platform));
  put(headers, "tolvex-stream-metadata", std::move(stream_metadata));
  put(headers, "t", std::move(t));
  net::Request request = make_request("PUT", target);
  request.body = net::RequestBody::bytes(std::move(audio));
  auto answer = co_await send_with_middleware(std::move(request), std::move(headers));
  if (!answer) {
    co_return Out(std::unexpected(FrameUploadError{FrameUploadError::Request{answer.error().display_text()}}));
  }
  if (is_success(answer->status)) co_return Out();
  if (answer->status == 403) {
    auto read = co_await answer->body.read_all();
    // A failed read must not hide the 403, so a marker takes the body's place. The detail is then
    // not looked for, as the marker is not the service's text, and it is extracted before the body
    // is moved into the error.
    std::string body = read ? std::move(*read) : "<body read failed: " + read.error().message() + ">";
    auto detail = read ? json_detail(body) : std::nullopt;
    log::warn(kApiLogTarget, "[tolvex_api] frame upload forbidden: status={} url={} headers={} body={}",
              answer->status_text(), target, debug_headers(answer->headers), body);
    co_return Out(std::unexpected(FrameUploadError{
        FrameUploadError::Forbidden{target, std::move(body), std::move(detail), answer->status}}));
  }
  // Other refusals carry only the URL and the status; their body is not read.
  co_return Out(std::unexpected(FrameUploadError{FrameUploadError::Status{target, answer->status}}));
}

// `body` has to be finished JSON text, because it is sent as given and nothing here parses it. A
// malformed URL is reported under the same prefix as a failed post, so that the caller sees one
// kind of message.
runtime::Awaitable<Result<void>> TolvexApiClient::post_batch_frames_metadata(std::string session_id, std::string body,
                                                                            std::string meeting_platform,
                                                                            std::string recording_status) const {
  const std::string target = url("/sessions/" + percent_encode(session_id) + "/batch_frames_metadata");
  if (auto ok = check_url(target); !ok) co_return fail("batch metadata post failed: " + ok.error().message());
  net::Headers headers = default_headers();
  put(headers, "Content-Type", "application/json");
  put(headers, "meeting-platform", std::move(meeting_platform));
  put(headers, "recording-status", std::move(recording_status));
  const FailureTexts texts{.no_answer = "batch metadata post failed: ",
                           .refused = "batch metadata post failed: status=",
                           .refused_tail = " url=" + target};
  net::Request request = make_request("POST", target);
  request.body = net::RequestBody::bytes(std::move(body));
  auto answer = co_await send_checked(std::move(request), std::move(headers), texts);
  if (!answer) co_return fail(answer.error().message);
  co_return Result<void>{};
}

// Fails only when the URL is malformed or no answer came. The status is not looked at, so any
// answer counts as a poll.
runtime::Awaitable<Result<void>> TolvexApiClient::bot_poll(std::string session_id) const {
  const std::string target = url("/sessions/" + percent_encode(session_id) + "/bot-poll");
  if (auto ok = check_url(target); !ok) co_return fail("bot poll failed: " + ok.error().message());
  net::Request request = make_request("GET", target);
  net::Headers headers = default_headers();
  auto answer = co_await send_with_middleware(std::move(request), std::move(headers));
  if (!answer) co_return fail("bot poll failed: " + answer.error().display_text());
  co_return Result<void>{};
}

// DELETE /sessions/<id>, which both deletions send; a request that got no
// answer did not delete anything, and the caller learns it.
runtime::Awaitable<Result<net::Response>> TolvexApiClient::send_session_delete(std::string session_id) const {
  // The answer is handed back whatever its status, because the two callers judge it differently:
  // delete_remote_session merely logs a refusal, while delete_session turns it into an error
  // unless it is a 404.
  const std::string target = url("/sessions/" + percent_encode(session_id));
  if (auto ok = check_url(target); !ok) co_return std::unexpected(ok.error());
  auto answer = co_await send_with_middleware(make_request("DELETE", target), default_headers());
  if (!answer) co_return fail("delete_session request failed: " + answer.error().display_text());
  co_return std::move(*answer);
}

// The lenient deletion: a refusal by the service is logged and still returns success. Callers that
// must know whether the session is gone need delete_session.
runtime::Awaitable<Result<void>> TolvexApiClient::delete_remote_session(std::string session_id) const {
  // The id is copied into the call because the warning below still names it.
  auto answer = co_await send_session_delete(session_id);
  if (!answer) co_return std::unexpected(answer.error());
  if (!is_success(answer->status)) {
    log::warn(kApiLogTarget, "delete session {} answered {}", session_id, answer->status_text());
  }
  co_return Result<void>{};
}

runtime::Awaitable<Result<std::string>> TolvexApiClient::create_session(std::string title, std::string meeting_id) {
  // meeting_id is copied and not moved, as it may be needed again after the body has been given
  // away.
  CreateSessionBody body{.title = std::move(title), .meeting_id = meeting_id};
  auto created = co_await create_session_with_body(std::move(body));
  // The hook is optional, and without an uploader registered the step is skipped. It is awaited
  // before returning, and the outcome of the creation is passed on unchanged either way.
  if (auto uploader = app_.try_state<FrameUploaderHook>()) {
    std::optional<std::string> current;
    if (!created) current = meeting_id;
    co_await uploader->set_current_session(std::move(current));
  }
  co_return created;
}

runtime::Awaitable<Result<records::GetSessionResp>> TolvexApiClient::get_session(std::string session_id) {
  std::string target = url("/sessions/" + percent_encode(session_id));
  if (auto ok = check_url(target); !ok) co_return std::unexpected(ok.error());
  // Added before the texts are built, so that the message for a missing answer shows the URL as it
  // was sent.
  append_query(target, "include_summary_fields=false");
  const FailureTexts texts{.no_answer = "[get_session] request failed: Request failed for " + target + ". ",
                           .refused = "[get_session] GET /sessions/" + session_id + " returned status="};
  net::Request request = make_request("GET", target);
  net::Headers headers = default_headers();
  auto answer = co_await send_checked(std::move(request), std::move(headers), texts);
  if (!answer) co_return fail(answer.error().message);
  auto text = co_await answer->body.read_all();
  if (!text) co_return fail("[get_session] parse failed: " + text.error().message());
  auto session = records::GetSessionResp::from_json_text(*text);
  if (!session) co_return fail("[get_session] parse failed: " + session.error().message());
  co_return std::move(*session);
}

// The strict deletion: 204 and 404 succeed, while 403 or 500 fail with the status in the text.
// Deleting the same session twice is therefore no error.
runtime::Awaitable<Result<void>> TolvexApiClient::delete_session(std::string session_id) {
  auto answer = co_await send_session_delete(std::move(session_id));
  if (!answer) co_return std::unexpected(answer.error());
  // A session the service no longer has is as good as deleted; any other
  // refusal means the service keeps the meeting, and the caller must know.
  if (!is_success(answer->status) && answer->status != 404) {
    co_return fail("delete_session refused: status=" + answer->status_text());
  }
  co_return Result<void>{};
}

// Links a session to a group of calendar events through the path alone, which holds both ids. Each
// id is encoded separately, so that the slashes between the segments stay intact.
runtime::Awaitable<Result<void>> TolvexApiClient::associate_session_with_user_event_group(
    std::string session_id, std::string user_event_group_id) {
  const std::string target =
      url("/sessions/" + percent_encode(session_id) + "/user_event_group/" + percent_encode(user_event_group_id));
  log::debug(kApiLogTarget, "tolvex_api: PATCH association start: session_id={} user_event_group_id={} url={}",
             session_id, user_event_group_id, target);
  if (auto ok = check_url(target); !ok) co_return std::unexpected(ok.error());
  const FailureTexts texts{.no_answer = "associate session->ueg failed: ",
                           .refused = "associate session->ueg failed: status=",
                           .refused_tail = " url=" + target + " body=",
                           .with_body = true};
  // The empty object carries no data, but giving make_request a JSON text also makes it set the
  // JSON Content-Type.
  net::Request request = make_request("PATCH", target, std::string("{}"));
  net::Headers headers = default_headers();
  auto answer = co_await send_checked(std::move(request), std::move(headers), texts);
  if (!answer) co_return fail(answer.error().message);
  log::debug(kApiLogTarget, "tolvex_api: PATCH association success: session_id={} user_event_group_id={}", session_id,
             user_event_group_id);
  co_return Result<void>{};
}

}  // namespace tolvex::backend
