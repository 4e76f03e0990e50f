#include "platform/sim/url_scheme.h"

#include <fmt/format.h>

namespace tolvex::platform::sim {

Result<void> SimUrlScheme::register_scheme(std::string_view scheme) {
  if (!is_valid_url_scheme(scheme)) return fail(fmt::format("invalid URL scheme: {}", scheme));
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) return fail(failure_);
  std::string name(scheme);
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

void SimUrlScheme::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace tolvex::platform::sim
