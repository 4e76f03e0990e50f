// net/tls_openssl: applies the trust set to an OpenSSL context, for the clients
// that speak TLS through OpenSSL directly (the WebSocket clients over Beast).
// Kept apart from net/trust.h so that only those clients see OpenSSL's headers.
#pragma once

#include <openssl/ssl.h>

#include <string_view>

#include "base/error.h"
#include "net/trust.h"

namespace tolvex::net {

// Makes `ctx` verify its peer (SSL_VERIFY_PEER) against the system roots and
// the trust set's extra authorities. Host name checking stays with the caller
// (Beast: ssl::host_name_verification). Call before the first handshake; any
// thread that owns `ctx`.
//
//   boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
//   if (auto r = net::apply_trust(ctx.native_handle(), *net::trust_set()); !r) return fail(r.error());
[[nodiscard]] Result<void> apply_trust(SSL_CTX* ctx, const TrustSet& trust);

// Adds every certificate of `pem` to `store` (a certificate already present is
// kept once). Fails when `pem` holds no certificate.
[[nodiscard]] Result<void> add_authorities(X509_STORE* store, std::string_view pem);

}  // namespace tolvex::net
