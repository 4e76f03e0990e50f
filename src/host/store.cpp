#include "host/store.h"

#include <chrono>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/files.h"
#include "runtime/clock.h"

namespace tolvex::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvex_desktop::store";

// The file's text; nullopt when the file does not exist. When that cannot be
// told, the read reports why.
Result<std::optional<std::string>> read_text(platform::Files& files, const fs::path& path) {
  if (auto present = files.exists(path); present && !*present) return std::nullopt;
  auto text = files.read(path);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The members of a text holding one JSON object.
Result<json::Object> parse_entries(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  json::Object* object = value->as_object();
  if (object == nullptr) return fail("not a JSON object");
  return std::move(*object);
}

// "<name>.corrupt-20250302T090507Z", with "-1", "-2"... when that name is taken.
fs::path corrupt_path(platform::Files& files, const fs::path& path) {
  using namespace std::chrono;
  const auto now = floor<seconds>(runtime::clock().utc_now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                  time.minutes().count(), time.seconds().count());
  const std::string base = fmt::format("{}.corrupt-{}", path.filename().string(), stamp);
  fs::path aside = path.parent_path() / base;
  // A name whose status cannot be taken (too long, say) ends the search: the
  // rename then fails with the same cause.
  for (unsigned n = 1; files.exists(aside).value_or(false); ++n) {
    aside = path.parent_path() / fmt::format("{}-{}", base, n);
  }
  return aside;
}

// Saves cut short by a killed process leave their temporary files behind; no
// save of this store has started yet when it is opened, so any such file is
// stale.
void remove_stale_temporaries(platform::Files& files, const fs::path& path) {
  for (const fs::path& stale : files.stale_temporaries(path)) {
    if (auto removed = files.remove(stale); !removed) {
      log::warn(kTarget, "[store] failed to remove {}, left by an interrupted save: {}", stale.string(),
                removed.error().message());
    } else if (*removed) {
      log::info(kTarget, "[store] removed {}, left by an interrupted save", stale.string());
    }
  }
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Store::Store(std::shared_ptr<platform::Files> files, std::string name, fs::path path, json::Object entries)
    : files_(std::move(files)), name_(std::move(name)), path_(std::move(path)), entries_(std::move(entries)) {}

std::optional<json::Value> Store::get(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  if (const json::Value* value = entries_.find(key)) return *value;
  return std::nullopt;
}

void Store::set(std::string key, json::Value value) {
  const std::lock_guard lock(mutex_);
  entries_.set(std::move(key), std::move(value));
}

bool Store::remove(std::string_view key) {
  const std::lock_guard lock(mutex_);
  return entries_.erase(key);
}

std::size_t Store::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::string> Store::keys() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& member : entries_) keys.push_back(member.first);
  return keys;
}

Result<void> Store::save() {
  const std::lock_guard lock(mutex_);
  return save_locked();
}

Result<void> Store::save_locked() {
  // Serialising under the lock keeps saves in order: a later save never loses
  // to an earlier snapshot.
  std::string text;
  json::Writer writer(text, json::Writer::Style::pretty);
  writer.begin_object();
  for (const auto& [key, value] : entries_) {
    writer.key(key);
    writer.value(value);
  }
  writer.end_object();
  if (auto written = writer.status(); !written) return written;
  if (auto folder = files_->create_folders(path_.parent_path()); !folder) {
    return fail(fmt::format("failed to write {}: {}", path_.string(), folder.error().message()));
  }
  return files_->write_atomic(path_, text);
}

Result<void> Store::reload() {
  const std::lock_guard lock(mutex_);
  auto text = read_text(*files_, path_);
  if (!text) return fail(text.error().with_context("failed to reload store"));
  if (!*text) {
    entries_.clear();
    return {};
  }
  auto entries = parse_entries(**text);
  if (!entries) {
    return fail(entries.error().with_context(fmt::format("failed to reload store: {}", path_.string())));
  }
  entries_ = std::move(*entries);
  return {};
}

Stores::Stores(std::shared_ptr<platform::Files> files, fs::path data_folder)
    : files_(std::move(files)), folder_(std::move(data_folder)) {}

Result<std::shared_ptr<Store>> Stores::open(std::string_view name) {
  const std::lock_guard lock(mutex_);
  if (auto it = open_.find(name); it != open_.end()) return it->second;
  if (!is_plain_file_name(name)) return fail(fmt::format("invalid store name: {}", name));

  const fs::path path = folder_ / name;
  remove_stale_temporaries(*files_, path);
  auto text = read_text(*files_, path);
  if (!text) return fail(text.error());
  json::Object entries;
  if (*text) {
    if (auto parsed = parse_entries(**text)) {
      entries = std::move(*parsed);
    } else {
      // A damaged file is set aside for inspection and the store starts empty.
      // When it cannot be moved, opening empty would let the next save
      // overwrite the only copy: the open fails and the file stays.
      const fs::path aside = corrupt_path(*files_, path);
      if (auto moved = files_->rename(path, aside); !moved) {
        return fail(fmt::format("{} is not a JSON object ({}) and could not be moved to {}: {}", path.string(),
                                parsed.error().message(), aside.string(), moved.error().message()));
      }
      log::error(kTarget, "[store] {} is not a JSON object ({}); moved it to {} and opened it empty",
                 path.string(), parsed.error().message(), aside.string());
    }
  }
  auto store = std::make_shared<Store>(files_, std::string(name), path, std::move(entries));
  open_.emplace(std::string(name), store);
  return store;
}

}  // namespace tolvex::host
