/*
 * Turns a report asset's URL into a file on the user's disk. save asks for a path, then sends the
 * URL to the text or the download branch; both derive the target name from the pick, fill a hidden
 * file in the target's folder and hand it to place, which either replaces the picked file or finds
 * a free name. The dialog and the disk work run on the blocking pool, and the coroutine awaits
 * each step before starting the next. HiddenFile cleans up whatever was not put in place. Failures
 * travel as a ReportAssetError whose kind tells the stage that failed.
 */
#include "uploads/report_assets.h"

#include <cmath>
#include <utility>

#include "base/text.h"
#include "base/utf.h"
#include "json/record.h"
#include "net/status.h"
#include "platform/file_io.h"
#include "uploads/recording_files.h"

namespace tolvex::uploads {

namespace {

namespace fs = std::filesystem;
using Kind = ReportAssetError::Kind;

std::unexpected<ReportAssetError> error(Kind kind, std::string message) {
  return std::unexpected(ReportAssetError{kind, std::move(message)});
}

// These names become the keys of the JSON error, so changing one changes what the receiver of the
// error has to look for.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Cancelled: return "Cancelled";
    case Kind::InvalidUrl: return "InvalidUrl";
    case Kind::InvalidFilePath: return "InvalidFilePath";
    case Kind::Download: return "Download";
    case Kind::SaveFile: return "SaveFile";
  }
  return "SaveFile";
}

// The chosen file with its last extension replaced by (or given) `extension`.
fs::path with_extension(fs::path chosen, std::string_view extension) {
  // replace_extension adds the dot itself: with "mp4", both "clip" and "clip.mov" become
  // "clip.mp4".
  chosen.replace_extension(extension);
  return chosen;
}

// Where a finished hidden file goes: the picked file itself is replaced; a
// name the user did not pick is never written over (the next free one).
Result<fs::path> place(const fs::path& hidden, const fs::path& target, const fs::path& picked) {
  // True only when the pick already had the right extension. A download picked as "clip.mp4"
  // replaces that file; one picked as "clip" has the target "clip.mp4", which the user never
  // chose, and goes on to the search for a free name.
  if (target == picked) {
    if (auto replaced = platform::replace_file(hidden, target); !replaced) return fail(replaced.error());
    return target;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path free = free_name(target.parent_path(), target.stem().string(), target.extension().string());
    auto moved = platform::move_file_no_replace(hidden, free);
    if (!moved) return fail(moved.error());
    if (*moved == platform::MoveOutcome::moved) return free;
  }
  return fail("no free name for " + target.string());
}

// The hidden file being written, removed unless it was put in place. A failed
// download discards it before answering: the blocking pool may still hold a
// copy of the last write's task (and so of this file) when the answer is given.
struct HiddenFile {
  std::optional<platform::OutputFile> file;
  // Set after a discard as well, so that a second discard or the destructor does not remove
  // anything again.
  bool placed = false;
  void discard() {
    // file is empty until the hidden file has been created, so a failed creation leaves nothing to
    // remove.
    if (file && !placed) {
      std::error_code ec;
      fs::remove(file->path(), ec);
      placed = true;
    }
  }
  ~HiddenFile() { discard(); }
};

bool starts_with_https(std::string_view url) { return ascii_lower(url.substr(0, 8)) == "https://"; }

// `location` of a redirect, made absolute against `base`'s scheme and authority.
std::string resolve_location(std::string_view base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const std::size_t scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(location);
  // The search starts after the three characters of "://", so the slash found is the one that
  // begins the path.
  const std::size_t path_start = base.find('/', scheme_end + 3);
  const std::string_view origin = path_start == std::string_view::npos ? base : base.substr(0, path_start);
  // Must come before the test for a single "/", which would match as well and wrongly keep the old
  // host. The base gives only its scheme and colon here.
  if (location.starts_with("//")) return std::string(base.substr(0, scheme_end + 1)) + std::string(location);
  if (location.starts_with("/")) return std::string(origin) + std::string(location);
  // Relative to the base's folder.
  const std::string_view path = path_start == std::string_view::npos ? "/" : base.substr(path_start);
  // The query goes first, so that a slash inside it is not taken for a folder. For the base path
  // "/a/b?x=1/2" the folder is "/a/", and the location "c.mp4" gives "/a/c.mp4" on the same
  // origin.
  const std::string_view without_query = path.substr(0, path.find_first_of("?#"));
  const std::string_view folder = without_query.substr(0, without_query.rfind('/') + 1);
  return std::string(origin) + std::string(folder) + std::string(location);
}

}  // namespace

json::Value ReportAssetError::to_value() const {
  if (kind == Kind::Cancelled) return json::Value("Cancelled");
  return json::Value(json::Object{{std::string(kind_name(kind)), message}});
}

std::expected<std::string, ReportAssetError> path_to_string(const fs::path& path) {
  std::string text = path.string();
  if (!json::is_valid_utf8(text)) return error(Kind::SaveFile, "Could not convert file path to string");
  return text;
}

std::expected<std::string, std::string> decode_text_asset(std::string_view encoded) {
  std::string bytes = percent_decode(encoded, false);
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  for (const char* p = begin; p < end;) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    bool valid = false;
    const std::size_t n = utf8_prefix(p, end, valid);
    // Counted in the decoded bytes, not in the URL: after "%41" the next character has index 1.
    const auto index = static_cast<std::size_t>(p - begin);
    if (!valid) {
      // A sequence is incomplete only if the text ends before the length its lead byte announces.
      // "a%E2%82" decodes to three bytes; the lead at index 1 wants 3 but only 2 remain, so it is
      // incomplete from index 1. The same bytes followed by a letter are invalid instead.
      const std::size_t wanted = utf8_lead(static_cast<unsigned char>(*p)).length;
      if (wanted > 0 && p + n == end && n < wanted) {
        return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(index));
      }
      return std::unexpected("invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " +
                             std::to_string(index));
    }
    p += n;
  }
  return bytes;
}

std::expected<void, ReportAssetError> ReportAssetSaver::is_allowed_recordings_url(std::string_view url) const {
  if (!neighbours_.recordings_host.matches(url)) return error(Kind::InvalidUrl, std::string(url));
  return {};
}

void ReportAssetSaver::emit_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  json::Object payload{{"downloaded_bytes", downloaded},
                       {"total_bytes", total ? json::Value(*total) : json::Value(nullptr)}};
  (void)neighbours_.events.emit(kReportAssetProgressEvent, json::Value(std::move(payload)));
}

runtime::Awaitable<ReportAssetSaver::Saved> ReportAssetSaver::save(std::string url, std::string default_name) {
  // Lives in the coroutine's frame, so the hold covers the dialog too and ends when the frame is
  // destroyed, however the save turns out.
  const auto held = core::ForcedUpdateBlocker::hold(neighbours_.blocker);
  auto chosen = co_await pick_save_path(std::move(default_name));
  if (!chosen) co_return std::unexpected(chosen.error());
  if (url.size() >= kTextAssetPrefix.size() && url.compare(0, kTextAssetPrefix.size(), kTextAssetPrefix) == 0) {
    co_return co_await save_text_asset(std::move(*chosen), std::move(url));
  }
  co_return co_await download_asset(std::move(*chosen), std::move(url));
}

runtime::Awaitable<std::expected<fs::path, ReportAssetError>> ReportAssetSaver::pick_save_path(std::string default_name) {
  auto dialogs = neighbours_.dialogs;
  // Captures by value: the task runs on another thread and must not depend on this coroutine's
  // frame.
  auto ask = [dialogs, default_name] {
    platform::SaveDialogOptions options;
    options.default_path = fs::path(default_name);
    return dialogs->save(options);
  };
  auto answer = co_await neighbours_.runtime.spawn_blocking(ask);
  using Out = std::expected<fs::path, ReportAssetError>;
  // Two cases give the same answer: the dialog task failed, or it ended without a pick.
  if (!answer || !*answer) co_return Out(error(Kind::Cancelled, {}));
  fs::path path = **answer;
  // The dialog may answer a URL: only a local file's path can be written.
  const std::string text = path.string();
  if (text.starts_with("file://")) {
    std::string_view rest = std::string_view(text).substr(7);
    // Drops the nine letters of "localhost" but leaves the slash after it, so that the rest is an
    // absolute path: "localhost/tmp/a%20b" becomes "/tmp/a b".
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    path = fs::path(percent_decode(rest, false));
  }
  // Also turns away answers with another scheme or host, as what is left of them does not begin at
  // the root.
  if (!path.is_absolute() || !path.has_filename()) co_return Out(error(Kind::InvalidFilePath, "URL is not a valid path"));
  co_return path;
}

runtime::Awaitable<ReportAssetSaver::Saved> ReportAssetSaver::save_text_asset(fs::path chosen, std::string url) {
  // save has tested the prefix already; repeating it here keeps the substr below within range on
  // its own.
  if (!url.starts_with(kTextAssetPrefix)) co_return Saved(error(Kind::InvalidUrl, url));
  auto text = decode_text_asset(std::string_view(url).substr(kTextAssetPrefix.size()));
  if (!text) co_return Saved(error(Kind::SaveFile, text.error()));
  const fs::path target = with_extension(chosen, "txt");
  auto write = [chosen, target, bytes = std::move(*text)]() -> Result<fs::path> {
    // A local of the task, so each early return below removes the unfinished file through the
    // destructor.
    HiddenFile hidden;
    auto created = platform::OutputFile::create_hidden(target.parent_path(), target.filename().string());
    if (!created) return fail(created.error());
    hidden.file = std::move(*created);
    if (auto r = hidden.file->write(bytes); !r) return fail(r.error());
    if (auto r = hidden.file->sync(); !r) return fail(r.error());
    if (auto r = hidden.file->close(); !r) return fail(r.error());
    auto placed = place(hidden.file->path(), target, chosen);
    if (placed) hidden.placed = true;
    return placed;
  };
  auto written = co_await neighbours_.runtime.spawn_blocking(write);
  if (!written) co_return Saved(error(Kind::SaveFile, written.error().message()));
  // Text arrives in one piece, so a single event of 1 out of 1 reports it as complete.
  emit_progress(1, 1);
  co_return path_to_string(*written);
}

runtime::Awaitable<ReportAssetSaver::Saved> ReportAssetSaver::download_asset(fs::path chosen, std::string url) {
  const fs::path target = with_extension(chosen, "mp4");
  // Checked before any request is sent; the user has already picked a file by then.
  if (auto allowed = is_allowed_recordings_url(url); !allowed) co_return Saved(std::unexpected(allowed.error()));

  // Redirects are followed here, each target checked like the first URL.
  std::string current = url;
  std::optional<net::Response> response;
  for (int hop = 0;; ++hop) {
    if (!starts_with_https(current)) co_return Saved(error(Kind::Download, "builder error for url (" + current + ")"));
    net::Request request;
    request.url = current;
    auto answer = co_await neighbours_.client.send(std::move(request));
    if (!answer) co_return Saved(error(Kind::Download, "error sending request for url (" + current + ")"));
    if (answer->status >= 300 && answer->status <= 399 && answer->header("Location")) {
      const std::string next = resolve_location(current, *answer->header("Location"));
      // hop counts the redirects followed so far, so ten are followed and an eleventh fails. The
      // error names the URL that redirected, not the refused target.
      if (hop >= 10 || !starts_with_https(next) || !neighbours_.recordings_host.matches(next)) {
        co_return Saved(error(Kind::Download, "error following redirect for url (" + current + ")"));
      }
      current = next;
      continue;
    }
    if (answer->status >= 400 && answer->status <= 599) {
      const std::string kind = answer->status < 500 ? "HTTP status client error" : "HTTP status server error";
      co_return Saved(error(Kind::Download, kind + " (" + answer->status_text() + ") for url (" + current + ")"));
    }
    response = std::move(*answer);
    break;
  }

  // Stays empty when the header is missing, empty or holds anything but digits; the download then
  // runs without progress events.
  std::optional<std::uint64_t> total;
  if (auto length = response->header("Content-Length")) {
    std::uint64_t value = 0;
    bool digits = !length->empty();
    for (char c : *length) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) total = value;
  }

  // Shared with the pool's tasks, which may outlive this coroutine when it is dropped; the last
  // owner to go removes the file.
  auto hidden = std::make_shared<HiddenFile>();
  auto create = [hidden, target]() -> Result<void> {
    auto created = platform::OutputFile::create_hidden(target.parent_path(), target.filename().string());
    if (!created) return fail(created.error());
    hidden->file = std::move(*created);
    return {};
  };
  // Done only after a usable answer has arrived, so a refused URL or an HTTP error never touches
  // the disk.
  if (auto created = co_await neighbours_.runtime.spawn_blocking(create); !created) {
    co_return Saved(error(Kind::SaveFile, created.error().message()));
  }
  auto discard = [hidden] { hidden->discard(); };
  std::uint64_t downloaded = 0;
  for (;;) {
    auto chunk = co_await response->body.next_chunk();
    if (!chunk) {
      co_await neighbours_.runtime.spawn_blocking(discard);
      co_return Saved(error(Kind::Download, "request or response body error for url (" + current + ")"));
    }
    // An empty chunk value marks the end of the body, as distinct from the failed read handled
    // above.
    if (!*chunk) break;
    // The size is added before the bytes are moved into the write task.
    downloaded += (*chunk)->size();
    auto write = [hidden, bytes = std::move(**chunk)] { return hidden->file->write(bytes); };
    // Awaiting each write keeps the chunks in order and holds back the next read until the disk
    // has caught up.
    if (auto written = co_await neighbours_.runtime.spawn_blocking(write); !written) {
      co_await neighbours_.runtime.spawn_blocking(discard);
      co_return Saved(error(Kind::SaveFile, written.error().message()));
    }
    if (total && *total > 0) {
      const double p = static_cast<double>(downloaded) * 100.0 / static_cast<double>(*total);
      // With a total of 2000, a chunk ending at 500 bytes gives 25.0 and an event, one ending at
      // 510 gives 25.5 and none. Large chunks can skip a percent, and small ones can report the
      // same percent more than once.
      if (std::fmod(p, 1.0) < 0.05) emit_progress(downloaded, total);
    }
  }
  auto finish = [hidden, target, chosen]() -> Result<fs::path> {
    // Called on the spot, so that a failure of the sync, the close or the placing comes back to
    // one spot for the cleanup. Syncing first means the final name appears only once the data has
    // been handed to the disk.
    auto placed = [&]() -> Result<fs::path> {
      if (auto r = hidden->file->sync(); !r) return fail(r.error());
      if (auto r = hidden->file->close(); !r) return fail(r.error());
      return place(hidden->file->path(), target, chosen);
    }();
    if (placed) {
      hidden->placed = true;
    } else {
      // Removed here, while still on the blocking pool, rather than left to whichever thread drops
      // the last owner.
      hidden->discard();
    }
    return placed;
  };
  auto finished = co_await neighbours_.runtime.spawn_blocking(finish);
  if (!finished) co_return Saved(error(Kind::SaveFile, finished.error().message()));
  co_return path_to_string(*finished);
}

}  // namespace tolvex::uploads
