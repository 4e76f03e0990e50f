/*
 * Sets up whom a TLS context trusts: OpenSSL's default locations first, then any extra PEM
 * certificates. apply_trust also turns on peer verification, and add_authorities adds to the
 * context's own store one by one, so a failure midway leaves the earlier ones in it.
 */
#include "net/tls_openssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "net/openssl_error.h"

namespace tolvex::net {

Result<void> add_authorities(X509_STORE* store, std::string_view pem) {
  // The BIO reads the caller's memory without copying, so `pem` must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail(openssl_error("cannot read the certificates"));
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    const int ok = X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so this one is released whether or not adding worked.
    X509_free(cert);
    if (ok != 1) {
      BIO_free(bio);
      return fail(openssl_error("cannot add a certificate to the trust store"));
    }
    ++added;
  }
  BIO_free(bio);
  // The loop ends on the "no start line" error of the end of input.
  ERR_clear_error();
  if (added == 0) return fail("no PEM certificate found");
  return {};
}

Result<void> apply_trust(SSL_CTX* ctx, const TrustSet& trust) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail(openssl_error("cannot load the system roots"));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!trust.has_extra()) return {};
  return add_authorities(SSL_CTX_get_cert_store(ctx), trust.extra_ca_pem);
}

}  // namespace tolvex::net
