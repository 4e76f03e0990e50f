/*
 * Describes the support ticket records once each and builds the reading and writing functions on
 * those descriptions. Readers pass a failure on as a Result, while the two text writers return a
 * plain string.
 */
#include "records/support_ticket.h"

namespace tolvex::records {

using O = ZendeskTicketFieldOption;
using F = ZendeskTicketField;
using T = TicketFieldsResponse;
using C = CustomFieldValue;

json::Record<O> O::describe() {
  return json::record<O>("ZendeskTicketFieldOption", {json::field<&O::name>("name"), json::field<&O::value>("value")});
}

json::Record<F> F::describe() {
  return json::record<F>("ZendeskTicketField", {
                                                   json::field<&F::id>("id"),
                                                   json::field<&F::title>("title"),
                                                   json::field<&F::options>("options"),
                                               });
}

json::Record<T> T::describe() { return json::record<T>("TicketFieldsResponse", {json::field<&T::fields>("fields")}); }

json::Record<C> C::describe() {
  return json::record<C>("CustomFieldValue", {json::field<&C::id>("id"), json::field<&C::value>("value")});
}

Result<T> T::from_json_text(std::string_view text) { return json::from_text<T>(text); }
Result<T> T::from_value(const json::Value& value) { return json::from_value<T>(value); }

// A failed conversion gives the text of an empty array, so the caller always has an array to send
// on but cannot tell that case from an empty list.
std::string ticket_fields_to_json_text(const std::vector<F>& fields) { return json::to_text(fields).value_or("[]"); }

Result<std::optional<std::vector<C>>> custom_fields_from_value(const json::Value* value) {
  // The null test has to come before the dereference below. It returns a successful Result holding
  // an empty optional, so callers check twice: first for an error, then for a list.
  if (value == nullptr) return std::optional<std::vector<C>>();
  return json::from_value<std::optional<std::vector<C>>>(*value);
}

Result<std::vector<C>> custom_fields_from_json_text(std::string_view text) {
  return json::from_text<std::vector<C>>(text);
}

std::string custom_fields_to_json_text(const std::vector<C>& fields) { return json::to_text(fields).value_or("[]"); }

}  // namespace tolvex::records
