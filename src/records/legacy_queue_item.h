// records/legacy_queue_item: the tolerant shape every stored queue element is
// read through. It accepts both generations of stored items: the current one
// (`source`) and the older one (`file_path` / `segment_paths`). Only read;
// QueueItem::from_legacy turns it into the current item.
//   auto legacy = json::from_value<LegacyQueueItem>(element);
//   if (legacy) items.push_back(QueueItem::from_legacy(std::move(*legacy)));
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "records/queue_item.h"

namespace tolvex::records {

struct LegacyQueueItem {
  Uuid id;
  UploadStatus status;
  std::optional<RecordingSource> source;
  std::optional<std::filesystem::path> file_path;
  std::vector<std::filesystem::path> segment_paths;
  RecordingMetadata metadata;
  std::int64_t created_at = 0;
  std::uint32_t retry_count = 0;
  bool recording_uploaded = false;
  std::optional<std::string> recording_id;
  std::optional<std::string> owner;

  [[nodiscard]] static json::Record<LegacyQueueItem> describe();
  friend bool operator==(const LegacyQueueItem&, const LegacyQueueItem&) = default;
};

}  // namespace tolvex::records
