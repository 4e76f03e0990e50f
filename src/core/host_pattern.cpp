/*
 * Wraps a compiled PCRE2 expression and builds the anchored pattern text for a service host.
 * Copies share the compiled code, which is freed with the last of them, while each match allocates
 * its own working data, so concurrent calls share nothing they write to.
 */
#include "core/host_pattern.h"

// PCRE2 requires this before its header; 8 selects the functions that work on bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>

#include <fmt/format.h>

namespace tolvex::core {

struct HostPattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

HostPattern::HostPattern(std::string pattern, std::shared_ptr<const Code> code)
    : pattern_(std::move(pattern)), code_(std::move(code)) {}

Result<HostPattern> HostPattern::compile(std::string_view pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(error_code, message.data(), message.size());
    return fail(fmt::format("invalid host pattern `{}`: {} at offset {}", pattern,
                            reinterpret_cast<const char*>(message.data()), error_offset));
  }
  auto owned = std::make_shared<Code>();
  owned->code = code;
  return HostPattern(std::string(pattern), std::move(owned));
}

bool HostPattern::matches(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  // Failing to allocate the match data counts as no match.
  if (data == nullptr) return false;
  // Invalid UTF-8 in the text is simply no match.
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  // Negative results cover both no match and engine errors, so an error never accepts a host.
  return rc >= 0;
}

std::string service_host_pattern(std::string_view label, std::string_view domain) {
  std::string escaped;
  for (char c : domain) {
    // `example.test` becomes `example\.test`, so its dot cannot stand for another character.
    // `label` is inserted unescaped, as pattern text.
    if (c == '.') escaped += '\\';
    escaped += c;
  }
  return fmt::format("^(https://)?(prod-[a-z]+-)?{}\\.{}(/.*)?$", label, escaped);
}

}  // namespace tolvex::core
