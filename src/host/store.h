// The key/value store: small persistent state as JSON files in the data folder,
// one file per store, members kept in insertion order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace tolvex::platform {
class Files;
}

namespace tolvex::host {

// One store file: a JSON object whose members are the entries. Reads and
// changes work on the in-memory entries; `save` writes them atomically as
// pretty-printed JSON in insertion order (a replaced key keeps its place, a
// new key goes last).
//
// The file is reached through a file layer (platform::Files), so reads and
// saves may block on the disk: call them off the runtime workers (the
// blocking commands run on the runtime's serial queue).
//
// Threading: every operation may be called from any thread; each takes the
// store's lock. `update` keeps that lock for fetch, change, set and save, so
// concurrent updates never lose each other. The lock is never held across an
// await, an event emit or another store's lock: the change function must be
// plain synchronous code that touches only the entries it is given.
//
//   auto store = stores.open("app_state.json");
//   if (!store) return fail(store.error());
//   auto r = (*store)->update([&](json::Object& entries) { entries.set("api_host", host); });
class Store {
 public:
  Store(std::shared_ptr<platform::Files> files, std::string name, std::filesystem::path path, json::Object entries);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  [[nodiscard]] std::optional<json::Value> get(std::string_view key) const;
  void set(std::string key, json::Value value);
  bool remove(std::string_view key);
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::vector<std::string> keys() const;

  // Writes the entries to the file. Errors read "failed to write <path>: <OS error>".
  [[nodiscard]] Result<void> save();

  // Replaces the entries with the file's; a missing file gives no entries.
  // When the file cannot be read or is not one JSON object, fails and keeps
  // the entries in memory (the next save rewrites the file).
  [[nodiscard]] Result<void> reload();

  // Runs `change(json::Object&)` on the entries and saves, all under the
  // store's lock. `change` returns void (always saved), bool (saved only when
  // true; false means nothing changed: the file is left alone and the update
  // succeeds), or Result<void> (a failure saves nothing and is returned;
  // changes it made stay in memory).
  template <class F>
  [[nodiscard]] Result<void> update(F&& change) {
    const std::lock_guard lock(mutex_);
    using R = std::invoke_result_t<F&, json::Object&>;
    if constexpr (std::is_same_v<R, Result<void>>) {
      if (auto result = std::invoke(change, entries_); !result) return result;
    } else if constexpr (std::is_same_v<R, bool>) {
      if (!std::invoke(change, entries_)) return {};
    } else {
      std::invoke(change, entries_);
    }
    return save_locked();
  }

 private:
  [[nodiscard]] Result<void> save_locked();

  const std::shared_ptr<platform::Files> files_;
  const std::string name_;
  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  json::Object entries_;  // guarded by mutex_
};

// The stores of one data folder. `open` gives the same object for the same
// name for as long as this collection lives.
//
// Opening first removes the temporary files of saves that a killed process
// left beside the file ("<name>.tmp-" and six letters or digits, nothing
// else). It then reads the file once: a missing file gives an empty store; a file
// that cannot be read (permission, I/O error) fails the open with its error
// text and stays in place; a file that reads but is not one JSON object is
// renamed to "<name>.corrupt-<UTC %Y%m%dT%H%M%SZ>", logged at error level, and
// the store opens empty; when that rename fails, the open fails and the file
// stays. A failed open is retried by the next `open`.
// Every file access goes through `files` (the app passes the real file layer,
// a test may pass a simulated one). Thread-safe.
//
//   host::Stores stores(platform::linux_impl::posix_files(), folders.data);
//   auto settings = stores.open("app_settings.json");
class Stores {
 public:
  Stores(std::shared_ptr<platform::Files> files, std::filesystem::path data_folder);

  // `name` is a plain file name such as "app_state.json".
  [[nodiscard]] Result<std::shared_ptr<Store>> open(std::string_view name);

  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  const std::shared_ptr<platform::Files> files_;
  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> open_;  // guarded by mutex_
};

}  // namespace tolvex::host
