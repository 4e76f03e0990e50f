/*
 * Maps the recording manager's states to tagged JSON and back. The outer describe() names the
 * states, and each state with members adds its own list; Idle and Stopping have no members and so
 * no list. Nested members such as params and stop_reason follow the descriptions of their own
 * types, so a change there also changes the stored state.
 */
#include "records/capture_state.h"

namespace tolvex::records {

using S = CaptureState;

json::Record<S::Recording> S::Recording::describe() {
  using R = S::Recording;
  return json::struct_variant<R>("CaptureState", "Recording",
                                 {
                             json::field<&R::started_at_unix_ms>("started_at_unix_ms"),
                             json::field<&R::session_id>("session_id").skip_if_none(),
                             json::field<&R::offline_id>("offline_id").skip_if_none(),
                             json::field<&R::recording_filepath>("recording_filepath"),
                             json::field<&R::params>("params"),
                         });
}

json::Record<S::Stopped> S::Stopped::describe() {
  using T = S::Stopped;
  // Repeats the start time, ids and params because the variant drops the Recording once it holds a
  // Stopped. The path key is plural here and holds a list, where Recording has a single path.
  return json::struct_variant<T>("CaptureState", "Stopped",
                                 {
                             json::field<&T::recording_filepaths>("recording_filepaths"),
                             json::field<&T::metadata>("metadata"),
                             json::field<&T::started_at_unix_ms>("started_at_unix_ms"),
                             json::field<&T::session_id>("session_id").skip_if_none(),
                             json::field<&T::offline_id>("offline_id").skip_if_none(),
                             json::field<&T::params>("params"),
                             json::field<&T::stop_reason>("stop_reason").skip_if_none(),
                         });
}

json::Record<S::Error> S::Error::describe() {
  return json::struct_variant<S::Error>("CaptureState", "Error", {json::field<&S::Error::message>("message")});
}

json::Record<S::Cancelled> S::Cancelled::describe() {
  return json::struct_variant<S::Cancelled>("CaptureState", "Cancelled",
                                            {json::field<&S::Cancelled::reason>("reason")});
}

json::Tagged<S, decltype(S::value)> S::describe() {
  // The order must match the alternatives of `value`: index 3 is Stopped in both. A state inserted
  // at different places would shift the tags after it.
  return json::tagged("CaptureState", &S::value, {"Idle", "Recording", "Stopping", "Stopped", "Error", "Cancelled"});
}

}  // namespace tolvex::records
