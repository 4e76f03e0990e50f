/*
 * Converts the sign-in state, its token pair and the sign-out reason to and from JSON.
 * LogoutReason is a kind plus a free text; its Codec at the end lets the json library treat it as
 * a bare string, so reading or writing an AuthState that has a reason passes through from_text and
 * text. The two arrays of texts and names are indexed by Kind and must follow its order.
 */
#include "records/auth_state.h"

#include <array>

namespace tolvex::records {

namespace {

// Texts and log names of the fixed reasons, in Kind order.
constexpr std::array<std::string_view, 5> kReasonTexts = {"user_logout", "system_cleared", "token_refresh_failed",
                                                          "token_refresh_failed401", "token_refresh_failed_no_token"};
// A new fixed reason needs a Kind placed before Other and an entry at the same position in both
// arrays; a shifted entry would change what is written to JSON.
constexpr std::array<std::string_view, 5> kReasonNames = {"UserLogout", "SystemCleared", "TokenRefreshFailed",
                                                          "TokenRefreshFailed401", "TokenRefreshFailedNoToken"};

}  // namespace

// The text is not compared with the fixed ones: other("user_logout") is unequal to UserLogout,
// though once written and read back it becomes UserLogout.
LogoutReason LogoutReason::other(std::string text) {
  LogoutReason r(Kind::Other);
  r.other_ = std::move(text);
  return r;
}

LogoutReason LogoutReason::from_text(std::string text) {
  for (std::size_t i = 0; i < kReasonTexts.size(); ++i) {
    // The index doubles as the Kind value: "token_refresh_failed" matches at 2, which is
    // TokenRefreshFailed. The match is exact, so "User_Logout" ends up in other().
    if (text == kReasonTexts[i]) return LogoutReason(static_cast<Kind>(i));
  }
  return other(std::move(text));
}

std::string LogoutReason::text() const {
  // Other must be handled before the lookup: its value is 5, one past the last index of the array.
  if (kind_ == Kind::Other) return other_;
  return std::string(kReasonTexts[static_cast<std::size_t>(kind_)]);
}

std::string LogoutReason::log_name() const {
  if (kind_ == Kind::Other) return "Other(" + json::debug_string(other_) + ")";
  return std::string(kReasonNames[static_cast<std::size_t>(kind_)]);
}

Result<LogoutReason> LogoutReason::from_value(const json::Value& value) { return json::from_value<LogoutReason>(value); }

json::Record<AuthTokens> AuthTokens::describe() {
  // no_debug affects debug texts only; to_json_text still writes both tokens.
  return json::record<AuthTokens>("AuthTokens", {
                                                    json::field<&AuthTokens::access_token>("access_token").no_debug(),
                                                    json::field<&AuthTokens::refresh_token>("refresh_token").no_debug(),
                                                });
}

Result<AuthTokens> AuthTokens::from_value(const json::Value& value) { return json::from_value<AuthTokens>(value); }
Result<AuthTokens> AuthTokens::from_json_text(std::string_view text) { return json::from_text<AuthTokens>(text); }
std::string AuthTokens::to_json_text() const { return json::to_text(*this).value_or(""); }

json::Record<AuthState> AuthState::describe() {
  using S = AuthState;
  return json::record<S>("AuthState", {
                                          json::field<&S::is_authenticated>("is_authenticated"),
                                          json::field<&S::tokens>("tokens"),
                                          json::field<&S::current_user>("current_user"),
                                          json::field<&S::logout_reason>("logout_reason"),
                                      });
}

Result<AuthState> AuthState::from_json_text(std::string_view text) { return json::from_text<AuthState>(text); }
Result<AuthState> AuthState::from_value(const json::Value& value) { return json::from_value<AuthState>(value); }
// No paths inside: writing cannot fail.
std::string AuthState::to_json_text() const { return json::to_text(*this).value_or(""); }
json::Value AuthState::to_value() const { return json::to_value(*this).value_or(json::Value()); }

std::string auth_state_to_json(const AuthState& state) { return state.to_json_text(); }

}  // namespace tolvex::records

namespace tolvex::json {

Result<void> Codec<records::LogoutReason>::read(Reader& r, records::LogoutReason& out) {
  auto v = read_untagged<std::string>(r, "LogoutReason");
  // A value that is not a string is returned as an error and leaves out unchanged. Every string is
  // accepted, since from_text has an answer for each.
  if (!v) return fail(v.error());
  out = records::LogoutReason::from_text(std::move(std::get<std::string>(*v)));
  return {};
}

void Codec<records::LogoutReason>::write(Writer& w, const records::LogoutReason& v) { w.string(v.text()); }

void Codec<records::LogoutReason>::debug(std::string& out, const records::LogoutReason& v) {
  out.append(v.log_name());
}

}  // namespace tolvex::json
