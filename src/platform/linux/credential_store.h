// platform/linux/credential_store: the credential store over the Secret
// Service (libsecret). See platform/credential_store.h.
#pragma once

#include "platform/credential_store.h"

namespace tolvex::platform::linux_impl {

// Entries of the schema "com.tolvex.desktop.Credential" with the attributes
// "service" and "account", stored in the default collection (the login
// keyring). Every call is synchronous D-Bus traffic.
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  [[nodiscard]] Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
  [[nodiscard]] Result<void> write(std::string_view service, std::string_view account,
                                   std::string_view secret) override;
  [[nodiscard]] Result<void> remove(std::string_view service, std::string_view account) override;
};

}  // namespace tolvex::platform::linux_impl
