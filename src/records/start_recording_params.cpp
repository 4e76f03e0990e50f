/*
 * Ties each member of the recording parameters to its JSON key in one table, which the json
 * functions named in the header work from.
 */
#include "records/start_recording_params.h"

namespace tolvex::records {

json::Record<StartRecordingParams> StartRecordingParams::describe() {
  using P = StartRecordingParams;
  // Built apart from the list so that its is_none test can be set before the field is copied into
  // the table. A vector has no null state, so being empty counts as none here, and skip_if_none
  // then leaves the key out.
  auto prior = json::field<&P::prior_segment_filepaths>("prior_segment_filepaths").with_default().skip_if_none();
  prior.is_none = [](const P& p) { return p.prior_segment_filepaths.empty(); };
  return json::record<P>("StartRecordingParams",
                         {
                             json::field<&P::video_target>("video_target"),
                             json::field<&P::audio_sources>("audio_sources"),
                             json::field<&P::microphone>("microphone"),
                             json::field<&P::system_output_id>("system_output_id"),
                             json::field<&P::output_path>("output_path"),
                             json::field<&P::user_event_group_id>("user_event_group_id"),
                             json::field<&P::detected_platform>("detected_platform"),
                             prior,
                         });
}

}  // namespace tolvex::records
