/*
 * Maps the backend's account data between JSON and plain structs and derives a display name from
 * it. The describe tables tie JSON texts to members and enum values, and the reading and writing
 * functions only hand the type to the json library, which works from those tables. An ApiUser
 * holds a BillingAccount, which holds a PlanTier, so reading a user runs through all three tables.
 */
#include "records/api_user.h"

#include <cstdint>

#include "base/text.h"

namespace tolvex::records {

json::Enum<PlanTier> json_describe(json::type_tag<PlanTier>) {
  using P = PlanTier;
  // Each row holds the JSON text, the value and the log name, in that order. A new plan needs a
  // row here, since both text functions below get their answer from this table.
  return json::enumeration<P>("PlanTier", {
                                              {"free", P::Free, "Free"},
                                              {"zoom_bundle_trial", P::ZoomBundleTrial, "ZoomBundleTrial"},
                                              {"pro_edu", P::ProEdu, "ProEdu"},
                                              {"enterprise_edu", P::EnterpriseEdu, "EnterpriseEdu"},
                                              {"pro", P::Pro, "Pro"},
                                              {"enterprise", P::Enterprise, "Enterprise"},
                                              {"enterprise_plus", P::EnterprisePlus, "EnterprisePlus"},
                                          });
}

std::string_view plan_tier_text(PlanTier plan) { return json::enum_text(plan); }

std::string_view plan_tier_log_name(PlanTier plan) {
  return json::variant_debug_name(plan);
}

json::Record<BillingAccount> BillingAccount::describe() {
  return json::record<BillingAccount>("BillingAccount", {json::field<&BillingAccount::plan>("plan")});
}

// write_as stands only where the two spellings differ: gdpr serves both ways, while first_name
// comes in and firstName goes out. id is a text member but goes through the NumberOrString codec
// instead of the plain string one.
json::Record<ApiUser> ApiUser::describe() {
  using U = ApiUser;
  // Read with the backend's snake_case keys, written with camelCase ones; the
  // written keys are not read back.
  return json::record<U>(
      "ApiUser",
      {
          json::field<&U::id, NumberOrString>("id"),
          json::field<&U::billing_account>("billing_account").write_as("billingAccount"),
          json::field<&U::email>("email"),
          json::field<&U::first_name>("first_name").write_as("firstName"),
          json::field<&U::last_name>("last_name").write_as("lastName"),
          json::field<&U::gdpr>("gdpr"),
          json::field<&U::preferred_report_language>("preferred_report_language").write_as("preferredReportLanguage"),
          json::field<&U::avatar_uri>("avatar_uri").write_as("avatarUri"),
          json::field<&U::created_on>("created_on").write_as("createdOn"),
          json::field<&U::stale>("stale"),
          json::field<&U::is_email_verified>("is_email_verified").write_as("isEmailVerified"),
          json::field<&U::has_edu_email>("has_edu_email").write_as("hasEduEmail"),
          json::field<&U::is_edu_eligible>("is_edu_eligible").write_as("isEduEligible"),
          json::field<&U::is_company_email>("is_company_email").write_as("isCompanyEmail"),
          json::field<&U::has_email_account>("has_email_account").write_as("hasEmailAccount"),
          json::field<&U::workspace_id>("workspace_id").write_as("workspaceId"),
          json::field<&U::recording_quota>("recording_quota").write_as("recordingQuota"),
          json::field<&U::zoom_plan_type>("zoom_plan_type").write_as("zoomPlanType"),
          json::field<&U::calendar_provider>("calendar_provider").write_as("calendarProvider"),
          json::field<&U::deployment>("deployment"),
          json::field<&U::app_bundle_participant>("app_bundle_participant").write_as("appBundleParticipant"),
          json::field<&U::workspace>("workspace"),
          json::field<&U::access_permissions>("access_permissions").write_as("accessPermissions"),
          json::field<&U::alerts>("alerts"),
          json::field<&U::edit_options>("edit_options").write_as("editOptions"),
          json::field<&U::delete_access>("delete_access").write_as("deleteAccess"),
          json::field<&U::create_access>("create_access").write_as("createAccess"),
          json::field<&U::edit_access>("edit_access").write_as("editAccess"),
      });
}

Result<ApiUser> ApiUser::from_json_text(std::string_view text) { return json::from_text<ApiUser>(text); }
Result<ApiUser> ApiUser::from_value(const json::Value& value) { return json::from_value<ApiUser>(value); }
// No paths inside: writing cannot fail.
std::string ApiUser::to_json_text() const { return json::to_text(*this).value_or(""); }
// Should writing fail all the same, the caller gets JSON null here and an empty text from
// to_json_text, not an error.
json::Value ApiUser::to_value() const { return json::to_value(*this).value_or(json::Value()); }

std::string ApiUser::display_name() const {
  // An absent name and one made only of blanks both become empty here, so the tests below need not
  // tell them apart.
  const std::string_view first = first_name ? unicode_trim(*first_name) : std::string_view();
  const std::string_view last = last_name ? unicode_trim(*last_name) : std::string_view();
  if (!first.empty() || !last.empty()) {
    std::string name(first);
    // The blank goes in only between two non-empty parts: " Ada " without a last name gives "Ada",
    // with "Byron" it gives "Ada Byron".
    if (!first.empty() && !last.empty()) name.push_back(' ');
    name.append(last);
    return name;
  }
  // Reached only when both names are empty. The fixed name stands for an absent e-mail; one that
  // is present but empty gives an empty name.
  if (!email) return "Desktop User";
  return email->substr(0, email->find('@'));
}

}  // namespace tolvex::records
