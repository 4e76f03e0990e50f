/*
 * Maps the stored keys of a queue element to members, so that one description reads both
 * generations of items.
 */
#include "records/legacy_queue_item.h"

namespace tolvex::records {

json::Record<LegacyQueueItem> LegacyQueueItem::describe() {
  using L = LegacyQueueItem;
  // with_default marks the non-optional members that an element may leave out: a current item has
  // a source but needs no segment_paths, and then the list stays empty. Keys are spelled apart
  // from the members, so a renamed member must keep its old key or stored elements no longer
  // match.
  return json::record<L>("LegacyQueueItem", {
                                                json::field<&L::id>("id"),
                                                json::field<&L::status>("status"),
                                                json::field<&L::source>("source"),
                                                json::field<&L::file_path>("file_path"),
                                                json::field<&L::segment_paths>("segment_paths").with_default(),
                                                json::field<&L::metadata>("metadata"),
                                                json::field<&L::created_at>("created_at"),
                                                json::field<&L::retry_count>("retry_count").with_default(),
                                                json::field<&L::recording_uploaded>("recording_uploaded").with_default(),
                                                json::field<&L::recording_id>("recording_id"),
                                                json::field<&L::owner>("owner"),
                                            });
}

}  // namespace tolvex::records
