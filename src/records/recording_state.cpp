/*
 * Describes the orchestrator's recording state once and nests that table in two outer records: the
 * stored backup and the current-flow answer. A field added to RecordingState therefore shows up in
 * both. The meeting has a codec of its own that changes only its debug text, and an absent flow is
 * answered before the JSON layer is reached.
 */
#include "records/recording_state.h"

namespace tolvex::records {
namespace {

// The associated meeting, shown in debug texts by its id only.
struct AssociatedEventCodec : json::Codec<std::optional<UserEventGroup>> {
  // Hides the inherited debug() only; read and write stay those of the optional event, so the JSON
  // forms keep the whole meeting.
  static void debug(std::string& out, const std::optional<UserEventGroup>& v) {
    // Printing an optional id, not a bare string, keeps "no meeting" distinct from a meeting whose
    // id is empty.
    std::optional<std::string> id;
    if (v) id = v->id;
    json::append_debug(out, id);
  }
};

}  // namespace

json::Enum<RecordingStepKey> json_describe(json::type_tag<RecordingStepKey>) {
  using K = RecordingStepKey;
  // These texts serve both the stored backup and display_text's log lines, so changing one alters
  // the log and stops older backups with that step from reading.
  return json::enumeration<K>("RecordingStepKey", {
                                                      {"RequestPermissions", K::RequestPermissions},
                                                      {"SessionCreation", K::SessionCreation},
                                                      {"StartRecording", K::StartRecording},
                                                      {"Recording", K::Recording},
                                                      {"SaveRecording", K::SaveRecording},
                                                  });
}

std::string_view display_text(RecordingStepKey step) { return json::enum_text(step); }

json::Tagged<Session, decltype(Session::value)> Session::describe() {
  // Tags follow the variant's order: the string (the session id) is "Online", the empty struct is
  // "Offline".
  return json::tagged("Session", &Session::value, {"Online", "Offline"});
}

json::Record<RecordingState> RecordingState::describe() {
  using R = RecordingState;
  // Only recording_file_paths is marked with_default(): a stored state without that key reads with
  // an empty list.
  return json::record<R>(
      "RecordingState",
      {
          json::field<&R::session>("session"),
          json::field<&R::microphone_input_device>("microphone_input_device"),
          json::field<&R::recording_start_time>("recording_start_time"),
          json::field<&R::associated_event, AssociatedEventCodec>("associated_event"),
          json::field<&R::recording_file_paths>("recording_file_paths").with_default(),
          json::field<&R::detected_platform>("detected_platform"),
      });
}

json::Record<RecordingStateBackup> RecordingStateBackup::describe() {
  using B = RecordingStateBackup;
  return json::record<B>("RecordingStateBackup", {
                                                     json::field<&B::current_step>("current_step"),
                                                     json::field<&B::saved_at>("saved_at"),
                                                     json::field<&B::recovery_attempts_count>("recovery_attempts_count"),
                                                     json::field<&B::recording_state>("recording_state"),
                                                 });
}

json::Record<CurrentRecording> CurrentRecording::describe() {
  using C = CurrentRecording;
  return json::record<C>("CurrentRecording", {
                                                 json::field<&C::current_step>("current_step"),
                                                 json::field<&C::recording_state>("recording_state"),
                                             });
}

Result<std::string> current_recording_to_json_text(const std::optional<CurrentRecording>& current) {
  // No flow is a normal answer, so it gives the JSON text null as a success; an error can come
  // only from writing a present record.
  if (!current) return std::string("null");
  return json::to_text(*current);
}

}  // namespace tolvex::records
