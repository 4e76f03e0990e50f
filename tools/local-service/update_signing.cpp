/*
 * Makes, stores and reloads an Ed25519 update-signing key and signs packages with it, using
 * libsodium and minisign's text forms. A key comes from generation or from a secret-key file, and
 * both paths initialise libsodium first, so the const methods can use it without checking again.
 * Reading and writing the secret file share one fixed byte layout and one checksum helper, so a
 * change to either side must be mirrored in the other.
 */
#include "update_signing.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "text_util.h"

namespace tolvex::local_service {
namespace {

// Must keep the prefix that key_line looks for and end in a line feed, or files written here could
// not be read back.
constexpr std::string_view kSecretComment = "untrusted comment: tolvex update secret key\n";
constexpr std::string_view kSignatureComment = "untrusted comment: signature from tolvex update key\n";
// Algorithm, key derivation and checksum tags, then salt and two limits, then key id, secret key
// and checksum: 158 bytes in all.
constexpr std::size_t kSecretBlobSize = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;

Result<void> sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is an
  // error and repeated calls are fine.
  if (sodium_init() < 0) return fail("libsodium cannot be initialised");
  return {};
}

std::string bytes_of(const unsigned char* data, std::size_t size) {
  // The explicit size keeps zero bytes, which are ordinary values in keys and signatures.
  return std::string(reinterpret_cast<const char*>(data), size);
}

// BLAKE2b-256 of "Ed" + key id + secret key: the secret-key file's checksum.
std::array<unsigned char, 32> secret_checksum(const std::array<unsigned char, 8>& id,
                                              const std::array<unsigned char, 64>& secret) {
  std::array<unsigned char, 32> out{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, out.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
  crypto_generichash_update(&state, id.data(), id.size());
  crypto_generichash_update(&state, secret.data(), secret.size());
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

// The Base64 line after the comment line of a key file.
Result<std::string> key_line(std::string_view text) {
  const auto first = text.find('\n');
  if (first == std::string_view::npos || !text.starts_with("untrusted comment:")) {
    return fail("not a key file: it must start with an untrusted comment line");
  }
  std::string_view rest = text.substr(first + 1);
  // Without a second line feed, find gives npos and the whole remainder is taken; anything after
  // the key line is ignored.
  rest = rest.substr(0, rest.find('\n'));
  // Drops the carriage return of a file saved with CRLF line ends before the text is decoded.
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return base64_decode(rest);
}

}  // namespace

Result<UpdateKey> UpdateKey::generate() {
  if (auto ready = sodium_ready(); !ready) return fail(ready.error());
  UpdateKey key;
  crypto_sign_keypair(key.public_.data(), key.secret_.data());
  randombytes_buf(key.key_id_.data(), key.key_id_.size());
  return key;
}

Result<UpdateKey> UpdateKey::from_secret_key_file(std::string_view text) {
  if (auto ready = sodium_ready(); !ready) return fail(ready.error());
  auto blob = key_line(text);
  if (!blob) return fail(blob.error().with_context("update secret key"));
  const std::string& b = *blob;
  // Checked first, because the fixed offsets below rely on all 158 bytes being there.
  if (b.size() != kSecretBlobSize) return fail("update secret key: wrong length");
  if (b.compare(0, 2, "Ed") != 0) return fail("update secret key: not an Ed25519 key");
  if (b[2] != '\0' || b[3] != '\0') return fail("update secret key: encrypted keys are not supported");
  if (b.compare(4, 2, "B2") != 0) return fail("update secret key: unknown checksum kind");
  UpdateKey key;
  // Skips the three tags, salt and limits: the key id starts at byte 54, the secret key at 62 and
  // the checksum at 126.
  std::size_t at = 6 + 32 + 8 + 8;
  std::memcpy(key.key_id_.data(), b.data() + at, key.key_id_.size());
  at += key.key_id_.size();
  std::memcpy(key.secret_.data(), b.data() + at, key.secret_.size());
  at += key.secret_.size();
  const auto expected = secret_checksum(key.key_id_, key.secret_);
  if (std::memcmp(expected.data(), b.data() + at, expected.size()) != 0) {
    return fail("update secret key: checksum mismatch");
  }
  // Copies the public half out of the last 32 bytes of the secret key, which the checksum above
  // has already covered.
  crypto_sign_ed25519_sk_to_pk(key.public_.data(), key.secret_.data());
  return key;
}

Result<UpdateKey> UpdateKey::load(const std::filesystem::path& secret_key_file) {
  auto text = platform::read_file(secret_key_file);
  if (!text) return fail(text.error().with_context("cannot read " + secret_key_file.string()));
  return from_secret_key_file(*text);
}

std::string UpdateKey::secret_key_file() const {
  std::string blob = "Ed";
  // Two zero bytes mark a key without derivation; they are appended by count because a C string
  // literal would end at the first zero.
  blob.append(2, '\0');
  blob += "B2";
  blob.append(32 + 8 + 8, '\0');
  blob += bytes_of(key_id_.data(), key_id_.size());
  blob += bytes_of(secret_.data(), secret_.size());
  const auto checksum = secret_checksum(key_id_, secret_);
  blob += bytes_of(checksum.data(), checksum.size());
  return std::string(kSecretComment) + base64_encode(blob) + "\n";
}

std::string UpdateKey::public_key_line() const {
  // 2 + 8 + 32 = 42 bytes, a multiple of three, so the Base64 is 56 characters with no padding.
  return base64_encode("Ed" + bytes_of(key_id_.data(), key_id_.size()) + bytes_of(public_.data(), public_.size()));
}

std::string UpdateKey::key_id_hex() const {
  std::string out;
  char digits[3];
  // Walks from the last byte to the first, so an id stored as 01 02 03 04 05 06 07 08 prints as
  // 0807060504030201. The test decrements before use, which keeps the unsigned index from
  // wrapping.
  for (std::size_t i = key_id_.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(key_id_[i]));
    out += digits;
  }
  return out;
}

std::string UpdateKey::public_key_file() const {
  return "untrusted comment: minisign public key " + key_id_hex() + "\n" + public_key_line() + "\n";
}

std::string UpdateKey::sign_file(std::string_view bytes, std::string_view file_name, std::int64_t unix_seconds) const {
  // The package is signed through its 64-byte BLAKE2b hash, which is what the "ED" tag below tells
  // a verifier, as opposed to "Ed" in the key files.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), secret_.data());

  const std::string trusted =
      "timestamp:" + std::to_string(unix_seconds) + "\tfile:" + std::string(file_name) + "\thashed";
  // The second signature covers the raw 64 signature bytes followed by the comment text, without
  // the "trusted comment: " label or the line feed. Both uses must share this one string, or
  // verification fails.
  const std::string global_input = bytes_of(signature.data(), signature.size()) + trusted;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_.data());

  return std::string(kSignatureComment) +
         base64_encode("ED" + bytes_of(key_id_.data(), key_id_.size()) + bytes_of(signature.data(), signature.size())) +
         "\ntrusted comment: " + trusted + "\n" + base64_encode(bytes_of(global.data(), global.size())) + "\n";
}

}  // namespace tolvex::local_service
