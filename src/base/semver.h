// base/semver: semantic versions (semver.org 2.0.0): parsing with the strict
// identifier rules and ordering by precedence (build metadata ignored).
//
//   auto v = parse_semver("1.30.2");  // v->core == {1, 30, 2}
//   *parse_semver("1.30.1") < *v      // true
#pragma once

#include <array>
#include <charconv>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex {

struct SemVer {
  std::array<std::uint64_t, 3> core{};
  std::string pre;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

namespace detail {

// Dot-separated, non-empty identifiers of ASCII letters, digits and '-';
// with `numeric_rule`, an identifier of digits only has no leading zero (the
// pre-release rule). The version names a folder of the install, so nothing
// else may pass.
inline bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  for (;;) {
    auto dot = text.find('.');
    std::string_view id = text.substr(0, dot);
    if (id.empty()) return false;
    bool digits_only = true;
    for (char c : id) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      digits_only = digits_only && digit;
    }
    if (numeric_rule && digits_only && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// Pre-release precedence: identifiers left to right, numeric ones by value
// and below alphanumeric ones, a shorter list first when all else is equal.
inline std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // none ranks above any
  for (;;) {
    auto da = a.find('.');
    auto db = b.find('.');
    std::string_view ia = a.substr(0, da);
    std::string_view ib = b.substr(0, db);
    bool na = ia.find_first_not_of("0123456789") == std::string_view::npos;
    bool nb = ib.find_first_not_of("0123456789") == std::string_view::npos;
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = ia.size() != ib.size() ? ia.size() <=> ib.size() : ia.compare(ib) <=> 0;
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = ia.compare(ib) <=> 0;
    }
    if (c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      return (da == std::string_view::npos ? 0 : 1) <=> (db == std::string_view::npos ? 0 : 1);
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace detail

// Precedence; versions that differ only in build metadata are equivalent.
inline std::strong_ordering semver_order(const SemVer& a, const SemVer& b) {
  if (auto c = a.core <=> b.core; c != 0) return c;
  return detail::compare_pre(a.pre, b.pre);
}
inline bool operator<(const SemVer& a, const SemVer& b) { return semver_order(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return semver_order(a, b) > 0; }

// Fails with "invalid version `<text>`".
[[nodiscard]] inline Result<SemVer> parse_semver(std::string_view text) {
  auto invalid = [&] { return fail("invalid version `" + std::string(text) + "`"); };
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!detail::valid_identifiers(v.build, false)) return invalid();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!detail::valid_identifiers(v.pre, true)) return invalid();
    rest = rest.substr(0, dash);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return invalid();
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v.core[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return invalid();
    if (i < 2) {
      if (dot == std::string_view::npos) return invalid();
      rest = rest.substr(dot + 1);
    } else if (dot != std::string_view::npos) {
      return invalid();
    }
  }
  return v;
}

}  // namespace tolvex
