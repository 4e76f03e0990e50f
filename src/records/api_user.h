// records/api_user: the backend's description of the signed-in user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"
#include "records/backend_session.h"

namespace tolvex::records {

// The user's plan. Read and written by its text; logged by its log name.
enum class PlanTier { Free, ZoomBundleTrial, ProEdu, EnterpriseEdu, Pro, Enterprise, EnterprisePlus };
[[nodiscard]] json::Enum<PlanTier> json_describe(json::type_tag<PlanTier>);

[[nodiscard]] std::string_view plan_tier_text(PlanTier plan);      // "enterprise_plus"
[[nodiscard]] std::string_view plan_tier_log_name(PlanTier plan);  // "EnterprisePlus"

struct BillingAccount {
  PlanTier plan = PlanTier::Free;

  [[nodiscard]] static json::Record<BillingAccount> describe();

  friend bool operator==(const BillingAccount&, const BillingAccount&) = default;
};

// The backend's description of the signed-in user. Read from the backend's
// snake_case keys; written in camelCase for the web UI. The written form is
// deliberately not readable back: its keys are unknown to the reader, so it
// fails with "missing field `billing_account`".
//
// Plain value; holders hand out copies.
//   auto user = ApiUser::from_json_text(body);
//   std::string ui = user->to_json_text();
struct ApiUser {
  std::string id;
  BillingAccount billing_account;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  bool gdpr = false;
  std::optional<std::string> preferred_report_language;
  std::optional<std::string> avatar_uri;
  std::optional<std::string> created_on;
  std::optional<bool> stale;
  std::optional<bool> is_email_verified;
  std::optional<bool> has_edu_email;
  std::optional<bool> is_edu_eligible;
  std::optional<bool> is_company_email;
  std::optional<bool> has_email_account;
  std::optional<std::string> workspace_id;
  std::optional<std::int64_t> recording_quota;
  std::optional<std::string> zoom_plan_type;
  std::optional<std::string> calendar_provider;
  std::optional<std::string> deployment;
  std::optional<bool> app_bundle_participant;
  std::optional<json::Value> workspace;
  std::optional<json::Value> access_permissions;
  std::optional<json::Value> alerts;
  std::optional<json::Value> edit_options;
  std::optional<json::Value> delete_access;
  std::optional<json::Value> create_access;
  std::optional<json::Value> edit_access;

  [[nodiscard]] static json::Record<ApiUser> describe();
  [[nodiscard]] static Result<ApiUser> from_json_text(std::string_view text);
  [[nodiscard]] static Result<ApiUser> from_value(const json::Value& value);
  // Compact camelCase object with all 28 members.
  [[nodiscard]] std::string to_json_text() const;
  [[nodiscard]] json::Value to_value() const;

  // The user's name for the live transcription: trimmed first and last
  // name joined by a blank, else the part of the e-mail before "@", else
  // "Desktop User".
  [[nodiscard]] std::string display_name() const;

  friend bool operator==(const ApiUser&, const ApiUser&) = default;
};

}  // namespace tolvex::records
