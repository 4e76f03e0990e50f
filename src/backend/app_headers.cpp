/*
 * Builds header values from sources read at the moment of each call and writes them through
 * `net::set_header`. The user id and the page address come from outside, so they pass
 * `net::is_valid_header_value` first, and a header whose source is missing is left out rather than
 * sent empty.
 */
#include "backend/app_headers.h"

#include <boost/url/parse.hpp>

#include "core/current_user.h"
#include "host/windows.h"
#include "tolvex/tier.h"

namespace tolvex::backend {

std::string app_info_value() { return "@app/desktop:v" + std::string(kAppVersion); }

void keep_user_headers_on_origin(net::Request& request) {
  request.origin_only_headers.emplace_back(kAppUserIdHeader);
}

void AppHeaders::add_app_info(net::Headers& headers) const {
  net::set_header(headers, kAppInfoHeader, app_info_value());
}

void AppHeaders::add_user_id(net::Headers& headers) const {
  if (!user_) return;
  auto user = user_->current_user();
  if (!user || !net::is_valid_header_value(user->id)) return;
  net::set_header(headers, kAppUserIdHeader, user->id);
}

void AppHeaders::add_location(net::Headers& headers) const {
  auto window = windows_.get("main");
  if (!window) return;
  auto webview = window->webview();
  if (!webview) return;
  // The parsed view points into the text: it must outlive the view.
  const std::string page = webview->url();
  auto parsed = boost::urls::parse_uri(page);
  if (!parsed) return;
  std::string value = "tolvex://app" + std::string(parsed->encoded_path());
  if (net::is_valid_header_value(value)) net::set_header(headers, kAppLocationHeader, std::move(value));
}

net::Headers AppHeaders::defaults() const {
  net::Headers headers;
  add_app_info(headers);
  add_user_id(headers);
  return headers;
}

}  // namespace tolvex::backend
