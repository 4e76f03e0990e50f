/*
 * Turns UTC time points into four text forms, parses date-time text back, and hands out the
 * current time from a replaceable source. The formatters share split and base_text and differ only
 * in the fraction and the zone suffix. The parsers move a Cursor through read_date_time, which
 * checks the ranges and builds the time, and then deal with whatever follows it. The source is the
 * one piece of shared state; until one is set, utc_now returns the epoch.
 */
#include "records/time.h"

#include <date/date.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace tolvex::records {
namespace {

using std::chrono::nanoseconds;

struct Parts {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;  // 0 .. 999'999'999
};

// Rounds down to the day first, so the time of day is not negative even before 1970: one second
// before the epoch becomes 1969-12-31 with 86399 seconds left, which gives 23:59:59.
Parts split(UtcTime t) {
  const auto days = std::chrono::floor<date::days>(t);
  const date::year_month_day ymd{days};
  const auto in_day = t - days;
  const auto secs = std::chrono::floor<std::chrono::seconds>(in_day);
  Parts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<unsigned>(ymd.month());
  p.day = static_cast<unsigned>(ymd.day());
  const auto total = secs.count();
  p.hour = static_cast<unsigned>(total / 3600);
  p.minute = static_cast<unsigned>((total / 60) % 60);
  p.second = static_cast<unsigned>(total % 60);
  // The raw tick count is stored as nanoseconds, so this relies on UtcTime counting in
  // nanoseconds.
  p.nanos = (in_day - secs).count();
  return p;
}

std::string base_text(const Parts& p) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

// ".ddd", ".dddddd" or ".ddddddddd": the fewest groups of three that are exact;
// nothing for a zero fraction.
std::string short_fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  char buf[32];
  if (nanos % 1'000'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
  } else if (nanos % 1'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
  } else {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  }
  return buf;
}

// Cuts the fraction to the given number of digits without rounding, so 999'999'999 with 3 digits
// gives ".999" and nothing has to carry into the seconds. The width pads with leading zeros:
// 5'000'000 with 3 digits is divided six times down to 5 and printed as ".005".
std::string fixed_fraction(std::int64_t nanos, int digits) {
  std::int64_t value = nanos;
  for (int i = digits; i < 9; ++i) value /= 10;
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%0*lld", digits, static_cast<long long>(value));
  return buf;
}

// A small cursor over the text for the fixed-width date-time grammar.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  [[nodiscard]] bool done() const { return pos_ == text_.size(); }
  // The '\0' returned at the end equals none of the characters the callers pass to eat, so eat
  // fails there without moving past the text.
  [[nodiscard]] char peek() const { return done() ? '\0' : text_[pos_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(std::size_t n, unsigned& out) {
    // The position and `out` change only after all the digits have been accepted, so a failed call
    // leaves both as they were.
    if (text_.size() - pos_ < n) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // A run of digits (at least one) as nanoseconds; digits past the ninth are
  // dropped; more than `max_digits` digits fail.
  bool fraction(std::size_t max_digits, std::int64_t& nanos) {
    std::size_t count = 0;
    std::int64_t v = 0;
    while (!done() && peek() >= '0' && peek() <= '9') {
      // Stopping at nine digits keeps the value from overflowing however long the run is; later
      // digits are still counted and stepped over.
      if (count < 9) v = v * 10 + (peek() - '0');
      ++count;
      ++pos_;
    }
    if (count == 0 || count > max_digits) return false;
    // Scales a short run up to nanoseconds: ".5" reads 5 with a count of 1, and eight
    // multiplications give 500'000'000.
    for (std::size_t i = count; i < 9; ++i) v *= 10;
    nanos = v;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "YYYY-MM-DD" + separator + "HH:MM:SS" (+ optional fraction), range-checked.
bool read_date_time(Cursor& c, bool (*separator)(Cursor&), std::size_t max_fraction, UtcTime& out) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.eat('-') || !c.digits(2, month) || !c.eat('-') || !c.digits(2, day))
    return false;
  if (!separator(c)) return false;
  if (!c.digits(2, hour) || !c.eat(':') || !c.digits(2, minute) || !c.eat(':') || !c.digits(2, second))
    return false;
  std::int64_t nanos = 0;
  // The fraction may be missing, but a dot with no digit after it fails.
  if (c.eat('.') && !c.fraction(max_fraction, nanos)) return false;
  const date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{month}, date::day{day}};
  // Refuses days the month does not have, such as 30 February, and also second 60, so leap seconds
  // are not accepted. `out` is written only once this has passed.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return false;
  out = UtcTime{date::sys_days{ymd}} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
        std::chrono::seconds{second} + nanoseconds{nanos};
  return true;
}

bool rfc3339_separator(Cursor& c) { return c.eat('T') || c.eat('t') || c.eat(' '); }
bool blank_separator(Cursor& c) { return c.eat(' '); }
bool t_separator(Cursor& c) { return c.eat('T'); }

bool zone_less(std::string_view text, bool (*separator)(Cursor&), UtcTime& out) {
  Cursor c(text);
  // Text left over after the time fails the call although `out` is already written, so callers use
  // `out` only on true.
  return read_date_time(c, separator, 9, out) && c.done();
}

std::chrono::system_clock::time_point epoch_source() { return {}; }

std::atomic<UtcNowSource> g_now_source{&epoch_source};

}  // namespace

// Always six fraction digits: 1.5 seconds after the epoch gives
// "1970-01-01T00:00:01.500000+00:00".
std::string format_queue_time(UtcTime t) {
  const Parts p = split(t);
  return base_text(p) + fixed_fraction(p.nanos, 6) + "+00:00";
}

// The fraction's length varies with the value: 1.5 seconds after the epoch ends in "01.500Z", a
// whole second in "01Z".
std::string format_event_group_time(UtcTime t) {
  const Parts p = split(t);
  return base_text(p) + short_fraction(p.nanos) + "Z";
}

std::string format_notification_time(UtcTime t) {
  const Parts p = split(t);
  return base_text(p) + short_fraction(p.nanos) + "+00:00";
}

std::string format_reminder_time(UtcTime t) {
  const Parts p = split(t);
  return base_text(p) + fixed_fraction(p.nanos, 3) + "Z";
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  UtcTime local{};
  // SIZE_MAX lifts the limit on fraction digits; those past the ninth are dropped.
  if (!read_date_time(c, &rfc3339_separator, SIZE_MAX, local)) return fail("invalid RFC 3339 date-time");
  if (c.eat('Z') || c.eat('z')) {
    if (c.done()) return local;
    return fail("invalid RFC 3339 date-time");
  }
  const char sign = c.peek();
  if (sign != '+' && sign != '-') return fail("invalid RFC 3339 date-time");
  c.eat(sign);
  unsigned oh = 0, om = 0;
  if (!c.digits(2, oh) || !c.eat(':') || !c.digits(2, om) || !c.done() || oh > 23 || om > 59)
    return fail("invalid RFC 3339 date-time");
  const auto offset = std::chrono::hours{oh} + std::chrono::minutes{om};
  // The text holds local time, so the offset is taken away to reach UTC: 12:00 at +02:00 is 10:00.
  return sign == '+' ? local - offset : local + offset;
}

Result<UtcTime> parse_flexible_datetime(std::string_view text) {
  // This form needs a zone and the two below refuse one, so no text fits more than one of them.
  // Without a zone the time is taken as UTC.
  if (auto t = parse_rfc3339(text)) return *t;
  UtcTime out{};
  if (zone_less(text, &blank_separator, out)) return out;
  if (zone_less(text, &t_separator, out)) return out;
  return fail("unrecognized datetime format");
}

void set_utc_now_source(UtcNowSource source) {
  // Null puts the epoch source back, so the stored pointer is never null and utc_now can call it
  // unchecked.
  g_now_source.store(source != nullptr ? source : &epoch_source);
}

std::chrono::system_clock::time_point utc_now() { return g_now_source.load()(); }

}  // namespace tolvex::records
