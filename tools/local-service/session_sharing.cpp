// Report sharing of a session: who can open the report (the owner, and the
// attendees of the linked calendar meeting once it is shared), the switch that
// shares or unshares it, and the control call that sets a session's opt-out and
// report-content flags.
#include "service.h"
#include "service_util.h"

namespace tolvex::local_service {

namespace {

// An attendee's address: the text itself, or an object's "email".
std::optional<std::string> attendee_email(const json::Value& attendee) {
  if (attendee.is_string()) return *attendee.as_string();
  if (const auto* object = attendee.as_object()) return string_member(*object, "email");
  return std::nullopt;
}

}  // namespace

const json::Object* Service::linked_group(const json::Object& session) const {
  const auto id = string_member(session, "user_event_group_id");
  if (!id) return nullptr;
  for (const json::Value& group : user_event_groups_) {
    const auto* object = group.as_object();
    if (object == nullptr) continue;
    const json::Value* gid = object->find("id");
    if (gid == nullptr) continue;
    const std::string text = gid->is_string() ? *gid->as_string() : gid->as_i64() ? std::to_string(*gid->as_i64()) : "";
    if (text == *id) return object;
  }
  return nullptr;
}

// The owner first, then (while shared) every attendee of the linked meeting
// other than the owner.
json::Array Service::access_list(const json::Object& session) const {
  const std::string owner = string_member(session, "user_id").value_or(std::string(kDefaultUserId));
  json::Array out{json::Object{{"user_id", owner}, {"role", "owner"}}};
  if (!bool_member(session, "shared")) return out;
  const json::Object* group = linked_group(session);
  const json::Value* attendees = group ? group->find("attendees") : nullptr;
  if (attendees == nullptr || !attendees->is_array()) return out;
  const auto user = users_.find(owner);
  const auto own_email = user == users_.end() ? std::nullopt : string_member(user->second, "email");
  for (const json::Value& attendee : *attendees->as_array()) {
    const auto email = attendee_email(attendee);
    if (!email || email == own_email) continue;
    out.push_back(json::Object{{"email", *email}, {"role", "viewer"}});
  }
  return out;
}

Reply Service::get_session_access(const Request&, const Captures& captures, const std::string&) {
  const auto it = sessions_.find(captures[0]);
  if (it == sessions_.end()) return not_found();
  return json_reply(200, json::Object{{"access", access_list(it->second)}});
}

Reply Service::share_session(const Request& request, const Captures& captures, const std::string&) {
  const auto it = sessions_.find(captures[0]);
  if (it == sessions_.end()) return not_found();
  auto body = body_object(request);
  if (!body) return error_reply(400, body.error().message());
  const json::Value* share = body->find("share");
  if (share == nullptr || !share->is_bool()) return error_reply(400, "share must be true or false");
  it->second.set("shared", *share->as_bool());
  return json_reply(200, json::Object{{"access", access_list(it->second)}});
}

Reply Service::set_session_flags(const Captures& captures, json::Object& body) {
  const auto it = sessions_.find(captures[0]);
  if (it == sessions_.end()) return not_found();
  for (const char* key : {"opt_out", "report_content"}) {
    const json::Value* v = body.find(key);
    if (v != nullptr && !v->is_bool()) return error_reply(400, std::string(key) + " must be true or false");
  }
  for (const char* key : {"opt_out", "report_content"}) {
    if (const json::Value* v = body.find(key)) it->second.set(key, *v);
  }
  return Reply::empty(204);
}

}  // namespace tolvex::local_service
