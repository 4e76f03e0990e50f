/*
 * Checks the four written date-time formats, the two parsers and the replaceable clock. Times are
 * built from calendar parts, formatted or parsed, and compared as instants at nanosecond
 * resolution. The supported range is tested at both ends, since a small offset or fraction can
 * push an instant past it. The clock test changes state that outlives it, so it restores the
 * source before it ends.
 */
#include "records/date_time.h"

#include <gtest/gtest.h>

#include <date/date.h>

namespace tolvex::records {
namespace {

using namespace std::chrono_literals;

// Midnight UTC of the given day plus the time within the day. The date is not validated here, so
// callers must pass a real day inside the nanosecond range.
UtcTime at(int y, unsigned mo, unsigned d, std::chrono::nanoseconds in_day) {
  return UtcTime{date::sys_days{date::year{y} / date::month{mo} / date::day{d}}} + in_day;
}

// A whole second, so the amount a test adds becomes the entire fractional part.
const UtcTime kBase = at(2024, 5, 1, 9h + 30min);

TEST(RecordTimeTest, WrittenForms) {
  struct Case {
    const char* label;
    std::chrono::nanoseconds fraction;
    const char* queue;
    const char* event_group;
    const char* notification;
    const char* reminder;
  };
  // The queue form has six fraction digits in each row and the reminder form three. The
  // event-group and notification forms use none, three, six or nine, as few as hold the value, and
  // differ in ending with Z or +00:00. Surplus digits are cut, not rounded: 123456789 ns gives
  // .123456 in the queue form, where rounding would give .123457, and 1 us gives .000 in the
  // reminder form.
  const Case cases[] = {
      {"whole second", 0ns, "2024-05-01T09:30:00.000000+00:00", "2024-05-01T09:30:00Z",
       "2024-05-01T09:30:00+00:00", "2024-05-01T09:30:00.000Z"},
      {"milliseconds", 250ms, "2024-05-01T09:30:00.250000+00:00", "2024-05-01T09:30:00.250Z",
       "2024-05-01T09:30:00.250+00:00", "2024-05-01T09:30:00.250Z"},
      {"microseconds", 1us, "2024-05-01T09:30:00.000001+00:00", "2024-05-01T09:30:00.000001Z",
       "2024-05-01T09:30:00.000001+00:00", "2024-05-01T09:30:00.000Z"},
      {"nanoseconds", 123456789ns, "2024-05-01T09:30:00.123456+00:00", "2024-05-01T09:30:00.123456789Z",
       "2024-05-01T09:30:00.123456789+00:00", "2024-05-01T09:30:00.123Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const UtcTime t = kBase + c.fraction;
    EXPECT_EQ(format_queue_time(t), c.queue);
    EXPECT_EQ(format_event_group_time(t), c.event_group);
    EXPECT_EQ(format_notification_time(t), c.notification);
    EXPECT_EQ(format_reminder_time(t), c.reminder);
  }
}

TEST(RecordTimeTest, BeforeTheEpochCountsDownFromTheDay) {
  // The count is negative here, so day and second must round down. Truncating toward zero would
  // choose second 0 of 1970 and leave a fraction of -1 ms.
  const UtcTime t = UtcTime{} - 1ms;
  EXPECT_EQ(format_event_group_time(t), "1969-12-31T23:59:59.999Z");
}

TEST(RecordTimeTest, FlexibleDateTimeAcceptedForms) {
  const UtcTime expected = at(2024, 5, 1, 9h + 30min + 15s);
  // Offsets are subtracted, so 11:30:15+02:00 becomes 09:30:15, and text without a zone is taken
  // as UTC. A blank or lower-case t may stand for T, and z for Z.
  const char* same_instant[] = {
      "2024-05-01T11:30:15+02:00", "2024-05-01T09:30:15Z",        "2024-05-01T04:30:15-05:00",
      "2024-05-01 09:30:15",       "2024-05-01T09:30:15.000",     "2024-05-01T09:30:15",
      "2024-05-01 09:30:15.0",     "2024-05-01t09:30:15z",        "2024-05-01 09:30:15Z",
  };
  for (const char* text : same_instant) {
    SCOPED_TRACE(text);
    auto t = parse_flexible_datetime(text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(*t, expected);
  }
}

TEST(RecordTimeTest, FlexibleDateTimeFractions) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds fraction;
  };
  // Digits count by position, so .5 is 500 ms and not 5 ns.
  const Case cases[] = {
      {"2024-05-01T09:30:15.5Z", 500ms},
      {"2024-05-01T09:30:15.123456789Z", 123456789ns},
      {"2024-05-01T09:30:15.1234567891Z", 123456789ns},  // RFC 3339: extra digits dropped
      {"2024-05-01 09:30:15.000001", 1us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_flexible_datetime(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, at(2024, 5, 1, 9h + 30min + 15s) + c.fraction);
  }
}

TEST(RecordTimeTest, FlexibleDateTimeRefusals) {
  // One message covers each of these causes, so callers cannot tell a bad shape from an impossible
  // day. Hour 24 is refused, and a decimal point needs at least one digit after it.
  const char* refused[] = {
      "2024-05-01",                       // date alone
      "01/05/2024 09:30:15",              // day first with slashes
      "2024-05-01 09:30:15.1234567891",   // zone-less fraction of ten digits
      "2024-05-01T09:30:15+0200",         // offset without colon: no pattern consumes it
      "2024-05-01T09:30:15 ",             // trailing blank
      "2024-02-30T09:30:15Z",             // no such day
      "2024-05-01T24:00:00Z",
      "2024-05-01T09:30:15.",
      "",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto t = parse_flexible_datetime(text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "unrecognized datetime format");
  }
}

TEST(RecordTimeTest, WrittenFormsReadBack) {
  const UtcTime t = kBase + 123456789ns;
  // These two forms keep all nine digits and return the same instant. The next two come back
  // shortened to 123456 us and 123 ms.
  EXPECT_EQ(parse_rfc3339(format_event_group_time(t)).value(), t);
  EXPECT_EQ(parse_rfc3339(format_notification_time(t)).value(), t);
  EXPECT_EQ(parse_rfc3339(format_queue_time(t)).value(), kBase + 123456us);
  EXPECT_EQ(parse_rfc3339(format_reminder_time(t)).value(), kBase + 123ms);
}

// Every date-time reads back as written or is refused: nanoseconds since the
// epoch hold 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
TEST(RecordTimeTest, FarDatesReadBackOrAreRefused) {
  const std::string out_of_range =
      "date-time outside the supported range 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z";
  struct Case {
    const char* text;
    const char* written;  // null: refused as out of range
  };
  // The limit applies to the instant after the offset is removed, not to the clock reading in the
  // text. 2262-04-12T00:47:16.854775807+01:00 reads past the end but is exactly the maximum, while
  // 22:47:16.854775808-01:00 on the day before is one nanosecond too late. With year 9999 and
  // -23:59, or year 0 and +23:59, removing the offset even leaves the four-digit years.
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-12T00:47:16.854775807+01:00", "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-11 23:47:16.854775807", "2262-04-11T23:47:16.854775807Z"},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
      {"1677-09-20T23:12:43.145224192-01:00", "1677-09-21T00:12:43.145224192Z"},
      {"1677-09-21T00:12:43.145224192", "1677-09-21T00:12:43.145224192Z"},
      {"1900-02-28T23:59:59.5Z", "1900-02-28T23:59:59.500Z"},
      {"2200-12-31T23:59:59Z", "2200-12-31T23:59:59Z"},
      {"2262-04-11T23:47:16.854775808Z", nullptr},
      {"2262-04-11T22:47:16.854775808-01:00", nullptr},
      {"2262-04-12T00:00:00Z", nullptr},
      {"1677-09-21T00:12:43.145224191Z", nullptr},
      {"1677-09-21T00:12:43.145224192+00:01", nullptr},
      {"1677-09-21 00:12:43.145224191", nullptr},
      {"9999-12-31T23:59:59Z", nullptr},
      {"9999-12-31T23:59:59.999999999-23:59", nullptr},
      {"9999-12-31T23:59:59", nullptr},
      {"0000-01-01T00:00:00Z", nullptr},
      {"0000-01-01T00:00:00+23:59", nullptr},
      {"0000-01-01 00:00:00", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_flexible_datetime(c.text);
    if (c.written == nullptr) {
      // The streamed time is evaluated only if the assertion fails, which is when t does hold a
      // value.
      ASSERT_FALSE(t.has_value()) << format_event_group_time(*t);
      EXPECT_EQ(t.error().message(), out_of_range);
      // A refused text leaves no value, so the dereferences below must not be reached.
      continue;
    }
    // The minimum is second -9223372037 plus 145224192 ns. That whole second times 10^9 is already
    // below the 64-bit range although the sum fits, so the order of the arithmetic matters when
    // parsing it.
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(format_event_group_time(*t), c.written);
    EXPECT_EQ(parse_rfc3339(c.written).value(), *t);
  }
  // The strict parser reports the same range error, so this failure is distinct from an
  // unrecognized format.
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z").error().message(), out_of_range);

  // The ends of the range in every written form.
  EXPECT_EQ(format_event_group_time(UtcTime::min()), "1677-09-21T00:12:43.145224192Z");
  // Midnight of this day, and even the start of this second, lie before the minimum and do not fit
  // in UtcTime. Formatting has to split off day and second without storing either as nanoseconds.
  EXPECT_EQ(format_queue_time(UtcTime::min()), "1677-09-21T00:12:43.145224+00:00");
  EXPECT_EQ(format_reminder_time(UtcTime::min()), "1677-09-21T00:12:43.145Z");
  EXPECT_EQ(format_notification_time(UtcTime::max()), "2262-04-11T23:47:16.854775807+00:00");
}

TEST(RecordTimeTest, NowSourceIsReplaceable) {
  // Expects the epoch, so this relies on no earlier test leaving a source installed.
  EXPECT_EQ(utc_now(), std::chrono::system_clock::time_point{});
  set_utc_now_source([] { return std::chrono::system_clock::time_point{std::chrono::seconds{1700000000}}; });
  EXPECT_EQ(utc_now().time_since_epoch(), std::chrono::seconds{1700000000});
  // Null removes the source. Without this step later callers of utc_now() would keep getting
  // 1700000000 seconds.
  set_utc_now_source(nullptr);
  EXPECT_EQ(utc_now(), std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace tolvex::records
