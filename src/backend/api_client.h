// backend/api_client: the client of the service's HTTP API: base URL
// resolution (a sign-in's stored API host wins over the configured base), the
// application headers, the token refresh request, one operation per backend
// endpoint, and the session-creation interface of the recording flow.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/app_headers.h"
#include "backend/middleware.h"
#include "backend/sign_in_api.h"
#include "base/error.h"
#include "json/value.h"
#include "net/http_client.h"
#include "records/api_user.h"
#include "records/backend_session.h"
#include "records/support_ticket.h"
#include "records/date_time.h"
#include "runtime/executor.h"

namespace tolvex::host {
class AppHost;
}

namespace tolvex::backend {

inline constexpr std::string_view kApiLogTarget = "tolvex_desktop::services::tolvex_api";

// A failure that carries the HTTP status when an answer came.
struct ApiFailure {
  std::string message;
  std::optional<unsigned> status;
};

// The failure of one frame audio upload: no answer, a 403 (with the answer's
// body and its JSON "detail" text when it has one), or another status outside
// 200-299.
struct FrameUploadError {
  struct Request {
    std::string message;
  };
  struct Forbidden {
    std::string url;
    std::string body;
    std::optional<std::string> detail;
    unsigned status = 403;
  };
  struct Status {
    std::string url;
    unsigned status = 0;
  };
  std::variant<Request, Forbidden, Status> value;

  // "frame upload failed: <message>", "frame upload forbidden: status=<status
  // text> url=<url> detail=<None | Some(\"...\")> body=<body>", "frame upload
  // failed: status=<status text> url=<url>".
  [[nodiscard]] std::string display_text() const;
};

// The frame uploader's current-session slot as session creation updates it.
// Registered in the host registry by the module that implements it; session
// creation skips the step when none is registered.
class FrameUploaderHook {
 public:
  virtual ~FrameUploaderHook() = default;
  [[nodiscard]] virtual runtime::Awaitable<void> set_current_session(std::optional<std::string> session_id) = 0;
};

// The backend session operations of the recording flow's session step. The
// API client is the one implementation. Any thread; calls may overlap.
//
//   std::shared_ptr<SessionCreationApi> api = app.state<TolvexApiClient>();
//   Result<std::string> id = co_await api->create_session("Standup", "desktop-" + uuid);
class SessionCreationApi {
 public:
  virtual ~SessionCreationApi() = default;
  [[nodiscard]] virtual runtime::Awaitable<Result<std::string>> create_session(std::string title,
                                                                              std::string meeting_id) = 0;
  [[nodiscard]] virtual runtime::Awaitable<Result<records::GetSessionResp>> get_session(std::string session_id) = 0;
  [[nodiscard]] virtual runtime::Awaitable<Result<void>> delete_session(std::string session_id) = 0;
  [[nodiscard]] virtual runtime::Awaitable<Result<void>> associate_session_with_user_event_group(
      std::string session_id, std::string user_event_group_id) = 0;
};

// The body of POST /sessions; keys in this order.
struct CreateSessionBody {
  std::string title;
  std::string meeting_id;
  std::string meeting_platform = "desktop";
  std::string creation_reason = "desktop_app";

  [[nodiscard]] std::string to_json_text() const;
};

// The backend API client. Every operation builds its URL with `url`, adds the
// application headers and sends through the middleware client, so auth
// injection, the 401 retry and the byte accounting apply. Error texts are a
// fixed prefix and the cause. Shared by std::shared_ptr; every member is safe
// to call from any task at once; no lock is held across a network wait.
//
//   auto api = backend::build_http_client(app, std::nullopt);   // the configured base
//   Result<records::ApiUser> user = co_await api->get_current_user();
class TolvexApiClient final : public SessionCreationApi,
                              public SignInApi,
                              public std::enable_shared_from_this<TolvexApiClient> {
 public:
  // The application headers name the registered core::CurrentUser.
  TolvexApiClient(host::AppHost& app, std::string base_url, MiddlewareClient client);

  // The base to use now: the stored sign-in API host when one is in force,
  // else the normalised configured base.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] const std::string& default_base_url() const noexcept { return base_url_; }
  // An absolute "http://"/"https://" path unchanged; otherwise the base without
  // its trailing "/" characters followed by `path`.
  [[nodiscard]] std::string url(std::string_view path) const;

  // The application headers of every endpoint operation.
  [[nodiscard]] net::Headers default_headers() const { return headers_.defaults(); }
  [[nodiscard]] const AppHeaders& app_headers() const noexcept { return headers_; }
  [[nodiscard]] bool is_authenticated() const;

  // Puts `headers` on the request (replacing same-named ones) and sends it
  // through the middleware client.
  [[nodiscard]] runtime::Awaitable<SendResult> send_with_middleware(net::Request request, net::Headers headers) const;

  // POST /users/me/token with the refresh token; no middleware, 30 s limit,
  // a 504 retried up to 3 times.
  [[nodiscard]] runtime::Awaitable<TokenRefresh> get_access_token(std::string refresh_token) const override;

  // Endpoint operations.
  [[nodiscard]] runtime::Awaitable<Result<void>> end_session(std::string session_id,
                                                             std::optional<std::string> end_time) const;
  [[nodiscard]] runtime::Awaitable<Result<json::Value>> get_recording(std::string recording_id) const;
  [[nodiscard]] runtime::Awaitable<Result<std::string>> create_session_with_body(CreateSessionBody body) const;
  [[nodiscard]] runtime::Awaitable<Result<records::ApiUser>> get_current_user() const override;
  // GET /user-event-groups for the window; a status outside 200-299 comes
  // back with the failure.
  [[nodiscard]] runtime::Awaitable<std::expected<std::vector<records::UserEventGroup>, ApiFailure>>
  get_user_event_groups(records::UtcTime start, records::UtcTime end) const;
  [[nodiscard]] runtime::Awaitable<std::expected<std::vector<records::GetSessionResp>, ApiFailure>>
  get_active_sessions() const;
  [[nodiscard]] runtime::Awaitable<Result<void>> update_session_title(std::string session_id,
                                                                      std::string title) const;
  // PUT /sessions/<id>/audio/<frame>?sample_rate=<rate> with the raw PCM and
  // its description in the headers Content-Type application/octet-stream,
  // "channels", "encoding", "meeting-platform", "tolvex-stream-metadata" and
  // "t", in that order after the application headers. A 403 is logged at
  // warning level with the answer's headers and body. The ids are
  // percent-encoded as path segments.
  [[nodiscard]] runtime::Awaitable<std::expected<void, FrameUploadError>> upload_frame_audio(
      std::string session_id, std::string frame_name, std::string audio, std::uint32_t sample_rate_hz,
      std::uint32_t channels, std::string encoding, std::string meeting_platform, std::string stream_metadata,
      std::string t) const;
  // POST /sessions/<id>/batch_frames_metadata with the JSON body and the
  // headers Content-Type application/json, "meeting-platform" and
  // "recording-status". Errors: "batch metadata post failed: status=<status
  // text> url=<url>" or "batch metadata post failed: <send error>".
  [[nodiscard]] runtime::Awaitable<Result<void>> post_batch_frames_metadata(std::string session_id,
                                                                           std::string body,
                                                                           std::string meeting_platform,
                                                                           std::string recording_status) const;
  // GET /sessions/<id>/bot-poll; the answer is not examined ("bot poll failed:
  // <send error>" when none came).
  [[nodiscard]] runtime::Awaitable<Result<void>> bot_poll(std::string session_id) const;
  // DELETE /sessions/<id>. An answer is not examined (a refusal is logged at
  // warning level); a request that got none fails with "delete_session
  // request failed: " and the transport's text.
  [[nodiscard]] runtime::Awaitable<Result<void>> delete_remote_session(std::string session_id) const;

  // GET /integrations/zendesk/ticket-fields on a client of its own (30 s
  // limit, the middleware chain). Fails with "get zendesk ticket fields
  // failed: <transport>", "get ticket fields failed (<status text>): <body>"
  // or "failed to parse ticket fields: <reader>".
  [[nodiscard]] runtime::Awaitable<Result<std::vector<records::ZendeskTicketField>>> get_zendesk_ticket_fields() const;
  // POST /integrations/zendesk/requests on a client of its own (120 s limit,
  // the middleware chain), multipart: "subject", "comment_body", "file" (the
  // archive as application/zip), "custom_fields" when given, "tags". Fails
  // with "zendesk request failed: <transport>" or "zendesk request failed
  // (<status text>): <body>".
  [[nodiscard]] runtime::Awaitable<Result<void>> create_zendesk_request(
      std::string subject, std::string comment_body, std::string archive, std::string archive_name,
      std::optional<std::vector<records::CustomFieldValue>> custom_fields, std::vector<std::string> tags) const;

  // POST /crash-reports/generate-presigned-post (no body). Fails with
  // "presign request failed: <transport>", "presign failed: status=<status
  // text> url=<url> body=<body>" or "presign parse failed: <reader>".
  [[nodiscard]] runtime::Awaitable<Result<records::PresignPostResp>> generate_crash_report_presigned_post() const;

  // SessionCreationApi.
  [[nodiscard]] runtime::Awaitable<Result<std::string>> create_session(std::string title,
                                                                      std::string meeting_id) override;
  [[nodiscard]] runtime::Awaitable<Result<records::GetSessionResp>> get_session(std::string session_id) override;
  // DELETE /sessions/<id>: success on a 2xx or a 404 (the service has no
  // such session); any other answer fails with "delete_session refused:
  // status=<status text>", no answer with "delete_session request failed: ".
  [[nodiscard]] runtime::Awaitable<Result<void>> delete_session(std::string session_id) override;
  [[nodiscard]] runtime::Awaitable<Result<void>> associate_session_with_user_event_group(
      std::string session_id, std::string user_event_group_id) override;

  [[nodiscard]] const MiddlewareClient& client() const noexcept { return client_; }
  [[nodiscard]] host::AppHost& app() const noexcept { return app_; }

  // The limit of the session-creation request.
  static constexpr std::chrono::seconds kCreateSessionTimeout{5};

 private:
  // What an endpoint says when its request fails: `no_answer` followed by the
  // transport's text when no answer came; for a status outside 200-299,
  // `refused`, the status text, `refused_tail` and, with `with_body`, the
  // answer's body (empty when unreadable).
  struct FailureTexts {
    std::string no_answer;
    std::string refused;
    std::string refused_tail = {};
    bool with_body = false;
  };
  // Puts `headers` on the request (replacing same-named ones), sends it
  // through `client` (null: the client's own chain) and checks the answer:
  // an answer with a status in 200-299, or the failure `texts` name (with the
  // status when an answer came).
  // DELETE /sessions/<id>: the answer whatever its status, or "delete_session
  // request failed: " when none came.
  [[nodiscard]] runtime::Awaitable<Result<net::Response>> send_session_delete(std::string session_id) const;
  [[nodiscard]] runtime::Awaitable<std::expected<net::Response, ApiFailure>> send_checked(
      net::Request request, net::Headers headers, const FailureTexts& texts,
      const MiddlewareClient* client = nullptr) const;

  host::AppHost& app_;
  std::string base_url_;
  MiddlewareClient client_;
  AppHeaders headers_;
};

// "https://" in front of a base without "http://" or "https://"; none gives
// the configured API base URL.
[[nodiscard]] std::string normalise_base_url(std::optional<std::string> base_url);
// A TLS client with the client's defaults: no middleware, no time limit.
[[nodiscard]] net::HttpClient build_tls_client();
// A new API client over the registered middleware chain.
[[nodiscard]] std::shared_ptr<TolvexApiClient> build_http_client(host::AppHost& app,
                                                                 std::optional<std::string> base_url);

// Checks that `url` parses as an absolute URL; the parser's message otherwise.
[[nodiscard]] Result<void> check_url(std::string_view url);
// application/x-www-form-urlencoded form of one key or value.
[[nodiscard]] std::string form_encode(std::string_view text);

}  // namespace tolvex::backend
