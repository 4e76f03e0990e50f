// local-service/update_signing: the update-signing key pair and the signature
// files of the update feed (the minisign forms written down in
// docs/architecture.md, "Local service protocols"), over libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::local_service {

// One Ed25519 key pair with its 8-byte key id. Plain value; no threading
// concerns. Usage:
//
//   auto key = UpdateKey::generate();
//   auto sig = key->sign_file(package_bytes, "linux.tar.gz", 1700000000);
//   std::string pubkey = key->public_key_file();  // two-line public-key file
class UpdateKey {
 public:
  // A new random key pair.
  [[nodiscard]] static Result<UpdateKey> generate();
  // Reads the text of a secret-key file; refuses another algorithm, a
  // derived (encrypted) key and a wrong checksum.
  [[nodiscard]] static Result<UpdateKey> from_secret_key_file(std::string_view text);
  [[nodiscard]] static Result<UpdateKey> load(const std::filesystem::path& secret_key_file);

  // The secret-key file text (unencrypted form).
  [[nodiscard]] std::string secret_key_file() const;
  // The public-key file text: comment line and key line, each ending in "\n".
  [[nodiscard]] std::string public_key_file() const;
  // The 56-character key line of the public-key file.
  [[nodiscard]] std::string public_key_line() const;
  // The key id as 16 upper-case hexadecimal digits (of its little-endian value).
  [[nodiscard]] std::string key_id_hex() const;

  // The signature file of `bytes` (prehashed kind, with the global signature
  // over the trusted comment "timestamp:<unix_seconds>\tfile:<file_name>\thashed").
  [[nodiscard]] std::string sign_file(std::string_view bytes, std::string_view file_name,
                                      std::int64_t unix_seconds) const;

 private:
  UpdateKey() = default;
  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 64> secret_{};  // seed followed by the public key
  std::array<unsigned char, 32> public_{};
};

}  // namespace tolvex::local_service
