// core/current_user: how the core reads the signed-in user.
#pragma once

#include <optional>

#include "records/api_user.h"

namespace tolvex::core {

// The signed-in user as the authentication manager knows it, registered in
// the host registry under this interface. `current_user` is none while signed
// out and while signed in before the profile has been loaded.
//
// Threading: any thread. An implementation takes its own lock only for the
// copy it returns, never while calling out; callers take the user before they
// touch a store, never while holding a store's lock.
//
//   auto user = app.state<core::CurrentUser>()->current_user();
//   std::string key = user ? "user_settings:" + user->id : "appSettings";
class CurrentUser {
 public:
  virtual ~CurrentUser() = default;
  [[nodiscard]] virtual std::optional<records::ApiUser> current_user() const = 0;
  [[nodiscard]] virtual bool is_authenticated() const = 0;
};

}  // namespace tolvex::core
