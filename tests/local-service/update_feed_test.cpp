// The update feed of the local service and the build's key maker: the served
// signatures are checked here with libsodium directly, by code that shares
// nothing with the service's signer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/reader.h"
#include "support/local_service.h"
#include "support/temp_dir.h"

namespace tolvex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The encoded length that libsodium reports includes a terminating NUL, so the buffer is one byte
// longer than the text: 42 bytes give 57, and the last line cuts the result to 56 characters.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Decoding is strict: no characters are ignored and no end pointer is passed, so a line break or
// anything after the padding gives nullopt. The output buffer can be as long as the input because
// decoded data is shorter.
std::optional<std::string> unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Binary mode keeps the bytes exact for comparison and re-encoding. A file that can't be opened
// reads as empty text, so a later check has to catch it.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A final newline adds no empty entry, while an empty line in the middle does: "a\n\nb\n" gives
// "a", "" and "b". The four-line check in verify depends on this.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A key pair written the documented way: the test's own secret-key file.
struct TestKey {
  std::string key_id = std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  std::string pk = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string sk = std::string(crypto_sign_SECRETKEYBYTES, '\0');

  // sodium_init has to come before the other libsodium calls. It returns 1 when the library is
  // already initialised, so anything from 0 up is a success.
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
  }

  // The blob is 2 + 2 + 2 + 48 + 8 + 64 + 32 = 158 bytes, which puts the key id at offset 54 and
  // the secret key at 62. The checksum covers only "Ed", the key id and the secret key, not the
  // bytes between them.
  std::string secret_file(bool break_checksum = false) const {
    std::string checksum(32, '\0');
    const std::string summed = "Ed" + key_id + sk;
    crypto_generichash(reinterpret_cast<unsigned char*>(checksum.data()), checksum.size(), u8(summed), summed.size(),
                       nullptr, 0);
    // One flipped bit leaves the layout and lengths intact, so the checksum is the only thing
    // wrong with the file.
    if (break_checksum) checksum[0] = static_cast<char>(checksum[0] ^ 1);
    const std::string blob = "Ed" + std::string(2, '\0') + "B2" + std::string(48, '\0') + key_id + sk + checksum;
    return "untrusted comment: test secret key\n" + b64(blob) + "\n";
  }
};

// Why a signature file does not verify `package` under (key_id, pk); empty when it does.
std::string verify(std::string_view signature_file, const std::string& package, const std::string& key_id,
                   const std::string& pk, std::string* trusted_comment = nullptr) {
  // Checks run from the outside in, so the returned text names the first thing that is wrong.
  // Sizes are tested before any signature is verified, because libsodium reads a fixed 64 bytes
  // from the signature pointer.
  const auto lines = lines_of(signature_file);
  if (lines.size() != 4) return "not four lines";
  if (!lines[0].starts_with("untrusted comment: ")) return "no untrusted comment";
  const auto sig_blob = unb64(lines[1]);
  if (!sig_blob || sig_blob->size() != 74) return "bad signature line";
  if (sig_blob->substr(0, 2) != "ED") return "not the prehashed kind";
  if (sig_blob->substr(2, 8) != key_id) return "another key id";
  // The signature is what remains of the 74 bytes after the 2-byte kind and the 8-byte key id: 64
  // bytes. It signs the 64-byte hash of the package, not the package itself.
  const std::string signature = sig_blob->substr(10);
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(), u8(package), package.size(), nullptr,
                     0);
  if (crypto_sign_verify_detached(u8(signature), u8(hash), hash.size(), u8(pk)) != 0) return "signature mismatch";
  constexpr std::string_view prefix = "trusted comment: ";
  if (!lines[2].starts_with(prefix)) return "no trusted comment";
  const std::string trusted = lines[2].substr(prefix.size());
  const auto global = unb64(lines[3]);
  if (!global || global->size() != 64) return "bad global signature line";
  // The second signature binds the trusted comment to this package's signature, so neither can be
  // exchanged alone. The signed text leaves out the "trusted comment: " prefix and the line break.
  const std::string signed_text = signature + trusted;
  if (crypto_sign_verify_detached(u8(*global), u8(signed_text), signed_text.size(), u8(pk)) != 0) {
    return "global signature mismatch";
  }
  // Written only once both signatures hold; after a failure the caller's string is unchanged.
  if (trusted_comment != nullptr) *trusted_comment = trusted;
  return {};
}

std::string target_of(std::string_view url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return std::string(url.substr(slash));
}

TEST(UpdateKeygen, MakesTheKeyPairOnceAndItsPublicForms) {
  TempDir dir;
  const auto keys = dir.path() / "update-key";
  const auto header = dir.path() / "generated" / "tolvex" / "update_pubkey.h";
  // std::system hands the text to a shell; the single quotes keep a path with spaces together as
  // one argument.
  const std::string command = "'" + LocalService::keygen_binary().string() + "' --key-dir '" + keys.string() +
                              "' --header '" + header.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const std::string public_file = read_text(keys / "public.key");
  const auto public_lines = lines_of(public_file);
  ASSERT_EQ(public_lines.size(), 2u);
  EXPECT_THAT(public_lines[0], StartsWith("untrusted comment: minisign public key "));
  // 42 bytes encode to 56 characters without padding: the 2-byte kind, the 8-byte key id and the
  // 32-byte public key.
  ASSERT_EQ(public_lines[1].size(), 56u);
  const auto key_blob = unb64(public_lines[1]);
  ASSERT_TRUE(key_blob && key_blob->size() == 42);
  EXPECT_EQ(key_blob->substr(0, 2), "Ed");
  const std::string key_id = key_blob->substr(2, 8);
  const std::string pk = key_blob->substr(10);

  // The header carries the key line and the 152-character pubkey form.
  const std::string pubkey_form = b64(public_file);
  // 152 characters stand for 112 to 114 bytes, so this form encodes the whole two-line file,
  // comment and line breaks included, and not just the 42-byte key.
  EXPECT_EQ(pubkey_form.size(), 152u);
  const std::string header_text = read_text(header);
  EXPECT_THAT(header_text, HasSubstr("kUpdatePublicKey = \"" + public_lines[1] + "\""));
  EXPECT_THAT(header_text, HasSubstr("kUpdatePublicKeyFile = \"" + pubkey_form + "\""));

  // The secret key is private, belongs to the public key and signs for it.
  const auto perms = std::filesystem::status(keys / "secret.key").permissions();
  // Only the group and other bits are compared; the owner's bits are left open.
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  const std::string secret_file = read_text(keys / "secret.key");
  const auto secret_blob = unb64(lines_of(secret_file).at(1));
  ASSERT_TRUE(secret_blob && secret_blob->size() == 158);
  // The offsets are those of TestKey::secret_file: 2 + 2 + 2 + 48 = 54 for the key id, then 8 more
  // for the secret key.
  EXPECT_EQ(secret_blob->substr(54, 8), key_id);
  const std::string sk = secret_blob->substr(62, 64);
  const std::string message = "hello";
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, u8(message), message.size(), u8(sk));
  EXPECT_EQ(crypto_sign_verify_detached(u8(sig), u8(message), message.size(), u8(pk)), 0);

  // A second run keeps the pair.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_text(keys / "secret.key"), secret_file);
  EXPECT_EQ(read_text(keys / "public.key"), public_file);

  // The service signs with that secret key for that public key.
  auto service = LocalService::start({.update_key = keys / "secret.key"});
  ASSERT_TRUE(service) << service.error().message();
  auto manifest = (*service)->seed_release(json::Object{
      {"version", "2.0.0"}, {"platforms", json::Object{{"linux-x86_64", json::Object{{"body", "package"}}}}}});
  ASSERT_TRUE(manifest) << manifest.error().message();
  // The manifest holds the entire signature file as base64, and its second and fourth lines are
  // base64 again. This call undoes the outer layer; verify undoes the inner one.
  const auto signature = unb64(*(*manifest)["platforms"]["linux-x86_64"]["signature"].as_string());
  ASSERT_TRUE(signature);
  EXPECT_EQ(verify(*signature, "package", key_id, pk), "");
}

class UpdateFeedTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of its statement, so the key is fully written before
  // the service starts and reads it. A failed assertion here makes the framework skip the test
  // body.
  void SetUp() override {
    const auto key_file = key_dir_.path() / "secret.key";
    std::ofstream(key_file, std::ios::binary) << key_.secret_file();
    auto started = LocalService::start({.update_key = key_file});
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  // Members are destroyed in reverse order, so the service goes before the folder that holds its
  // key file.
  TempDir key_dir_;
  TestKey key_;
  std::unique_ptr<LocalService> service_;
};

TEST_F(UpdateFeedTest, ServedPackagesVerifyAgainstTheKeyAndTamperingIsCaught) {
  auto client = service_->https();
  auto empty = client.get("/updates/latest.json");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->status, 204u);

  std::string linux_package;
  // The step is odd, so any 256 bytes in a row contain each byte value once, NUL and line breaks
  // included. The largest product, 69999 * 7919 = 554322081, still fits an int.
  for (int i = 0; i < 70000; ++i) linux_package.push_back(static_cast<char>((i * 7919) & 0xff));
  // The explicit length of 4 is needed because the literal contains a NUL; without it the string
  // would end after "MZ".
  const std::string windows_package = std::string("MZ\0\x01", 4) + "installer";
  auto seeded = service_->seed_release(json::Object{
      {"version", "1.31.0"},
      {"notes", "Fixes"},
      {"pub_date", "2026-03-01T10:00:00Z"},
      {"platforms", json::Object{{"linux-x86_64", json::Object{{"file_name", "tolvex-1.31.0.tar.gz"},
                                                                {"body_base64", b64(linux_package)}}},
                                 {"windows-x86_64", json::Object{{"body_base64", b64(windows_package)}}}}}});
  ASSERT_TRUE(seeded) << seeded.error().message();

  auto served = client.get("/updates/latest.json");
  ASSERT_TRUE(served);
  ASSERT_EQ(served->status, 200u);
  auto manifest = json::parse(served->body);
  ASSERT_TRUE(manifest) << served->body;
  EXPECT_EQ(*(*manifest)["version"].as_string(), "1.31.0");
  EXPECT_EQ(*(*manifest)["notes"].as_string(), "Fixes");
  EXPECT_EQ(*(*manifest)["pub_date"].as_string(), "2026-03-01T10:00:00Z");

  struct Case {
    const char* platform;
    // A reference is enough, as both packages outlive the loop.
    const std::string& package;
  };
  for (const Case& c : {Case{"linux-x86_64", linux_package}, Case{"windows-x86_64", windows_package}}) {
    SCOPED_TRACE(c.platform);
    const json::Value& entry = (*manifest)["platforms"][c.platform];
    ASSERT_TRUE(entry["url"].as_string() && entry["signature"].as_string()) << served->body;
    EXPECT_THAT(*entry["url"].as_string(), StartsWith(service_->https_base_url() + "/updates/"));
    auto package = client.get(target_of(*entry["url"].as_string()));
    ASSERT_TRUE(package);
    ASSERT_EQ(package->status, 200u);
    EXPECT_EQ(package->header("Content-Length"), std::to_string(c.package.size()));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 70000 binary bytes.
    EXPECT_TRUE(package->body == c.package);

    const auto signature_file = unb64(*entry["signature"].as_string());
    ASSERT_TRUE(signature_file);
    std::string trusted;
    EXPECT_EQ(verify(*signature_file, package->body, key_.key_id, key_.pk, &trusted), "");
    EXPECT_THAT(trusted, StartsWith("timestamp:"));
    EXPECT_THAT(trusted, HasSubstr("\thashed"));

    // The length stays the same and one bit changes in the middle, so format and key id still pass
    // and verify stops at the package signature.
    std::string tampered = package->body;
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);
    EXPECT_EQ(verify(*signature_file, tampered, key_.key_id, key_.pk), "signature mismatch");
  }
  const auto linux_sig = unb64(*(*manifest)["platforms"]["linux-x86_64"]["signature"].as_string());
  std::string trusted;
  ASSERT_EQ(verify(*linux_sig, linux_package, key_.key_id, key_.pk, &trusted), "");
  // The tabs on both sides show that the file name is a complete field with another one after it.
  EXPECT_THAT(trusted, HasSubstr("\tfile:tolvex-1.31.0.tar.gz\t"));

  ASSERT_TRUE(service_->clear_release());
  auto cleared = client.get("/updates/latest.json");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 204u);
}

TEST_F(UpdateFeedTest, ReleasesWithoutVersionOrPlatformsAreRefused) {
  const std::vector<std::pair<const char*, json::Value>> cases{
      {"no version", json::Object{{"platforms", json::Object{{"linux-x86_64", json::Object{{"body", "x"}}}}}}},
      {"no platforms", json::Object{{"version", "2.0.0"}}},
      {"path in the file name",
       json::Object{{"version", "2.0.0"},
                    {"platforms", json::Object{{"linux-x86_64", json::Object{{"file_name", "../x"}}}}}}},
  };
  for (const auto& [name, release] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(service_->seed_release(release));
  }
  // A refused release must leave nothing behind: after all three attempts the feed still answers
  // 204, as it does before any release.
  auto client = service_->https();
  auto r = client.get("/updates/latest.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204u);
}

// A missing key and a bad key are handled at different times: without one the service starts and
// refuses each seeding, with a broken one it doesn't start at all.
TEST(UpdateFeedKeys, NoKeyRefusesReleasesAndABrokenKeyStopsTheStart) {
  auto keyless = LocalService::start();
  ASSERT_TRUE(keyless) << keyless.error().message();
  auto refused = (*keyless)->seed_release(
      json::Object{{"version", "1.31.0"}, {"platforms", json::Object{{"linux-x86_64", json::Object{{"body", "x"}}}}}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("409"));

  TempDir dir;
  const TestKey key;
  const std::vector<std::pair<const char*, std::string>> broken{
      {"wrong checksum", key.secret_file(true)},
      {"not a key file", "hello\n"},
  };
  for (const auto& [name, text] : broken) {
    SCOPED_TRACE(name);
    const auto file = dir.path() / "broken.key";
    // Both cases reuse one path. Truncation keeps the tail of the longer first text from following
    // the six bytes of "hello\n".
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    auto started = LocalService::start({.update_key = file});
    ASSERT_FALSE(started);
    // Matching the text ties the failure to the key rather than to some other reason for not
    // starting.
    EXPECT_THAT(started.error().message(), HasSubstr("update secret key"));
  }
}

}  // namespace
}  // namespace tolvex::testing
