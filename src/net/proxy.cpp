/*
 * Picks the proxy for a request and checks proxy settings. choose_proxy splits the URL into scheme
 * and host, and for each proxy serving that scheme asks no_proxy_names, which cuts the list into
 * entries and hands them to entry_names. There, addresses are compared as bytes by prefix and
 * names as text on label borders. checked_proxy_url is a separate path that vets a setting and
 * quotes refused text through redact_url. The functions share no mutable state.
 */
#include "net/proxy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "net/parsing.h"

namespace tolvex::net {
namespace {

// Eats `s` from the front, one octet per round, and succeeds when four octets leave nothing over,
// so "10.1" and "10.0.0.1.5" both give none. Leading zeros are read as decimal.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    unsigned value = 0;
    std::size_t digits = 0;
    // The limit of three digits keeps value below 1000. A fourth digit stays in `s` and fails the
    // next dot check or the final empty check.
    while (!s.empty() && s.front() >= '0' && s.front() <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(s.front() - '0');
      s.remove_prefix(1);
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// Lays the groups before "::" from the front and those after it against the end, leaving zeros
// between: "fe80::1" gives fe 80, thirteen zero bytes and 01.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view s) {
  // Groups before and after a "::"; an IPv4 tail counts as two groups.
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool compressed = false;
  auto parse_groups = [](std::string_view part, std::vector<std::uint16_t>& groups) -> bool {
    // "::1" has nothing before the gap and "fe80::" nothing after it. A wholly empty text also
    // passes here but fails the count of eight below.
    if (part.empty()) return true;
    for (;;) {
      const auto colon = part.find(':');
      std::string_view group = part.substr(0, colon);
      if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
        auto v4 = parse_ipv4(group);
        if (!v4) return false;
        groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
        groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
        return true;
      }
      // An empty group means a stray colon or a second "::". Four hex digits at most keep the
      // value within 16 bits.
      if (group.empty() || group.size() > 4) return false;
      unsigned value = 0;
      for (char c : group) {
        const char l = ascii_lower(c);
        if (l >= '0' && l <= '9') {
          value = value * 16 + static_cast<unsigned>(l - '0');
        } else if (l >= 'a' && l <= 'f') {
          value = value * 16 + static_cast<unsigned>(l - 'a' + 10);
        } else {
          return false;
        }
      }
      groups.push_back(static_cast<std::uint16_t>(value));
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (const auto gap = s.find("::"); gap != std::string_view::npos) {
    compressed = true;
    if (!parse_groups(s.substr(0, gap), head) || !parse_groups(s.substr(gap + 2), tail)) return std::nullopt;
  } else if (!parse_groups(s, head)) {
    return std::nullopt;
  }
  const std::size_t count = head.size() + tail.size();
  // A gap must stand for at least one group, hence at most seven written ones; without a gap all
  // eight are needed. This also keeps the indexes given to `put` inside the array.
  if (compressed ? count > 7 : count != 8) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  auto put = [&](std::size_t index, std::uint16_t group) {
    out[2 * index] = static_cast<std::uint8_t>(group >> 8);
    out[2 * index + 1] = static_cast<std::uint8_t>(group & 0xFF);
  };
  for (std::size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  for (std::size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return out;
}

// The address bytes of `text` (IPv4 or IPv6, brackets dropped); empty when it
// is a name.
std::vector<std::uint8_t> address_bytes(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // The length of the result, 4 or 16 bytes, tells the address family, which entry_names relies
  // on.
  if (auto v4 = parse_ipv4(text)) return {v4->begin(), v4->end()};
  if (auto v6 = parse_ipv6(text)) return {v6->begin(), v6->end()};
  return {};
}

bool same_prefix(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t bits) {
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const std::size_t take = std::min<std::size_t>(bits, 8);
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// One no-proxy entry against a host (normalized_host).
bool entry_names(std::string_view entry, std::string_view host, const std::vector<std::uint8_t>& host_address) {
  if (!host_address.empty()) {
    std::string_view address = entry;
    std::optional<std::size_t> bits;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
      address = entry.substr(0, slash);
      std::size_t n = 0;
      const std::string_view digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3) return false;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      bits = n;
    }
    const auto entry_address = address_bytes(address);
    if (!entry_address.empty()) {
      // IPv4 and IPv6 never match each other, and the equal length is what same_prefix needs to
      // index both.
      if (entry_address.size() != host_address.size()) return false;
      const std::size_t width = host_address.size() * 8;
      if (bits && *bits > width) return false;
      // An address without a slash is compared over its full width, so it names one host.
      return same_prefix(entry_address, host_address, bits.value_or(width));
    }
  }
  std::string name = ascii_lower(entry);
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  if (host == name) return true;
  // The dot before the suffix keeps "example.com" from naming "badexample.com". For
  // "a.example.com" the sizes are 13 and 11, so index 1 is checked and holds the dot.
  return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

constexpr std::array<std::string_view, 6> kProxySchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

}  // namespace

// The proxy URL as curl gets it (a scheme in front when it has none), or why
// it is refused.
Result<std::string> checked_proxy_url(std::string_view text) {
  auto refused = [&](std::string why) { return fail("invalid proxy URL \"" + redact_url(text) + "\": " + why); };
  if (detail::trim(text).empty()) return refused("empty");
  std::string url(detail::trim(text));
  // curl is not asked to guess a scheme, so one must be in place before parsing.
  if (url.find("://") == std::string::npos) url.insert(0, "http://");
  detail::CurlUrl parsed;
  if (parsed.handle == nullptr) return fail("out of memory");
  // The flag lets curl parse schemes it does not support itself, so the decision falls to
  // kProxySchemes and its own message.
  if (CURLUcode rc = curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return refused(curl_url_strerror(rc));
  }
  const std::string scheme = ascii_lower(parsed.get(CURLUPART_SCHEME));
  if (std::ranges::find(kProxySchemes, scheme) == kProxySchemes.end()) return refused("unsupported scheme " + scheme);
  if (parsed.get(CURLUPART_HOST).empty()) return refused("no host");
  return url;
}

// Order in the list decides. A proxy whose no-proxy list names the host is passed over, and a
// later one may still take the request.
std::optional<std::size_t> choose_proxy(std::span<const Proxy> proxies, const std::string& url) {
  const auto target = detail::url_target(url);
  if (!target) return std::nullopt;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const Proxy& p = proxies[i];
    const bool serves = p.target == Proxy::Target::all || (p.target == Proxy::Target::http && target->first == "http") ||
                        (p.target == Proxy::Target::https && target->first == "https");
    if (serves && !(p.no_proxy && no_proxy_names(*p.no_proxy, target->second))) return i;
  }
  return std::nullopt;
}

bool no_proxy_names(std::string_view list, std::string_view host) {
  // The wildcard counts when it is the whole list; inside a longer list "*" is compared like a
  // name.
  if (detail::trim(list) == "*") return true;
  const std::string name = detail::normalized_host(host);
  if (name.empty()) return false;
  const auto address = address_bytes(name);
  while (!list.empty()) {
    const auto end = list.find_first_of(", \t");
    const std::string_view entry = list.substr(0, end);
    // Separators in a row, as in "a, b", yield empty entries, which are skipped.
    if (!entry.empty() && entry_names(entry, name, address)) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", start);
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

}  // namespace tolvex::net
