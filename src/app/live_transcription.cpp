/*
 * Adapts the API client and the sign-in to the interface live transcription works against. Calls
 * are forwarded to one of the two, with conversion only for the token pair and the refresh result.
 * Fetching and storing are separate calls: neither a refreshed token nor a fetched user is written
 * to the sign-in until the caller passes it to the matching setter.
 */
#include "app/live_transcription.h"

#include <optional>
#include <string>
#include <utility>

#include "records/api_user.h"
#include "records/auth_state.h"

namespace tolvex::app {

namespace {

// Live transcription's view of the backend: the API base and headers, the
// token pair and its refresh, the current user.
class BackendLiveTranscription final : public audio::LiveTranscriptionBackend {
 public:
  BackendLiveTranscription(std::shared_ptr<backend::TolvexApiClient> api, std::shared_ptr<backend::AuthManager> auth)
      : api_(std::move(api)), auth_(std::move(auth)) {}

  std::string base_url() const override { return api_->base_url(); }
  net::Headers default_headers() const override { return api_->default_headers(); }
  std::optional<records::AuthTokens> tokens() const override {
    auto access = auth_->access_token();
    auto refresh = auth_->refresh_token();
    // All or nothing: with only one of the two tokens present, the answer is none.
    if (!access || !refresh) return std::nullopt;
    return records::AuthTokens{.access_token = std::move(*access), .refresh_token = std::move(*refresh)};
  }
  // Turns the three outcomes of a refresh into a value or an error text. Only the `failed` kind
  // leaves the switch; there a status tells an answered request from one without an answer, so 401
  // gives "the refresh was answered with status 401".
  runtime::Awaitable<Result<std::string>> refresh_access_token(std::string refresh_token) override {
    const backend::TokenRefresh r = co_await api_->get_access_token(std::move(refresh_token));
    switch (r.kind) {
      case backend::TokenRefresh::Kind::token:
        co_return r.access_token;
      case backend::TokenRefresh::Kind::no_token:
        co_return fail("the refresh answer carried no access token");
      case backend::TokenRefresh::Kind::failed:
        break;
    }
    co_return fail(r.status ? "the refresh was answered with status " + std::to_string(*r.status)
                            : std::string("the refresh request failed"));
  }
  void set_tokens(records::AuthTokens tokens) override { auth_->set_tokens(std::move(tokens)); }
  std::optional<records::ApiUser> current_user() const override { return auth_->current_user(); }
  runtime::Awaitable<Result<records::ApiUser>> fetch_current_user() override {
    co_return co_await api_->get_current_user();
  }
  void set_current_user(records::ApiUser user) override { auth_->set_current_user(std::move(user)); }

 private:
  // Shared ownership keeps the client and the sign-in alive for as long as a user of this backend
  // holds it.
  std::shared_ptr<backend::TolvexApiClient> api_;
  std::shared_ptr<backend::AuthManager> auth_;
};

}  // namespace

std::shared_ptr<audio::LiveTranscriptionBackend> make_live_transcription_backend(
    std::shared_ptr<backend::TolvexApiClient> api, std::shared_ptr<backend::AuthManager> auth) {
  return std::make_shared<BackendLiveTranscription>(std::move(api), std::move(auth));
}

}  // namespace tolvex::app
