// core/feature_gates: the feature-gate service as the rest of the program
// calls it, and the rule by which one machine's environment overrides a gate.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/executor.h"

namespace tolvex::core {

// The feature gates of the signed-in user, registered in the host registry
// under this interface by the background services. A gate the service does
// not know answers false.
//
// Threading: any thread; answers from the values last fetched, never waits
// for the network.
//
//   bool on = gates->check_gate("desktop_auto_stop_on_mic_detach");
class FeatureGates {
 public:
  virtual ~FeatureGates() = default;
  // Evaluates the gate for the current user and records that the user saw it.
  [[nodiscard]] virtual bool check_gate(std::string_view gate) = 0;
  // The experiment's boolean parameter "in_experiment" for the current user,
  // false when it is missing or not a boolean. Records no exposure, however
  // often it is asked.
  [[nodiscard]] virtual bool is_in_experiment(std::string_view experiment) = 0;
  // Records by hand that the current user saw the experiment (the caller
  // decides where that happens, once).
  virtual void log_experiment_exposure(std::string_view experiment) = 0;
  // Waits, up to 5 seconds, for a signed-in user when none is known yet, so
  // that the gate asked next is evaluated for that user; returns at once
  // when one is known. `name` (the gate or experiment asked next) only
  // names the wait in the service's log lines. A task on the runtime; holds
  // no lock while it waits.
  virtual runtime::Awaitable<void> resolve_user(std::string name) = 0;
  // `listener` is told (on any thread, holding no lock of the service) each
  // time fetched values are stored, so answers may have changed. A service
  // whose answers never change ignores it.
  virtual void on_values_changed(std::function<void()> listener) { (void)listener; }
};

// What an environment variable says about a gate.
enum class GateOverride : std::uint8_t { Off = 0, On = 1, None = 2 };

// The override in the process environment's `variable`: its value trimmed of
// ASCII white space and with its ASCII letters folded to lower case, "1" or
// "true" is On, "0" or "false" is Off. An unset variable, a value that is not
// valid UTF-8 and any other text (the empty one included) are None.
//
//   env_gate_override("ENABLE_AUTO_UPDATER") == GateOverride::Off   // with " False "
[[nodiscard]] GateOverride env_gate_override(std::string_view variable);

// A feature gate that one environment variable can force on or off on this
// machine.
struct OverridableGate {
  std::string_view variable;  // "TOLVEX_DESKTOP_AX_DIARIZATION"
  std::string_view gate;      // "desktop_ax_diarization"
};

// The gate rule: the variable's override when it gives one; otherwise the
// gate service's answer, and off when no service is given (`gates` null).
// Any thread.
//
//   bool on = core::gate_is_on({"TOLVEX_DESKTOP_AX_DIARIZATION", "desktop_ax_diarization"}, gates.get());
[[nodiscard]] bool gate_is_on(const OverridableGate& gate, FeatureGates* gates);

}  // namespace tolvex::core
