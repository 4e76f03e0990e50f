// backend/http_plugin: the "http" plugin, which gives the web UI an HTTP
// client on the native side through the middleware client: "fetch",
// "fetch_send", "fetch_read_body", "fetch_cancel" and "fetch_cancel_body",
// with their header, URL-scope and data-URL rules. Requests, cancel signals
// and response bodies live in the calling web view's resource table.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/plugins.h"
#include "records/http_plugin_error.h"

namespace tolvex::backend {

// URL patterns admitting (allow) and refusing (deny) request URLs. A pattern
// is "<scheme>://<host>[:<port>][<path>][?<search>][#<hash>]" where "*"
// matches any run of characters within its part; a missing port means the
// scheme's default port, and a missing path, search or hash matches any.
struct HttpUrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The URL patterns of scope values as the command authority hands them to
// `fetch`: the "url" texts of the allow and deny objects; values of any other
// form admit nothing.
[[nodiscard]] HttpUrlScope http_url_scope(const host::ScopeValues& values);

// What the plugin is built with.
struct HttpPluginOptions {
  // The scheme of the application's own pages; their origin is sent as
  // "<scheme>://localhost".
  std::string app_scheme = "tolvex";
};

// The "user-agent" sent when a request carries none.
inline constexpr std::string_view kHttpPluginUserAgent = "tolvex-plugin-http/2.5.9";

// The plugin: `fetch` checks the URL against the command and global scopes
// the call was admitted with (Invocation::grant), so a call admitted without
// scope reaches no URL. Its set-up registers an empty `HttpPluginState` (unless one is
// registered already); its commands run as tasks of the runtime except
// "fetch_cancel", which answers within the dispatch. Each failure answers the
// display text of a `records::HttpPluginError` as a JSON string.
//
//   if (auto added = app.plugins().add(backend::http_plugin()); !added) return added;
//   // page: invoke("plugin:http|fetch", {clientConfig: {method: "GET", url, headers: []}}) -> rid
[[nodiscard]] host::Plugin http_plugin(HttpPluginOptions options = {});

// True when `pattern` (the syntax of HttpUrlScope) matches the absolute URL
// `url`; a pattern or URL that cannot be read does not match.
[[nodiscard]] bool url_pattern_matches(std::string_view pattern, std::string_view url);
// Admitted: no deny entry matches and an allow entry does (command scope's
// entries first, then the global scope's).
[[nodiscard]] bool url_in_scope(const HttpUrlScope& command_scope, const HttpUrlScope& global_scope,
                                std::string_view url);
// True for request headers a page may not set (dropped without a message).
[[nodiscard]] bool is_forbidden_header(std::string_view lower_name) noexcept;
// True for the methods a page may not send (CONNECT, TRACE, TRACK, in any
// case): an echoing server would hand the page the headers the middleware
// adds, the bearer token among them. `fetch` refuses them for http and https
// URLs with ClientFailed "HTTP method <method> is not allowed".
[[nodiscard]] bool is_forbidden_method(std::string_view method) noexcept;

// The outcome of processing a data: URL: the MIME type as serialised and the
// decoded body.
struct DataUrl {
  std::string mime_type;
  std::string body;
};
// Fails with the error's kind DataUrlUnprocessable or DataUrlUndecodable.
[[nodiscard]] std::expected<DataUrl, records::HttpPluginError> process_data_url(std::string_view url);

}  // namespace tolvex::backend
