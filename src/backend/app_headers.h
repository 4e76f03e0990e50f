// backend/app_headers: the application headers of requests to the service's
// API: the program and its version, the signed-in user, the page the main
// window shows; and the rule that the user's header stays on the request's
// own origin.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/request.h"

namespace tolvex::core {
class CurrentUser;
}

namespace tolvex::host {
class Windows;
}

namespace tolvex::backend {

inline constexpr std::string_view kAppInfoHeader = "X-Tolvex-App-Info";
inline constexpr std::string_view kAppUserIdHeader = "X-Tolvex-App-User-Id";
inline constexpr std::string_view kAppLocationHeader = "X-Tolvex-App-Location";

// "@app/desktop:v" followed by the application version.
[[nodiscard]] std::string app_info_value();

// Marks the application headers that identify the user as sent only to the
// request's origin: a redirect to another host drops them, as it drops
// Authorization. Every request the middleware chain sends is marked.
void keep_user_headers_on_origin(net::Request& request);

// The application headers over the two things they name: the signed-in user
// (X-Tolvex-App-User-Id) and the main window's page (X-Tolvex-App-Location).
// Each `add_*` replaces same-named headers and adds nothing when its value is
// not known or is no valid header value. Any thread; both sources are read at
// each call.
//
//   backend::AppHeaders headers(auth, app.windows());
//   net::Headers h = headers.defaults();   // X-Tolvex-App-Info, X-Tolvex-App-User-Id
class AppHeaders {
 public:
  // `user` may be null: no user id is ever added.
  AppHeaders(std::shared_ptr<const core::CurrentUser> user, const host::Windows& windows)
      : user_(std::move(user)), windows_(windows) {}

  void add_app_info(net::Headers& headers) const;
  // From the current user; nothing while none is known.
  void add_user_id(net::Headers& headers) const;
  // "tolvex://app" + the path of the URL the main window's web view shows;
  // nothing without that window, its web view or a URL that parses.
  void add_location(net::Headers& headers) const;
  // The application headers of every endpoint operation: app info, user id.
  [[nodiscard]] net::Headers defaults() const;

 private:
  std::shared_ptr<const core::CurrentUser> user_;
  const host::Windows& windows_;
};

}  // namespace tolvex::backend
