// The media doubles: a segment merge that joins the segments' bytes and a
// freeform-item store that keeps each file's items in memory.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/m4a_concatenator.h"
#include "media/mp4_tags.h"
#include "platform/files.h"

namespace tolvex::testing {

// Joins the segments' bytes into the output, or fails with `failure` when it
// is set; a segment named in `unreadable` (or one that cannot be read) is
// skipped and answered; `during` runs once the output is half written (a
// test can end its process there).
class FakeConcatenator final : public media::M4aConcatenator {
 public:
  Result<std::vector<std::filesystem::path>> concatenate(const std::vector<std::filesystem::path>& segments,
                                                         const std::filesystem::path& output) override {
    std::set<std::filesystem::path> skip;
    {
      std::lock_guard lock(mutex);
      calls.push_back(segments);
      outputs.push_back(output);
      if (failure) return fail(*failure);
      skip = unreadable;
    }
    std::string joined;
    std::vector<std::filesystem::path> skipped;
    for (const auto& segment : segments) {
      auto bytes = skip.contains(segment) ? Result<std::string>(fail("unreadable")) : platform::read_file(segment);
      if (!bytes) {
        skipped.push_back(segment);
        continue;
      }
      joined += *bytes;
    }
    if (skipped.size() == segments.size()) return fail("[M4aConcatenator] no readable segment");
    {
      std::ofstream out(output, std::ios::binary | std::ios::trunc);
      out << joined.substr(0, joined.size() / 2);
    }
    if (during) during();
    std::ofstream(output, std::ios::binary | std::ios::app) << joined.substr(joined.size() / 2);
    return skipped;
  }

  std::mutex mutex;  // guards the members below
  std::optional<std::string> failure;
  std::vector<std::vector<std::filesystem::path>> calls;
  std::vector<std::filesystem::path> outputs;
  std::set<std::filesystem::path> unreadable;
  std::function<void()> during;
};

// MP4 freeform items by file path: a file that is missing or whose content
// begins with "not mp4" has no readable metadata; a file named in
// `read_only` cannot be written back.
class FakeTags final : public media::Mp4Tags {
 public:
  Result<std::optional<std::string>> read_freeform(const std::filesystem::path& file, std::string_view mean,
                                                   std::string_view name) override {
    std::lock_guard lock(mutex);
    auto bytes = platform::read_file(file);
    if (!bytes || bytes->starts_with("not mp4")) return fail("not an MP4 file");
    auto it = items.find(key(file, mean, name));
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> write_freeform(const std::filesystem::path& file, std::string_view mean, std::string_view name,
                              std::string_view value) override {
    std::lock_guard lock(mutex);
    if (read_only.contains(file.string())) return fail("read-only file");
    items[key(file, mean, name)] = std::string(value);
    return {};
  }
  // The session id item the upload stage writes, when `file` has one.
  std::optional<std::string> session_tag(const std::filesystem::path& file) {
    std::lock_guard lock(mutex);
    auto it = items.find(key(file, "com.tolvex.desktop", "session_id"));
    if (it == items.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mutex;  // guards the members below
  std::map<std::string, std::string> items;
  std::set<std::string> read_only;

 private:
  static std::string key(const std::filesystem::path& file, std::string_view mean, std::string_view name) {
    return file.string() + "|" + std::string(mean) + "|" + std::string(name);
  }
};

}  // namespace tolvex::testing
