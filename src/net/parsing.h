// net/parsing (internal to the module): the reading of header text and URLs
// that the transport and the proxy rules share, over curl's URL parser.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace tolvex::net::detail {

// `s` without blanks and tabs in front and without blanks, tabs, CR and LF
// behind: the white space around a header field or a proxy setting.
[[nodiscard]] inline std::string_view trim(std::string_view s) {
  return ascii_trim_end(ascii_trim_start(s, " \t"), " \t\r\n");
}

// One URL in curl's parser, freed with it.
struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // The part, or empty when the URL has none.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// A host as the no-proxy rules and origins compare it: lower case, no
// brackets, no final dot.
[[nodiscard]] std::string normalized_host(std::string_view host);

// Scheme (lower case) and host (normalized_host) of a request URL; none when
// curl cannot read it.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> url_target(const std::string& url);

// "scheme://host:port" (lower case, the scheme's port when none is written)
// of `url`, read relative to `base` when one is given; none when curl cannot
// read it.
[[nodiscard]] std::optional<std::string> url_origin(const std::string& url, const char* base = nullptr);

}  // namespace tolvex::net::detail
