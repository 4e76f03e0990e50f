/*
 * Reads an environment variable as a three-way answer and lets it settle a gate before the gate
 * service is asked.
 */
#include "core/feature_gates.h"

#include "base/text.h"
#include "json/record.h"
#include "platform/paths.h"

namespace tolvex::core {

GateOverride env_gate_override(std::string_view variable) {
  const auto value = platform::environment_variable(variable);
  if (!value || !json::is_valid_utf8(*value)) return GateOverride::None;
  const std::string folded = ascii_lower(ascii_trim(*value));
  if (folded == "1" || folded == "true") return GateOverride::On;
  if (folded == "0" || folded == "false") return GateOverride::Off;
  return GateOverride::None;
}

bool gate_is_on(const OverridableGate& gate, FeatureGates* gates) {
  switch (env_gate_override(gate.variable)) {
    case GateOverride::On:
      return true;
    case GateOverride::Off:
      return false;
    case GateOverride::None:
      break;
  }
  // Reached only without an override, so a gate forced either way never calls `check_gate` and
  // records no exposure.
  return gates != nullptr && gates->check_gate(gate.gate);
}

}  // namespace tolvex::core
