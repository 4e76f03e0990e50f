#include "net/trust.h"

#include <mutex>
#include <utility>

#include <openssl/x509.h>

#include "net/tls_openssl.h"
#include "platform/files.h"
#include "tolvex/tier.h"

namespace tolvex::net {
namespace {

std::mutex& trust_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by trust_mutex().
std::shared_ptr<const TrustSet>& current_trust() {
  static std::shared_ptr<const TrustSet> trust = std::make_shared<const TrustSet>();
  return trust;
}

}  // namespace

Result<TrustSet> load_trust_set(const std::optional<std::filesystem::path>& extra_ca_file) {
  TrustSet trust;
  if constexpr (!kDevelopmentTier) {
    return trust;
  }
  if (!extra_ca_file || extra_ca_file->empty()) return trust;
  auto pem = platform::read_file(*extra_ca_file);
  if (!pem) return fail(pem.error());
  // Checked here, so that a bad file fails the start instead of every handshake.
  X509_STORE* probe = X509_STORE_new();
  if (probe == nullptr) return fail("cannot allocate a certificate store");
  auto added = add_authorities(probe, *pem);
  X509_STORE_free(probe);
  if (!added) return fail(added.error().with_context("invalid CA file " + extra_ca_file->string()));
  trust.extra_ca_pem = std::move(*pem);
  trust.extra_ca_file = *extra_ca_file;
  return trust;
}

void install_trust(TrustSet trust) {
  auto next = std::make_shared<const TrustSet>(std::move(trust));
  std::lock_guard lock(trust_mutex());
  current_trust() = std::move(next);
}

Result<void> configure_trust(const std::optional<std::filesystem::path>& extra_ca_file) {
  auto trust = load_trust_set(extra_ca_file);
  if (!trust) return fail(trust.error());
  install_trust(std::move(*trust));
  return {};
}

std::shared_ptr<const TrustSet> trust_set() {
  std::lock_guard lock(trust_mutex());
  return current_trust();
}

}  // namespace tolvex::net
