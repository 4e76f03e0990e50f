// core/current_user: how the core reads the signed-in user.
#pragma once

#include <optional>
#include <string_view>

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
  // Whether `current_user` has this id and e-mail (none: an empty id and no
  // e-mail). For a caller that keeps what it derived from the user (the gate
  // service's identity, asked many times a second) and needs to know only
  // whether that still holds: an implementation answers under its lock
  // without copying the record.
  [[nodiscard]] virtual bool has_identity(std::string_view id, std::optional<std::string_view> email) const {
    const auto user = current_user();
    if (!user) return id.empty() && !email;
    return user->id == id && user->email == email;
  }
};

}  // namespace tolvex::core
