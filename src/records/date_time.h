// records/date_time: the RFC 3339 forms the records write, the tolerant date-time
// reading rule of the backend's timestamps, and the records' source of "now".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::records {

// A UTC instant with nanosecond resolution: 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z. The readers refuse a date-time outside it.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Queue metadata form: UTC, exactly six fraction digits (truncated), "+00:00".
//   format_queue_time(t) == "2024-05-01T09:30:00.250000+00:00"
[[nodiscard]] std::string format_queue_time(UtcTime t);

// Calendar meeting form: UTC, "Z", a fraction only when it is not zero, in 3, 6
// or 9 digits (the fewest that are exact).
//   "2024-05-01T09:30:00Z", "2024-05-01T09:30:00.250Z", "...00.000001Z"
[[nodiscard]] std::string format_event_group_time(UtcTime t);

// Notification start-time form: UTC, "+00:00", a fraction only when it is not
// zero, in 3, 6 or 9 digits.
//   "2024-05-01T09:30:00+00:00", "2024-05-01T09:30:00.250+00:00"
[[nodiscard]] std::string format_notification_time(UtcTime t);

// Recording-reminder form: UTC, always three fraction digits, "Z".
//   "2024-05-01T09:30:00.250Z"
[[nodiscard]] std::string format_reminder_time(UtcTime t);

// Reads an RFC 3339 date-time with a zone ("Z"/"z" or a numeric offset) and
// converts it to UTC. The date and time may be separated by "T", "t" or one
// blank; fraction digits beyond nine are dropped. Fails with "invalid RFC 3339
// date-time", or with "date-time outside the supported range ..." for an
// instant that UtcTime cannot hold.
[[nodiscard]] Result<UtcTime> parse_rfc3339(std::string_view text);

// The backend's timestamp rule: RFC 3339 with any offset, else
// "%Y-%m-%d %H:%M:%S%.f", else "%Y-%m-%dT%H:%M:%S%.f" (both taken as UTC, "%.f"
// an optional dot and one to nine digits, the whole text consumed); otherwise
// fails with "unrecognized datetime format". A form that matches but names an
// instant outside UtcTime's range fails with "date-time outside the supported
// range ...".
[[nodiscard]] Result<UtcTime> parse_flexible_datetime(std::string_view text);

// The current UTC time as the record readers see it (a stored error given as
// plain text is stamped with it). The records module does not read clocks: the
// application installs its clock here at start-up, tests a fixed time. Until
// one is installed the source answers the Unix epoch.
//   records::set_utc_now_source([] { return runtime::clock().utc_now(); });
using UtcNowSource = std::chrono::system_clock::time_point (*)();
void set_utc_now_source(UtcNowSource source);
[[nodiscard]] std::chrono::system_clock::time_point utc_now();

}  // namespace tolvex::records
