/*
 * Gives the recent-report entry its field table and wraps the generic JSON calls in named
 * functions, for one entry or a whole list, from text or from a parsed value. The list functions
 * use the same table for their elements, so a change in describe() reaches them too. Reading hands
 * failures back in the Result, while writing replaces them with a fixed text.
 */
#include "records/recent_reports.h"

namespace tolvex::records {

using E = ApiRecentReportsListEntity;

json::Record<E> E::describe() {
  // The title is left out of the debug text: titles never reach the log.
  return json::record<E>("ApiRecentReportsListEntity", {
                                                           json::field<&E::session_id>("session_id"),
                                                           json::field<&E::title>("title").no_debug(),
                                                           json::field<&E::start_time>("start_time"),
                                                           json::field<&E::end_time>("end_time"),
                                                           json::field<&E::meeting_platform>("meeting_platform"),
                                                           json::field<&E::state>("state"),
                                                           json::field<&E::processing_status>("processing_status"),
                                                           json::field<&E::live_link>("live_link"),
                                                       });
}

Result<E> E::from_value(const json::Value& value) { return json::from_value<E>(value); }
Result<E> E::from_json_text(std::string_view text) { return json::from_text<E>(text); }
// A failed write comes back as an empty string, not as an error.
std::string E::to_json_text() const { return json::to_text(*this).value_or(""); }
std::string E::debug_text() const { return json::debug_text(*this); }

Result<std::vector<E>> read_recent_reports(std::string_view body) { return json::from_text<std::vector<E>>(body); }
Result<std::vector<E>> recent_reports_from_value(const json::Value& value) {
  return json::from_value<std::vector<E>>(value);
}

// Each entry is printed through its own table, so no_debug() keeps titles out of list texts too.
std::string recent_reports_debug_text(const std::vector<E>& list) { return json::debug_text(list); }

// A failed write gives "[]", the same text as an empty list, so the caller can't tell the two
// apart.
std::string recent_reports_to_json_text(const std::vector<E>& list) { return json::to_text(list).value_or("[]"); }

}  // namespace tolvex::records
