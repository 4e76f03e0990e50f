/*
 * Ties the permission flags and the exit state to their JSON forms. The two description functions
 * hold the keys and texts once, and the conversions below pass through the json templates that use
 * them, so reading and writing change together. Readers hand a failure back in a Result; the text
 * writers turn one into an empty string.
 */
#include "records/exit_state.h"

namespace tolvex::records {

json::Record<PermissionsState> PermissionsState::describe() {
  using P = PermissionsState;
  return json::record<P>("PermissionsState", {
                                                 json::field<&P::microphone_granted>("microphone_granted"),
                                                 json::field<&P::system_audio_granted>("system_audio_granted"),
                                             });
}

json::Enum<PersistedExitState> json_describe(json::type_tag<PersistedExitState>) {
  return json::enumeration<PersistedExitState>("PersistedExitState",
                                               {
                                                   {"clean_shutdown", PersistedExitState::clean_shutdown},
                                                   {"run_in_progress", PersistedExitState::run_in_progress},
                                               });
}

std::string PermissionsState::serialize(bool microphone_granted, bool system_audio_granted) {
  // The aggregate fills the members in declaration order and both are bool, so swapping them in
  // the struct would still compile and silently exchange the two flags.
  return PermissionsState{microphone_granted, system_audio_granted}.to_json_text();
}

std::string PermissionsState::to_json_text() const { return json::to_text(*this).value_or(""); }

bool PermissionsState::stored_flag(const json::Value* value) {
  // The null test must come first, since a missing key arrives as a null pointer.
  return value != nullptr && value->as_bool().value_or(false);
}

std::string_view exit_state_name(PersistedExitState state) { return json::enum_text(state); }

Result<PersistedExitState> exit_state_from_value(const json::Value& value) {
  return json::from_value<PersistedExitState>(value);
}

Result<PersistedExitState> exit_state_from_json_text(std::string_view text) {
  return json::from_text<PersistedExitState>(text);
}

json::Value exit_state_to_value(PersistedExitState state) { return json::Value(exit_state_name(state)); }

std::string exit_state_to_json_text(PersistedExitState state) { return json::to_text(state).value_or(""); }

}  // namespace tolvex::records
