// net/proxy: the proxy settings of an HTTP client and the rules over them:
// which URLs a proxy entry may name, which entry a request takes, and which
// hosts a no-proxy list names.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::net {

// One proxy of a client's list. `url` is "http://", "https://", "socks4://",
// "socks4a://", "socks5://" or "socks5h://" followed by a host and an optional
// port; a URL without scheme is taken as http. `no_proxy` is a comma-separated
// list of hosts, domains ("example.com" also covers its subdomains, a leading
// "." is allowed) and addresses or CIDR ranges that bypass this proxy; "*"
// alone names every host.
//
//   net::Proxy{.target = net::Proxy::Target::https, .url = "http://proxy:3128",
//              .basic_auth = net::Proxy::BasicAuth{"user", "pw"}, .no_proxy = "localhost,10.0.0.0/8"}
struct Proxy {
  enum class Target { all, http, https };
  struct BasicAuth {
    std::string username;
    std::string password;
  };
  // The target schemes this proxy serves: every one, http only or https only.
  Target target = Target::all;
  std::string url;
  // Presented to the proxy (Proxy-Authorization, or the SOCKS5 login).
  std::optional<BasicAuth> basic_auth;
  std::optional<std::string> no_proxy;
};

// The proxy URL `text` as the transport takes it ("http://" put in front of a
// URL without scheme), or why it is refused: "invalid proxy URL \"<the URL,
// credentials redacted>\": " + "empty", "no host", "unsupported scheme <s>"
// or the URL parser's text.
[[nodiscard]] Result<std::string> checked_proxy_url(std::string_view text);

// The entry of `proxies` a request for `url` takes: the first one that serves
// the URL's scheme and whose no-proxy list does not name its host. None: the
// request goes direct (also when the URL cannot be read).
[[nodiscard]] std::optional<std::size_t> choose_proxy(std::span<const Proxy> proxies, const std::string& url);

// True when the no-proxy list `list` (the syntax of Proxy::no_proxy) names
// `host` (a name, an IPv4 address or an IPv6 address with or without brackets).
[[nodiscard]] bool no_proxy_names(std::string_view list, std::string_view host);

// `url` with any user name and password replaced by "***", for messages.
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace tolvex::net
