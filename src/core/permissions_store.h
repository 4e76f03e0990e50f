// core/permissions_store: whether the user has been taken through the
// microphone and the system-audio permission, as stored in
// "permissions_state.dat".
#pragma once

#include "base/error.h"

namespace tolvex::core {

struct PermissionsGatheredState {
  bool microphone = false;
  bool system = false;
  friend bool operator==(const PermissionsGatheredState&, const PermissionsGatheredState&) = default;
};

// The permission-state store of the permissions service, registered in the
// host registry under this interface. Loading never fails: a missing key, a
// value that is not a boolean or a store that cannot be opened reads false.
// Saving fails with "failed to open permissions store: <cause>" or
// "failed to save permissions state: <cause>".
//
// Threading: any thread; synchronous (the store's own lock only).
//
//   auto state = store->load_permissions_state();
//   (void)store->save_permissions_state({.microphone = state.microphone, .system = false});
class PermissionsStore {
 public:
  virtual ~PermissionsStore() = default;
  [[nodiscard]] virtual PermissionsGatheredState load_permissions_state() = 0;
  [[nodiscard]] virtual Result<void> save_permissions_state(PermissionsGatheredState state) = 0;
};

}  // namespace tolvex::core
