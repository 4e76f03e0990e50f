// core/host_pattern: a compiled host pattern of the configuration.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::core {

// A regular expression (PCRE2, no case-insensitive flag) that decides whether
// a URL or host belongs to the service. "$" matches only at the very end of
// the text, never before a final line feed, so an anchored pattern accepts no
// trailing characters at all.
//
// Immutable after compile; copies share the compiled code; any thread.
//
//   auto api = HostPattern::compile(R"(^(https://)?(prod-[a-z]+-)?api\.example\.test(/.*)?$)");
//   if (api && api->matches("prod-eu-api.example.test")) ...
class HostPattern {
 public:
  // Fails with "invalid host pattern `P`: <engine message> at offset N".
  [[nodiscard]] static Result<HostPattern> compile(std::string_view pattern);

  [[nodiscard]] bool matches(std::string_view text) const;
  [[nodiscard]] const std::string& pattern() const noexcept { return pattern_; }

 private:
  struct Code;
  HostPattern(std::string pattern, std::shared_ptr<const Code> code);

  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

// The pattern text of the shipped shape for `label` ("api", "recordings") on
// `domain`: an optional "https://", an optional "prod-<letters>-" prefix, the
// label, a dot and the domain (its dots literal), then optionally "/" and
// anything.
[[nodiscard]] std::string service_host_pattern(std::string_view label, std::string_view domain);

}  // namespace tolvex::core
