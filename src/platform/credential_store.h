// platform/credential_store: the operating system's store of secrets, one
// secret per (service, account).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tolvex::platform {

// Secrets by (service, account). Calls block (they may talk to a daemon over
// D-Bus): run them on the blocking pool, never under a lock others wait on.
// Implementations are thread-safe.
//
//   std::shared_ptr<CredentialStore> store = ...;  // linux_impl::secret_service_credential_store()
//   if (auto r = store->write("com.tolvex.desktop", "refresh_token", token); !r) log::error(...);
//   Result<std::optional<std::string>> secret = store->read("com.tolvex.desktop", "refresh_token");
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, none when there is no entry; an error when the store cannot
  // be reached or the entry not read.
  [[nodiscard]] virtual Result<std::optional<std::string>> read(std::string_view service,
                                                                std::string_view account) = 0;
  // Creates or replaces the entry.
  [[nodiscard]] virtual Result<void> write(std::string_view service, std::string_view account,
                                           std::string_view secret) = 0;
  // Removes the entry; a missing entry is not an error.
  [[nodiscard]] virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace tolvex::platform
