/*
 * Packs the log files of one folder into a ZIP held in memory, names the archive, and either hands
 * it back or writes it to disk. The two coroutines at the end check the folder and look up the
 * user id, then run archive_of on the blocking pool; archive_of takes the bytes from package_logs
 * and the name from log_archive_name. package_logs drops files by the date in their names, reads
 * each remaining one whole and hands it to libzip, which compresses when the archive is closed.
 * Failures travel as SupportTicketError up to archive_of, which turns them into text.
 */
#include "background/support_logs.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/current_user.h"
#include "host/service_registry.h"
#include "json/record.h"
#include "log/log.h"
#include "runtime/clock.h"

namespace tolvex::background {

namespace fs = std::filesystem;

std::string SupportTicketError::display_text() const {
  const std::string shown = path.string();
  // No default case, so a compiler with switch warnings on points out a Kind added without its
  // text. The return after the switch covers a value outside the enum.
  switch (kind) {
    case Kind::log_directory_access:
      return "failed to read log directory " + shown + ": " + text;
    case Kind::file_access:
      return "failed to read " + shown + ": " + text;
    case Kind::file_write:
      return "failed to write " + shown + ": " + text;
    case Kind::invalid_filename:
      return "invalid filename: " + shown;
    case Kind::no_log_files:
      return "no .log files found in " + shown;
    case Kind::zip:
      return "zip error: " + text;
    case Kind::log_directory_resolve:
      return "failed to resolve log directory: " + text;
    case Kind::api:
      return "API error: " + text;
  }
  return text;
}

// Both empty answers lead to the same result further on: log_archive_name leaves the user part out
// of the name.
std::optional<std::string> support_user_identifier(const host::Registry& registry) {
  auto user = registry.try_state<core::CurrentUser>();
  if (!user) return std::nullopt;
  auto current = user->current_user();
  if (!current) return std::nullopt;
  return current->id;
}

namespace {

// The broken-down local time of `t`; false when the C library cannot give it.
bool local_tm(std::chrono::system_clock::time_point t, std::tm& out) {
  // localtime_r fills the caller's `out` rather than the buffer localtime shares between threads;
  // the packing runs on pool threads, so that matters here.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  return localtime_r(&seconds, &out) != nullptr;
}

// A broken-down date-time as a count of seconds, with no time zone attached:
// two such counts compare as the date-times they stand for.
std::int64_t naive_seconds(const std::tm& t) {
  using namespace std::chrono;
  // std::tm counts years from 1900 and months from 0, the calendar types from 0 and 1: March 2024
  // arrives as tm_year 124, tm_mon 2 and becomes 2024 and 3.
  const auto day = sys_days(year(t.tm_year + 1900) / month(static_cast<unsigned>(t.tm_mon + 1)) /
                            std::chrono::day(static_cast<unsigned>(t.tm_mday)));
  return duration_cast<seconds>(day.time_since_epoch()).count() + t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

// Reads the 19 characters "%Y-%m-%d_%H-%M-%S" at the start of `stem`.
std::optional<std::int64_t> stem_date_time(std::string_view stem) {
  // The length test comes first because the loop and number() below index the 19 characters
  // without a check of their own.
  if (stem.size() < 19) return std::nullopt;
  const std::string_view head = stem.substr(0, 19);
  // Digits at every place but the separators.
  constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = head[i];
    // Reads as: at a 'd' place fail on a non-digit, at any other place fail unless the character
    // equals the separator. Text after the 19 characters is not looked at, so
    // "2024-03-10_09-59-59_main" still counts as dated.
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return std::nullopt;
  }
  // Cannot overflow or meet a sign: the shape check has left only digits at these places, four at
  // the most.
  auto number = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (head[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  const int second = number(17, 2);
  // The shape check lets 2024-02-30 through; date.ok() refuses it. Second 60 is accepted as a leap
  // second and counts like second 0 of the next minute. An empty result makes package_logs treat
  // the file as undated and pack it.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return duration_cast<seconds>(sys_days(date).time_since_epoch()).count() + hour * 3600LL + minute * 60LL + second;
}

bool has_log_extension(const fs::path& path) {
  // extension() includes the dot, hence the length of 4: "app.LOG" gives ".LOG" and passes,
  // "app.log.1" gives ".1" and does not. A file named just ".log" has no extension by the
  // library's rules. Archives ending in ".zip" fail too, so one written into the folder earlier is
  // not packed again.
  const std::string ext = path.extension().string();
  if (ext.size() != 4) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[1]) == 'l' && lower(ext[2]) == 'o' && lower(ext[3]) == 'g';
}

// The DOS date and time of `t` taken in UTC; none outside the years 1980-2107.
struct DosStamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
// Packs the fields into two 16-bit words: date as year-1980 (7 bits), month (4), day (5); time as
// hour (5), minute (6), seconds halved (5). 2024-03-15 13:45:31 gives date 44<<9 | 3<<5 | 15 =
// 22639 and time 13<<11 | 45<<5 | 15 = 28079, the odd second being lost.
std::optional<DosStamp> dos_stamp_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  const int y = static_cast<int>(ymd.year());
  // Seven bits hold 0 to 127, which is where 1980 and 2107 come from; a year outside would spill
  // over or wrap.
  if (y < 1980 || y > 2107) return std::nullopt;
  DosStamp stamp;
  stamp.date = static_cast<std::uint16_t>((static_cast<unsigned>(y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                          static_cast<unsigned>(ymd.day()));
  stamp.time = static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                          (hms.seconds().count() / 2));
  return stamp;
}

// The file clock may have another epoch than the system clock, so the time goes through to_sys
// before dos_stamp_utc can use it.
std::optional<std::chrono::system_clock::time_point> modified_utc(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
}

std::optional<std::string> read_whole(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream out;
  // For an empty file this sets failbit on `out`, not on `in`; since `in` is what gets tested, the
  // result is an empty string rather than an error.
  out << in.rdbuf();
  if (in.bad()) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return std::move(out).str();
}

// The in-memory archive: the source that holds the bytes and the writer over it.
struct ZipWriter {
  zip_source_t* source = nullptr;
  zip_t* archive = nullptr;
  // Covers every early return of package_logs. Discarding drops the archive's reference to the
  // source, and the second call drops the writer's own one, taken with zip_source_keep.
  ~ZipWriter() {
    if (archive != nullptr) zip_discard(archive);
    if (source != nullptr) zip_source_free(source);
  }
};

std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

SupportTicketError zip_failure(std::string text) {
  return SupportTicketError{.kind = SupportTicketError::Kind::zip, .path = {}, .text = std::move(text)};
}

}  // namespace

std::string log_archive_name(std::string_view kind, const std::optional<std::string>& user_id,
                             std::chrono::system_clock::time_point now) {
  std::tm local{};
  std::string date = "1970-01-01";
  if (local_tm(now, local)) {
    char text[16];
    // strftime returns the length without the terminator, which is what assign needs; a
    // ten-character date fits in the 16 bytes.
    date.assign(text, std::strftime(text, sizeof text, "%Y-%m-%d", &local));
  }
  std::string name = date;
  if (user_id) name += "-" + *user_id;
  name += "-";
  name += kind;
  name += ".zip";
  return name;
}

std::string log_archive_name(std::string_view kind, const std::optional<std::string>& user_id) {
  return log_archive_name(kind, user_id, runtime::clock().utc_now());
}

PackageResult package_logs(const fs::path& folder, std::optional<std::uint32_t> days,
                           std::chrono::system_clock::time_point now) {
  using Kind = SupportTicketError::Kind;
  std::optional<std::int64_t> cut_off;
  if (days) {
    std::tm local{};
    // Works on wall-clock values, so a daylight-saving change in between does not shift the limit:
    // 5 days before 2024-03-15 10:00 is 2024-03-10 10:00. When the local time cannot be had,
    // cut_off stays empty and no file is dropped for its age.
    if (local_tm(now, local)) cut_off = naive_seconds(local) - static_cast<std::int64_t>(*days) * 86400;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return SupportTicketError{.kind = Kind::log_directory_access, .path = folder, .text = ec.message()};

  ZipWriter writer;
  zip_error_t error;
  zip_error_init(&error);
  writer.source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (writer.source == nullptr) {
    // The text is copied before zip_error_fini, which may free the string it came from.
    auto failure = zip_failure(zip_error_text(&error));
    zip_error_fini(&error);
    return failure;
  }
  writer.archive = zip_open_from_source(writer.source, ZIP_TRUNCATE, &error);
  if (writer.archive == nullptr) {
    auto failure = zip_failure(zip_error_text(&error));
    zip_error_fini(&error);
    return failure;
  }
  zip_error_fini(&error);
  // The source outlives the archive's close, which writes the bytes into it.
  zip_source_keep(writer.source);

  const auto packing_stamp = dos_stamp_utc(now).value_or(DosStamp{0, (0 << 9) | (1 << 5) | 1});
  // Each string sits behind its own pointer so that its bytes stay put when the vector grows; a
  // short string keeps its characters inside the object and would move with it.
  std::vector<std::unique_ptr<std::string>> contents;  // kept until the close reads them
  std::uint64_t count = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (!has_log_extension(path)) continue;
    const std::string stem = path.stem().string();
    // A stem that is not UTF-8 skips the age test and then fails the name check below, so such a
    // file ends the packing however old it is.
    if (cut_off && json::is_valid_utf8(stem)) {
      // Strictly earlier: with the limit at 2024-03-10 10:00:00, a file stamped 09-59-59 is left
      // out and one stamped 10-00-00 is packed.
      if (auto stamp = stem_date_time(stem); stamp && *stamp < *cut_off) continue;
    }
    const std::string name = path.filename().string();
    if (name.empty() || !json::is_valid_utf8(name)) return SupportTicketError{.kind = Kind::invalid_filename, .path = path};
    std::string read_error;
    auto bytes = read_whole(path, read_error);
    if (!bytes) return SupportTicketError{.kind = Kind::file_access, .path = path, .text = read_error};
    const auto stamp = modified_utc(path).and_then(dos_stamp_utc).value_or(packing_stamp);

    contents.push_back(std::make_unique<std::string>(std::move(*bytes)));
    const std::string& data = *contents.back();
    // The last argument 0 leaves the bytes in our ownership; libzip keeps just the pointer and
    // reads through it at the close.
    zip_source_t* file = zip_source_buffer(writer.archive, data.data(), data.size(), 0);
    if (file == nullptr) return zip_failure(zip_strerror(writer.archive));
    const zip_int64_t index = zip_file_add(writer.archive, name.c_str(), file, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it must be
      // freed here.
      zip_source_free(file);
      return zip_failure(zip_strerror(writer.archive));
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(writer.archive, entry, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(writer.archive, entry, stamp.time, stamp.date, 0) != 0) {
      return zip_failure(zip_strerror(writer.archive));
    }
    ++count;
  }
  if (ec) return SupportTicketError{.kind = Kind::log_directory_access, .path = folder, .text = ec.message()};
  // Also reached when the folder has logs but the age limit dropped them all.
  if (count == 0) return SupportTicketError{.kind = Kind::no_log_files, .path = folder};

  if (zip_close(writer.archive) != 0) return zip_failure(zip_strerror(writer.archive));
  // A successful zip_close has freed the archive, so the destructor must not discard it. After a
  // failed close it still exists and the destructor does.
  writer.archive = nullptr;

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(writer.source, &stat) != 0 || zip_source_open(writer.source) != 0) {
    return zip_failure(zip_error_strerror(zip_source_error(writer.source)));
  }
  std::string archive(static_cast<std::size_t>(stat.size), '\0');
  // One read has to deliver the whole archive; a short count is treated like a read error.
  const zip_int64_t read = zip_source_read(writer.source, archive.data(), stat.size);
  zip_source_close(writer.source);
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    return zip_failure(zip_error_strerror(zip_source_error(writer.source)));
  }
  log::info(kSupportTicketsLogTarget, "Packaged {} log files into ZIP ({} bytes)", count, archive.size());
  return PackagedLogs{.bytes = std::move(archive), .files = count};
}

PackageResult package_logs(const fs::path& folder, std::optional<std::uint32_t> days) {
  return package_logs(folder, days, runtime::clock().utc_now());
}

SupportLogPackager::SupportLogPackager(runtime::Runtime& runtime, Result<std::filesystem::path> log_folder,
                                       std::shared_ptr<platform::Files> files, const host::Registry& registry)
    : runtime_(runtime), log_folder_(std::move(log_folder)), files_(std::move(files)), registry_(registry) {}

namespace {

// The archive of `kind` out of `folder`, or the error's display text.
Result<core::LogArchive> archive_of(const std::filesystem::path& folder, core::LogArchiveKind kind,
                                    const std::optional<std::string>& user) {
  // A crash report takes the last 5 days, anything else has no age limit.
  const bool crash = kind == core::LogArchiveKind::crash;
  auto packed = package_logs(folder, crash ? std::optional<std::uint32_t>(5) : std::nullopt);
  if (const auto* error = std::get_if<SupportTicketError>(&packed)) return fail(error->display_text());
  return core::LogArchive{.name = log_archive_name(crash ? "crash_logs" : "logs", user),
                          .bytes = std::move(std::get<PackagedLogs>(packed).bytes)};
}

}  // namespace

runtime::Awaitable<Result<core::LogArchive>> SupportLogPackager::log_archive(core::LogArchiveKind kind) {
  // A folder that could not be resolved is kept as an error since construction and surfaces here,
  // at the first use.
  if (!log_folder_) co_return fail("failed to resolve log directory: " + log_folder_.error().message());
  const std::filesystem::path folder = *log_folder_;
  auto user = support_user_identifier(registry_);
  // Named first: g++ 12 destroys a capturing lambda written inside a co_await
  // expression twice.
  auto job = [folder, kind, user] { return archive_of(folder, kind, user); };
  co_return co_await runtime_.spawn_blocking(std::move(job));
}

runtime::Awaitable<Result<void>> SupportLogPackager::package_logs() {
  if (!log_folder_) co_return fail("failed to resolve log directory: " + log_folder_.error().message());
  const std::filesystem::path folder = *log_folder_;
  auto user = support_user_identifier(registry_);
  auto files = files_;
  // Holds copies of all it needs and not `this`, so the job on the pool thread does not touch the
  // packager.
  auto job = [folder, user, files]() -> Result<void> {
    auto archive = archive_of(folder, core::LogArchiveKind::support, user);
    if (!archive) return std::unexpected(archive.error());
    const std::filesystem::path path = folder / archive->name;
    // The archive name carries the date but no time, so a second run on the same day by the same
    // user replaces the first file.
    if (auto written = files->write_atomic(path, archive->bytes); !written) {
      return fail("failed to write " + path.string() + ": " + written.error().message());
    }
    log::info(kSupportTicketsLogTarget, "Wrote {} ({} bytes) to {}", archive->name, archive->bytes.size(),
              path.string());
    return {};
  };
  co_return co_await runtime_.spawn_blocking(std::move(job));
}

}  // namespace tolvex::background
