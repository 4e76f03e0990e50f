#include "log/sinks.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "log/log.h"
#include "runtime/clock.h"

namespace tolvex::log {
namespace {

namespace fs = std::filesystem;

// "YYYY-MM-DD_HH-MM-SS": the rotation stamp's shape.
constexpr std::string_view kStampShape = "0000-00-00_00-00-00";

bool is_stamp(std::string_view text) {
  if (text.size() != kStampShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char shape = kStampShape[i];
    const char c = text[i];
    if (shape == '0' ? (c < '0' || c > '9') : c != shape) return false;
  }
  return true;
}

// A rotated file's name split into its stamp and collision suffix (0: none),
// and its modification time, which orders the rotated files (see
// order_after_the_others).
struct RotatedName {
  std::string stamp;
  unsigned long suffix = 0;
  fs::path path;
  fs::file_time_type modified{};
};

// Parses "<stamp>_Tolvex.log" or "<stamp>_<n>_Tolvex.log".
bool parse_rotated(std::string_view name, RotatedName& out) {
  if (name.size() <= kLogFileName.size() + 1 || !name.ends_with(kLogFileName)) return false;
  name.remove_suffix(kLogFileName.size());
  if (name.back() != '_') return false;
  name.remove_suffix(1);
  if (name.size() < kStampShape.size() || !is_stamp(name.substr(0, kStampShape.size()))) return false;
  out.stamp = std::string(name.substr(0, kStampShape.size()));
  std::string_view rest = name.substr(kStampShape.size());
  out.suffix = 0;
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.size() > 10 || rest.front() != '_') return false;
  rest.remove_prefix(1);
  for (const char c : rest) {
    if (c < '0' || c > '9') return false;
    out.suffix = out.suffix * 10 + static_cast<unsigned long>(c - '0');
  }
  return out.suffix > 0;
}

std::string local_stamp(runtime::SystemTime utc) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(utc);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::string(kStampShape);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string(text, n);
}


// The rotated files in `dir` other than `except`.
std::vector<RotatedName> rotated_files(const fs::path& dir, const fs::path& except) {
  std::vector<RotatedName> rotated;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    RotatedName name;
    if (it->path() == except || !parse_rotated(it->path().filename().native(), name)) continue;
    std::error_code time_ec;
    name.modified = fs::last_write_time(it->path(), time_ec);
    name.path = it->path();
    rotated.push_back(std::move(name));
  }
  return rotated;
}

// Rotated files are ordered by their modification time, which a rename leaves
// alone: the newest rotated file gets a time later than every other one's,
// moved on by a second when it is not (after a clock set back, or rotations
// within one tick). Names cannot order them: they hold the local time of the
// rotation, which a clock or time-zone change moves back.
void order_after_the_others(const fs::path& newest, const std::vector<RotatedName>& others) {
  std::error_code ec;
  const auto own = fs::last_write_time(newest, ec);
  if (ec) return;
  bool later_than_all = true;
  auto latest = own;
  for (const auto& other : others) {
    if (other.modified >= own) later_than_all = false;
    latest = std::max(latest, other.modified);
  }
  if (!later_than_all) fs::last_write_time(newest, latest + std::chrono::seconds(1), ec);
}

// Keeps the file just rotated and, of the others, the most recently rotated
// ones (latest modification time first) up to kRotatedFilesKept in all.
void prune(std::vector<RotatedName> others) {
  if (others.size() + 1 <= kRotatedFilesKept) return;
  std::sort(others.begin(), others.end(), [](const RotatedName& a, const RotatedName& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.suffix > b.suffix;
  });
  std::error_code ec;
  for (std::size_t i = kRotatedFilesKept - 1; i < others.size(); ++i) fs::remove(others[i].path, ec);
}

}  // namespace

RotatingFile::RotatingFile(fs::path dir, std::uint64_t max_size_bytes)
    : dir_(std::move(dir)), path_(dir_ / kLogFileName), max_size_bytes_(max_size_bytes) {}

namespace {

constexpr auto kPrivateFolder = fs::perms::owner_all;
constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

// The log folder and its missing parents, each made private to the user
// (0700) before anything is written into it; the log folder itself is made
// private when it is already there.
std::error_code create_private_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (dir.has_parent_path() && dir.parent_path() != dir && !fs::is_directory(dir.parent_path(), ec)) {
      if (auto parent = create_private_folder(dir.parent_path())) return parent;
    }
    if (!fs::create_directory(dir, ec) && ec) return ec;
  }
  std::error_code ignored;  // a folder of another owner stays as it is
  fs::permissions(dir, kPrivateFolder, fs::perm_options::replace, ignored);
  return {};
}

}  // namespace

Result<std::unique_ptr<RotatingFile>> RotatingFile::open(const fs::path& dir, std::uint64_t max_size_bytes) {
  if (auto ec = create_private_folder(dir)) {
    return fail(fmt::format("failed to create log folder {}: {}", dir.string(), ec.message()));
  }
  std::unique_ptr<RotatingFile> file(new RotatingFile(dir, max_size_bytes));
  if (!file->reopen()) {
    return fail(fmt::format("failed to open log file {}: {}", file->path_.string(), errno_text(errno)));
  }
  return file;
}

RotatingFile::~RotatingFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool RotatingFile::reopen() {
  if (file_ != nullptr) std::fclose(file_);
  // "e": closed on exec, so the programs the process starts (the web view's
  // sandboxed processes among them) get no handle on the log.
  file_ = std::fopen(path_.c_str(), "abe");
  if (file_ == nullptr) return false;
  // The log is private to the user (0600); its folder already keeps others
  // out while the new file still has the default mode.
  std::error_code ec;
  fs::permissions(path_, kPrivateFile, fs::perm_options::replace, ec);
  const auto existing = fs::file_size(path_, ec);
  size_ = ec ? 0 : existing;
  return true;
}

void RotatingFile::write_line(std::string_view line) {
  rotate_if_full();  // a file left full by an earlier run, or a failed rotation
  if (file_ == nullptr && !reopen()) return;
  size_ += std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  rotate_if_full();
}

void RotatingFile::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

void RotatingFile::rotate_if_full() {
  if (size_ < max_size_bytes_) return;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  const std::string stamp = local_stamp(runtime::clock().utc_now());
  fs::path target = dir_ / fmt::format("{}_{}", stamp, kLogFileName);
  std::error_code ec;
  for (unsigned n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) {
    target = dir_ / fmt::format("{}_{}_{}", stamp, n, kLogFileName);
  }
  fs::rename(path_, target, ec);
  // When the rename fails the current file is kept and appended to; the next
  // line tries again.
  const bool rotated = !ec;
  if (rotated) {
    auto others = rotated_files(dir_, target);
    order_after_the_others(target, others);
    prune(std::move(others));
  }
  (void)reopen();
}

}  // namespace tolvex::log
