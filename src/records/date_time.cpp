#include "records/date_time.h"

#include <date/date.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace tolvex::records {
namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kOutOfRange =
    "date-time outside the supported range 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z";

struct Parts {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;  // 0 .. 999'999'999
};

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Splits into whole seconds and the nanoseconds after them on integers: the
// chrono floor of an instant near the lower end of the range would pass
// through a value that nanoseconds cannot hold.
Parts split(UtcTime t) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  const date::sys_seconds instant{std::chrono::seconds{secs}};
  const auto days = std::chrono::floor<date::days>(instant);
  const date::year_month_day ymd{days};
  const auto total = (instant - days).count();
  Parts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<unsigned>(ymd.month());
  p.day = static_cast<unsigned>(ymd.day());
  p.hour = static_cast<unsigned>(total / 3600);
  p.minute = static_cast<unsigned>((total / 60) % 60);
  p.second = static_cast<unsigned>(total % 60);
  p.nanos = nanos;
  return p;
}

// A date and time read from text, before any offset: seconds since the epoch
// as if it were UTC (every year 0000-9999 fits) and the fraction.
struct ReadTime {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;  // 0 .. 999'999'999
};

// The instant, when nanoseconds since the epoch can hold it.
std::optional<UtcTime> to_utc_time(const ReadTime& t) {
  // Before the epoch the fraction counts back from the next second, so that
  // the lowest instants do not pass through a product below the range.
  std::int64_t seconds = t.seconds;
  std::int64_t nanos = t.nanos;
  if (seconds < 0 && nanos > 0) {
    ++seconds;
    nanos -= kNanosPerSecond;
  }
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return std::nullopt;
  }
  return UtcTime{nanoseconds{ns}};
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
  [[nodiscard]] char peek() const { return done() ? '\0' : text_[pos_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(std::size_t n, unsigned& out) {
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
      if (count < 9) v = v * 10 + (peek() - '0');
      ++count;
      ++pos_;
    }
    if (count == 0 || count > max_digits) return false;
    for (std::size_t i = count; i < 9; ++i) v *= 10;
    nanos = v;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "YYYY-MM-DD" + separator + "HH:MM:SS" (+ optional fraction), range-checked.
bool read_date_time(Cursor& c, bool (*separator)(Cursor&), std::size_t max_fraction, ReadTime& out) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.eat('-') || !c.digits(2, month) || !c.eat('-') || !c.digits(2, day))
    return false;
  if (!separator(c)) return false;
  if (!c.digits(2, hour) || !c.eat(':') || !c.digits(2, minute) || !c.eat(':') || !c.digits(2, second))
    return false;
  std::int64_t nanos = 0;
  if (c.eat('.') && !c.fraction(max_fraction, nanos)) return false;
  const date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{month}, date::day{day}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return false;
  const auto day_seconds = std::chrono::duration_cast<std::chrono::seconds>(date::sys_days{ymd}.time_since_epoch());
  out.seconds = day_seconds.count() + static_cast<std::int64_t>(hour * 3600 + minute * 60 + second);
  out.nanos = nanos;
  return true;
}

bool rfc3339_separator(Cursor& c) { return c.eat('T') || c.eat('t') || c.eat(' '); }
bool blank_separator(Cursor& c) { return c.eat(' '); }
bool t_separator(Cursor& c) { return c.eat('T'); }

bool zone_less(std::string_view text, bool (*separator)(Cursor&), ReadTime& out) {
  Cursor c(text);
  return read_date_time(c, separator, 9, out) && c.done();
}

std::chrono::system_clock::time_point epoch_source() { return {}; }

std::atomic<UtcNowSource> g_now_source{&epoch_source};

}  // namespace

std::string format_queue_time(UtcTime t) {
  const Parts p = split(t);
  return base_text(p) + fixed_fraction(p.nanos, 6) + "+00:00";
}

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

namespace {

constexpr std::string_view kInvalidRfc3339 = "invalid RFC 3339 date-time";

// The text as RFC 3339 in UTC seconds; nullopt when it is not that form.
std::optional<ReadTime> read_rfc3339(std::string_view text) {
  Cursor c(text);
  ReadTime t;
  if (!read_date_time(c, &rfc3339_separator, SIZE_MAX, t)) return std::nullopt;
  if (c.eat('Z') || c.eat('z')) {
    if (c.done()) return t;
    return std::nullopt;
  }
  const char sign = c.peek();
  if (sign != '+' && sign != '-') return std::nullopt;
  c.eat(sign);
  unsigned oh = 0, om = 0;
  if (!c.digits(2, oh) || !c.eat(':') || !c.digits(2, om) || !c.done() || oh > 23 || om > 59) return std::nullopt;
  const auto offset = static_cast<std::int64_t>(oh * 3600 + om * 60);
  t.seconds += sign == '+' ? -offset : offset;
  return t;
}

Result<UtcTime> in_range(const ReadTime& t) {
  if (auto utc = to_utc_time(t)) return *utc;
  return fail(std::string(kOutOfRange));
}

}  // namespace

Result<UtcTime> parse_rfc3339(std::string_view text) {
  if (auto t = read_rfc3339(text)) return in_range(*t);
  return fail(std::string(kInvalidRfc3339));
}

Result<UtcTime> parse_flexible_datetime(std::string_view text) {
  if (auto t = read_rfc3339(text)) return in_range(*t);
  ReadTime out;
  if (zone_less(text, &blank_separator, out)) return in_range(out);
  if (zone_less(text, &t_separator, out)) return in_range(out);
  return fail("unrecognized datetime format");
}

void set_utc_now_source(UtcNowSource source) {
  g_now_source.store(source != nullptr ? source : &epoch_source);
}

std::chrono::system_clock::time_point utc_now() { return g_now_source.load()(); }

}  // namespace tolvex::records
