// net/openssl_error: the one text of an OpenSSL failure, for every user of
// OpenSSL directly (the TLS trust set, the local service's certificates).
// Header-only, so a user needs OpenSSL's headers but no link to this module.
#pragma once

#include <openssl/err.h>

#include <string>
#include <string_view>

namespace tolvex::net {

// `what`, then ": " and the text of the thread's oldest queued OpenSSL error
// when there is one; clears the thread's error queue.
//   openssl_error("cannot load the system roots") == "cannot load the system roots: error:..."
[[nodiscard]] inline std::string openssl_error(std::string_view what) {
  std::string text(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text.append(": ").append(buffer);
  }
  ERR_clear_error();
  return text;
}

}  // namespace tolvex::net
