/*
 * Looks up parts of a request on demand, with nothing cached between calls, and builds the plain
 * replies that handlers return. The token lookup relies on the header lookup, while the query
 * lookup walks the raw query string.
 */
#include "http_message.h"

#include "base/text.h"

namespace tolvex::local_service {

std::optional<std::string_view> Request::header(std::string_view name) const { return net::find_header(headers, name); }

std::optional<std::string> Request::query_param(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // After the last pair the rest must become empty: npos + 1 wraps to 0 and would loop forever.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its name or
    // value.
    const std::string name = percent_decode(pair.substr(0, eq), true);
    if (name != key) continue;
    // "a" and "a=" both give an empty string, unlike nullopt for an absent key.
    return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::optional<std::string> Request::bearer_token() const {
  const auto value = header("Authorization");
  if (!value) return std::nullopt;
  constexpr std::string_view prefix = "Bearer ";
  if (value->size() < prefix.size() || !ascii_iequals(value->substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  std::string token(value->substr(prefix.size()));
  // A bare "Bearer " counts as no token.
  if (token.empty()) return std::nullopt;
  return token;
}

// The text must already be serialized; it is not checked here.
Reply Reply::json(unsigned status, std::string json_text) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(json_text);
  return r;
}

Reply Reply::text(unsigned status, std::string text) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(text);
  return r;
}

Reply Reply::empty(unsigned status) {
  Reply r;
  r.status = status;
  return r;
}

}  // namespace tolvex::local_service
