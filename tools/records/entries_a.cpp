// The tool's entries for the recording, queue, orchestrator, notification and
// window records.
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "records/capture_options.h"
#include "records/capture_state.h"
#include "records/legacy_queue_item.h"
#include "records/notification_payload.h"
#include "records/queue_item.h"
#include "records/recording_state.h"
#include "records/start_recording_params.h"
#include "records/ui_payloads.h"
#include "entry.h"

namespace tolvex::records_tool {
namespace {

// A stored queue element: read in the tolerant shape, printed as the item.
Result<records::QueueItem> convert(Result<records::LegacyQueueItem> legacy) {
  // A reading error passes through unchanged, so the tool prints the reader's own message.
  if (!legacy) return fail(legacy.error());
  // The parameter is taken by value, so the item can be moved into the conversion instead of
  // copied.
  return records::QueueItem::from_legacy(std::move(*legacy));
}

// Written by hand because entry<LegacyQueueItem> would print the legacy shape. Here all four
// functions pass through convert, so both the JSON and the debug text show a QueueItem.
Entry legacy_entry() {
  return Entry{
      "legacy_queue_item",
      [](std::string_view text) { return write_record(convert(json::from_text<records::LegacyQueueItem>(text))); },
      [](const json::Value& v) { return write_record(convert(json::from_value<records::LegacyQueueItem>(v))); },
      [](std::string_view text) { return debug_record(convert(json::from_text<records::LegacyQueueItem>(text))); },
      [](const json::Value& v) { return debug_record(convert(json::from_value<records::LegacyQueueItem>(v))); },
  };
}

}  // namespace

// The order here is the order --list prints, with entries_b following. The tool picks the first
// entry whose name matches, so a name repeated in either half would be listed but not reached. A
// name must not start with "-", since the argument loop would take it for an option.
std::vector<Entry> entries_a() {
  using namespace records;
  // Building an entry reads nothing; its functions run only when called. That lets main build the
  // list before it installs the clock and profile folder sources that reading may need.
  std::vector<Entry> out;
  out.push_back(entry<CaptureState>("capture_state"));
  out.push_back(entry<StopReason>("stop_reason"));
  out.push_back(entry<VideoTarget>("video_target"));
  out.push_back(entry<AudioSources>("audio_sources"));
  // Reads the item directly in its own shape, whereas legacy_queue_item below reads the older
  // shape and converts it; both print a QueueItem.
  out.push_back(entry<QueueItem>("queue_item"));
  out.push_back(legacy_entry());
  out.push_back(entry<UploadStatus>("upload_status"));
  out.push_back(entry<RecordingSource>("recording_source"));
  out.push_back(entry<RecordingMetadata>("recording_metadata"));
  out.push_back(entry<UploadQueueError>("upload_queue_error"));
  out.push_back(entry<UploadQueueErrorType>("upload_queue_error_type"));
  out.push_back(entry<StartRecordingParams>("start_recording_params"));
  out.push_back(entry<Session>("session"));
  out.push_back(entry<RecordingStepKey>("recording_step_key"));
  out.push_back(entry<RecordingState>("recording_state"));
  out.push_back(entry<RecordingStateBackup>("recording_state_backup"));
  out.push_back(entry<CurrentRecording>("current_recording"));
  out.push_back(entry<NotificationType>("notification_type"));
  out.push_back(entry<InteractiveNotificationPayload>("interactive_notification_payload"));
  out.push_back(entry<InteractiveNotificationPayloadData>("interactive_notification_payload_data"));
  out.push_back(entry<UiReadyEventPayload>("ui_ready_event_payload"));
  out.push_back(entry<ResizePayload>("resize_payload"));
  out.push_back(entry<SessionTitlePayload>("session_title_payload"));
  out.push_back(entry<WindowSize>("window_size"));
  out.push_back(entry<AnalyticsEventTag>("analytics_event_tag"));
  return out;
}

}  // namespace tolvex::records_tool
