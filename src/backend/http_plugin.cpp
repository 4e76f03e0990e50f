/*
 * Carries out a web view's HTTP requests in steps tied together by ids in that web view's resource
 * table. `fetch` checks the page's configuration and stores a prepared request without sending it;
 * `fetch_send` sends it, answers with the response head and stores the body under a new id;
 * `fetch_read_body` hands that body out piece by piece and closes it at the end. A cancel signal,
 * split into a sender and a receiver entry, lets `fetch_cancel` stop a send without waiting for
 * its lock. A data: URL takes the same steps with an in-memory body, while http(s) URLs must first
 * pass the scope patterns.
 */
#include "backend/http_plugin.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "backend/middleware.h"
#include "base/text.h"
#include "base/utf.h"
#include "host/app_host.h"
#include "host/desktop_plugins.h"
#include "host/windows.h"
#include "json/value.h"
#include "net/http_client.h"
#include "runtime/sync.h"

namespace tolvex::backend {

namespace {

using records::HttpPluginError;
using Kind = HttpPluginError::Kind;

// Both names go into the text of an argument error, telling the page which argument of which
// command was refused.
constexpr std::string_view kClientConfigKey = "clientConfig";
constexpr std::string_view kFetchCommand = "plugin:http|fetch";
// The URL of responses that did not come from the network (data: URLs).
constexpr std::string_view kNoNetworkUrl = "about:blank";

// The characters HTTP allows in a token. The cast keeps a byte above 0x7F from reaching
// `std::isalnum` as a negative value, which would be undefined behaviour.
bool is_token_char(char c) noexcept {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Judges methods, header names and the parts of a MIME type. An empty text is no token, which is
// why an empty quoted MIME parameter value is written back in quotes.
bool is_token(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

host::Answer error_answer(const HttpPluginError& error) { return host::Answer::error(error.display_text()); }

// ---- URL parts -------------------------------------------------------------

std::string_view default_port(std::string_view scheme) noexcept {
  // An empty answer means that no default port is known for the scheme; `origin_of` relies on this
  // to give such pages the origin "null".
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The pieces in which a URL and a scope pattern are compared, one against one. `search` and `hash`
// hold their text without the leading "?" or "#" on both sides.
struct UrlParts {
  std::string protocol;
  std::string hostname;
  std::string port;  // empty for the scheme's default port
  std::string pathname;
  std::string search;
  std::string hash;
};

// Splits an absolute URL for pattern matching and for the origin. Scheme and host are lower-cased,
// percent-escapes stay as written, and a text that does not parse, such as a relative path, gives
// none.
std::optional<UrlParts> url_parts(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  UrlParts parts;
  parts.protocol = ascii_lower(url.scheme());
  parts.hostname = ascii_lower(url.encoded_host());
  parts.port = std::string(url.port());
  if (parts.port == default_port(parts.protocol)) parts.port.clear();
  parts.pathname = std::string(url.encoded_path());
  if (parts.pathname.empty() && is_special_scheme(parts.protocol)) parts.pathname = "/";
  if (url.has_query()) parts.search = std::string(url.encoded_query());
  if (url.has_fragment()) parts.hash = std::string(url.encoded_fragment());
  return parts;
}

// The URL as a page sees it serialised: special schemes get "/" for an empty path.
std::string serialise_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::string(text);
  boost::urls::url url(*parsed);
  url.set_scheme(ascii_lower(url.scheme()));
  if (url.encoded_path().empty() && is_special_scheme(url.scheme()) && url.has_authority()) url.set_encoded_path("/");
  return std::string(url.buffer());
}

std::optional<UrlParts> pattern_parts(std::string_view pattern) {
  auto scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  UrlParts parts;
  parts.protocol = std::string(pattern.substr(0, scheme_end));
  std::string_view rest = pattern.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // User information takes no part in the comparison: `UrlParts` has no field for it, so it must
  // not end up in the hostname here.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::size_t colon = std::string_view::npos;
  // The colons inside an IPv6 literal are not port separators, so the port is looked for right
  // behind the "]". In `[::1]:8080` the hostname becomes `[::1]`, brackets included, and the port
  // `8080`.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < authority.size() && authority[close + 1] == ':') colon = close + 1;
  } else {
    colon = authority.rfind(':');
  }
  // Without a colon `substr` takes the whole authority and the port stays empty, which corresponds
  // to the empty port `url_parts` reports for a scheme's default.
  parts.hostname = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) parts.port = std::string(authority.substr(colon + 1));
  if (parts.hostname.empty()) return std::nullopt;
  // The fragment has to be cut off before the query, since a "?" behind the "#" belongs to the
  // fragment: `/a#b?c` has the hash `b?c` and no search.
  auto hash_at = rest.find('#');
  if (hash_at != std::string_view::npos) {
    parts.hash = std::string(rest.substr(hash_at + 1));
    rest = rest.substr(0, hash_at);
  }
  auto search_at = rest.find('?');
  if (search_at != std::string_view::npos) {
    parts.search = std::string(rest.substr(search_at + 1));
    rest = rest.substr(0, search_at);
  }
  parts.pathname = std::string(rest);
  if (parts.pathname.empty() || parts.pathname == "/") parts.pathname = "*";
  if (parts.search.empty()) parts.search = "*";
  if (parts.hash.empty()) parts.hash = "*";
  return parts;
}

// ---- Origin ----------------------------------------------------------------

// The origin a request from the page at `page_url` carries; none when the
// page's URL is unknown.
std::optional<std::string> origin_of(std::string_view page_url, std::string_view app_scheme) {
  // An unknown page URL sends no origin header, while a URL that is known but has no usable origin
  // sends the text "null".
  if (page_url.empty()) return std::nullopt;
  auto parts = url_parts(page_url);
  if (!parts) return std::string("null");
  if (parts->protocol == ascii_lower(app_scheme)) return parts->protocol + "://localhost";
  // Having no default port marks a scheme outside the http, ws and ftp families, so a page at a
  // data: URL, for instance, gets "null".
  if (parts->protocol == "file" || default_port(parts->protocol).empty() || parts->hostname.empty()) {
    return std::string("null");
  }
  std::string origin = parts->protocol + "://" + parts->hostname;
  if (!parts->port.empty()) origin += ":" + parts->port;
  return origin;
}

// ---- Data URLs -------------------------------------------------------------

// The Fetch standard's HTTP white space, and the Infra standard's ASCII white
// space (which, unlike `kAsciiWhiteSpace`, leaves the vertical tab out).
constexpr std::string_view kHttpWhiteSpace = " \t\n\r";
constexpr std::string_view kInfraWhiteSpace = " \t\n\r\f";

// The forgiving base64 decode of the Infra standard.
std::optional<std::string> forgiving_base64(std::string_view text) {
  // White space may stand anywhere in the input, so it is removed first; the length checks below
  // count the remaining characters.
  std::string data;
  for (char c : text) {
    if (kInfraWhiteSpace.find(c) == std::string_view::npos) data.push_back(c);
  }
  // Padding is accepted only where it completes a group of four. `YQ==` is cut to `YQ`, but `YQ=`
  // keeps its "=" and fails in the loop below as a character outside the alphabet.
  if (data.size() % 4 == 0) {
    if (data.ends_with("==")) {
      data.resize(data.size() - 2);
    } else if (data.ends_with("=")) {
      data.resize(data.size() - 1);
    }
  }
  // One character left over holds 6 bits, too few for a byte. Two or three left over give one or
  // two bytes.
  if (data.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : data) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits and a byte leaves as soon as 8 are there. For `YQ` the values 24
    // and 16 make 1552 in 12 bits; 1552 >> 4 is 97, the letter "a", and the 4 bits left at the end
    // are dropped. At most 12 bits are pending, so what the shift pushes out of `buffer` has
    // already been written.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFFu));
    }
  }
  return out;
}

// The characters a MIME parameter value may hold: tab and everything from the space upwards except
// DEL. Through the unsigned cast, bytes from 0x80 on count as valid too.
bool is_quoted_string_char(char c) noexcept {
  auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

// Parses and serialises a MIME type (the MIME Sniffing standard's rules);
// none when it does not parse.
std::optional<std::string> serialise_mime_type(std::string_view input) {
  // As an example, ` Text/HTML; Charset=UTF-8;charset=x` becomes `text/html;charset=UTF-8`: type,
  // subtype and parameter names are lower-cased, values keep their case, and the first of two
  // equal names wins. A bad type or subtype fails the whole text, whereas a bad parameter is just
  // left out.
  input = ascii_trim(input, kHttpWhiteSpace);
  auto slash = input.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = input.substr(0, slash);
  std::string_view rest = input.substr(slash + 1);
  auto semi = rest.find(';');
  std::string_view subtype = ascii_trim(rest.substr(0, semi), kHttpWhiteSpace);
  if (!is_token(type) || !is_token(subtype)) return std::nullopt;
  std::string out = ascii_lower(type) + "/" + ascii_lower(subtype);
  std::vector<std::string> names;
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
  // At the top of each round `rest` begins with the ";" in front of the next parameter, and the
  // branches below must restore that before they continue. Otherwise `remove_prefix` would eat a
  // character of a name.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ';'
    rest = ascii_trim_start(rest, kHttpWhiteSpace);
    auto name_end = rest.find_first_of(";=");
    std::string name = ascii_lower(rest.substr(0, name_end));
    // A last name without "=" has no value and nothing after it, so reading ends here.
    if (name_end == std::string_view::npos) break;
    rest = rest.substr(name_end);
    if (rest.front() == ';') continue;
    rest.remove_prefix(1);  // the '='
    std::string value;
    bool quoted = false;
    if (!rest.empty() && rest.front() == '"') {
      quoted = true;
      rest.remove_prefix(1);
      while (!rest.empty() && rest.front() != '"') {
        // A backslash is dropped and the character after it taken literally, even a quote. A
        // backslash at the very end of the text has nothing to escape and stays in the value.
        if (rest.front() == '\\' && rest.size() > 1) rest.remove_prefix(1);
        value.push_back(rest.front());
        rest.remove_prefix(1);
      }
      // Whatever stands between the closing quote and the next ";" is ignored. A quoted text that
      // is never closed runs to the end of the input.
      auto next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    } else {
      auto next = rest.find(';');
      value = std::string(ascii_trim(rest.substr(0, next), kHttpWhiteSpace));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
      // An empty value is left out when it was written bare but kept when it was quoted, so `a=`
      // disappears while `a=""` is written back as `a=""`.
      if (value.empty()) continue;
    }
    bool valid_value = true;
    for (char c : value) valid_value = valid_value && is_quoted_string_char(c);
    if (!is_token(name) || !valid_value) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || n == name;
    if (seen) continue;
    names.push_back(name);
    out += ";" + name + "=";
    // A value that is a token goes out bare even if it came in quotes; anything else is quoted,
    // with quotes and backslashes escaped again.
    if (!quoted && is_token(value)) {
      out += value;
    } else if (is_token(value) && !value.empty()) {
      out += value;
    } else {
      out += "\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out += "\"";
    }
  }
  return out;
}

// ---- Response header text --------------------------------------------------

// Empty when `text` is valid UTF-8, else the decoder's message.
std::string utf8_error(std::string_view text) {
  const std::optional<std::size_t> at = utf8_invalid_at(text);
  return at ? "invalid utf-8 sequence from index " + std::to_string(*at) : std::string();
}

// ---- Table entries ---------------------------------------------------------

// The sending end of a request's cancel signal; dropping it sends the signal.
struct AbortSender final : host::Resource {
  // Holds one copy of the request's cancel token; the receiver holds the other. Since the
  // destructor cancels, any way of dropping the last reference to this entry stops the request,
  // not just `fetch_cancel`.
  explicit AbortSender(net::CancelToken t) : token(std::move(t)) {}
  ~AbortSender() override { token.cancel(); }
  net::CancelToken token;
};

// The receiving end of a request's cancel signal.
struct AbortReceiver final : host::Resource {
  explicit AbortReceiver(net::CancelToken t) : token(std::move(t)) {}
  net::CancelToken token;
};

// What an http(s) request sends, kept until the first fetch_send.
struct PreparedSend {
  // The client travels with the request because timeout, redirect limit and proxies are options of
  // the client and are chosen anew by each `fetch`.
  MiddlewareClient client;
  std::string method;
  std::string url;
  net::Headers headers;
  std::optional<std::string> body;
};

// One prepared request. The mutex is held by fetch_send for its whole wait.
struct FetchRequest final : host::Resource {
  // `fetch` fills either `http` or `data`, never both, and `run_send` empties the one it uses, so
  // the content goes out once.
  runtime::AsyncMutex mutex;
  std::optional<PreparedSend> http;  // taken by the first send
  std::optional<DataUrl> data;       // a data: URL's content
  // The table ids of the two ends of the cancel signal. The page gets only the request's own id,
  // and `fetch_send` and `fetch_cancel` find the ends through these fields.
  std::uint32_t sender_rid = 0;
  std::uint32_t receiver_rid = 0;
};

// A received response whose body is not read to its end. Reads of one body
// are serialised by the mutex: a second read waits for the first.
struct ResponseResource final : host::Resource {
  runtime::AsyncMutex mutex;
  // In the in-memory case an empty optional means that the bytes have been handed out, which
  // differs from an empty body that is still to be delivered.
  std::variant<net::ResponseBody, std::optional<std::string>> body;  // network body, or in-memory bytes
};

// ---- Reading the client configuration --------------------------------------

struct FetchConfig {
  // The page's request after type checks. An absent `data` and an empty one are different: only
  // the absent one makes `fetch` add a zero content-length to POST and PUT.
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> data;
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<std::uint64_t> max_redirections;
  // The page's proxies in the order "all", "http", "https".
  std::vector<net::Proxy> proxies;
  // Records that the page sent the settings at all, whatever their values; `fetch` then refuses an
  // http(s) request.
  bool has_danger = false;
};

// A `UrlOrConfig` value: a proxy URL text or {"url", "basicAuth", "noProxy"};
// none for null.
Result<std::optional<net::Proxy>> read_url_or_config(const json::Value& value, net::Proxy::Target target) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return net::Proxy{.target = target, .url = value.string_unchecked()};
  // The whole shape is checked before anything is read, because the unchecked accessors further
  // down rely on it. A mismatch in `url`, `basicAuth` or `noProxy` gives the same single error
  // text.
  const json::Object* object = value.as_object();
  bool matches = object != nullptr;
  if (matches) {
    const json::Value* url = object->find("url");
    matches = url != nullptr && url->is_string();
    const json::Value* auth = object->find("basicAuth");
    if (matches && auth != nullptr && !auth->is_null()) {
      const json::Object* a = auth->as_object();
      matches = a != nullptr && a->find("username") != nullptr && (*a->find("username")).is_string() &&
                a->find("password") != nullptr && (*a->find("password")).is_string();
    }
    const json::Value* no_proxy = object->find("noProxy");
    if (matches && no_proxy != nullptr) matches = no_proxy->is_null() || no_proxy->is_string();
  }
  if (!matches) return fail("data did not match any variant of untagged enum UrlOrConfig");
  net::Proxy proxy{.target = target, .url = object->find("url")->string_unchecked()};
  if (const json::Value* auth = object->find("basicAuth"); auth != nullptr && !auth->is_null()) {
    proxy.basic_auth = net::Proxy::BasicAuth{.username = (*auth)["username"].string_unchecked(),
                                             .password = (*auth)["password"].string_unchecked()};
  }
  if (const json::Value* no_proxy = object->find("noProxy"); no_proxy != nullptr && !no_proxy->is_null()) {
    proxy.no_proxy = no_proxy->string_unchecked();
  }
  return proxy;
}

// Checks the fields in a fixed order and returns the first error. A config that comes out of here
// has a URL that parses, which `fetch` relies on without checking again.
Result<FetchConfig> read_config(const json::Value& value) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(host::invalid_type(value, "struct ClientConfig"));
  // Only an absent key fails here. A null value gets through and is then refused by the type check
  // of its field.
  auto required = [&](std::string_view key) -> Result<const json::Value*> {
    const json::Value* v = object->find(key);
    if (v == nullptr) return fail("missing field `" + std::string(key) + "`");
    return v;
  };
  // Treats null like an absent key, so both leave the setting at its default.
  auto optional = [&](std::string_view key) -> const json::Value* {
    const json::Value* v = object->find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  };
  FetchConfig config;
  auto method = required("method");
  if (!method) return std::unexpected(method.error());
  if (!(*method)->is_string()) return std::unexpected(host::invalid_type(**method, "a string"));
  config.method = (*method)->string_unchecked();

  auto url = required("url");
  if (!url) return std::unexpected(url.error());
  if (!(*url)->is_string()) return std::unexpected(host::invalid_type(**url, "a string"));
  config.url = (*url)->string_unchecked();
  // `fetch` parses this text again and dereferences the outcome directly, so a URL that does not
  // parse must not get past this point.
  if (!boost::urls::parse_uri(config.url)) return fail("invalid URL: " + config.url);

  auto headers = required("headers");
  if (!headers) return std::unexpected(headers.error());
  const json::Array* list = (*headers)->as_array();
  if (list == nullptr) return std::unexpected(host::invalid_type(**headers, "a sequence"));
  for (const auto& pair : *list) {
    const json::Array* entry = pair.as_array();
    if (entry == nullptr || entry->size() != 2 || !(*entry)[0].is_string() || !(*entry)[1].is_string()) {
      return std::unexpected(host::invalid_type(pair, "a tuple of 2 strings"));
    }
    config.headers.emplace_back((*entry)[0].string_unchecked(), (*entry)[1].string_unchecked());
  }

  if (const json::Value* data = optional("data")) {
    const json::Array* bytes = data->as_array();
    if (bytes == nullptr) return std::unexpected(host::invalid_type(*data, "a sequence"));
    std::string body;
    body.reserve(bytes->size());
    for (const auto& b : *bytes) {
      // The body arrives as a list of numbers, one for each byte: [104, 105] becomes "hi". A
      // negative number, a fraction or 256 fails the whole configuration instead of being cut to 8
      // bits.
      auto n = b.is_u64() ? b.as_u64() : std::nullopt;
      if (!n || *n > 255) return std::unexpected(host::invalid_type(b, "u8"));
      body.push_back(static_cast<char>(*n));
    }
    config.data = std::move(body);
  }
  if (const json::Value* timeout = optional("connectTimeout")) {
    if (!timeout->is_u64()) return std::unexpected(host::invalid_type(*timeout, "u64"));
    config.connect_timeout_ms = timeout->u64_unchecked();
  }
  if (const json::Value* redirects = optional("maxRedirections")) {
    // The limit is stored in 64 bits here but narrowed to `unsigned` in `fetch`; this bound keeps
    // that cast from changing the value.
    if (!redirects->is_u64() || redirects->u64_unchecked() > std::numeric_limits<unsigned>::max()) {
      return std::unexpected(host::invalid_type(*redirects, "usize"));
    }
    config.max_redirections = redirects->u64_unchecked();
  }
  if (const json::Value* proxy = optional("proxy")) {
    const json::Object* p = proxy->as_object();
    if (p == nullptr) return std::unexpected(host::invalid_type(*proxy, "struct Proxy"));
    using Target = net::Proxy::Target;
    // The entries are appended in this order regardless of their order in the page's object. A
    // null entry reads as no proxy and is left out.
    for (auto [key, target] : {std::pair{"all", Target::all}, {"http", Target::http}, {"https", Target::https}}) {
      const json::Value* entry = p->find(key);
      if (entry == nullptr) continue;
      auto read = read_url_or_config(*entry, target);
      if (!read) return std::unexpected(read.error());
      if (*read) config.proxies.push_back(std::move(**read));
    }
  }
  if (const json::Value* danger = optional("danger")) {
    const json::Object* d = danger->as_object();
    if (d == nullptr) return std::unexpected(host::invalid_type(*danger, "struct DangerousSettings"));
    // Both flags must be present and boolean, otherwise the page gets an argument error. Their
    // values are not kept.
    for (std::string_view key : {"acceptInvalidCerts", "acceptInvalidHostnames"}) {
      const json::Value* flag = d->find(key);
      if (flag == nullptr) return fail("missing field `" + std::string(key) + "`");
      if (!flag->is_bool()) return std::unexpected(host::invalid_type(*flag, "a boolean"));
    }
    config.has_danger = true;
  }
  return config;
}

// ---- Commands --------------------------------------------------------------

std::uint32_t register_fetch_request(host::ResourceTable& table, std::shared_ptr<FetchRequest> request) {
  // Both ends are made from one token, so cancelling through the sender is seen by the receiver.
  // They are added before the request, whose id is returned last and is the one the page goes on
  // to use.
  net::CancelToken signal;
  request->sender_rid = table.add(std::make_shared<AbortSender>(signal));
  request->receiver_rid = table.add(std::make_shared<AbortReceiver>(signal));
  return table.add(std::move(request));
}

// Prepares a request and answers with its id; nothing is sent before `fetch_send`. The order of
// the checks decides which error a page sees when several apply: method, headers, scheme,
// forbidden method, scope, danger settings, then the client's own options.
host::Answer fetch(host::AppHost& app, const std::shared_ptr<host::WebView>& webview, const HttpPluginOptions& options,
                   const HttpUrlScope& command_scope, const HttpUrlScope& global_scope, const FetchConfig& config) {
  // Dereferenced without a check because `read_config` has already refused a URL that does not
  // parse.
  auto parsed = boost::urls::parse_uri(config.url);
  const std::string scheme = ascii_lower(parsed->scheme());
  if (!is_token(config.method)) return error_answer({Kind::InvalidMethod});

  net::Headers headers;
  for (const auto& [name, value] : config.headers) {
    if (!is_token(name)) return error_answer({Kind::InvalidHeaderName});
    std::string lower_name = ascii_lower(name);
    // A forbidden header is dropped silently instead of failing the request. This comes before the
    // value check, so a bad value in such a header does no harm to the rest.
    if (is_forbidden_header(lower_name)) continue;
    if (!net::is_valid_header_value(value)) return error_answer({Kind::InvalidHeaderValue});
    headers.push_back({std::move(lower_name), value});
  }

  auto request = std::make_shared<FetchRequest>();
  // A data: URL is decoded on the spot and reaches no host, so it leaves before the scope check
  // and before a client is built.
  if (scheme == "data") {
    auto data = process_data_url(config.url);
    if (!data) return error_answer(data.error());
    // `run_send` passes this type on as the content-type header, so it has to be a valid header
    // value.
    if (!net::is_valid_header_value(data->mime_type)) {
      return error_answer({Kind::ResponseBuildFailed, "invalid HTTP header value"});
    }
    request->data = std::move(*data);
    return host::to_answer(register_fetch_request(webview->resources(), std::move(request)));
  }
  if (scheme != "http" && scheme != "https") return error_answer(HttpPluginError::unsupported_scheme(scheme));
  if (is_forbidden_method(config.method)) {
    return error_answer(HttpPluginError::client_failed("HTTP method " + config.method + " is not allowed"));
  }

  // The scope is checked against the very text that is later sent, including the "/" put in for an
  // empty path.
  const std::string url = serialise_url(config.url);
  if (!url_in_scope(command_scope, global_scope, url)) {
    return error_answer(HttpPluginError::url_not_in_scope(url));
  }
  if (config.has_danger) return error_answer({Kind::DangerousSettingsDisabled});

  net::HttpClient::Options client_options;
  if (config.connect_timeout_ms) {
    client_options.connect_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(*config.connect_timeout_ms));
  }
  if (config.max_redirections) client_options.max_redirects = static_cast<unsigned>(*config.max_redirections);
  // The page's proxies replace the environment's for this client; a refused
  // proxy URL fails building it.
  client_options.proxies = config.proxies;
  auto http = net::HttpClient::create(std::move(client_options));
  if (!http) return error_answer(HttpPluginError::client_failed(http.error().message()));
  MiddlewareClient client = build_middleware_client(app, std::move(*http));

  auto has = [&](std::string_view name) { return find_header(headers, name).has_value(); };
  // The page's own content-length, accept-encoding and origin were dropped as forbidden above, so
  // the ones appended from here on cannot be duplicates. A user-agent from the page is not
  // forbidden and takes precedence over the default.
  if (!config.data && (config.method == "POST" || config.method == "PUT")) headers.push_back({"content-length", "0"});
  // A range of a compressed body could not be decoded by itself, so the server is asked for the
  // plain bytes.
  if (has("range")) headers.push_back({"accept-encoding", "identity"});
  if (!has("user-agent")) headers.push_back({"user-agent", std::string(kHttpPluginUserAgent)});
  if (auto origin = origin_of(webview->url(), options.app_scheme)) {
    if (!net::is_valid_header_value(*origin)) return error_answer({Kind::InvalidHeaderValue});
    headers.push_back({"origin", std::move(*origin)});
  }

  request->http = PreparedSend{.client = std::move(client),
                               .method = config.method,
                               .url = url,
                               .headers = std::move(headers),
                               .body = config.data};
  return host::to_answer(register_fetch_request(webview->resources(), std::move(request)));
}

// What a send produced: the response's head and its body.
struct Sent {
  // Gives data: URLs and network responses one form, so that `fetch_send` builds its answer
  // without telling them apart.
  unsigned status = 0;
  net::Headers headers;
  std::string url;
  std::variant<net::ResponseBody, std::optional<std::string>> body;
};

// The caller must hold the request's mutex and keep the request alive until this finishes, because
// it is passed by reference across a suspension. The content is moved out of the request, so a
// second run ends in the "already sent" error.
runtime::Awaitable<std::expected<Sent, HttpPluginError>> run_send(FetchRequest& request, net::CancelToken cancel) {
  if (request.data) {
    Sent sent{.status = 200,
              .headers = {{"content-type", request.data->mime_type}},
              .url = std::string(kNoNetworkUrl),
              .body = std::optional<std::string>(std::move(request.data->body))};
    request.data.reset();
    co_return sent;
  }
  if (!request.http) co_return std::unexpected(HttpPluginError::client_failed("the request was already sent"));
  PreparedSend prepared = std::move(*request.http);
  // A moved-from optional still counts as filled, so it has to be emptied explicitly for the check
  // above to notice a second send.
  request.http.reset();
  net::Request out{.method = std::move(prepared.method),
                   .url = std::move(prepared.url),
                   .headers = std::move(prepared.headers),
                   .body = prepared.body ? net::RequestBody::bytes(std::move(*prepared.body)) : net::RequestBody(),
                   .on_progress = {},
                   .cancel = cancel};
  SendResult result = co_await prepared.client.send(std::move(out));
  if (!result) co_return std::unexpected(result.error());
  co_return Sent{.status = result->status,
                 .headers = std::move(result->headers),
                 .url = std::move(result->url),
                 .body = std::move(result->body)};
}

// Sends a prepared request and answers with status, headers, final URL and the id of the body. The
// web view is taken by value so that the coroutine keeps it, and with it the resource table, alive
// while it waits.
runtime::Awaitable<host::Answer> fetch_send(std::shared_ptr<host::WebView> webview, std::uint32_t rid) {
  auto& table = webview->resources();
  auto found = table.get<FetchRequest>(rid);
  if (!found) co_return error_answer(HttpPluginError::invalid_resource_id(rid));
  std::shared_ptr<FetchRequest> request = std::move(*found);
  // Taking the receiver out of the table claims the request: a second `fetch_send` with the same
  // id finds none and fails with the receiver's id in its error.
  auto receiver = table.take<AbortReceiver>(request->receiver_rid);
  if (!receiver) co_return error_answer(HttpPluginError::invalid_resource_id(request->receiver_rid));
  const net::CancelToken signal = (*receiver)->token;

  auto guard = co_await request->mutex.lock();
  net::CancelToken send_cancel;
  // The page's signal is forwarded to a token that belongs to this send alone. The callback holds
  // its own copy of that token, not a reference into the coroutine.
  const std::uint64_t subscription = signal.subscribe([send_cancel] { send_cancel.cancel(); });
  std::optional<std::expected<Sent, HttpPluginError>> result;
  // A cancel may have come before this command or while it waited for the lock; then nothing is
  // sent at all.
  if (!signal.is_cancelled()) result = co_await run_send(*request, send_cancel);
  if (subscription != 0) signal.unsubscribe(subscription);

  // Asked again after the send, so a cancel that arrives during it wins even over a complete
  // response. The request is then closed and its id becomes invalid.
  if (signal.is_cancelled()) {
    // The signal won: whatever the send produced is dropped with the request.
    result.reset();
    guard.unlock();
    if (!table.close(rid)) co_return error_answer(HttpPluginError::invalid_resource_id(rid));
    co_return error_answer({Kind::RequestCancelled});
  }
  // `result` is filled here: the signal is not cancelled now, so it was not cancelled before the
  // send either, and `run_send` ran. This relies on a cancelled signal staying cancelled.
  if (!*result) co_return error_answer(result->error());
  Sent& sent = **result;

  json::Array headers;
  for (const auto& header : sent.headers) {
    // The headers go back to the page as JSON text, so one value that is not UTF-8 fails the whole
    // answer. The body is registered only after this loop, so that failure leaves no body entry
    // behind.
    if (auto bad = utf8_error(header.value); !bad.empty()) co_return error_answer({Kind::NonUtf8Header, bad});
    headers.emplace_back(json::Array{json::Value(ascii_lower(header.name)), json::Value(header.value)});
  }
  auto body = std::make_shared<ResponseResource>();
  body->body = std::move(sent.body);
  const std::uint32_t body_rid = table.add(std::move(body));
  json::Object answer;
  answer.push_back_unchecked("status", json::Value(static_cast<std::uint64_t>(sent.status)));
  answer.push_back_unchecked("statusText", json::Value(std::string(net::reason_phrase(sent.status))));
  answer.push_back_unchecked("headers", json::Value(std::move(headers)));
  answer.push_back_unchecked("url", json::Value(std::move(sent.url)));
  answer.push_back_unchecked("rid", json::Value(static_cast<std::uint64_t>(body_rid)));
  co_return host::Answer::json(host::json_text(json::Value(std::move(answer))));
}

// The last byte of each answer tells the page what it got: 0 follows a piece of the body, and a
// lone 1 means the end. The body "hi" arrives as 68 69 00 in hex, and the next call answers 01.
runtime::Awaitable<host::Answer> fetch_read_body(std::shared_ptr<host::WebView> webview, std::uint32_t rid) {
  auto& table = webview->resources();
  auto found = table.get<ResponseResource>(rid);
  if (!found) co_return error_answer(HttpPluginError::invalid_resource_id(rid));
  std::shared_ptr<ResponseResource> resource = std::move(*found);
  auto guard = co_await resource->mutex.lock();

  std::optional<std::string> piece;
  if (auto* memory = std::get_if<std::optional<std::string>>(&resource->body)) {
    // In-memory bytes go out whole in the first read, and the empty optional left behind makes the
    // next read report the end. An empty body thus still gives one answer, the single byte 0.
    piece = std::exchange(*memory, std::nullopt);
  } else {
    auto chunk = co_await std::get<net::ResponseBody>(resource->body).next_chunk();
    if (!chunk) co_return error_answer(HttpPluginError::client_failed(chunk.error().message()));
    piece = std::move(*chunk);
  }
  if (piece) {
    host::Bytes bytes(piece->begin(), piece->end());
    bytes.push_back(0);
    co_return host::Answer::bytes(std::move(bytes));
  }
  guard.unlock();
  // Reaching the end closes the entry, so a further read with this id fails as an invalid resource
  // id.
  if (!table.close(rid)) co_return error_answer(HttpPluginError::invalid_resource_id(rid));
  co_return host::Answer::bytes(host::Bytes{1});
}

// Does not take the request's mutex, which `fetch_send` holds for its whole wait, so it can
// interrupt a send in progress. Used before `fetch_send`, it makes that command answer as
// cancelled without sending. A second cancel finds no sender and fails.
host::Answer fetch_cancel(const std::shared_ptr<host::WebView>& webview, std::uint32_t rid) {
  auto& table = webview->resources();
  auto request = table.get<FetchRequest>(rid);
  if (!request) return error_answer(HttpPluginError::invalid_resource_id(rid));
  // Dropping the last holder of the sender sends the signal.
  auto sender = table.take<AbortSender>((*request)->sender_rid);
  if (!sender) return error_answer(HttpPluginError::invalid_resource_id((*request)->sender_rid));
  return host::Answer::null();
}

// Closes the body without waiting for its mutex. A read in progress holds its own reference, so
// the body lives until that read is over.
runtime::Awaitable<host::Answer> fetch_cancel_body(std::shared_ptr<host::WebView> webview, std::uint32_t rid) {
  if (!webview->resources().close(rid)) co_return error_answer(HttpPluginError::invalid_resource_id(rid));
  co_return host::Answer::null();
}

// Wraps an answer that is already computed, because `fetch` is an ordinary function while its
// command handler has to return an awaitable.
runtime::Awaitable<host::Answer> ready(host::Answer answer) { co_return answer; }

}  // namespace

// Expects the name in lower case, since it compares exactly; `fetch` lowers it first. The two
// prefixes also cover names that are not in the table, such as `proxy-authorization` and
// `sec-fetch-mode`.
bool is_forbidden_header(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 19> kForbidden = {
      "accept-charset", "accept-encoding", "access-control-request-headers", "access-control-request-method",
      "connection",     "content-length",  "cookie",                         "date",
      "dnt",            "expect",          "host",                           "origin",
      "referer",        "set-cookie",      "te",                             "trailer",
      "transfer-encoding", "upgrade",      "via"};
  for (auto forbidden : kForbidden) {
    if (name == forbidden) return true;
  }
  return name.starts_with("proxy-") || name.starts_with("sec-");
}

// Ignores case, so `trace` is refused like `TRACE`.
bool is_forbidden_method(std::string_view method) noexcept {
  return ascii_iequals(method, "CONNECT") || ascii_iequals(method, "TRACE") || ascii_iequals(method, "TRACK");
}

// Each of the six parts has to match. A pattern or URL that cannot be split matches nothing, be it
// in an allow or a deny list.
bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto p = pattern_parts(pattern);
  auto u = url_parts(url);
  if (!p || !u) return false;
  using host::wildcard_matches;
  return wildcard_matches(p->protocol, u->protocol) && wildcard_matches(p->hostname, u->hostname) &&
         wildcard_matches(p->port, u->port) && wildcard_matches(p->pathname, u->pathname) &&
         wildcard_matches(p->search, u->search) && wildcard_matches(p->hash, u->hash);
}

// The deny lists of both scopes are searched before either allow list, so a deny in one scope
// overrules an allow in the other. A URL that no pattern matches is refused.
bool url_in_scope(const HttpUrlScope& command_scope, const HttpUrlScope& global_scope, std::string_view url) {
  for (const auto* scope : {&command_scope, &global_scope}) {
    for (const auto& pattern : scope->deny) {
      if (url_pattern_matches(pattern, url)) return false;
    }
  }
  for (const auto* scope : {&command_scope, &global_scope}) {
    for (const auto& pattern : scope->allow) {
      if (url_pattern_matches(pattern, url)) return true;
    }
  }
  return false;
}

// For `data:text/html;base64,aGk=` this gives the type `text/html` and the body "hi". A text
// without the `data:` prefix or without a comma cannot be processed; a type that does not parse is
// not an error but falls back to the default at the end.
std::expected<DataUrl, HttpPluginError> process_data_url(std::string_view url) {
  std::string_view input = url.substr(0, url.find('#'));
  if (input.size() < 5 || !ascii_iequals(input.substr(0, 5), "data:")) return std::unexpected(HttpPluginError(Kind::DataUrlUnprocessable));
  input.remove_prefix(5);
  auto comma = input.find(',');
  if (comma == std::string_view::npos) return std::unexpected(HttpPluginError(Kind::DataUrlUnprocessable));
  std::string mime(ascii_trim(input.substr(0, comma), kInfraWhiteSpace));
  // Percent-escapes are decoded before base64, so padding written as `%3D` is understood as "=".
  std::string body = percent_decode(input.substr(comma + 1), false);

  // A type ending in ";base64" (spaces allowed before "base64") marks a base64 body.
  std::string_view m = mime;
  if (m.size() >= 6 && ascii_iequals(m.substr(m.size() - 6), "base64")) {
    std::string_view head = m.substr(0, m.size() - 6);
    head = ascii_trim_end(head, " ");
    // The word counts as a marker only behind a ";". In `data:base64,x` nothing precedes it, so
    // the body is taken as it stands.
    if (!head.empty() && head.back() == ';') {
      head.remove_suffix(1);
      auto decoded = forgiving_base64(body);
      if (!decoded) return std::unexpected(HttpPluginError(Kind::DataUrlUndecodable));
      body = std::move(*decoded);
      mime = std::string(head);
    }
  }
  // A type may be left out while its parameters are given: `;charset=utf-8` becomes
  // `text/plain;charset=utf-8`. An entirely empty type does not parse and gets the default below.
  if (mime.starts_with(';')) mime = "text/plain" + mime;
  auto serialised = serialise_mime_type(mime);
  return DataUrl{.mime_type = serialised.value_or("text/plain;charset=US-ASCII"), .body = std::move(body)};
}

// Picks the patterns out of entries of the form {"url": "..."}; an entry whose `url` is not a
// string adds nothing.
HttpUrlScope http_url_scope(const host::ScopeValues& values) {
  HttpUrlScope scope;
  for (const auto& v : values.allow) {
    if (const auto* url = v["url"].as_string()) scope.allow.push_back(*url);
  }
  for (const auto& v : values.deny) {
    if (const auto* url = v["url"].as_string()) scope.deny.push_back(*url);
  }
  return scope;
}

host::Plugin http_plugin(HttpPluginOptions options) {
  using namespace host;
  // The options and the command table are shared because the handlers stored in the plugin use
  // them long after this function has returned.
  auto shared = std::make_shared<const HttpPluginOptions>(std::move(options));
  auto commands = std::make_shared<Commands>();

  // The argument list and the handler's parameters correspond by position, so a change to one
  // needs the same change in the other.
  commands->task("fetch",
                 args(Service<HttpPluginState>{"state"}, AppHandle{}, CallingWebView{},
                      Required<json::Value>{kClientConfigKey}, CommandScopeArg{}, GlobalScopeArg{}),
                 [shared](std::shared_ptr<HttpPluginState>, AppHost* app, std::shared_ptr<WebView> webview,
                          json::Value raw, ScopeValues command, ScopeValues global) -> runtime::Awaitable<Answer> {
                   auto config = read_config(raw);
                   if (!config) {
                     return ready(Answer::error(
                         invalid_args_text(kClientConfigKey, kFetchCommand, config.error().message())));
                   }
                   // `fetch` has finished by the time `ready` is called, so the references to the
                   // local `config` and to the web view are not used after this handler returns.
                   return ready(fetch(*app, webview, *shared, http_url_scope(command), http_url_scope(global),
                                      *config));
                 });
  commands->task("fetch_send", args(CallingWebView{}, Required<std::uint32_t>{"rid"}), &fetch_send);
  commands->task("fetch_read_body", args(CallingWebView{}, Required<std::uint32_t>{"rid"}), &fetch_read_body);
  // The one command registered to run at once: `fetch_cancel` returns its answer directly and has
  // nothing to wait for, unlike the others, which return awaitables.
  commands->at_once("fetch_cancel", args(CallingWebView{}, Required<std::uint32_t>{"rid"}), &fetch_cancel);
  commands->task("fetch_cancel_body", args(CallingWebView{}, Required<std::uint32_t>{"rid"}), &fetch_cancel_body);

  return Plugin{.name = "http",
                .setup =
                    [](AppHost& app) -> Result<void> {
                      (void)app.manage(std::make_shared<HttpPluginState>());
                      return {};
                    },
                .commands = [commands](Invocation& invocation) { return commands->dispatch(invocation); }};
}

}  // namespace tolvex::backend
