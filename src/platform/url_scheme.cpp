/*
 * Tests a scheme name against plain ASCII ranges, so the locale plays no part: "web+x1" passes,
 * while "" and "1x" fail on the first character.
 */
#include "platform/url_scheme.h"

namespace tolvex::platform {

bool is_valid_url_scheme(std::string_view scheme) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (scheme.empty() || !alpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace tolvex::platform
