/*
 * Provides the certificate files for a local TLS server, creating them when needed.
 * ensure_tls_material prepares the folder and, if one of the three files it returns is absent, has
 * create_all make a fresh CA, a server certificate signed by it, and both keys. Everything is
 * built and encoded in memory before the first file is written. Errors travel up as Result values,
 * and the first one ends the work.
 */
#include "tls_material.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <system_error>

#include "net/openssl_error.h"
#include "platform/files.h"

namespace tolvex::local_service {
namespace {

// These deleters let the smart pointers release OpenSSL objects through the matching function on
// each early return.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using net::openssl_error;

Result<KeyPtr> make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error("cannot generate a P-256 key"));
  return key;
}

Result<void> add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL where to look for derived values: "hash" uses the subject's public
  // key, and "keyid:always" the issuer's key identifier. Both must therefore be set on the
  // certificates beforehand.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return fail(openssl_error(std::string("cannot build extension ") + value));
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  if (ok != 1) return fail(openssl_error("cannot add extension"));
  return {};
}

// A certificate valid from an hour ago for ten years, with a random serial.
Result<CertPtr> make_cert(EVP_PKEY* key, const char* common_name) {
  CertPtr cert(X509_new());
  if (!cert) return fail(openssl_error("cannot allocate a certificate"));
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return fail(openssl_error("no random serial"));
  // Clearing the top bit keeps the serial below 2^127, so its DER integer fits in 16 bytes without
  // a leading zero byte: a first byte of 0xff becomes 0x7f.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  // The serial is written straight into the certificate's own field. BN_free accepts null, so one
  // cleanup covers both failures.
  if (serial == nullptr || BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(serial);
    return fail(openssl_error("cannot set the serial"));
  }
  BN_free(serial);
  // Starting an hour back lets a peer whose clock runs slightly behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tolvex local service"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

Result<std::string> pem_of(auto write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return fail(openssl_error("cannot write PEM"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's memory, so the text is copied before the BIO is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> cert_pem(X509* cert) {
  return pem_of([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

Result<std::string> key_pem(EVP_PKEY* key) {
  return pem_of([key](BIO* bio) {
    // With no cipher given, the key is written unencrypted and loads without a passphrase.
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

Result<void> create_all(const std::filesystem::path& dir, const TlsFiles& files) {
  auto ca_key = make_key();
  if (!ca_key) return fail(ca_key.error());
  auto ca = make_cert(ca_key->get(), "tolvex local service test CA");
  if (!ca) return fail(ca.error());
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(ca->get(), X509_get_subject_name(ca->get()));
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto r = add_extension(ca->get(), ca->get(), nid, value); !r) return r;
  }
  // Signing comes last because the signature covers the names and extensions set above. X509_sign
  // returns the signature's length, so 0 means failure.
  if (X509_sign(ca->get(), ca_key->get(), EVP_sha256()) == 0) return fail(openssl_error("cannot sign the CA"));

  auto leaf_key = make_key();
  if (!leaf_key) return fail(leaf_key.error());
  auto leaf = make_cert(leaf_key->get(), "localhost");
  if (!leaf) return fail(leaf.error());
  // The issuer must equal the CA's subject for a client to build the chain from this certificate
  // to ca.pem.
  X509_set_issuer_name(leaf->get(), X509_get_subject_name(ca->get()));
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        std::pair{NID_ext_key_usage, "serverAuth"},
        std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
        std::pair{NID_subject_key_identifier, "hash"},
        std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    // The issuer passed is the CA, whose key identifier was added above and is copied into this
    // certificate's authority key identifier.
    if (auto r = add_extension(leaf->get(), ca->get(), nid, value); !r) return r;
  }
  if (X509_sign(leaf->get(), ca_key->get(), EVP_sha256()) == 0) {
    return fail(openssl_error("cannot sign the server certificate"));
  }

  auto ca_text = cert_pem(ca->get());
  auto ca_key_text = key_pem(ca_key->get());
  auto leaf_text = cert_pem(leaf->get());
  auto leaf_key_text = key_pem(leaf_key->get());
  // Checked before writing, so an encoding failure leaves existing files untouched.
  for (const auto* r : {&ca_text, &ca_key_text, &leaf_text, &leaf_key_text}) {
    if (!*r) return fail(r->error());
  }
  // The key files first: a folder whose ca.pem exists always has its key.
  if (auto w = platform::write_file_atomic(dir / "ca-key.pem", *ca_key_text); !w) return w;
  if (auto w = platform::write_file_atomic(files.key_file, *leaf_key_text); !w) return w;
  if (auto w = platform::write_file_atomic(files.cert_file, *leaf_text); !w) return w;
  // ca.pem is written last, so a first run that stops earlier leaves the set incomplete and the
  // next call creates it anew.
  return platform::write_file_atomic(files.ca_file, *ca_text);
}

}  // namespace

Result<TlsFiles> ensure_tls_material(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create the TLS folder " + dir.string() + ": " + ec.message());
  TlsFiles files{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
  const bool complete = std::filesystem::exists(files.ca_file) &&
                        std::filesystem::exists(files.cert_file) &&
                        std::filesystem::exists(files.key_file);
  // One missing file replaces the whole set, CA included, because the files only work together;
  // clients must then load the new ca.pem.
  if (!complete) {
    if (auto made = create_all(dir, files); !made) {
      return fail(made.error().with_context("cannot create the TLS files in " + dir.string()));
    }
  }
  return files;
}

}  // namespace tolvex::local_service
