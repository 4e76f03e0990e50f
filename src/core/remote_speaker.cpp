/*
 * Resolves the diarization split gate, with the environment variable taking precedence over the
 * gate service.
 */
#include "core/remote_speaker.h"

#include "base/text.h"
#include "json/record.h"
#include "platform/paths.h"

namespace tolvex::core {

bool diarization_split_enabled(FeatureGates* gates) {
  if (const auto value = platform::environment_variable(kDiarizationSplitGate.variable);
      value && json::is_valid_utf8(*value)) {
    const std::string_view trimmed = ascii_trim(*value);
    if (trimmed == "1") return true;
    if (trimmed == "0") return false;
  }
  // Reached when the variable is unset, not valid UTF-8 or neither "1" nor "0".
  return gates != nullptr && gates->check_gate(kDiarizationSplitGate.gate);
}

}  // namespace tolvex::core
