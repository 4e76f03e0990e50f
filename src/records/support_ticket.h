// records/support_ticket: the custom fields of support tickets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace tolvex::records {

// One choice of a ticket field.
struct ZendeskTicketFieldOption {
  std::string name;
  std::string value;

  [[nodiscard]] static json::Record<ZendeskTicketFieldOption> describe();
  friend bool operator==(const ZendeskTicketFieldOption&, const ZendeskTicketFieldOption&) = default;
};

// One custom field of the support form, as the backend lists it.
struct ZendeskTicketField {
  std::uint64_t id = 0;
  std::string title;
  std::vector<ZendeskTicketFieldOption> options;

  [[nodiscard]] static json::Record<ZendeskTicketField> describe();

  friend bool operator==(const ZendeskTicketField&, const ZendeskTicketField&) = default;
};

// The ticket-fields answer; only read. The web UI gets its `fields` alone.
//   auto r = TicketFieldsResponse::from_json_text(body);
//   if (r) answer = ticket_fields_to_json_text(r->fields);
struct TicketFieldsResponse {
  std::vector<ZendeskTicketField> fields;

  [[nodiscard]] static json::Record<TicketFieldsResponse> describe();

  [[nodiscard]] static Result<TicketFieldsResponse> from_json_text(std::string_view text);
  [[nodiscard]] static Result<TicketFieldsResponse> from_value(const json::Value& value);

  friend bool operator==(const TicketFieldsResponse&, const TicketFieldsResponse&) = default;
};

// Compact JSON array of fields, each {"id","title","options"}.
[[nodiscard]] std::string ticket_fields_to_json_text(const std::vector<ZendeskTicketField>& fields);

// The user's answer to one custom field; read from the web UI, written into
// the ticket request.
struct CustomFieldValue {
  std::uint64_t id = 0;
  std::string value;

  [[nodiscard]] static json::Record<CustomFieldValue> describe();
  friend bool operator==(const CustomFieldValue&, const CustomFieldValue&) = default;
};

// The optional `customFields` argument: absent or null gives none, an array
// gives the list, anything else fails.
[[nodiscard]] Result<std::optional<std::vector<CustomFieldValue>>> custom_fields_from_value(
    const json::Value* value);
[[nodiscard]] Result<std::vector<CustomFieldValue>> custom_fields_from_json_text(std::string_view text);
// The `custom_fields` part: [{"id":1,"value":"x"},...].
[[nodiscard]] std::string custom_fields_to_json_text(const std::vector<CustomFieldValue>& fields);

}  // namespace tolvex::records
