// The integration catalogue and the meeting assistant.
#include <string>

#include "service.h"
#include "service_util.h"

namespace tolvex::local_service {

// Holds the list of integrations in one member, which reset_integrations fills with four defaults,
// set_integrations replaces and list_integrations returns. The meeting assistant call stands
// apart: it checks its input and answers without touching the list.
void Service::reset_integrations() {
  integrations_ = {{"google_calendar", "calendar"},
                   {"microsoft_calendar", "calendar"},
                   {"slack", "other"},
                   {"hubspot", "other"}};
}

Reply Service::list_integrations(const Request&, const Captures&, const std::string&) {
  json::Array list;
  for (const Integration& integration : integrations_) {
    list.emplace_back(json::Object{
        {"id", integration.id},
        {"kind", integration.kind},
        {"connected", integration.connected},
        {"admin_block_reason",
         integration.admin_block_reason ? json::Value(*integration.admin_block_reason) : json::Value()}});
  }
  return json_reply(200, json::Object{{"integrations", std::move(list)}});
}

// Stores nothing. The 201 answer only repeats the address and the user it was called for.
Reply Service::add_meeting_assistant(const Request& request, const Captures&, const std::string& user_id) {
  auto body = body_object(request);
  if (!body) return error_reply(400, body.error().message());
  const auto url = string_member(*body, "meeting_url");
  if (!url || url->empty()) return error_reply(400, "\"meeting_url\" must be a non-empty text");
  return json_reply(201, json::Object{{"meeting_url", *url}, {"user_id", user_id}});
}

Reply Service::set_integrations(const Captures&, json::Object& body) {
  const json::Value* list = body.find("integrations");
  if (list == nullptr || !list->is_array()) return error_reply(400, "give \"integrations\" as an array");
  // The new list is built aside, so a bad entry refuses the request and leaves the current
  // integrations untouched.
  std::vector<Integration> given;
  for (const json::Value& entry : *list->as_array()) {
    const json::Object* fields = entry.as_object();
    if (fields == nullptr) return error_reply(400, "an integration must be an object");
    Integration integration;
    const auto id = string_member(*fields, "id");
    if (!id || id->empty()) return error_reply(400, "an integration needs an \"id\"");
    integration.id = *id;
    integration.kind = string_member(*fields, "kind").value_or("other");
    // Runs after the default is filled in, so a missing kind passes as "other".
    if (integration.kind != "calendar" && integration.kind != "other") {
      return error_reply(400, "\"kind\" must be \"calendar\" or \"other\"");
    }
    integration.connected = bool_member(*fields, "connected");
    // A missing reason and a null one both mean that there is none, which matches what
    // list_integrations writes.
    if (const json::Value* reason = fields->find("admin_block_reason"); reason != nullptr && !reason->is_null()) {
      if (reason->as_string() == nullptr) return error_reply(400, "\"admin_block_reason\" must be a text or null");
      integration.admin_block_reason = *reason->as_string();
    }
    given.push_back(std::move(integration));
  }
  // Replaces the list as a whole: an integration not named in the request is gone, and an empty
  // array removes them all.
  integrations_ = std::move(given);
  return Reply::empty(204);
}

}  // namespace tolvex::local_service
