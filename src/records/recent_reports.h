// records/recent_reports: the entries of the recent-report polls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace tolvex::records {

// One entry of the recent-report polls, every value held as received.
// Only read, never written. Its debug text leaves `title` out so titles
// never reach the log.
//   auto list = read_recent_reports(body);   // "failed to parse recent reports: " + msg at caller
struct ApiRecentReportsListEntity {
  std::string session_id;
  std::string title;
  std::string start_time;
  std::optional<std::string> end_time;
  std::string meeting_platform;
  std::string state;
  std::optional<std::string> processing_status;
  std::optional<std::string> live_link;

  [[nodiscard]] static json::Record<ApiRecentReportsListEntity> describe();
  [[nodiscard]] static Result<ApiRecentReportsListEntity> from_value(const json::Value& value);
  [[nodiscard]] static Result<ApiRecentReportsListEntity> from_json_text(std::string_view text);
  // All eight members in declaration order (for inspection tools only).
  [[nodiscard]] std::string to_json_text() const;
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const ApiRecentReportsListEntity&, const ApiRecentReportsListEntity&) = default;
};

// A whole poll answer: one JSON array of entries; the first failing entry
// fails the list.
[[nodiscard]] Result<std::vector<ApiRecentReportsListEntity>> read_recent_reports(std::string_view body);
[[nodiscard]] Result<std::vector<ApiRecentReportsListEntity>> recent_reports_from_value(const json::Value& value);
// "[" + entries' debug texts joined by ", " + "]".
[[nodiscard]] std::string recent_reports_debug_text(const std::vector<ApiRecentReportsListEntity>& list);
[[nodiscard]] std::string recent_reports_to_json_text(const std::vector<ApiRecentReportsListEntity>& list);

}  // namespace tolvex::records
