// backend/sign_in_api: the calls the sign-in makes to the service's API: the
// signed-in user's profile and the token refresh. The API client implements
// them; the authentication manager calls them.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "records/api_user.h"
#include "runtime/executor.h"

namespace tolvex::backend {

// The outcome of one token refresh: a new access token, no token (the answer
// carried no "access_token" cookie), or a failure with the HTTP status when
// one is known.
struct TokenRefresh {
  enum class Kind { token, no_token, failed };
  Kind kind = Kind::failed;
  std::string access_token;      // kind == token
  std::optional<unsigned> status;  // kind == failed

  friend bool operator==(const TokenRefresh&, const TokenRefresh&) = default;
};

// Any task; calls may overlap.
//
//   Result<records::ApiUser> user = co_await api->get_current_user();
//   TokenRefresh renewed = co_await api->get_access_token(refresh_token);
class SignInApi {
 public:
  virtual ~SignInApi() = default;
  // GET /users/me through the middleware chain.
  [[nodiscard]] virtual runtime::Awaitable<Result<records::ApiUser>> get_current_user() const = 0;
  // POST /users/me/token with `refresh_token`, outside the chain.
  [[nodiscard]] virtual runtime::Awaitable<TokenRefresh> get_access_token(std::string refresh_token) const = 0;
};

}  // namespace tolvex::backend
