// records/queue_item: the upload queue's stored item and the records inside
// it. Written through json::to_value / json::to_text (members in declaration
// order, absent optional texts as null); the nested records read through
// json::from_value. A stored item is read through LegacyQueueItem.
//   auto text = json::to_text(item);                  // event payload
//   auto status = json::from_value<UploadStatus>(v);
//   auto line = json::debug_text(error);              // UploadQueueError { ... }
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "records/uuid.h"

namespace tolvex::records {

struct LegacyQueueItem;

enum class UploadQueueErrorType {
  Defer,
  GeneralError,
  FailedToReadRecordingFile,
  UploadRecordingRequestFailed,
  Discard,
  Expired,
  Cancelled,
};
[[nodiscard]] json::Enum<UploadQueueErrorType> json_describe(json::type_tag<UploadQueueErrorType>);

// The outcome of an upload attempt. `occurred_at` in Unix seconds (UTC).
struct UploadQueueError {
  UploadQueueErrorType error_type = UploadQueueErrorType::GeneralError;
  std::string error_reason;
  std::int64_t occurred_at = 0;
  std::optional<std::string> resolved_session_id;

  [[nodiscard]] static json::Record<UploadQueueError> describe();
  friend bool operator==(const UploadQueueError&, const UploadQueueError&) = default;
};

// Reads a stored error: the full record, or else a plain text, which becomes a
// GeneralError stamped with the current time (records::utc_now(), whole
// seconds); neither: "data did not match any variant of untagged enum
// UploadQueueErrorWrapper". Written as the full record.
struct UploadQueueErrorWrapperCodec {
  [[nodiscard]] static Result<void> read(json::Reader& r, UploadQueueError& out);
  static void write(json::Writer& w, const UploadQueueError& v);
  static void debug(std::string& out, const UploadQueueError& v);
};

// Where an item stands. Pending when created.
struct UploadStatus {
  struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct Uploading {
    friend bool operator==(const Uploading&, const Uploading&) = default;
  };
  struct Failed {
    UploadQueueError error;
    [[nodiscard]] static json::Record<Failed> describe();
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };

  std::variant<Pending, Uploading, Failed, Completed> value;

  [[nodiscard]] static json::Tagged<UploadStatus, decltype(value)> describe();
  friend bool operator==(const UploadStatus&, const UploadStatus&) = default;
};

// The recording's media files: segment files in recording order, or one file.
struct RecordingSource {
  std::variant<std::vector<std::filesystem::path>, std::filesystem::path> value;

  [[nodiscard]] static RecordingSource segmented(std::vector<std::filesystem::path> paths) {
    return RecordingSource{std::move(paths)};
  }
  [[nodiscard]] static RecordingSource consolidated(std::filesystem::path path) {
    return RecordingSource{std::move(path)};
  }
  [[nodiscard]] static json::Tagged<RecordingSource, decltype(value)> describe();
  friend bool operator==(const RecordingSource&, const RecordingSource&) = default;
};

// What the upload needs to know about a recording; every member optional and
// always written (null when none). Times are RFC 3339 (records/date_time.h,
// format_queue_time).
struct RecordingMetadata {
  std::optional<std::string> user_set_title;
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> user_event_group_id;
  std::optional<std::string> session_id;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> offline_id;
  std::optional<std::string> final_filename;

  [[nodiscard]] static json::Record<RecordingMetadata> describe();
  friend bool operator==(const RecordingMetadata&, const RecordingMetadata&) = default;
};

// One saved recording still to be uploaded. `created_at` in Unix seconds (UTC).
struct QueueItem {
  Uuid id;
  UploadStatus status;
  RecordingSource source;
  RecordingMetadata metadata;
  std::int64_t created_at = 0;
  std::uint32_t retry_count = 0;
  bool recording_uploaded = false;
  // The id the backend recording of this item is registered under (a ULID),
  // made once before the first upload and kept for every retry, so that a
  // registration that got no answer is never made twice under two ids. Left
  // out of the JSON forms while none.
  std::optional<std::string> recording_id;
  // The id of the user who made the recording: the item is uploaded only
  // while that user is signed in, and waits (files kept) otherwise. None for
  // an item stored before owners were kept: it belongs to the next user who
  // signs in. Left out of the JSON forms while none.
  std::optional<std::string> owner;

  // The current item from a stored element of either generation.
  [[nodiscard]] static QueueItem from_legacy(LegacyQueueItem legacy);

  [[nodiscard]] static json::Record<QueueItem> describe();
  friend bool operator==(const QueueItem&, const QueueItem&) = default;
};

}  // namespace tolvex::records

template <>
struct tolvex::json::Codec<tolvex::records::Uuid> {
  [[nodiscard]] static Result<void> read(Reader& r, tolvex::records::Uuid& out);
  static void write(Writer& w, const tolvex::records::Uuid& v);
  static void debug(std::string& out, const tolvex::records::Uuid& v);
};
