// platform: URL-scheme registration, so that links of the program's own
// scheme opened elsewhere start the program with the link as an argument.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tolvex::platform {

// True when `scheme` is a URL scheme by RFC 3986: a letter followed by
// letters, digits, '+', '-' or '.'.
[[nodiscard]] bool is_valid_url_scheme(std::string_view scheme);

// Owns the program's registration as the handler of its URL schemes.
// Threading: any thread; calls for one scheme are serialised by the caller.
//
//   if (auto r = url_scheme.register_scheme("tolvex"); !r) log::warn(target, "{}", r.error().message());
class UrlScheme {
 public:
  virtual ~UrlScheme() = default;

  // Registers the program as the handler of `scheme` (case-insensitive,
  // registered in lower case). Registering again rewrites the same entry.
  [[nodiscard]] virtual Result<void> register_scheme(std::string_view scheme) = 0;
};

}  // namespace tolvex::platform
