/*
 * Validates a scheme, consults the failure switch, then stores the name in lower case. An invalid
 * scheme gets its own error even while a failure is set.
 */
#include "platform/sim/url_scheme.h"

#include <fmt/format.h>

namespace tolvex::platform::sim {

Result<void> SimUrlScheme::register_scheme(std::string_view scheme) {
  if (!is_valid_url_scheme(scheme)) return fail(fmt::format("invalid URL scheme: {}", scheme));
  if (auto failed = failure_.failure()) return fail(*failed);
  std::lock_guard lock(mutex_);
  std::string name(scheme);
  // Folds ASCII letters only, so "Demo" and "DEMO" become one set entry, "demo".
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  registered_.insert(std::move(name));
  return {};
}

std::set<std::string> SimUrlScheme::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

}  // namespace tolvex::platform::sim
