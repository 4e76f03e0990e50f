// The updater: version comparison, progress lines, the signature check, the
// install into the versioned folder, and check + download against the local
// service's signed feed.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "background/update_flows.h"
#include "background/updater.h"
#include "background/updater_commands.h"
#include "host/harness.h"
#include "json/reader.h"
#include "core/app_state.h"
#include "core/focus_tracker.h"
#include "core/forced_update_blocker.h"
#include "host/store.h"
#include "platform/linux/files.h"
#include "support/log_capture.h"
#include "support/scripted_recording_service.h"
#include "core/fakes.h"
#include "net/trust.h"
#include "platform/files.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/manual_clock.h"
#include "support/eventually.h"
#include "support/local_service.h"
#include "support/temp_dir.h"

namespace tolvex::background {
namespace {

using namespace std::chrono_literals;

// ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the string is sized
// with it and the last character is dropped at the end. Three input bytes give a buffer of 5 and a
// result of 4 characters; empty input gives an empty string.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// The pointer borrows the view's bytes, so the string behind it has to outlive the libsodium call
// it is passed to.
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A signing key in the public-key file's form, and signature files made with it.
struct TestKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // The explicit length keeps the id at the eight bytes the file format reserves. The hexadecimal
  // number in the public-key comment line shows the same bytes in reverse, as a little-endian
  // number.
  std::string key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

  // Each TestKey draws a fresh random pair, so two of them differ in key while sharing the default
  // id. sodium_init returns 0 the first time and 1 when the library was already set up, hence the
  // test for at least 0.
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }

  // Encodes twice: the inner Base64 line holds 2 marker bytes, 8 id bytes and 32 key bytes, 42 in
  // all or 56 characters, and then the whole two-line file is encoded again. UpdateFeed::SetUp
  // wraps the generated public.key file in the same way.
  [[nodiscard]] std::string pubkey() const {
    std::string file = "untrusted comment: minisign public key 0807060504030201\n" +
                       b64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk.data()), pk.size())) + "\n";
    return b64(file);
  }

  // Gives the raw 64-byte Ed25519 signature. The length output may be null because a detached
  // signature has a fixed size.
  [[nodiscard]] std::string sign(std::string_view data) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, u8(data), data.size(), sk.data());
    return sig;
  }

  // Builds the four lines of a minisign signature file. The second line carries marker, key id and
  // signature; the fourth signs that signature together with the trusted comment, so a changed
  // comment is caught even when the package is untouched. Unlike pubkey(), the result is not
  // wrapped in Base64 a second time.
  [[nodiscard]] std::string signature_file(std::string_view package, bool prehashed = true,
                                           std::string trusted = "timestamp:1\tfile:p.tar.gz\thashed") const {
    std::string signature;
    // The prehashed form signs the 64-byte BLAKE2b hash of the package and is marked "ED"; the
    // legacy form signs the package bytes themselves and is marked "Ed". The marker has to match
    // the branch taken here, because it tells the verifier which of the two was signed.
    if (prehashed) {
      std::string hash(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(), u8(package), package.size(),
                         nullptr, 0);
      signature = sign(hash);
    } else {
      signature = sign(package);
    }
    std::string global = sign(signature + trusted);
    return "untrusted comment: signature from tolvex update key\n" +
           b64(std::string(prehashed ? "ED" : "Ed") + key_id + signature) + "\ntrusted comment: " + trusted + "\n" +
           b64(global) + "\n";
  }
};

// A .tar.gz of the given (path, contents, mode) entries.
struct Entry {
  std::string path;
  std::string contents;
  // Plain files keep this default; entries that stand for the program pass 0755 so the install
  // test can look for the execute bit.
  int mode = 0644;
};
// Writes the archive in memory. Paths go in exactly as given, which lets a test build entries such
// as "../escape.txt" that an unpacker has to refuse.
std::string tar_gz(const std::vector<Entry>& entries) {
  // The compressed archive has to fit into this 1 MiB buffer, which does not grow.
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // A tar header records the size of its entry, so it has to be set before the header is
    // written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_write_header(a, entry);
    archive_write_data(a, e.contents.data(), e.contents.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip stream and writes the end of the archive, so `used` holds the full
  // length from here on. Reading it earlier would cut the package short.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// `bytes` in a file of its own below `dir`.
std::filesystem::path package_file(const testing::TempDir& dir, const std::string& bytes) {
  // The counter runs on across calls and tests, so several packages can lie in one folder without
  // overwriting each other.
  static int files = 0;
  auto path = dir.path() / ("package-" + std::to_string(++files) + ".tar.gz");
  EXPECT_TRUE(platform::write_file_atomic(path, bytes).has_value());
  return path;
}

// An update is any difference between the two version strings, not a higher number: 1.29.0 is
// offered to a running 1.30.2, and so are versions that differ just in pre-release or build part.
// This lets the feed roll an installation back.
TEST(Updater, AnyDifferentVersionIsAnUpdate) {
  struct Case {
    std::string_view running, offered;
    bool update;
  };
  // The last case has leading zeros in its build part, "+001", which is valid there, while the
  // list below refuses "-01" as a pre-release identifier.
  for (const auto& c : {Case{"1.30.2", "1.30.2", false}, Case{"1.30.2", "1.30.3", true},
                        Case{"1.30.2", "1.29.0", true}, Case{"1.30.2", "1.30.2-beta.1", true},
                        Case{"1.30.2", "1.30.2+build.5", true}, Case{"1.30.2-rc.1", "1.30.2-rc.1", false},
                        Case{"1.30.2", "1.30.2-x-1.0+001.sha-5", true}}) {
    SCOPED_TRACE(std::string(c.running) + " vs " + std::string(c.offered));
    auto r = is_update(c.running, c.offered);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.update);
  }
  // The version names a folder of the install: path characters and empty
  // identifiers never pass.
  for (std::string_view bad : {"1.30", "1.30.2.1", "v1.30.2", "01.2.3", "1.2.3-", "", "1.2.3-../../../x",
                               "1.2.3+a/b", "1.2.3-a..b", "1.2.3-01", "1.2.3+.", "1.2.3-a b"}) {
    SCOPED_TRACE(bad);
    auto r = is_update("1.30.2", bad);
    ASSERT_FALSE(r.has_value());
    // The message quotes the offered text unchanged, even when it is empty or holds path
    // characters.
    EXPECT_EQ(r.error().message(), "invalid version `" + std::string(bad) + "`");
  }
}

// The percentages logged for a download of `total` bytes in `chunk` pieces.
std::vector<std::uint32_t> logged(std::uint64_t total, std::uint64_t chunk) {
  std::vector<std::uint32_t> lines;
  // `received` is raised before the call, as after an arrived piece, and the last piece is cut to
  // what is left. With 10000 bytes in pieces of 30 the last one has 10 bytes and ends on exactly
  // 100 %. `chunk` has to be above zero for the loop to end.
  for (std::uint64_t received = 0; received < total;) {
    received = std::min(total, received + chunk);
    if (auto p = progress_to_log(received, total)) lines.push_back(*p);
  }
  return lines;
}

TEST(Updater, ProgressLinesAtEveryTenPercentAndAtTheEnd) {
  EXPECT_EQ(logged(1000, 100), (std::vector<std::uint32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  // Pieces of 30 bytes give 0.3, 0.6 and 0.9 %, which are cut down to 0 and logged three times. At
  // 1.2 % the lines stop, until 1020 bytes make 10.2 % and log 10. The function looks at the
  // current percentage alone, so the same ten can appear more than once.
  auto lines = logged(10000, 30);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::uint32_t>(lines.begin(), lines.begin() + 3), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(lines[3], 10u);  // nothing logged from 1 % to 9 %
  EXPECT_EQ(lines.back(), 100u);
  for (auto p : lines) EXPECT_EQ(p % 10, 0u);
  // A total of zero has no percentage, so nothing is logged for it.
  EXPECT_EQ(progress_to_log(5, 0), std::nullopt);
}

TEST(Updater, VerifiesPrehashedAndLegacySignatures) {
  TestKey key;
  const std::string package = "package bytes";
  EXPECT_TRUE(verify_package(package, key.signature_file(package, true), key.pubkey()).has_value());
  EXPECT_TRUE(verify_package(package, key.signature_file(package, false), key.pubkey()).has_value());
  // From a file, as a download is checked; a file bigger than one read piece
  // is hashed piece by piece.
  testing::TempDir dir;
  // The seven extra bytes keep the size off a round piece boundary, so a short last piece has to
  // be hashed as well.
  const std::string big(200 * 1024 + 7, 'p');
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    for (const auto& bytes : {package, big}) {
      EXPECT_TRUE(
          verify_package_file(package_file(dir, bytes), key.signature_file(bytes, prehashed), key.pubkey())
              .has_value());
    }
    // The signature belongs to `big` while the file has one byte more, so a check that stopped at
    // the expected length would miss it.
    auto tampered = verify_package_file(package_file(dir, big + "x"), key.signature_file(big, prehashed), key.pubkey());
    ASSERT_FALSE(tampered.has_value());
    EXPECT_EQ(tampered.error().message(), "signature verification failed");
  }
  // A file that cannot be read has its own error and is not reported as a bad signature.
  auto missing = verify_package_file(dir.path() / "missing", key.signature_file(package), key.pubkey());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("failed to read ")) << missing.error().message();

  struct Case {
    std::string name, package, signature, pubkey, error;
  };
  std::string good = key.signature_file(package);
  std::string forged_comment = good;
  // The replacement has the same length, so the file still parses and the package signature still
  // fits. What fails is the second signature, the one over the trusted comment.
  forged_comment.replace(forged_comment.find("file:p"), 6, "file:q");
  TestKey other;
  // With the id copied over, this key passes the comparison of ids and is caught by the signature
  // itself. `other_id` below is turned away earlier, by its id, and with a different message.
  other.key_id = key.key_id;
  TestKey other_id;
  other_id.key_id = std::string(8, 'x');
  // Each case spoils one input and leaves the others good, so the expected text shows which step
  // refused it. The truncated file keeps the 52 characters of its first line and 8 of the second,
  // so the trusted comment is missing and it fails on its form.
  for (const auto& c : std::vector<Case>{
           {"tampered package", "package bytez", good, key.pubkey(), "signature verification failed"},
           {"tampered trusted comment", package, forged_comment, key.pubkey(), "signature verification failed"},
           {"other key, same id", package, other.signature_file(package), key.pubkey(),
            "signature verification failed"},
           {"other key id", package, other_id.signature_file(package), key.pubkey(),
            "the signature was made with another key"},
           {"truncated signature file", package, good.substr(0, 60), key.pubkey(),
            "invalid signature: expected four lines with a trusted comment"},
           {"bad public key", package, good, "not a key", "invalid public key: not Base64"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = verify_package(c.package, c.signature, c.pubkey);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Installs two versions one after the other into the same root and checks that the second becomes
// current while the first stays on disk.
TEST(Updater, InstallUnpacksIntoTheVersionFolderAndSwitchesCurrent) {
  testing::TempDir root;
  auto first = tar_gz({{"bin/tolvex-desktop", "#!/bin/sh\necho one\n", 0755}, {"share/notes.txt", "v1"}});
  auto installed = install_package(package_file(root, first), root.path(), "1.0.0");
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  auto second = tar_gz({{"bin/tolvex-desktop", "#!/bin/sh\necho two\n", 0755}});
  auto r = install_package(package_file(root, second), root.path(), "2.0.0");
  ASSERT_TRUE(r.has_value()) << r.error().message();

  // The link target is relative to the root, so the link still points to the right folder when the
  // whole root is moved.
  EXPECT_EQ(std::filesystem::read_symlink(root.path() / "current"), std::filesystem::path("versions/2.0.0"));
  EXPECT_EQ(platform::read_file(root.path() / "current" / "bin" / "tolvex-desktop").value_or(""),
            "#!/bin/sh\necho two\n");
  auto perms = std::filesystem::status(root.path() / "versions/2.0.0/bin/tolvex-desktop").permissions();
  // The execute bit comes from the mode in the archive. Without it the installed program could not
  // be started.
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  // Switching to 2.0.0 leaves the folder of 1.0.0 complete, including a file that the newer
  // package does not have.
  EXPECT_TRUE(std::filesystem::exists(root.path() / "versions/1.0.0/share/notes.txt"));
  // The root is derived from where the program lies: below versions/<version>/bin it is found,
  // while a program in a build folder has no install root. Such a copy is offered no update, as
  // the page tests check.
  EXPECT_EQ(install_root_of(root.path() / "versions/2.0.0/bin/tolvex-desktop"), root.path());
  EXPECT_EQ(install_root_of(root.path() / "build/tolvex-desktop"), std::nullopt);
}

TEST(Updater, InstallRefusesEscapingEntriesAndBrokenArchives) {
  testing::TempDir root;
  // A good install comes first so that there is a current version which the refused packages could
  // damage.
  ASSERT_TRUE(install_package(package_file(root, tar_gz({{"bin/tolvex-desktop", "x"}})), root.path(), "1.0.0")
                  .has_value());
  for (const auto& package : {tar_gz({{"../escape.txt", "x"}}), tar_gz({{"/tmp/abs.txt", "x"}}),
                              std::string("not an archive")}) {
    // Each package is refused under the same version name, so whatever one failed attempt leaves
    // behind is also what the next one meets.
    auto r = install_package(package_file(root, package), root.path(), "2.0.0");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("failed to unpack update: ")) << r.error().message();
    // The running version stays current.
    EXPECT_EQ(std::filesystem::read_symlink(root.path() / "current"), std::filesystem::path("versions/1.0.0"));
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() / "escape.txt"));
  // A version that would name a folder outside versions/ is refused before
  // anything is touched.
  auto outside = install_package(package_file(root, tar_gz({{"bin/tolvex-desktop", "x"}})), root.path(), "2.0.0-/../..");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "failed to unpack update: invalid version `2.0.0-/../..`");
  // Followed step by step, versions/2.0.0-/../.. is the install root itself, so unpacking there
  // would reach the versions already installed. The surviving 1.0.0 folder shows that the refusal
  // came first.
  EXPECT_TRUE(std::filesystem::exists(root.path() / "versions" / "1.0.0"));
}

// The local service's feed with a key pair made for this test.
class UpdateFeed : public ::testing::Test {
 protected:
  // The order matters: the key pair has to exist before the service starts with its secret half,
  // and the service has to run before its CA file can be made trusted for the https requests.
  void SetUp() override {
    std::string command = testing::LocalService::keygen_binary().string() + " --key-dir " + keys_.path().string() +
                          " --header " + (keys_.path() / "h.h").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto service = testing::LocalService::start({.update_key = keys_.path() / "secret.key"});
    ASSERT_TRUE(service.has_value()) << service.error().message();
    service_ = std::move(*service);
    ASSERT_TRUE(net::configure_trust(service_->ca_file()).has_value());
    // The updater expects the key file as a whole in Base64, the same form that TestKey::pubkey()
    // gives.
    pubkey_ = b64(platform::read_file(keys_.path() / "public.key").value_or(""));
  }

  // Gives a new updater on each call. Within one block_on statement the temporary lives until the
  // statement ends; a test that uses an updater longer has to keep it in a variable.
  Updater updater() {
    return Updater({.feed_url = service_->https_base_url() + "/updates/latest.json",
                    .pubkey = pubkey_,
                    .current_version = "1.30.2",
                    .install_root = root_.path()},
                   rt_, {});
  }

  // Offers `package` as the release for the platform this test runs on. The body travels as Base64
  // inside the JSON, and the service signs it with the key from SetUp, which is why an updater
  // holding another public key refuses it.
  void seed(std::string_view version, const std::string& package) {
    json::Object platform;
    platform.set("file_name", json::Value("tolvex.tar.gz"));
    platform.set("body_base64", json::Value(b64(package)));
    json::Object platforms;
    // The entry is filed under the updater's own target name, so the updater finds it on whichever
    // platform the test was built for.
    platforms.set(std::string(update_target()), json::Value(std::move(platform)));
    json::Object release;
    release.set("version", json::Value(std::string(version)));
    release.set("platforms", json::Value(std::move(platforms)));
    auto seeded = service_->seed_release(json::Value(std::move(release)));
    ASSERT_TRUE(seeded.has_value()) << seeded.error().message();
  }

  // Members are destroyed in reverse order, so the service goes before the folder its key came
  // from, and the runtime goes last.
  runtime::Runtime rt_;
  testing::TempDir keys_;
  testing::TempDir root_;
  std::unique_ptr<testing::LocalService> service_;
  std::string pubkey_;
};

TEST_F(UpdateFeed, NoReleaseAndTheSameVersionAreNoUpdate) {
  // The result has three layers: the outer one tells whether the runtime could run the task, the
  // middle one whether the check succeeded, and the innermost optional whether there is an update.
  // An empty feed is a successful check with an empty optional.
  auto none = rt_.block_on(updater().check());
  ASSERT_TRUE(none.has_value() && none->has_value()) << (none ? none->error().message() : none.error().message());
  EXPECT_FALSE(none->value().has_value());
  seed("1.30.2", "same");
  auto same = rt_.block_on(updater().check());
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_FALSE(same->value().has_value());
}

// Follows one update the whole way: check gives an Update, download turns it into a verified file,
// and install unpacks that file and switches the current link.
TEST_F(UpdateFeed, ChecksDownloadsVerifiesAndInstalls) {
  const std::string package = tar_gz({{"bin/tolvex-desktop", "#!/bin/sh\nexit 0\n", 0755}});
  seed("1.29.0", package);  // lower than the running version: still an update
  auto u = updater();
  auto found = rt_.block_on(u.check());
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? found->error().message() : "");
  ASSERT_TRUE(found->value().has_value());
  const Update update = *found->value();
  EXPECT_EQ(update.version, "1.29.0");
  EXPECT_EQ(update.current_version, "1.30.2");

  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool finished = false;
  auto file = rt_.block_on(u.download(
      update, [&](std::uint64_t n, std::optional<std::uint64_t> t) { received += n, total = t; },
      [&] { finished = true; }));
  ASSERT_TRUE(file.has_value() && file->has_value()) << (file ? file->error().message() : "");
  // The download lies in the versions folder under a name with a leading dot. No version starts
  // with a dot, so the file cannot clash with a version's folder.
  EXPECT_EQ(**file, root_.path() / "versions" / ".1.29.0.download");
  EXPECT_EQ(platform::read_file(**file).value_or(""), package);
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(total, std::optional<std::uint64_t>(package.size()));
  EXPECT_TRUE(finished);
  auto installed = u.install(update, **file);
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "current/bin/tolvex-desktop"));
}

// The names of the entries of `folder` (none when it does not exist).
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // With the error code, a missing folder gives an empty list instead of an exception. An empty
  // result therefore covers both a folder without entries and no folder at all.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

TEST_F(UpdateFeed, APackageOverTheLimitIsRefusedAndNothingIsLeftBehind) {
  const std::string package = tar_gz({{"bin/tolvex-desktop", std::string(4096, 'b'), 0755}});
  seed("2.0.0", package);
  auto found = rt_.block_on(updater().check());
  ASSERT_TRUE(found.has_value() && found->has_value() && found->value().has_value());
  const Update update = *found->value();
  // One byte below the package size is the closest limit that has to refuse it; the end of the
  // test takes the same package with a limit of exactly its size.
  const std::uint64_t limit = package.size() - 1;
  const std::string over = "update package exceeds the limit of " + std::to_string(limit) + " bytes";
  struct Case {
    std::string name;
    testing::ScriptedReply reply;
    std::string error;
  };
  // The first reply announces its length, so the error can name the package size. The second comes
  // in chunks without a length, so the limit can be noticed just while the body arrives, and the
  // message names the limit alone.
  for (const auto& c : std::vector<Case>{
           {"announced over the limit", {.pass_through = true, .count = 0},
            "update package of " + std::to_string(package.size()) + " bytes exceeds the limit of " +
                std::to_string(limit) + " bytes"},
           {"no length, body over the limit", {.chunk_size_bytes = 512, .pass_through = true, .count = 0}, over},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->clear_scripts().has_value());
    ASSERT_TRUE(
        service_->script({.method = "GET", .path = "/updates/packages/*/*/*", .replies = {c.reply}}).has_value());
    Updater u({.feed_url = service_->https_base_url() + "/updates/latest.json",
               .pubkey = pubkey_,
               .current_version = "1.30.2",
               .install_root = root_.path(),
               .max_package_bytes = limit},
              rt_, {});
    // The Update came from another updater's check and is handed to this one, which differs in its
    // limit. Both callbacks may be null when nobody watches the progress.
    auto file = rt_.block_on(u.download(update, nullptr, nullptr));
    ASSERT_TRUE(file.has_value());
    ASSERT_FALSE(file->has_value());
    EXPECT_EQ(file->error().message(), c.error);
    // After a refusal no partial file remains, whether the download was stopped at its start or in
    // the middle of the body.
    EXPECT_EQ(entries_of(root_.path() / "versions"), std::vector<std::string>{});
  }
  // At the limit it is taken.
  ASSERT_TRUE(service_->clear_scripts().has_value());
  Updater u({.feed_url = service_->https_base_url() + "/updates/latest.json",
             .pubkey = pubkey_,
             .current_version = "1.30.2",
             .install_root = root_.path(),
             .max_package_bytes = package.size()},
            rt_, {});
  auto file = rt_.block_on(u.download(update, nullptr, nullptr));
  ASSERT_TRUE(file.has_value() && file->has_value()) << (file ? file->error().message() : "");
}

TEST_F(UpdateFeed, RefusesAPackageSignedWithAnotherKey) {
  seed("2.0.0", tar_gz({{"bin/tolvex-desktop", "x"}}));
  Updater u({.feed_url = service_->https_base_url() + "/updates/latest.json",
             .pubkey = TestKey().pubkey(),
             .current_version = "1.30.2",
             .install_root = root_.path()},
            rt_, {});
  auto found = rt_.block_on(u.check());
  // The check still succeeds, because the package signature is looked at during the download.
  ASSERT_TRUE(found.has_value() && found->has_value() && found->value().has_value());
  auto file = rt_.block_on(u.download(*found->value(), nullptr, nullptr));
  ASSERT_TRUE(file.has_value());
  ASSERT_FALSE(file->has_value());
  EXPECT_EQ(file->error().message(), "the signature was made with another key");
  // The package had already arrived when its signature was refused, and its file is gone again.
  EXPECT_EQ(entries_of(root_.path() / "versions"), std::vector<std::string>{});
}

TEST_F(UpdateFeed, AFailedDownloadIsTrackedThroughTheAnalyticsTheUpdaterWasGiven) {
  seed("2.0.0", tar_gz({{"bin/tolvex-desktop", "x"}}));
  auto analytics = std::make_shared<core::testing::RecordingAnalytics>();
  Updater u({.feed_url = service_->https_base_url() + "/updates/latest.json",
             .pubkey = TestKey().pubkey(),
             .current_version = "1.30.2",
             .install_root = root_.path()},
            rt_, {.analytics = analytics});
  auto found = rt_.block_on(u.check());
  ASSERT_TRUE(found.has_value() && found->has_value() && found->value().has_value());
  auto installed = rt_.block_on(u.download_and_install(*found->value(), "fresh_launch"));
  ASSERT_TRUE(installed.has_value());
  ASSERT_FALSE(installed->has_value());
  EXPECT_EQ(installed->error().message(), "the signature was made with another key");
  // Comparing the whole list shows that the failure is tracked once and that neither the check nor
  // the download adds an event of its own.
  EXPECT_EQ(analytics->events(), std::vector<std::string>{"desktop_update_failed"});
}

// Drives the check's time limit with a manual clock, so the exact bound can be tested without
// waiting for it.
TEST_F(UpdateFeed, AFeedThatNeverAnswersIsNoUpdateOnceTheCheckBoundHasPassed) {
  ASSERT_TRUE(service_
                  ->script({.method = "GET",
                            .path = "/updates/latest.json",
                            .replies = {{.no_answer = true, .count = 0}}})
                  .has_value());
  auto clock = std::make_shared<runtime::ManualClock>();
  // The clock is replaced before the check starts, because the check's time limit has to run on
  // the manual clock.
  runtime::set_clock(clock);
  // Puts the real clock back even when an ASSERT leaves the test early. It is declared before the
  // updater and the task, so it is destroyed after them.
  struct RealClockAgain {
    ~RealClockAgain() { runtime::set_clock(nullptr); }
  } real_clock_again;
  // The spawned check runs on after its statement, so the updater is kept in a variable; a
  // temporary would be destroyed while the check still waits for the feed.
  auto u = updater();
  auto task = rt_.spawn(u.check());
  // The request is in and the feed holds it.
  bool asked = false;
  testing::eventually(
      [&] {
        auto requests = service_->requests();
        EXPECT_TRUE(requests.has_value());
        // When the request log cannot be read, true ends the polling at once; `asked` stays false
        // and the ASSERT below fails the test.
        if (!requests) return true;
        for (const auto& r : *requests) asked = asked || r.path() == "/updates/latest.json";
        return asked;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
  ASSERT_TRUE(asked);
  // The clock moves after the request has been seen. One millisecond before the bound the task
  // still has to wait, and the next millisecond ends it.
  clock->advance(kUpdateCheckTimeout - std::chrono::milliseconds(1));
  EXPECT_FALSE(task.is_finished());
  clock->advance(std::chrono::milliseconds(1));
  // The task ends on a runtime thread, so the test polls for it instead of expecting it right
  // after the clock has moved.
  testing::eventually([&] { return task.is_finished(); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
  ASSERT_TRUE(task.is_finished());
  auto checked = task.wait_blocking();
  ASSERT_TRUE(checked.has_value() && checked->has_value()) << (checked ? checked->error().message() : "");
  // Running out of time counts as no update, while a feed that cannot be reached gives an error,
  // as the next test shows.
  EXPECT_FALSE(checked->value().has_value());
}

TEST_F(UpdateFeed, AnUnreachableFeedFailsTheCheck) {
  Updater u({.feed_url = "https://127.0.0.1:1/updates/latest.json", .pubkey = pubkey_, .current_version = "1.30.2"},
            rt_, {});
  auto found = rt_.block_on(u.check());
  // The task itself ran, so the outer result has a value; the connection failure is in the inner
  // one.
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
}

// The install-now flow over the seeded feed: the app-state flags, the restart,
// the failure event, the single flight and the re-check before the download.
class InstallNow : public UpdateFeed {
 protected:
  void SetUp() override {
    UpdateFeed::SetUp();
    app_state_ = std::make_shared<core::PersistedDesktopAppState>(
        std::make_shared<host::Stores>(platform::linux_impl::posix_files(), data_.path()));
  }

  // Builds a service with its own updater on each call. An empty `pubkey` stands for the feed's
  // real key; another key makes each download fail its signature check. The restart is replaced by
  // a counter, so the test process keeps running and the number of restarts can be checked.
  std::shared_ptr<UpdateFlowsService> flows(std::string pubkey = {}) {
    auto u = std::make_shared<Updater>(Updater::Config{.feed_url = service_->https_base_url() + "/updates/latest.json",
                                                       .pubkey = pubkey.empty() ? pubkey_ : pubkey,
                                                       .current_version = "1.30.2",
                                                       .install_root = root_.path()},
                                       rt_, Updater::OptionalNeighbours{.analytics = analytics_});
    return std::make_shared<UpdateFlowsService>(UpdateFlowsService::Neighbours{
        .updater = u, .app_state = app_state_, .recording = recording_, .blocker = blocker_,
        .restart_installed = [this] { ++restarts_; }});
  }
  // An empty result means the flag was not written, which is different from a stored false. The
  // tests rely on this to tell an install that was not begun from one that was given up.
  std::optional<json::Value> flag(std::string_view key) const { return app_state_->get_value(key); }
  // Counts the package requests the service has logged, so it shows what really reached the
  // network. Requests for the feed do not count, and a log that cannot be read counts as zero.
  std::size_t downloads() {
    auto requests = service_->requests();
    std::size_t n = 0;
    for (const auto& r : requests.value_or(std::vector<testing::LoggedRequest>{})) {
      n += r.path().starts_with("/updates/packages/") ? 1u : 0u;
    }
    return n;
  }

  testing::TempDir data_;
  std::shared_ptr<core::PersistedDesktopAppState> app_state_;
  std::shared_ptr<core::testing::RecordingAnalytics> analytics_ = std::make_shared<core::testing::RecordingAnalytics>();
  std::shared_ptr<testing::ScriptedRecordingService> recording_ = std::make_shared<testing::ScriptedRecordingService>();
  std::shared_ptr<core::ForcedUpdateBlocker> blocker_ = std::make_shared<core::ForcedUpdateBlocker>();
  // Atomic because the restart callback may run on a runtime thread while the test thread reads
  // the number.
  std::atomic<int> restarts_{0};
  testing::LogCapture log_;
};

TEST_F(InstallNow, AnInstallSetsTheFlagsInstallsAndRestartsIntoTheNewVersion) {
  seed("1.31.0", tar_gz({{"bin/tolvex-desktop", "#!/bin/sh\nexit 0\n", 0755}}));
  auto f = flows();
  EXPECT_TRUE(*rt_.block_on(f->check_for_update()));
  ASSERT_TRUE(rt_.block_on(f->install_update_now("tray", false)).has_value());
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "versions/1.31.0/bin/tolvex-desktop"));
  // The flag stays true after a successful install because the relaunched program is the one that
  // reads it.
  EXPECT_EQ(flag(core::kForcedUpdateRestorePendingKey), std::optional<json::Value>(json::Value(true)));
  EXPECT_FALSE(flag(core::kSuppressForegroundOnRelaunchKey).has_value()) << "the tray asks for no hidden start";
  EXPECT_EQ(log_.count("Restarting into the installed version"), 1u);

  // Asked to stay in the background, the relaunch finds both flags set.
  seed("1.32.0", tar_gz({{"bin/tolvex-desktop", "#!/bin/sh\nexit 0\n", 0755}}));
  // The same service takes a second install, so its single flight ended with the first one. In the
  // real program the restart would have come in between; here the callback returns.
  ASSERT_TRUE(rt_.block_on(f->install_update_now("idle", true)).has_value());
  EXPECT_EQ(restarts_.load(), 2);
  EXPECT_EQ(flag(core::kSuppressForegroundOnRelaunchKey), std::optional<json::Value>(json::Value(true)));
}

TEST_F(InstallNow, ATamperedPackageIsReportedAndBothFlagsEndFalse) {
  seed("1.31.0", tar_gz({{"bin/tolvex-desktop", "x"}}));
  // The call gives a value although the install fails: the failure is reported through the log,
  // the event and the flags, not through the result.
  ASSERT_TRUE(rt_.block_on(flows(TestKey().pubkey())->install_update_now("tray", true)).has_value());
  EXPECT_EQ(restarts_.load(), 0);
  // A stored false instead of no value shows that the flow wrote the flags and took them back, so
  // the next start does not act on an update that did not happen.
  EXPECT_EQ(flag(core::kForcedUpdateRestorePendingKey), std::optional<json::Value>(json::Value(false)));
  EXPECT_EQ(flag(core::kSuppressForegroundOnRelaunchKey), std::optional<json::Value>(json::Value(false)));
  ASSERT_EQ(analytics_->events(), std::vector<std::string>{"desktop_update_failed"});
  const json::Value props = analytics_->properties().at(0).value_or(json::Value());
  EXPECT_EQ(props["reason"], json::Value("download_failed"));
  EXPECT_EQ(props["source"], json::Value("tray"));
  EXPECT_EQ(log_.count("Update install failed: the signature was made with another key"), 1u);
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "versions/1.31.0"));
}

TEST_F(InstallNow, NoUpdateLeavesTheFlagsAloneAndOverlappingInstallsDownloadOnce) {
  auto f = flows();
  ASSERT_TRUE(rt_.block_on(f->install_update_now("tray", false)).has_value());
  EXPECT_EQ(log_.count("No update found when attempting install from tray"), 1u);
  // Without an update the flow ends before it writes the flags, so there is not even a stored
  // false.
  EXPECT_FALSE(flag(core::kForcedUpdateRestorePendingKey).has_value());

  seed("1.31.0", tar_gz({{"bin/tolvex-desktop", "#!/bin/sh\nexit 0\n", 0755}}));
  ASSERT_TRUE(service_
                  ->script({.method = "GET",
                            .path = "/updates/packages/*/*/*",
                            .replies = {{.delay = std::chrono::milliseconds(300), .pass_through = true, .count = 0}}})
                  .has_value());
  // Either of the two may win, so the test counts one refusal, one download and one restart
  // without naming which caller got through. The refused call also ends without an error.
  auto first = rt_.spawn(f->install_update_now("tray", false));
  auto second = rt_.spawn(f->install_update_now("idle", true));
  ASSERT_TRUE(first.wait_blocking().has_value());
  ASSERT_TRUE(second.wait_blocking().has_value());
  EXPECT_EQ(log_.count("update install already in progress"), 1u);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(restarts_.load(), 1);
}

TEST_F(InstallNow, ARecordingOrABlockStopsTheInstallBeforeTheDownload) {
  seed("1.31.0", tar_gz({{"bin/tolvex-desktop", "#!/bin/sh\nexit 0\n", 0755}}));
  auto f = flows();
  struct Case {
    std::string name;
    records::CaptureState state;
    bool blocked;
  };
  // Stopped counts as busy too, because the recording has not been queued yet and a restart could
  // lose it. The last case has the default state, so the block alone is what stops the install.
  for (const auto& c : std::vector<Case>{{"recording", records::CaptureState{records::CaptureState::Recording{}}, false},
                                         {"stopping", records::CaptureState{records::CaptureState::Stopping{}}, false},
                                         {"stopped, not yet queued", records::CaptureState{records::CaptureState::Stopped{}}, false},
                                         {"blocked", records::CaptureState{}, true}}) {
    SCOPED_TRACE(c.name);
    recording_->set_state(c.state);
    std::optional<core::ForcedUpdateBlocker::Hold> hold;
    // The hold lives in this round of the loop and is released at its end.
    if (c.blocked) hold = core::ForcedUpdateBlocker::hold(blocker_);
    ASSERT_TRUE(rt_.block_on(f->install_update_now("tray", true)).has_value());
    // The release is found, but recording and block are looked at again before the package is
    // requested, so no package request reaches the service.
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(flag(core::kForcedUpdateRestorePendingKey), std::optional<json::Value>(json::Value(false)));
    EXPECT_EQ(flag(core::kSuppressForegroundOnRelaunchKey), std::optional<json::Value>(json::Value(false)));
  }
  EXPECT_EQ(restarts_.load(), 0);
}

// The page's check, download and install, called as the page calls them.
class PageUpdate : public InstallNow {
 protected:
  void SetUp() override {
    InstallNow::SetUp();
    // A failed ASSERT in the base SetUp leaves that function alone and not this one, so without
    // this check the code below would use a service that was not started.
    if (HasFatalFailure()) return;
    updater_ = std::make_shared<Updater>(Updater::Config{.feed_url = service_->https_base_url() + "/updates/latest.json",
                                                         .pubkey = pubkey_,
                                                         .current_version = "1.30.2",
                                                         .install_root = root_.path()},
                                         rt_, Updater::OptionalNeighbours{});
    // The page commands find their updater, flight and recording state in the app, so these are
    // registered before the harness starts.
    harness_.app().manage(updater_);
    harness_.app().manage(flight_);
    // The type is spelled out so that the object is registered under the interface; the argument's
    // own type is the scripted test class.
    harness_.app().manage<core::RecordingService>(recording_);
    auto commands = updater_page_commands(scratch_.path());
    // The lambda holds its own copy of the shared pointer, which keeps the commands alive for as
    // long as the plugin is registered.
    ASSERT_TRUE(harness_.app().plugins().add(
        {.name = "updater", .commands = [commands](host::Invocation& call) { return commands->dispatch(call); }}));
    harness_.start();
  }

  host::Answer call(std::string_view command, const std::string& args = "{}") {
    return harness_.call("plugin:updater|" + std::string(command), args);
  }
  // An error answer fails the test with its text, and text that is not JSON becomes a null value,
  // so a later lookup fails an expectation instead of crashing.
  json::Value value(const host::Answer& a) {
    EXPECT_TRUE(a.ok()) << a.text();
    return json::parse(a.text()).value_or(json::Value());
  }
  // Check, then download with a channel; the package's rid (0 on failure).
  std::pair<std::uint64_t, std::uint64_t> check_and_download() {
    const std::uint64_t rid = value(call("check"))["rid"].as_u64().value_or(0);
    auto bytes = value(call("download", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":"__channel__:7"})"));
    // The pair is the id of the update and the id of the downloaded package; install needs both.
    return {rid, bytes.as_u64().value_or(0)};
  }
  std::string install_args(std::uint64_t update, std::uint64_t bytes) {
    return R"({"updateRid":)" + std::to_string(update) + R"(,"bytesRid":)" + std::to_string(bytes) + "}";
  }
  std::filesystem::path download_file(std::string_view version) const {
    return root_.path() / "versions" / ("." + std::string(version) + ".download");
  }

  testing::TempDir scratch_;
  host::testing::HostHarness harness_;
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<InstallFlight> flight_ = std::make_shared<InstallFlight>();
};

TEST_F(PageUpdate, ChecksDownloadsWithProgressEventsAndInstalls) {
  // With no release in the feed the answer is null, and the page gets no resource id.
  EXPECT_EQ(call("check"), host::Answer::null());
  const std::string package = tar_gz({{"bin/tolvex-desktop", "#!/bin/sh\nexit 0\n", 0755}});
  seed("1.31.0", package);
  json::Value found = value(call("check"));
  EXPECT_EQ(found["currentVersion"], json::Value("1.30.2"));
  EXPECT_EQ(found["version"], json::Value("1.31.0"));
  EXPECT_EQ(found["rawJson"]["version"], json::Value("1.31.0"));
  EXPECT_TRUE(found["rawJson"]["platforms"].is_object());
  const std::uint64_t rid = found["rid"].as_u64().value_or(0);

  // The channel text names channel 7, the number that the progress messages below have to carry.
  json::Value bytes = value(call("download", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":"__channel__:7"})"));
  ASSERT_TRUE(bytes.as_u64().has_value());
  EXPECT_EQ(platform::read_file(download_file("1.31.0")).value_or(""), package);
  // From the end of the download the package keeps the tray and the idle updater from starting an
  // install of their own.
  EXPECT_TRUE(flight_->held()) << "the downloaded package holds the install flight";
  std::vector<json::Value> events;
  for (const auto& m : harness_.page_messages<host::ChannelMessage>()) {
    EXPECT_EQ(m.channel, 7u);
    events.push_back(json::parse(std::get<std::string>(m.body)).value_or(json::Value()));
  }
  // A complete run has at least Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], json::Value("Started"));
  EXPECT_EQ(events.front()["data"]["contentLength"].as_u64(), std::optional<std::uint64_t>(package.size()));
  EXPECT_EQ(events.back(), json::parse(R"({"event":"Finished"})").value_or(json::Value()));
  std::uint64_t received = 0;
  // Skips the first and the last event; those between have to be Progress, and their piece sizes
  // have to add up to the package size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], json::Value("Progress"));
    received += events[i]["data"]["chunkLength"].as_u64().value_or(0);
  }
  EXPECT_EQ(received, package.size());

  EXPECT_EQ(call("install", install_args(rid, *bytes.as_u64())), host::Answer::null());
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "versions/1.31.0/bin/tolvex-desktop"));
  EXPECT_EQ(std::filesystem::read_symlink(root_.path() / "current").filename(), "1.31.0");
  EXPECT_TRUE(flight_->held()) << "nothing else installs before the restart";
  // The page going away takes the package with it.
  harness_.webview()->resources().clear();
  EXPECT_FALSE(flight_->held());
  EXPECT_FALSE(std::filesystem::exists(download_file("1.31.0")));
}

TEST_F(PageUpdate, ACopyOutsideTheInstallLayoutIsOfferedNoUpdateByAnyCheck) {
  // No install root is set, which marks this updater as belonging to a copy outside the versions
  // layout.
  auto outside = std::make_shared<Updater>(Updater::Config{.feed_url = updater_->config().feed_url,
                                                           .pubkey = pubkey_,
                                                           .current_version = "1.30.2"},
                                           rt_, Updater::OptionalNeighbours{});
  seed("1.31.0", tar_gz({{"bin/tolvex-desktop", "#!/bin/sh\nexit 0\n", 0755}}));
  // The feed has the release: the start-up check still sees it (and logs why it leaves it).
  auto seen = rt_.block_on(outside->check());
  // Updater::check still reports the release, so it is the page command and the update flows that
  // hold it back for such a copy.
  ASSERT_TRUE(seen.has_value() && *seen && seen->has_value());
  host::testing::HostHarness other;  // its updater has no install root
  other.app().manage(outside);
  other.app().manage(flight_);
  auto commands = updater_page_commands(scratch_.path());
  ASSERT_TRUE(other.app().plugins().add(
      {.name = "updater", .commands = [commands](host::Invocation& call) { return commands->dispatch(call); }}));
  other.start();
  // The page sees the same null answer as for a feed without a release.
  EXPECT_EQ(value(other.call("plugin:updater|check")), json::Value());
  // The tray's and the idle updater's check and the tray's install find nothing either.
  auto f = std::make_shared<UpdateFlowsService>(UpdateFlowsService::Neighbours{
      .updater = outside, .restart_installed = [this] { ++restarts_; }, .flight = flight_});
  auto found = rt_.block_on(f->check_for_update());
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  ASSERT_TRUE(rt_.block_on(f->install_update_now("tray", false)).has_value());
  // Nothing was downloaded to the scratch folder either, the other place a package could have been
  // put.
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / ".1.31.0.download"));
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_FALSE(flight_->held());
}

TEST_F(PageUpdate, AnInstallDuringARecordingIsRefusedAndDropsThePackage) {
  seed("1.31.0", tar_gz({{"bin/tolvex-desktop", "#!/bin/sh\nexit 0\n", 0755}}));
  // The three states run against the same version and the same flight. Each round can download
  // again because the refused install before it gave up its file and the flight.
  for (const auto& state : {records::CaptureState{records::CaptureState::Recording{}},
                            records::CaptureState{records::CaptureState::Stopping{}},
                            records::CaptureState{records::CaptureState::Stopped{}}}) {
    recording_->set_state(state);
    auto [rid, bytes] = check_and_download();
    ASSERT_NE(bytes, 0u);
    EXPECT_EQ(call("install", install_args(rid, bytes)), host::Answer::error(kInstallDuringRecordingText));
    EXPECT_FALSE(std::filesystem::exists(download_file("1.31.0")));
    EXPECT_FALSE(flight_->held());
    // The refusal also removed the package's resource, so asking again with the same id fails on
    // the id and not on the recording.
    EXPECT_EQ(call("install", install_args(rid, bytes)),
              host::Answer::error("The resource id " + std::to_string(bytes) + " is invalid."));
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "versions/1.31.0"));
}

TEST_F(PageUpdate, ThePageAndTheUpdateFlowsShareOneInstallAtATime) {
  seed("1.31.0", tar_gz({{"bin/tolvex-desktop", "#!/bin/sh\nexit 0\n", 0755}}));
  // The flows get the same flight object that the app holds for the page. Sharing it is what makes
  // the two exclude each other.
  auto f = std::make_shared<UpdateFlowsService>(UpdateFlowsService::Neighbours{
      .updater = updater_, .restart_installed = [this] { ++restarts_; }, .flight = flight_});
  // A tray install under way: the page's download is refused.
  {
    // The hold stands in for a running tray install and ends with this block, so the page's
    // download after it can go through.
    auto tray = flight_->try_hold();
    const std::uint64_t rid = value(call("check"))["rid"].as_u64().value_or(0);
    EXPECT_EQ(call("download", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":"__channel__:7"})"),
              host::Answer::error("update install already in progress"));
  }
  // The page's package held: the tray's install does not start.
  auto [rid, bytes] = check_and_download();
  ASSERT_NE(bytes, 0u);
  ASSERT_TRUE(rt_.block_on(f->install_update_now("tray", false)).has_value());
  // One line although two attempts were refused: the page gets its refusal as an answer, while the
  // flows write theirs to the log.
  EXPECT_EQ(log_.count("update install already in progress"), 1u);
  // The one package request is the page's successful download; neither refused attempt reached the
  // service.
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(restarts_.load(), 0);
  // The two ids are swapped on purpose. An id is accepted just for the kind of resource it names,
  // so the package's id is invalid in the place of the update.
  EXPECT_EQ(call("install", install_args(bytes, rid)),
            host::Answer::error("The resource id " + std::to_string(bytes) + " is invalid."));
}

// The update flows as the idle updater sees them.
class CountingFlows final : public core::UpdateFlows {
 public:
  runtime::Awaitable<bool> check_for_update() override {
    ++checks;
    co_return available.load();
  }
  // `source` is taken by value so that the coroutine owns it. How the window is to come back is
  // folded into the entry, so one comparison checks both arguments.
  runtime::Awaitable<void> install_update_now(std::string source, bool suppress) override {
    const std::lock_guard lock(mutex);
    installs.push_back(source + (suppress ? "/hidden" : "/shown"));
    co_return;
  }
  // Returns a copy made under the lock, since the idle updater's loop adds entries from a runtime
  // thread while the test polls.
  std::vector<std::string> installed() {
    const std::lock_guard lock(mutex);
    return installs;
  }
  std::atomic<int> checks{0};
  std::atomic<bool> available{true};
  std::mutex mutex;
  std::vector<std::string> installs;
};

class IdleUpdate : public ::testing::Test {
 protected:
  void SetUp() override { runtime::set_clock(clock_); }
  void TearDown() override {
    // The runtime is shut down before the clock is put back, so no task of the loop is left
    // waiting on the manual clock when it is replaced.
    rt_.shutdown();
    runtime::set_clock(nullptr);
  }
  // `installed` says whether the program runs from the install layout; with false, start() begins
  // no loop.
  std::shared_ptr<IdleAutoUpdater> updater(bool installed = true) {
    return std::make_shared<IdleAutoUpdater>(IdleAutoUpdater::Neighbours{
        .runtime = rt_, .flows = flows_, .focus = focus_, .any_window_visible = [this] { return visible_.load(); },
        .recording = recording_, .blocker = blocker_, .installed_copy = installed});
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<CountingFlows> flows_ = std::make_shared<CountingFlows>();
  std::shared_ptr<core::AppFocusTracker> focus_ = std::make_shared<core::AppFocusTracker>();
  std::shared_ptr<testing::ScriptedRecordingService> recording_ = std::make_shared<testing::ScriptedRecordingService>();
  std::shared_ptr<core::ForcedUpdateBlocker> blocker_ = std::make_shared<core::ForcedUpdateBlocker>();
  // Atomic because the loop reads it through the callback on a runtime thread while the test
  // changes it.
  std::atomic<bool> visible_{false};
  testing::LogCapture log_;
};

TEST_F(IdleUpdate, InstallsAfterFiveIdleMinutesOnlyWhenNothingIsInTheWay) {
  focus_->set_window_focused("main", true);
  // Focus is lost at a moment other than the clock's start, so the idle time has to be counted
  // from the loss of focus.
  clock_->advance(1s);
  focus_->set_window_focused("main", false);  // 0 s idle from here
  std::stop_source stop;
  // The returned pointer is dropped right after the call, and the ticks below still come, so the
  // running loop does not depend on the caller keeping the updater.
  updater()->start(stop.get_token());
  clock_->advance(0s);
  EXPECT_EQ(flows_->checks.load(), 0) << "idle for 0 s";
  EXPECT_EQ(log_.count("Starting background service auto_updater"), 1u);

  // At 300 s idle every condition is in the way once, then none.
  clock_->advance(299s);  // ticks at 60 .. 240 s: not idle yet
  EXPECT_EQ(flows_->checks.load(), 0);
  visible_ = true;
  // The clock goes from 299 s to 360 s and so passes the tick at 300 s, the first one that is idle
  // long enough.
  clock_->advance(61s);  // 300 s idle: a window is shown
  EXPECT_EQ(flows_->checks.load(), 0);
  visible_ = false;
  recording_->set_state(records::CaptureState{records::CaptureState::Stopping{}});
  clock_->advance(60s);
  EXPECT_EQ(flows_->checks.load(), 0);
  recording_->set_state(records::CaptureState{});
  auto one = core::ForcedUpdateBlocker::hold(blocker_);
  // With two holds and one released the block still stands, which a plain on/off flag would get
  // wrong.
  std::optional<core::ForcedUpdateBlocker::Hold> two = core::ForcedUpdateBlocker::hold(blocker_);
  two.reset();  // two blocks, one released
  clock_->advance(60s);
  EXPECT_EQ(flows_->checks.load(), 0);
  // Assigning an empty hold releases the second block, so the tick at 540 s finds nothing in the
  // way.
  one = core::ForcedUpdateBlocker::Hold();
  clock_->advance(60s);
  // The install runs on a runtime thread, so the test polls for it. Asking for "idle/hidden" also
  // checks that the relaunch is to stay in the background.
  ASSERT_TRUE(testing::eventually([&] { return flows_->installed().size() == 1; }));
  EXPECT_EQ(flows_->installed(), std::vector<std::string>{"idle/hidden"});
  EXPECT_EQ(log_.count("[auto_updater]: detected app is idle -- installing update and restarting app"), 1u);

  // No update: the tick says nothing.
  flows_->available = false;
  clock_->advance(60s);
  EXPECT_EQ(flows_->installed().size(), 1u);
  EXPECT_EQ(log_.count("[auto_updater]: detected app is idle -- installing update and restarting app"), 1u);
  stop.request_stop();
  // After the stop request the clock moves one more tick, which gives the loop a chance to end and
  // log it.
  clock_->advance(60s);
  EXPECT_EQ(log_.count("Shutting down background service auto_updater"), 1u);
}

TEST_F(IdleUpdate, TheSwitchOffAndACopyOutsideTheInstallLayoutStartNoLoop) {
  std::stop_source stop;
  // Spaces around the word and its case do not matter: " FALSE " switches the updater off.
  ASSERT_EQ(setenv("ENABLE_AUTO_UPDATER", " FALSE ", 1), 0);
  updater()->start(stop.get_token());
  EXPECT_EQ(log_.count("Skipping auto updater"), 1u);
  ASSERT_EQ(setenv("ENABLE_AUTO_UPDATER", "no", 1), 0);  // only an explicit off
  auto outside = updater(false);
  outside->start(stop.get_token());
  // The second start shows that the explanation is logged once for an updater, however often it is
  // started.
  outside->start(stop.get_token());
  // The environment belongs to the whole process, so the variable is removed again before other
  // tests run.
  ASSERT_EQ(unsetenv("ENABLE_AUTO_UPDATER"), 0);
  // Ten minutes would be enough for several ticks past the five idle minutes, so a loop started by
  // mistake would show up in the number of checks.
  clock_->advance(600s);
  EXPECT_EQ(log_.count("auto updater off: this copy of the program is not an installed one, updates are managed "
                       "elsewhere"),
            1u);
  EXPECT_EQ(log_.count("Starting background service auto_updater"), 0u);
  EXPECT_EQ(flows_->checks.load(), 0);
}

}  // namespace
}  // namespace tolvex::background
