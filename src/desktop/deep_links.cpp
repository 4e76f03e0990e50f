/*
 * Turns deep links into sign-in and integration results. The listener unpacks the event's JSON
 * array and passes its first link to handle_deep_link, which checks scheme, host and path and then
 * either emits an integration event or goes on to auth_callback, where the auth manager gets the
 * complete link. Failures come back as a Result that the listener logs and reports, except that an
 * auth manager failure is reported on the spot. A second start just brings the main window
 * forward.
 */
#include "desktop/deep_links.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <utility>

#include "backend/auth_manager.h"
#include "base/text.h"
#include "core/error_reporter.h"
#include "desktop/main_window.h"
#include "host/app_host.h"
#include "host/events.h"
#include "json/reader.h"
#include "log/log.h"

namespace tolvex::desktop {

namespace {

// Lower case is required here, because handle_deep_link lower-cases the scheme before it searches
// this list.
constexpr std::string_view kSchemes[] = {"tolvex", "tolvex-staging", "tolvex-development"};

std::string without_query(const boost::urls::url_view& u) {
  std::string out(u.scheme());
  out += ":";
  if (u.has_authority()) out += "//" + std::string(u.encoded_authority());
  out += u.encoded_path();
  return out;
}

}  // namespace

std::string masked_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "<invalid url>";
  // Text without a scheme still parses as a relative reference, so its path alone is kept; a
  // fragment is dropped in both cases.
  std::string out = parsed->has_scheme() ? without_query(*parsed) : std::string(parsed->encoded_path());
  if (parsed->has_query()) {
    out += "?";
    bool first = true;
    for (auto param : parsed->encoded_params()) {
      if (!first) out += "&";
      first = false;
      out += param.key;
      // A key without "=" stays bare: "a&b=1" becomes "a&b=***".
      if (param.has_value) out += "=***";
    }
  }
  return out;
}

DeepLinks::DeepLinks(host::AppHost& app, std::shared_ptr<backend::AuthManager> auth,
                     std::shared_ptr<core::ErrorReporter> errors)
    : app_(app), auth_(std::move(auth)), errors_(std::move(errors)) {}

void DeepLinks::on_deep_link_event(const host::Event& event) {
  auto value = json::parse(event.payload);
  if (!value || value->as_array() == nullptr) return;
  std::vector<std::string> urls;
  for (const auto& element : *value->as_array()) {
    // One element that is not a string discards the event, although just the first link would be
    // used.
    if (element.as_string() == nullptr) return;
    urls.push_back(*element.as_string());
  }
  log::info(kDeepLinkTarget, "deep link event");
  if (urls.empty()) return;
  if (auto handled = handle_deep_link(urls.front()); !handled) {
    const std::string text = "Failed to handle deep link: " + handled.error().message();
    log::error(kDeepLinkTarget, "{}", text);
    core::report_error(errors_, text);
  }
}

Result<void> DeepLinks::handle_deep_link(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("Unknown deep link: " + masked_url(url));
  const std::string scheme = ascii_lower(parsed->scheme());
  if (std::ranges::find(kSchemes, scheme) == std::end(kSchemes)) return fail("Invalid URL scheme: " + scheme);
  const std::string host = parsed->has_authority() ? std::string(parsed->encoded_host()) : std::string();
  if (!host.empty() && parsed->encoded_path() == "/callback") {
    if (host == "auth") {
      bool has_access = false;
      bool has_refresh = false;
      std::string api_host = "not present";
      bool api_host_seen = false;
      for (auto param : parsed->params()) {
        if (param.key == "access_token") has_access = true;
        if (param.key == "refresh_token") has_refresh = true;
        // The first api_host wins; a repeated one is ignored.
        if (param.key == "api_host" && !api_host_seen) {
          api_host_seen = true;
          api_host = param.value;
        }
      }
      return auth_callback(url, without_query(*parsed), has_access, has_refresh, std::move(api_host));
    }
    if (host == "integration") {
      for (auto param : parsed->params()) {
        // The value must be exactly "true"; "error=1" or a bare "error" counts as a success.
        if (param.key == "error" && param.has_value && param.value == "true") {
          log::warn(kDeepLinkTarget, "integration callback error: {}", masked_url(url));
          (void)app_.events().emit("integration-callback-error", json::Value());
          return {};
        }
      }
      (void)app_.events().emit("integration-callback-handled", json::Value());
      return {};
    }
  }
  return fail("Unknown deep link: " + masked_url(url));
}

Result<void> DeepLinks::auth_callback(std::string_view url, std::string_view base, bool has_access, bool has_refresh,
                                      std::string api_host) {
  log::info(kDeepLinkTarget, "deep link auth callback: {}", base);
  log::info(kDeepLinkTarget, "deep link params present: access_token={} refresh_token={} api_host={}", has_access,
            has_refresh, api_host);
  // A null auth manager is returned as an error, so on_deep_link_event reports it.
  if (!auth_) return fail("Failed to acquire auth manager lock");
  if (auto handled = auth_->handle_callback(url); !handled) {
    const std::string text = "Failed to handle auth callback: " + handled.error().message();
    log::error(kDeepLinkTarget, "{}", text);
    core::report_error(errors_, text);
    // Success is returned because the failure has just been logged and reported; an error here
    // would make on_deep_link_event report it a second time.
    return {};
  }
  (void)app_.events().emit("auth-callback-handled", json::Value());
  (void)app_.events().emit("navigate-to-home", json::Value());
  return {};
}

void on_second_instance(host::AppHost& app, const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
  log::info(kInitTarget, "[init] Single instance callback called: a duplicate instance was opened and closed automatically");
  focus_main_window(app.windows());
}

}  // namespace tolvex::desktop
