// background: the program's background work. For now this is the updater:
// the signed update feed (check, download, signature check), the install of a
// package into the versioned install folder, and the update flows around it
// (the minimal instance's start-up check, install-now, the availability check).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/app_state.h"
#include "net/http_client.h"
#include "runtime/executor.h"

namespace tolvex::core {
class Analytics;
}
namespace tolvex::host {
class AppHost;
}

namespace tolvex::background {

inline constexpr std::string_view kUpdaterLogTarget = core::kUpdaterLogTarget;
inline constexpr std::string_view kRootLogTarget = "tolvex_desktop";

// The bound of an update check, connecting and the whole answer together: a
// feed that takes longer counts as offering no update, so a stalled feed never
// holds up the start for long.
inline constexpr std::chrono::seconds kUpdateCheckTimeout{10};

// The feed's platform key of this build ("linux-x86_64", "linux-aarch64").
[[nodiscard]] std::string_view update_target() noexcept;

// A release is an update exactly when its version differs from the running
// one (major, minor, patch, pre-release and build metadata compared); a lower
// version counts too. Fails with "invalid version `V`" on text that is not
// semantic-version text (pre-release and build identifiers of ASCII letters,
// digits and '-' only).
[[nodiscard]] Result<bool> is_update(std::string_view running_version, std::string_view offered_version);

// The largest update package a download accepts, whatever length it
// announces: 512 MiB.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

// Checks `package` against `signature_text` (the signature file: untrusted
// comment, the "ED" (prehashed: Ed25519 over BLAKE2b-512 of the package) or
// legacy "Ed" (Ed25519 over the package) line, trusted comment, global
// signature over the signature bytes and the trusted comment) with the key of
// `pubkey_base64`, the Base64 text of a public-key file (152 characters).
// Errors begin "invalid public key: ", "invalid signature: " or read
// "signature verification failed" / "the signature was made with another key".
[[nodiscard]] Result<void> verify_package(std::string_view package, std::string_view signature_text,
                                          std::string_view pubkey_base64);
// The same for the package in `package_file`; the prehashed kind is hashed as
// the file is read, the legacy kind reads the file whole. Also "failed to
// read <path>: ...".
[[nodiscard]] Result<void> verify_package_file(const std::filesystem::path& package_file,
                                               std::string_view signature_text, std::string_view pubkey_base64);

// Unpacks the .tar.gz in `package_file` into <install_root>/versions/<version>/
// and points <install_root>/current at it (a new symlink renamed over the old
// one, so the switch is atomic). Entries with absolute paths or ".." are
// refused, and so is a `version` that is not semantic-version text. Errors
// begin "failed to unpack update: " or "failed to switch to the new version: ".
[[nodiscard]] Result<void> install_package(const std::filesystem::path& package_file,
                                           const std::filesystem::path& install_root, std::string_view version);

// The install root of an installed copy: for <root>/versions/<v>/bin/<exe>
// it is <root>. None when `executable` does not sit in that layout.
[[nodiscard]] std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& executable);

// The progress line's percentage after `received_bytes` of `total_bytes`:
// a value when it is a multiple of 10 or the download is complete; none
// otherwise (and for a zero total).
[[nodiscard]] std::optional<std::uint32_t> progress_to_log(std::uint64_t received_bytes, std::uint64_t total_bytes);

// A release the feed offers that counts as an update.
struct Update {
  std::string current_version;
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // the signature file's text (decoded from the manifest)
  std::string manifest;   // the feed's manifest text as it was received
};

// Called per received chunk: its length and, when known, the total length.
using ChunkCallback = std::function<void(std::uint64_t chunk_bytes, std::optional<std::uint64_t> total_bytes)>;

// The updater: the feed of the configuration and the build's public key, and
// the download-and-install flow over them. Its neighbours come through the
// constructor: the runtime whose blocking pool runs the install, and in
// `OptionalNeighbours` the analytics service its events go to.
//
// Threading: `check`, `download` and `download_and_install` are coroutines on
// the runtime and may run concurrently; `install` is blocking file work (call
// it from a blocking job or the flow's task). The object is shared through
// the host registry, where the start-up check and the commands find it.
//
//   background::Updater updater({.feed_url = url, .pubkey = key, .current_version = "1.30.2",
//                                .install_root = root},
//                               rt, {.analytics = analytics});
//   auto found = co_await updater.check();
//   if (found && *found) auto file = co_await updater.download(**found, on_chunk, on_done);
class Updater {
 public:
  struct Config {
    std::string feed_url;
    std::string pubkey;  // Base64 of the public-key file
    std::string current_version;
    // Where packages are installed; none for a copy that is not installed
    // (its download and install fail).
    std::optional<std::filesystem::path> install_root;
    std::string target = std::string(update_target());
    std::uint64_t max_package_bytes = kMaxPackageBytes;
  };

  // What the updater does without when it is null.
  struct OptionalNeighbours {
    // "desktop_update_failed" and "desktop_auto_update_started"; without it
    // each is dropped with the analytics warning.
    std::shared_ptr<core::Analytics> analytics;
  };

  Updater(Config config, runtime::Runtime& runtime, OptionalNeighbours optional);

  [[nodiscard]] const Config& config() const noexcept { return config_; }

  // Reads the manifest: none on 204, when the offered version is no update,
  // and when the feed has not answered within kUpdateCheckTimeout of process
  // clock time (logged at warning level). Errors: transport errors, "update
  // feed answered <status text>", manifest errors ("invalid update manifest:
  // ..."), "no update for platform <target>".
  [[nodiscard]] runtime::Awaitable<Result<std::optional<Update>>> check() const;

  // The check behind every offer (the tray's, the idle updater's, a page's):
  // a copy outside the install layout can never install, so it answers no
  // update without asking the feed; an installed copy answers as `check`.
  [[nodiscard]] runtime::Awaitable<Result<std::optional<Update>>> check_offer() const;

  // Streams the package to <install root>/versions/.<version>.download and
  // verifies the signature from that file; answers its path (the caller
  // removes it once installed). A body longer than its announced length, or
  // than max_package_bytes (also when announced), is refused as soon as that
  // is known. On any failure the file is removed. `on_chunk` runs per chunk,
  // `on_finished` once the body is in. Errors: "this copy of the program is
  // not an installed one", transport errors, "download answered <status>",
  // "update package of N bytes exceeds the limit of M bytes", "update package
  // exceeds the limit of M bytes", "update package is longer than its
  // announced N bytes", "update package is shorter than its announced N
  // bytes", "failed to write the update package: ...", the verification's.
  [[nodiscard]] runtime::Awaitable<Result<std::filesystem::path>> download(const Update& update,
                                                                           ChunkCallback on_chunk,
                                                                           std::function<void()> on_finished) const;

  // The same into `folder` (<folder>/.<version>.download), also for a copy
  // that is not installed.
  [[nodiscard]] runtime::Awaitable<Result<std::filesystem::path>> download_into(const Update& update,
                                                                                std::filesystem::path folder,
                                                                                ChunkCallback on_chunk,
                                                                                std::function<void()> on_finished) const;

  // Installs a verified package file (install_package into the install root).
  [[nodiscard]] Result<void> install(const Update& update, const std::filesystem::path& package_file) const;

  // Downloads and installs `update` (the install on the blocking pool) with
  // the progress log lines; a failure sends "desktop_update_failed"
  // ("download_failed" / "install_failed") and is returned.
  [[nodiscard]] runtime::Awaitable<Result<void>> download_and_install(const Update& update, std::string source) const;
  // The same, asking `proceed` between the download and the install: when it
  // answers false the package is removed and the call answers false (no
  // event, nothing installed); true once installed.
  [[nodiscard]] runtime::Awaitable<Result<bool>> download_and_install_if(
      const Update& update, std::string source, std::function<runtime::Awaitable<bool>()> proceed) const;

  // Sends "desktop_update_failed" with "reason", "new_version" and "source".
  void track_update_failed(std::string_view reason, std::string_view new_version, std::string_view source) const;
  // Sends "desktop_auto_update_started" with "current_version" and
  // "new_version" of `update` and "from_autostart".
  void track_auto_update_started(const Update& update, bool from_autostart) const;

 private:
  [[nodiscard]] runtime::Awaitable<Result<std::optional<Update>>> read_manifest() const;

  Config config_;
  runtime::Runtime& runtime_;
  OptionalNeighbours optional_;
  net::HttpClient http_;
};

// What the minimal instance's start-up flow does after the check.
struct StartupActions {
  // Starts the full instance and ends this one (no update, failed check,
  // failed download or install).
  std::function<void()> spawn_full_app;
  // After a successful install: starts the installed version and ends this one.
  std::function<void()> restart_installed;
  bool from_autostart = false;
};

// The minimal instance's start-up check: "Checking for updates on
// startup...", then either spawn_full_app (no update, failed check, or a copy
// outside the versioned layout, which never installs), or the download and
// install and then restart_installed; a failed download or install logs
// "Update install failed: <error>" and then spawn_full_app.
// Needs the Updater registered in `app` (absent: "Updater not available").
[[nodiscard]] runtime::Awaitable<void> startup_update_check(host::AppHost& app, StartupActions actions);

// True when the registered updater reports an update; false without an
// updater, without an update and on a failed check. No log line of its own.
[[nodiscard]] runtime::Awaitable<bool> check_for_update(host::AppHost& app);

}  // namespace tolvex::background
