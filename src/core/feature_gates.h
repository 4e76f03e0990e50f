// core/feature_gates: the feature-gate service as the rest of the program
// calls it.
#pragma once

#include <string_view>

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
  [[nodiscard]] virtual bool check_gate(std::string_view gate) = 0;
};

}  // namespace tolvex::core
