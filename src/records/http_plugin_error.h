#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex::records {

// The error of the HTTP plugin commands and of the API client's send step.
// A case carries at most one text (a URL, a scheme, a resource id or another
// component's error text); display_text() is what a failing command answers.
//   auto e = HttpPluginError::url_not_in_scope("https://x/");
//   e.display_text() == "url not allowed on the configured scope: https://x/"
class HttpPluginError {
 public:
  enum class Kind {
    ClientFailed,
    ResponseBuildFailed,
    InvalidHeaderName,
    InvalidHeaderValue,
    UrlNotInScope,
    InvalidMethod,
    UnsupportedScheme,
    RequestCancelled,
    DataUrlUnprocessable,
    DataUrlUndecodable,
    FrameworkError,
    NonUtf8Header,
    DangerousSettingsDisabled,
    MiddlewareFailed,
  };

  HttpPluginError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] static HttpPluginError client_failed(std::string text) { return {Kind::ClientFailed, std::move(text)}; }
  [[nodiscard]] static HttpPluginError url_not_in_scope(std::string url) { return {Kind::UrlNotInScope, std::move(url)}; }
  [[nodiscard]] static HttpPluginError unsupported_scheme(std::string scheme) {
    return {Kind::UnsupportedScheme, std::move(scheme)};
  }
  // The resource table found no entry of the expected kind under `rid`.
  [[nodiscard]] static HttpPluginError invalid_resource_id(std::uint32_t rid) {
    return {Kind::FrameworkError, "The resource id " + std::to_string(rid) + " is invalid."};
  }
  [[nodiscard]] static HttpPluginError middleware_failed(std::string text) {
    return {Kind::MiddlewareFailed, std::move(text)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string display_text() const;

  friend bool operator==(const HttpPluginError&, const HttpPluginError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace tolvex::records
