/*
 * Keeps secrets in the desktop's Secret Service through libsecret, each found by its service and
 * account pair. Read, write and remove share one schema and no other state. Each copies its
 * arguments, calls `ensure_gio_types`, makes one blocking libsecret call and turns a GError into a
 * failed Result.
 */
#include "platform/linux/credential_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/linux/detail/dbus_bus.h"

namespace tolvex::platform::linux_impl {

namespace {

const SecretSchema* schema() {
  // Built on the first call and kept until the process exits, so the returned pointer stays valid;
  // C++ makes this initialization thread-safe.
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    // With no flags set, lookups match this name as well as the attributes: changing it hides
    // entries already stored.
    s.name = "com.tolvex.desktop.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    // A null name ends the attribute list.
    s.attributes[2].name = nullptr;
    s.attributes[2].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &kSchema;
}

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

}  // namespace

Result<std::optional<std::string>> SecretServiceCredentialStore::read(std::string_view service,
                                                                      std::string_view account) {
  // A string_view need not end in a NUL, which the C calls rely on.
  const std::string s(service);
  const std::string a(account);
  ensure_gio_types();
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                              nullptr);
  if (error != nullptr) return fail(take_gerror(error, "secret lookup failed"));
  // Null without an error means no such entry: a success holding an empty optional, not a failure.
  if (secret == nullptr) return std::optional<std::string>();
  std::string value(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(value));
}

Result<void> SecretServiceCredentialStore::write(std::string_view service, std::string_view account,
                                                 std::string_view secret) {
  const std::string s(service);
  const std::string a(account);
  const std::string v(secret);
  // Only for display, as in "mail/bob" for service "mail" and account "bob"; lookups go by the
  // attributes.
  const std::string label = s + "/" + a;
  ensure_gio_types();
  GError* error = nullptr;
  // An entry with the same attributes is replaced, so writing twice leaves one.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr,
                                           &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (!ok || error != nullptr) return fail(take_gerror(error, "secret store failed"));
  return {};
}

Result<void> SecretServiceCredentialStore::remove(std::string_view service, std::string_view account) {
  const std::string s(service);
  const std::string a(account);
  ensure_gio_types();
  GError* error = nullptr;
  (void)secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  // The call also returns false when nothing matched, so only the error counts: removing an absent
  // entry succeeds.
  if (error != nullptr) return fail(take_gerror(error, "secret removal failed"));
  return {};
}

std::shared_ptr<CredentialStore> secret_service_credential_store() {
  return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace tolvex::platform::linux_impl
