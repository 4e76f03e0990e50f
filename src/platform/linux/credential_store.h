// platform/linux/credential_store: the credential store over the Secret
// Service (libsecret). See platform/credential_store.h.
#pragma once

#include <memory>

#include "platform/credential_store.h"

namespace tolvex::platform::linux_impl {

// The Secret Service (D-Bus) store of the session: entries of the schema
// "com.tolvex.desktop.Credential" with the attributes "service" and
// "account", labelled "<service>/<account>", in the default collection (the
// login keyring). Every call is synchronous D-Bus traffic; errors carry the
// service's message.
[[nodiscard]] std::shared_ptr<CredentialStore> secret_service_credential_store();

}  // namespace tolvex::platform::linux_impl
