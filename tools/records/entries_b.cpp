// The tool's entries for the settings, onboarding, exit-state, device,
// report-list, support-ticket, live-transcription and backend records.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entry.h"
#include "json/record.h"
#include "records/api_user.h"
#include "records/audio_device.h"
#include "records/auth_state.h"
#include "records/backend_records.h"
#include "records/backend_session.h"
#include "records/exit_state.h"
#include "records/live_transcription.h"
#include "records/recent_reports.h"
#include "records/settings.h"
#include "records/support_ticket.h"
#include "records/user_metadata.h"

namespace tolvex::records_tool {
namespace {

// The deep-link address list has its own element rule.
Entry deep_link_urls_entry() {
  // The generic entry<T> picks its reader from the type alone, so the list's own text and value
  // readers are named here instead. Their results still go through write_record and debug_record,
  // so errors and output are handled as for the other entries.
  return Entry{
      "deep_link_urls",
      [](std::string_view text) { return write_record(records::read_deep_link_urls(text)); },
      [](const json::Value& value) { return write_record(records::deep_link_urls_from_value(value)); },
      [](std::string_view text) { return debug_record(records::read_deep_link_urls(text)); },
      [](const json::Value& value) { return debug_record(records::deep_link_urls_from_value(value)); },
  };
}

}  // namespace

// main appends these after entries_a and searches the joined list, so names must be unique across
// both halves, not just within this one. The name is a free string unrelated to the C++ type, and
// changing one changes what callers must type on the command line.
std::vector<Entry> entries_b() {
  using namespace records;
  std::vector<Entry> out;
  out.push_back(entry<PersistedAppSettings>("persisted_app_settings"));
  out.push_back(entry<OnboardingStep>("onboarding_step"));
  out.push_back(entry<OnboardingProgress>("onboarding_progress"));
  out.push_back(entry<UserMetadata>("user_metadata"));
  out.push_back(entry<PersistedExitState>("persisted_exit_state"));
  out.push_back(entry<AudioDevice>("audio_device"));
  out.push_back(entry<ApiRecentReportsListEntity>("api_recent_reports_list_entity"));
  // A list has its own name beside that of its element: recent_reports expects the whole list,
  // api_recent_reports_list_entity a single element. The same pairing is used for the other record
  // lists below.
  out.push_back(entry<std::vector<ApiRecentReportsListEntity>>("recent_reports"));
  out.push_back(entry<TicketFieldsResponse>("ticket_fields_response"));
  out.push_back(entry<ZendeskTicketField>("zendesk_ticket_field"));
  out.push_back(entry<ZendeskTicketFieldOption>("zendesk_ticket_field_option"));
  out.push_back(entry<CustomFieldValue>("custom_field_value"));
  out.push_back(entry<std::vector<CustomFieldValue>>("custom_fields"));
  out.push_back(entry<ResponseEnvelope>("response_envelope"));
  out.push_back(entry<TranscriptTurn>("transcript_turn"));
  out.push_back(entry<Word>("word"));
  out.push_back(entry<std::vector<Word>>("words"));
  out.push_back(entry<Body>("body"));
  out.push_back(entry<ApiUser>("api_user"));
  out.push_back(entry<BillingAccount>("billing_account"));
  out.push_back(entry<PlanTier>("plan_tier"));
  out.push_back(entry<AuthTokens>("auth_tokens"));
  out.push_back(entry<AuthState>("auth_state"));
  out.push_back(entry<LogoutReason>("logout_reason"));
  out.push_back(entry<UserEventGroup>("user_event_group"));
  out.push_back(entry<std::vector<UserEventGroup>>("user_event_groups"));
  out.push_back(entry<ApiMeetingPlatform>("api_meeting_platform"));
  out.push_back(entry<SessionState>("session_state"));
  out.push_back(entry<ProcessingStatus>("processing_status"));
  out.push_back(entry<GetSessionResp>("get_session_resp"));
  // The list name does not follow from the element's name: one element is read as
  // get_session_resp, the list as active_sessions.
  out.push_back(entry<std::vector<GetSessionResp>>("active_sessions"));
  out.push_back(entry<PresignPostResp>("presign_post_resp"));
  out.push_back(entry<ProxyPayload>("proxy_payload"));
  out.push_back(entry<ViewingReportPayload>("viewing_report_payload"));
  // Uses the helper above, as the list needs its own element rule rather than the one entry<T>
  // would apply.
  out.push_back(deep_link_urls_entry());
  // Each element has three states, true, false or no value, so an unknown position stays distinct
  // from false and later elements keep their index.
  out.push_back(entry<std::vector<std::optional<bool>>>("speaker_per_second"));
  // As above, an element without a value is distinct from an empty string and still holds its
  // place in the list.
  out.push_back(entry<std::vector<std::optional<std::string>>>("meeting_links"));
  return out;
}

}  // namespace tolvex::records_tool
