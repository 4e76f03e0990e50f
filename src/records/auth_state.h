// records/auth_state: the sign-in state announced to the web UI and native
// listeners, its token pair and the reason of the last sign-out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"
#include "records/api_user.h"

namespace tolvex::records {

// Why the tokens were last cleared: one of five fixed reasons or a free
// text. Read from any JSON string (a fixed text gives its reason, exact
// case); written as its text.
class LogoutReason {
 public:
  enum class Kind {
    UserLogout,
    SystemCleared,
    TokenRefreshFailed,
    TokenRefreshFailed401,
    TokenRefreshFailedNoToken,
    Other,
  };

  LogoutReason() = default;
  explicit LogoutReason(Kind kind) : kind_(kind) {}
  [[nodiscard]] static LogoutReason other(std::string text);
  // A fixed reason when `text` is one of the five texts, else other text.
  [[nodiscard]] static LogoutReason from_text(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  // JSON text: "user_logout" ... or the other text itself.
  [[nodiscard]] std::string text() const;
  // Log name: "UserLogout" ... or Other("text").
  [[nodiscard]] std::string log_name() const;

  [[nodiscard]] static Result<LogoutReason> from_value(const json::Value& value);

  friend bool operator==(const LogoutReason&, const LogoutReason&) = default;

 private:
  Kind kind_ = Kind::UserLogout;
  std::string other_;
};

// The token pair. Never shown in debug texts or logs: its debug text is the
// bare type name.
struct AuthTokens {
  std::string access_token;
  std::string refresh_token;

  [[nodiscard]] static json::Record<AuthTokens> describe();

  [[nodiscard]] static Result<AuthTokens> from_value(const json::Value& value);
  [[nodiscard]] static Result<AuthTokens> from_json_text(std::string_view text);
  [[nodiscard]] std::string to_json_text() const;

  friend bool operator==(const AuthTokens&, const AuthTokens&) = default;
};

// The sign-in state announced with "auth-state-changed". Written as given;
// the authentication manager hands out copies with `tokens` none.
//   std::string payload = auth_state_to_json(state);
struct AuthState {
  bool is_authenticated = false;
  std::optional<AuthTokens> tokens;
  std::optional<ApiUser> current_user;
  std::optional<LogoutReason> logout_reason;

  [[nodiscard]] static json::Record<AuthState> describe();

  [[nodiscard]] static Result<AuthState> from_json_text(std::string_view text);
  [[nodiscard]] static Result<AuthState> from_value(const json::Value& value);
  [[nodiscard]] std::string to_json_text() const;
  [[nodiscard]] json::Value to_value() const;

  friend bool operator==(const AuthState&, const AuthState&) = default;
};

[[nodiscard]] std::string auth_state_to_json(const AuthState& state);

}  // namespace tolvex::records

// Untagged: any JSON string; written as its text, shown by its log name.
template <>
struct tolvex::json::Codec<tolvex::records::LogoutReason> {
  [[nodiscard]] static Result<void> read(Reader& r, tolvex::records::LogoutReason& out);
  static void write(Writer& w, const tolvex::records::LogoutReason& v);
  static void debug(std::string& out, const tolvex::records::LogoutReason& v);
};
