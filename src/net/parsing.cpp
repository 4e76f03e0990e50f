/*
 * Reduces a URL to the lower-case scheme, host and port text that callers compare as plain
 * strings. curl's parser does the reading, and both URL functions pass the host through
 * normalized_host, so two spellings of one host come out equal.
 */
#include "net/parsing.h"

#include "base/text.h"

namespace tolvex::net::detail {

std::string normalized_host(std::string_view host) {
  std::string name = ascii_lower(host);
  // "[::1]" becomes "::1" and "Example.COM." becomes "example.com"; just one final dot is dropped.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.ends_with('.')) name.pop_back();
  return name;
}

std::optional<std::pair<std::string, std::string>> url_target(const std::string& url) {
  CurlUrl parsed;
  if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return std::pair{ascii_lower(parsed.get(CURLUPART_SCHEME)), normalized_host(parsed.get(CURLUPART_HOST))};
}

// "scheme://host:port" (lower case, the scheme's port when none is written)

std::optional<std::string> url_origin(const std::string& url, const char* base) {
  CurlUrl parsed;
  if (parsed.handle == nullptr) return std::nullopt;
  if (base != nullptr && curl_url_set(parsed.handle, CURLUPART_URL, base, 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return ascii_lower(parsed.get(CURLUPART_SCHEME)) + "://" + normalized_host(parsed.get(CURLUPART_HOST)) + ":" +
         parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace tolvex::net::detail
