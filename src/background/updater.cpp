/*
 * Checks a feed for a new version, downloads and verifies its package, and switches an installed
 * copy over to it. read_manifest turns the feed's JSON into an Update; download_into streams the
 * package to a file beside the installed versions and verifies its signature; install_package
 * unpacks it into a folder of its own and repoints the `current` link. download_and_install_if
 * chains these steps, asking its caller once more between download and install. Verification has
 * to come before unpacking, and the hidden download and staging names keep unfinished work apart
 * from the version folders.
 */
#include "background/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/semver.h"
#include "core/analytics.h"
#include "host/app_host.h"
#include "json/reader.h"
#include "json/value.h"
#include "log/log.h"
#include "platform/files.h"
#include "runtime/timers.h"

namespace tolvex::background {

namespace {

// Keys and signatures are in the minisign format: a Base64 line holds a 2-byte algorithm tag, this
// many bytes of key id, and then the key or signature.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The read size both for hashing a package and for libarchive's file reads.
constexpr std::size_t kFilePieceBytes = 64 * 1024;

Result<std::string> base64_decode(std::string_view text) {
  // Four characters give three bytes; the extra 3 cover a length that is not a multiple of four.
  // 56 characters get 45 bytes of room, and resize cuts that to the real length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // No characters are ignored and no end pointer is passed, so a line break inside the text or
  // anything left over at its end is an error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("invalid Base64");
  }
  out.resize(length);
  return out;
}

// The lines of a text, each without its line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, so its owner must outlive them. "a\r\nb\n" gives "a" and "b":
  // a final line feed adds no empty line, and an empty text gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct PublicKey {
  // Raw bytes, compared with the id inside a signature before any verification.
  std::string key_id;
  std::string key;  // 32 bytes
};

// Decodes twice: the configured key is the Base64 of a whole key file, and the second line of that
// file is Base64 again. The first line is a comment and is not read. The inner blob must be 2 + 8
// + 32 = 42 bytes.
Result<PublicKey> read_public_key(std::string_view pubkey_base64) {
  auto file = base64_decode(pubkey_base64);
  if (!file) return fail("invalid public key: not Base64");
  auto lines = lines_of(*file);
  if (lines.size() < 2) return fail("invalid public key: expected two lines");
  auto blob = base64_decode(lines[1]);
  if (!blob || blob->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || !blob->starts_with("Ed")) {
    return fail("invalid public key: malformed key line");
  }
  return PublicKey{blob->substr(2, kKeyIdBytes), blob->substr(2 + kKeyIdBytes)};
}

Result<std::string> string_member(const json::Value& object, std::string_view key) {
  const auto* text = object[key].as_string();
  if (text == nullptr) return fail("invalid update manifest: `" + std::string(key) + "` is not a string");
  return *text;
}

// A signature file read against the public key: what is left to check.
struct SignatureParts {
  // True for the tag "ED", where the signature covers the package's hash; false for "Ed", where it
  // covers the package itself.
  bool prehashed = false;
  std::string signature;  // 64 bytes
  // A second signature by the same key, over the first signature followed by the trusted comment.
  std::string global;     // 64 bytes
  std::string trusted;    // the trusted comment's text
  PublicKey key;
};

// Takes the decoded text of the signature file, not its Base64 form. Nothing is proved here: the
// parts are split and their sizes checked, and check_signature does the verifying.
Result<SignatureParts> read_signature(std::string_view signature_text, std::string_view pubkey_base64) {
  // sodium_init returns 1 when it has already run, so repeated calls are fine and only a negative
  // value is a failure.
  if (sodium_init() < 0) return fail("libsodium cannot be initialised");
  auto key = read_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());

  auto lines = lines_of(signature_text);
  // Of the four lines, the first is an untrusted comment and is ignored; lines beyond the fourth
  // are ignored as well.
  if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("invalid signature: expected four lines with a trusted comment");
  }
  auto blob = base64_decode(lines[1]);
  // The expected size is 2 + 8 + 64 = 74 bytes.
  if (!blob || blob->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return fail("invalid signature: malformed line");
  const std::string algorithm = blob->substr(0, 2);
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return fail("invalid signature: unknown algorithm");
  // Tells a wrong key apart from a damaged package. Matching ids alone say nothing about validity.
  if (blob->substr(2, kKeyIdBytes) != key->key_id) return fail("the signature was made with another key");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("invalid signature: malformed global signature");
  return SignatureParts{.prehashed = prehashed,
                        .signature = blob->substr(2 + kKeyIdBytes),
                        .global = std::move(*global),
                        .trusted = std::string(lines[2].substr(kTrustedPrefix.size())),
                        .key = std::move(*key)};
}

// `signed_bytes` is the package's BLAKE2b-512 hash for the prehashed kind,
// the package itself for the legacy one.
Result<void> check_signature(const SignatureParts& parts, std::string_view signed_bytes) {
  if (crypto_sign_verify_detached(bytes(parts.signature), bytes(signed_bytes), signed_bytes.size(),
                                  bytes(parts.key.key)) != 0) {
    return fail("signature verification failed");
  }
  // The global signature ties the comment to this signature: the 64 raw bytes followed directly by
  // the text after the prefix. A comment altered on its own fails here even though the package
  // matches.
  const std::string trusted = parts.signature + parts.trusted;
  if (crypto_sign_verify_detached(bytes(parts.global), bytes(trusted), trusted.size(), bytes(parts.key.key)) != 0) {
    return fail("signature verification failed");
  }
  return {};
}

// Unkeyed and 64 bytes long; it has to give the same result as file_hash for the same bytes.
std::string package_hash(std::string_view package) {
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(), bytes(package), package.size(),
                     nullptr, 0);
  return hash;
}

// BLAKE2b-512 of the file, read in pieces.
Result<std::string> file_hash(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("failed to read " + file.string() + ": cannot open");
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> piece(kFilePieceBytes);
  // The last read usually comes up short and ends the loop, but its bytes still count through
  // gcount. 150000 bytes arrive as 65536, 65536 and 18928. A size that divides evenly ends with a
  // read of 0, which is skipped.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0) crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), got);
  }
  // Reaching the end sets eofbit and failbit; badbit is what marks a real read error.
  if (in.bad()) return fail("failed to read " + file.string() + ": read error");
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
  return hash;
}

// Writes one archive entry's data from the reader to the disk writer.
Result<void> copy_entry_data(archive* reader, archive* writer) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    // `block` points into libarchive's own buffer and holds until the next read, so it is written
    // out at once. The offset goes along so that gaps in sparse files land in the right place.
    int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    // Stricter than libarchive requires: a mere warning stops the unpacking too.
    if (rc != ARCHIVE_OK) return fail(archive_error_string(reader));
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) return fail(archive_error_string(writer));
  }
}

// Writes into `into` entry by entry and stops at the first failure, leaving what is already
// written; install_package removes the staging folder then.
Result<void> unpack(const std::filesystem::path& package_file, const std::filesystem::path& into) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_disk_new(), archive_write_free);
  // Gzip and tar are the only formats switched on, so a package in another one fails at the open
  // or the first header.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // File times and permission bits come from the archive, which keeps the programs executable. The
  // two SECURE flags make the writer refuse ".." in paths and writing through symbolic links.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(reader.get(), package_file.c_str(), kFilePieceBytes) != ARCHIVE_OK) {
    return fail(archive_error_string(reader.get()));
  }
  // Entry names are checked here and then placed below `into` (an absolute
  // path, which is why the writer's own absolute-path refusal is not used).
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return fail(archive_error_string(reader.get()));
    // An entry without a path name becomes the empty string, which the next check refuses.
    std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    std::filesystem::path relative(name);
    if (name.empty() || relative.is_absolute()) return fail("refused entry `" + name + "`");
    for (const auto& part : relative) {
      // Compares whole path parts: "lib/../x" is refused, while a file named "a..b" is fine.
      if (part == "..") return fail("refused entry `" + name + "`");
    }
    archive_entry_set_pathname(entry, (into / relative).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      std::filesystem::path target(link);
      if (target.is_absolute()) return fail("refused entry `" + name + "`");
      archive_entry_set_hardlink(entry, (into / target).c_str());
    }
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return fail(archive_error_string(writer.get()));
    // Folders, links and empty files carry no data, so their header is all there is to write.
    if (archive_entry_size(entry) > 0) {
      if (auto r = copy_entry_data(reader.get(), writer.get()); !r) return r;
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return fail(archive_error_string(writer.get()));
  }
  // Closing applies the folder times and permissions libarchive put off until the contents were
  // written. It is called here because the release by unique_ptr would lose its error.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return fail(archive_error_string(writer.get()));
  return {};
}

}  // namespace

// Settled at compile time: a build for anything but aarch64 answers linux-x86_64.
std::string_view update_target() noexcept {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

// Any difference counts, not just a higher number: with 1.4.0 running, an offered 1.3.9 is an
// update too, so the feed can take users back to an earlier release.
Result<bool> is_update(std::string_view running_version, std::string_view offered_version) {
  auto running = parse_semver(running_version);
  if (!running) return std::unexpected(running.error());
  auto offered = parse_semver(offered_version);
  if (!offered) return std::unexpected(offered.error());
  return !(*running == *offered);
}

// For a package already in memory; verify_package_file gives the same verdict for one on disk.
Result<void> verify_package(std::string_view package, std::string_view signature_text,
                            std::string_view pubkey_base64) {
  auto parts = read_signature(signature_text, pubkey_base64);
  if (!parts) return std::unexpected(parts.error());
  if (parts->prehashed) return check_signature(*parts, package_hash(package));
  return check_signature(*parts, package);
}

Result<void> verify_package_file(const std::filesystem::path& package_file, std::string_view signature_text,
                                 std::string_view pubkey_base64) {
  auto parts = read_signature(signature_text, pubkey_base64);
  if (!parts) return std::unexpected(parts.error());
  // The prehashed kind is verified from a hash built in pieces, so memory use stays small for
  // large packages. The legacy kind signs the package itself, which must then be loaded whole.
  if (parts->prehashed) {
    auto hash = file_hash(package_file);
    if (!hash) return std::unexpected(hash.error());
    return check_signature(*parts, *hash);
  }
  auto package = platform::read_file(package_file);
  if (!package) return std::unexpected(package.error());
  return check_signature(*parts, *package);
}

// Builds the new version completely beside the others and makes it active with the link switch at
// the end. A failure before that leaves the `current` link as it was. Blocks on disk work, so
// Updater runs it on the blocking pool.
Result<void> install_package(const std::filesystem::path& package_file, const std::filesystem::path& install_root,
                             std::string_view version) {
  namespace fs = std::filesystem;
  // The version becomes part of folder names below, so one that does not parse is refused before a
  // path is built from it.
  if (auto checked = parse_semver(version); !checked) {
    return std::unexpected(checked.error().with_context("failed to unpack update"));
  }
  std::error_code ec;
  const fs::path versions = install_root / "versions";
  const fs::path target = versions / std::string(version);
  // For 1.4.0 this is "versions/.1.4.0.partial". It shares a parent with the target, so the rename
  // stays within one file system.
  const fs::path staging = versions / ("." + std::string(version) + ".partial");
  fs::create_directories(versions, ec);
  if (ec) return fail("failed to unpack update: " + ec.message());
  // Clears what an interrupted install of the same version left, so that old files do not mix with
  // the new ones.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return fail("failed to unpack update: " + ec.message());
  if (auto r = unpack(package_file, staging); !r) {
    fs::remove_all(staging, ec);
    return std::unexpected(r.error().with_context("failed to unpack update"));
  }
  // rename cannot replace a folder that has contents, so an earlier copy of this version goes
  // first.
  fs::remove_all(target, ec);
  fs::rename(staging, target, ec);
  if (ec) return fail("failed to unpack update: " + ec.message());

  const fs::path current = install_root / "current";
  const fs::path next = install_root / ".current.next";
  // A link left by an interrupted switch would make the creation below fail.
  fs::remove(next, ec);
  // The target is relative, "versions/1.4.0", and resolves from the folder holding the link; the
  // whole install root can be moved without breaking it. The link is made under a second name
  // first, so `current` points at either the old or the new version throughout.
  fs::create_directory_symlink(fs::path("versions") / std::string(version), next, ec);
  if (ec) return fail("failed to switch to the new version: " + ec.message());
  fs::rename(next, current, ec);  // rename(2): replaces the old link in one step
  if (ec) return fail("failed to switch to the new version: " + ec.message());
  return {};
}

// Works on the path text alone: "/opt/app/versions/1.4.0/bin/app" gives "/opt/app". A path through
// the link, "/opt/app/current/bin/app", gives nothing, so the caller has to pass the resolved
// location.
std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& executable) {
  auto bin = executable.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  auto version_folder = bin.parent_path();
  auto versions = version_folder.parent_path();
  if (versions.filename() != "versions") return std::nullopt;
  return versions.parent_path();
}

// Yields a number at whole multiples of ten and at the end. With a total of 1000, 99 bytes are 9
// percent and give nothing, while 105 are 10.5, cut to 10, and give 10. Zero percent counts as a
// multiple, and two chunks within the same percent both yield it.
std::optional<std::uint32_t> progress_to_log(std::uint64_t received_bytes, std::uint64_t total_bytes) {
  if (total_bytes == 0) return std::nullopt;
  double percent = static_cast<double>(received_bytes) / static_cast<double>(total_bytes) * 100.0;
  // Bounds the value before the cast, since converting a double that does not fit the integer type
  // is undefined.
  percent = std::clamp(std::trunc(percent), 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  auto whole = static_cast<std::uint32_t>(percent);
  if (whole % 10 == 0 || received_bytes == total_bytes) return whole;
  return std::nullopt;
}

// One client serves both the manifest and the package, so its total timeout leaves room for a long
// download; check() puts its own limit around the manifest.
Updater::Updater(Config config, runtime::Runtime& runtime, OptionalNeighbours optional)
    : config_(std::move(config)),
      runtime_(runtime),
      optional_(std::move(optional)),
      http_(net::HttpClient::Options{.total_timeout = std::chrono::minutes(10),
                                     .connect_timeout = std::chrono::seconds(10)}) {}

runtime::Awaitable<Result<std::optional<Update>>> Updater::check() const {
  // Two layers: the outer one is empty on a timeout, the inner one is read_manifest's own result.
  // A timeout becomes "no update" rather than an error, so a slow feed does not hold up the
  // startup.
  auto checked = co_await runtime::timeout(kUpdateCheckTimeout, read_manifest());
  if (!checked) {
    log::warn(kUpdaterLogTarget, "Update check timed out after {} s, taking it as no update",
              kUpdateCheckTimeout.count());
    co_return std::optional<Update>();
  }
  co_return std::move(*checked);
}

runtime::Awaitable<Result<std::optional<Update>>> Updater::check_offer() const {
  // Without an install root nothing could be installed, so no request is sent.
  // startup_update_check calls check() instead, which lets it log an available version even for
  // such a copy.
  if (!config_.install_root) co_return std::optional<Update>();
  co_return co_await check();
}

// An empty optional means the feed has nothing newer to offer; an error means the answer could not
// be had or understood.
runtime::Awaitable<Result<std::optional<Update>>> Updater::read_manifest() const {
  net::Request request{.method = "GET", .url = config_.feed_url};
  auto response = co_await http_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  // 204 is the feed's way of saying there is no update, so it is handled before the status test
  // that demands 200.
  if (response->status == 204) co_return std::optional<Update>();
  auto body = co_await response->body.read_all();
  if (!body) co_return std::unexpected(body.error());
  if (response->status != 200) co_return fail("update feed answered " + response->status_text());
  auto manifest = json::parse(*body);
  if (!manifest) co_return std::unexpected(manifest.error().with_context("invalid update manifest"));
  if (!manifest->is_object()) co_return fail("invalid update manifest: not an object");
  auto version = string_member(*manifest, "version");
  if (!version) co_return std::unexpected(version.error());
  // Compared before the platform entry is read: a manifest for the running version is fine even
  // when it has nothing for this platform.
  auto update = is_update(config_.current_version, *version);
  if (!update) co_return std::unexpected(update.error().with_context("invalid update manifest"));
  if (!*update) co_return std::optional<Update>();
  const json::Value& platform = (*manifest)["platforms"][config_.target];
  if (!platform.is_object()) co_return fail("no update for platform " + config_.target);
  auto url = string_member(platform, "url");
  if (!url) co_return std::unexpected(url.error());
  auto signature = string_member(platform, "signature");
  if (!signature) co_return std::unexpected(signature.error());
  // The manifest carries the whole signature file as Base64. Update holds it decoded, because
  // read_signature expects the lines of the file.
  auto signature_text = base64_decode(*signature);
  if (!signature_text) co_return fail("invalid update manifest: `signature` is not Base64");
  Update found{.current_version = config_.current_version, .version = *version, .url = *url,
               .signature = *signature_text};
  // Notes and date are optional: when missing or not strings they stay unset and the update is
  // still offered.
  if (const auto* notes = (*manifest)["notes"].as_string()) found.notes = *notes;
  if (const auto* date = (*manifest)["pub_date"].as_string()) found.pub_date = *date;
  found.manifest = std::string(*body);
  co_return std::optional<Update>(std::move(found));
}

// Returns the path of a verified package inside the versions folder. The file then belongs to the
// caller, who has to remove it, as download_and_install_if does.
runtime::Awaitable<Result<std::filesystem::path>> Updater::download(const Update& update, ChunkCallback on_chunk,
                                                                    std::function<void()> on_finished) const {
  if (!config_.install_root) co_return fail("this copy of the program is not an installed one");
  // Named: g++ 12 mishandles a temporary inside a co_await expression.
  std::filesystem::path versions = *config_.install_root / "versions";
  auto downloaded = co_await download_into(update, std::move(versions), std::move(on_chunk), std::move(on_finished));
  co_return downloaded;
}

runtime::Awaitable<Result<std::filesystem::path>> Updater::download_into(const Update& update,
                                                                         std::filesystem::path versions,
                                                                         ChunkCallback on_chunk,
                                                                         std::function<void()> on_finished) const {
  const std::uint64_t limit = config_.max_package_bytes;
  net::Request request{.method = "GET", .url = update.url};
  auto response = co_await http_.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (response->status != 200) co_return fail("download answered " + response->status_text());
  std::optional<std::uint64_t> total;
  if (auto length = response->header("Content-Length")) {
    std::uint64_t n = 0;
    // The number must fill the header completely: "123abc" leaves `total` empty. The download then
    // runs without an announced size, and the configured limit alone bounds it.
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) total = n;
  }
  if (total && *total > limit) {
    co_return fail(fmt::format("update package of {} bytes exceeds the limit of {} bytes", *total, limit));
  }

  namespace fs = std::filesystem;
  // The name depends on the version alone, so two downloads of one version at the same time would
  // write to the same file; callers must keep them apart, as InstallFlight does for the update
  // flows.
  const fs::path file = versions / ("." + update.version + ".download");
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) co_return fail("failed to write the update package: " + ec.message());
  // Removes the file on every way out but success.
  struct Discard {
    fs::path file;
    // Set just before the successful return. The guard is declared before the stream, so on an
    // early exit the stream is destroyed, and thereby closed, before the file is removed.
    bool keep = false;
    ~Discard() {
      std::error_code ignored;
      if (!keep) fs::remove(file, ignored);
    }
  } discard{file};
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) co_return fail("failed to write the update package: cannot create " + file.string());

  std::uint64_t received = 0;
  for (;;) {
    auto chunk = co_await response->body.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    // An empty optional marks the end of the body, as opposed to the error tested above.
    if (!*chunk) break;
    received += (*chunk)->size();
    // Both size tests come before the write, so the file on disk never grows past the announced
    // size or the limit.
    if (total && received > *total) {
      co_return fail(fmt::format("update package is longer than its announced {} bytes", *total));
    }
    if (received > limit) co_return fail(fmt::format("update package exceeds the limit of {} bytes", limit));
    out.write((*chunk)->data(), static_cast<std::streamsize>((*chunk)->size()));
    if (!out) co_return fail("failed to write the update package: write error");
    // Reports the size of this chunk, not the sum so far; the receiver adds them up.
    if (on_chunk) on_chunk((*chunk)->size(), total);
  }
  // Closing writes out what the stream still buffers, so a full disk may show up only now. It must
  // also precede the verification, which reads the file through a second stream.
  out.close();
  if (!out) co_return fail("failed to write the update package: write error");
  if (total && received < *total) {
    co_return fail(fmt::format("update package is shorter than its announced {} bytes", *total));
  }
  // Says that the bytes have arrived, not that they are good: the signature is checked right
  // after.
  if (on_finished) on_finished();
  if (auto verified = verify_package_file(file, update.signature, config_.pubkey); !verified) {
    co_return std::unexpected(verified.error());
  }
  discard.keep = true;
  co_return file;
}

// Does not look at the signature; `package_file` should be one that download() returned, which has
// been verified.
Result<void> Updater::install(const Update& update, const std::filesystem::path& package_file) const {
  if (!config_.install_root) return fail("this copy of the program is not an installed one");
  return install_package(package_file, *config_.install_root, update.version);
}

void Updater::track_update_failed(std::string_view reason, std::string_view new_version,
                                  std::string_view source) const {
  json::Object properties;
  properties.set("reason", json::Value(std::string(reason)));
  properties.set("new_version", json::Value(std::string(new_version)));
  properties.set("source", json::Value(std::string(source)));
  core::track_event(optional_.analytics, "desktop_update_failed", json::Value(std::move(properties)));
}

// Sent by startup_update_check before the download begins, so a failed attempt produces this event
// and then "desktop_update_failed".
void Updater::track_auto_update_started(const Update& update, bool from_autostart) const {
  json::Object properties;
  properties.set("current_version", json::Value(update.current_version));
  properties.set("new_version", json::Value(update.version));
  properties.set("from_autostart", json::Value(from_autostart));
  core::track_event(optional_.analytics, "desktop_auto_update_started", json::Value(std::move(properties)));
}

namespace {

// For callers with nothing that could put the install off; with it download_and_install_if does
// not return false.
runtime::Awaitable<bool> always_proceed() { co_return true; }

}  // namespace

runtime::Awaitable<Result<void>> Updater::download_and_install(const Update& update, std::string source) const {
  // Named: g++ 12 mishandles a function temporary inside a co_await expression.
  std::function<runtime::Awaitable<bool>()> proceed = [] { return always_proceed(); };
  // The bool can be dropped: `proceed` agrees each time, so a value here means installed.
  auto installed = co_await download_and_install_if(update, std::move(source), std::move(proceed));
  if (!installed) co_return std::unexpected(installed.error());
  co_return Result<void>();
}

// True means installed, false that `proceed` turned it down after the download, an error that a
// step failed. Failures are tracked with their reason, a refusal is not. `proceed` must hold a
// function, since calling an empty one throws.
runtime::Awaitable<Result<bool>> Updater::download_and_install_if(const Update& update, std::string source,
                                                                  std::function<runtime::Awaitable<bool>()> proceed) const {
  log::info(kUpdaterLogTarget, "Downloading and installing update {}...", update.version);
  std::uint64_t received = 0;
  // The references to `received` are good because this frame outlives the awaited download.
  auto on_chunk = [&received](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    received += chunk;
    if (!total) return;
    if (auto percent = progress_to_log(received, *total)) {
      log::info(kUpdaterLogTarget, "Update download progress: {}%", *percent);
    }
  };
  auto on_finished = [] { log::info(kUpdaterLogTarget, "Update download finished, installing..."); };
  auto package = co_await download(update, on_chunk, on_finished);
  if (!package) {
    track_update_failed("download_failed", update.version, source);
    co_return std::unexpected(package.error());
  }
  std::error_code ignored;
  // Asked after the download because that can take minutes, in which the state seen by the caller
  // may have changed.
  if (!co_await proceed()) {
    std::filesystem::remove(*package, ignored);
    co_return false;
  }
  // Captures by reference, which holds because this coroutine stays suspended, with its frame
  // intact, until the job is done.
  auto install_it = [&] { return install(update, *package); };
  auto installed = co_await runtime_.spawn_blocking(install_it);
  // The package is of no further use after either outcome, so it goes before the result is
  // examined.
  std::filesystem::remove(*package, ignored);
  if (!installed) {
    track_update_failed("install_failed", update.version, source);
    co_return std::unexpected(installed.error());
  }
  log::info(kUpdaterLogTarget, "Update installed successfully");
  co_return true;
}

// Each path ends in exactly one action: restart_installed after a successful install,
// spawn_full_app in all other cases. A failed check or install thus still leaves the user with a
// running program.
runtime::Awaitable<void> startup_update_check(host::AppHost& app, StartupActions actions) {
  log::info(kUpdaterLogTarget, "Checking for updates on startup...");
  auto updater = app.try_state<Updater>();
  // Starts out as "no update", so a missing updater takes the same path as a feed with nothing
  // new.
  Result<std::optional<Update>> checked = std::optional<Update>();
  if (!updater) {
    log::warn(kUpdaterLogTarget, "Updater not available: {}", "the updater is not registered");
  } else {
    checked = co_await updater->check();
    if (checked && *checked) {
      log::info(kUpdaterLogTarget, "Update available: {} -> {}", (*checked)->current_version, (*checked)->version);
    } else if (checked) {
      log::info(kUpdaterLogTarget, "No update available");
    }
  }
  if (!checked) {
    log::warn(kRootLogTarget, "Update check failed: {}, launching full app", checked.error().message());
    actions.spawn_full_app();
    co_return;
  }
  if (!*checked) {
    log::info(kRootLogTarget, "No update found");
    actions.spawn_full_app();
    co_return;
  }
  const Update& update = **checked;
  // `updater` cannot be null here: an update in `checked` can have come only from it.
  if (!updater->config().install_root) {
    // The build tree, a system package: whatever put this copy here updates it.
    log::info(kRootLogTarget,
              "Update {} available, but this copy of the program is not an installed one: updates are managed "
              "elsewhere, launching full app",
              update.version);
    actions.spawn_full_app();
    co_return;
  }
  log::info(kRootLogTarget, "Update found, installing and restarting");
  updater->track_auto_update_started(update, actions.from_autostart);
  auto installed = co_await updater->download_and_install(update, "fresh_launch");
  if (!installed) {
    // Reported (and tracked by the install step); the version this copy is
    // still starts, so a broken release never locks the user out.
    log::error(kRootLogTarget, "Update install failed: {}", installed.error().message());
    actions.spawn_full_app();
    co_return;
  }
  actions.restart_installed();
}

// A yes-or-no answer: a missing updater, a failed check and a copy that is not installed all give
// false.
runtime::Awaitable<bool> check_for_update(host::AppHost& app) {
  auto updater = app.try_state<Updater>();
  if (!updater) co_return false;
  auto checked = co_await updater->check_offer();
  co_return checked && checked->has_value();
}

}  // namespace tolvex::background
