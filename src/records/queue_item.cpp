/*
 * Binds the upload queue's types to the JSON layer: describe() gives each record or variant its
 * field table or tag list, and reading, writing and debug text work from that. A stored item comes
 * in as a LegacyQueueItem and is turned into a QueueItem by from_legacy, while a QueueItem goes
 * out through its own table. On the way, a failed status passes its error to
 * UploadQueueErrorWrapperCodec and ids pass through the Uuid codec. No state is kept here; the one
 * outside input is the clock, read when a plain text error is converted.
 */
#include "records/queue_item.h"

#include "records/legacy_queue_item.h"
#include "records/date_time.h"

namespace tolvex::records {

// These texts are what stored errors hold. An enumerator may be renamed in C++, but changing its
// text makes items already saved with it unreadable.
json::Enum<UploadQueueErrorType> json_describe(json::type_tag<UploadQueueErrorType>) {
  using T = UploadQueueErrorType;
  return json::enumeration<T>("UploadQueueErrorType", {
                                                          {"Defer", T::Defer},
                                                          {"GeneralError", T::GeneralError},
                                                          {"FailedToReadRecordingFile", T::FailedToReadRecordingFile},
                                                          {"UploadRecordingRequestFailed", T::UploadRecordingRequestFailed},
                                                          {"Discard", T::Discard},
                                                          {"Expired", T::Expired},
                                                          {"Cancelled", T::Cancelled},
                                                      });
}

json::Record<UploadQueueError> UploadQueueError::describe() {
  using E = UploadQueueError;
  return json::record<E>("UploadQueueError", {
                                                 json::field<&E::error_type>("error_type"),
                                                 json::field<&E::error_reason>("error_reason"),
                                                 json::field<&E::occurred_at>("occurred_at"),
                                                 json::field<&E::resolved_session_id>("resolved_session_id"),
                                             });
}

Result<void> UploadQueueErrorWrapperCodec::read(json::Reader& r, UploadQueueError& out) {
  // The record is tried before the text, and `out` is assigned only once one of them has matched,
  // so a failed read leaves it as it was.
  auto alt = json::read_untagged<UploadQueueError, std::string>(r, "UploadQueueErrorWrapper");
  if (!alt) return fail(alt.error());
  if (auto* full = std::get_if<UploadQueueError>(&*alt)) {
    out = std::move(*full);
    return {};
  }
  // Floored to seconds because occurred_at takes the bare tick count: a clock standing at 1000.9 s
  // is stored as 1000, where an unfloored count would be in the clock's own finer unit. Reading
  // the same text in two different seconds therefore gives two unequal errors.
  const auto now = std::chrono::floor<std::chrono::seconds>(utc_now());
  // The record alternative was ruled out above, so this std::get finds the string.
  out = UploadQueueError{UploadQueueErrorType::GeneralError, std::move(std::get<std::string>(*alt)),
                         now.time_since_epoch().count(), std::nullopt};
  return {};
}

// Because the full record is written, a plain text that was read once and saved again keeps the
// time stamped at that first reading.
void UploadQueueErrorWrapperCodec::write(json::Writer& w, const UploadQueueError& v) { json::write(w, v); }

void UploadQueueErrorWrapperCodec::debug(std::string& out, const UploadQueueError& v) { json::append_debug(out, v); }

json::Record<UploadStatus::Failed> UploadStatus::Failed::describe() {
  // The codec is named for this field alone. With UploadQueueError's own table instead, an item
  // whose error was stored as plain text would fail to read.
  return json::struct_variant<Failed>("UploadStatus", "Failed",
                                      {json::field<&Failed::error, UploadQueueErrorWrapperCodec>("error")});
}

json::Tagged<UploadStatus, decltype(UploadStatus::value)> UploadStatus::describe() {
  // Tags pair with the variant's alternatives by position: index 2 is both Failed and "Failed".
  // Reordering one list without the other would store items under the wrong status.
  return json::tagged("UploadStatus", &UploadStatus::value, {"Pending", "Uploading", "Failed", "Completed"});
}

json::Tagged<RecordingSource, decltype(RecordingSource::value)> RecordingSource::describe() {
  // Positional as well: index 0, the path list, is "Segmented" and index 1, the single path, is
  // "Consolidated".
  return json::tagged("RecordingSource", &RecordingSource::value, {"Segmented", "Consolidated"});
}

json::Record<RecordingMetadata> RecordingMetadata::describe() {
  using M = RecordingMetadata;
  return json::record<M>("RecordingMetadata", {
                                                  json::field<&M::user_set_title>("user_set_title"),
                                                  json::field<&M::calendar_event_id>("calendar_event_id"),
                                                  json::field<&M::user_event_group_id>("user_event_group_id"),
                                                  json::field<&M::session_id>("session_id"),
                                                  json::field<&M::start_time>("start_time"),
                                                  json::field<&M::end_time>("end_time"),
                                                  json::field<&M::offline_id>("offline_id"),
                                                  json::field<&M::final_filename>("final_filename"),
                                              });
}

json::Record<QueueItem> QueueItem::describe() {
  using Q = QueueItem;
  // The two with_default() fields may be missing when read but are still written. The two
  // skip_if_none() fields are left out while none, so an item with neither id nor owner text for
  // them has seven keys instead of nine.
  return json::record<Q>("QueueItem", {
                                          json::field<&Q::id>("id"),
                                          json::field<&Q::status>("status"),
                                          json::field<&Q::source>("source"),
                                          json::field<&Q::metadata>("metadata"),
                                          json::field<&Q::created_at>("created_at"),
                                          json::field<&Q::retry_count>("retry_count").with_default(),
                                          json::field<&Q::recording_uploaded>("recording_uploaded").with_default(),
                                          json::field<&Q::recording_id>("recording_id").skip_if_none(),
                                          json::field<&Q::owner>("owner").skip_if_none(),
                                      });
}

// Takes the legacy item by value so its texts and paths can be moved out; it reports no failure.
QueueItem QueueItem::from_legacy(LegacyQueueItem legacy) {
  QueueItem item;
  item.id = legacy.id;
  item.status = std::move(legacy.status);
  // An explicit source wins, then segments, then the single file. With no source, segments {a, b}
  // and file_path c, the item becomes Segmented {a, b} and c is not carried over.
  if (legacy.source) {
    item.source = std::move(*legacy.source);
  } else if (!legacy.segment_paths.empty()) {
    item.source = RecordingSource::segmented(std::move(legacy.segment_paths));
  } else {
    // With no file_path either, the item still converts and holds an empty path.
    item.source = RecordingSource::consolidated(legacy.file_path.value_or(std::filesystem::path()));
  }
  item.metadata = std::move(legacy.metadata);
  item.created_at = legacy.created_at;
  item.retry_count = legacy.retry_count;
  item.recording_uploaded = legacy.recording_uploaded;
  item.recording_id = std::move(legacy.recording_id);
  item.owner = std::move(legacy.owner);
  return item;
}

}  // namespace tolvex::records

namespace tolvex::json {

Result<void> Codec<records::Uuid>::read(Reader& r, records::Uuid& out) {
  std::string text;
  if (auto s = Codec<std::string>::read(r, text); !s) return s;
  auto id = records::Uuid::parse(text);
  // The error carries the text that was found and the reader's position; `out` is still unchanged
  // here.
  if (!id) return fail(r.error_here(invalid_value_message(found_string(text), "a UUID")));
  out = *id;
  return {};
}

void Codec<records::Uuid>::write(Writer& w, const records::Uuid& v) { w.string(v.to_string()); }

void Codec<records::Uuid>::debug(std::string& out, const records::Uuid& v) { out.append(v.to_string()); }

}  // namespace tolvex::json
