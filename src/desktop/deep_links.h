// desktop/deep_links: links of the program's own schemes (the sign-in
// callback with its tokens, the integration callback) and the hand-over from
// a second start. Links are logged as scheme://host/path with every query
// value masked; a token never reaches a log line or an error report.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvex::host {
class AppHost;
struct Event;
}  // namespace tolvex::host

namespace tolvex::backend {
class AuthManager;
}

namespace tolvex::core {
class ErrorReporter;
}

namespace tolvex::desktop {

inline constexpr std::string_view kDeepLinkTarget = "tolvex_desktop::deep_link";
inline constexpr std::string_view kInitTarget = "tolvex_desktop::init";

// The link with every query value replaced by "***" (keys kept, in order);
// a text that is not a URL is "<invalid url>".
//   masked_url("tolvex://auth/callback?access_token=a&x=1") == "tolvex://auth/callback?access_token=***&x=***"
[[nodiscard]] std::string masked_url(std::string_view url);

// Handles the links of one "deep-link://new-url" event. Thread-safe.
class DeepLinks {
 public:
  DeepLinks(host::AppHost& app, std::shared_ptr<backend::AuthManager> auth,
            std::shared_ptr<core::ErrorReporter> errors);

  // The listener: the first link of the payload's array is handled; a
  // failure is logged and reported as "Failed to handle deep link: ...".
  void on_deep_link_event(const host::Event& event);
  // Fails with "Invalid URL scheme: <scheme>" or "Unknown deep link: <masked link>".
  [[nodiscard]] Result<void> handle_deep_link(std::string_view url);

 private:
  [[nodiscard]] Result<void> auth_callback(std::string_view url, std::string_view base, bool has_access,
                                           bool has_refresh, std::string api_host);

  host::AppHost& app_;
  std::shared_ptr<backend::AuthManager> auth_;
  std::shared_ptr<core::ErrorReporter> errors_;
};

// The single-instance callback: logs and brings `main` forward (the links
// among the arguments went to the deep-link facility first).
void on_second_instance(host::AppHost& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tolvex::desktop
