/*
 * Converts between instants, held as seconds and nanoseconds since 1970, and their RFC 3339 texts.
 * Formatting splits the seconds into a day number and a time of day, turns the day number into a
 * calendar date, and prints the fields. Parsing goes the other way: it checks the fixed-width
 * fields first, then reads the fraction and offset with a moving position, and finally subtracts
 * the offset. Divisions that may meet times before 1970 round downwards, so the remainder is never
 * negative.
 */
#include "common/timestamp.h"

#include <time.h>

#include <cstdio>

namespace lumidra {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 135080 of the era becomes 135080 - 92 + 3
  // - 0 = 134991, which gives year 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Plain division truncates towards zero. One second before the epoch, -1 / 86400 would give day 0;
// the correction makes it day -1, leaving second 86399 of that day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Fields {
  Civil date;
  unsigned hour, minute, second;
};

Result<Fields> split(UtcTime t) {
  std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  std::int64_t rem = t.seconds - days * kSecondsPerDay;
  Fields f{civil_from_days(days), static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
           static_cast<unsigned>(rem % 60)};
  if (t.nanos > 999'999'999u) return make_error("时间的纳秒部分超出范围");
  // The limit also keeps the year at the four digits that base_text() pads to.
  if (f.date.year < 0 || f.date.year > 9999)
    return make_error("年份 " + std::to_string(f.date.year) + " 超出 RFC 3339 可表示的范围（0 到 9999）");
  return f;
}

std::string base_text(const Fields& f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(f.date.year), f.date.month,
                f.date.day, f.hour, f.minute, f.second);
  return buf;
}

// Fixed-width decimal field; false when `s` is not all digits there.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

UtcTime utc_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  UtcTime t = from_timespec(ts);
  // Cuts down to a multiple of 100, without rounding: 123456789 becomes 123456700.
  t.nanos = t.nanos / 100 * 100;
  return t;
}

UtcTime from_timespec(const struct timespec& ts) {
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::int64_t unix_millis(UtcTime t) { return t.seconds * 1000 + t.nanos / 1'000'000; }

UtcTime from_unix_millis(std::int64_t millis) {
  std::int64_t s = floor_div(millis, 1000);
  // For -1 ms, s is -1 and the rest is 999 ms, so nanos stays in range as 999000000.
  return {s, static_cast<std::uint32_t>((millis - s * 1000) * 1'000'000)};
}

Result<std::string> format_rfc3339(UtcTime t) {
  LUMIDRA_TRY(Fields f, split(t));
  std::string out = base_text(f);
  if (t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", t.nanos);
    // Since nanos is not zero, a nonzero digit stops the trimming before it reaches the point:
    // 120000000 gives ".12".
    std::string_view v(frac);
    while (v.back() == '0') v.remove_suffix(1);
    out.append(v);
  }
  out.push_back('Z');
  return out;
}

Result<std::string> format_rfc3339_millis(UtcTime t) {
  LUMIDRA_TRY(Fields f, split(t));
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%03uZ", t.nanos / 1'000'000);
  return base_text(f) + frac;
}

Result<std::string> rfc3339_now() { return format_rfc3339(utc_now()); }

std::optional<Rfc3339Time> parse_rfc3339(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // The shortest valid text has 20 characters. Testing the size before the first direct index
  // keeps the separator reads in bounds, and s[19] below as well.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t first = pos;
    // ".5" adds 5 * 100000000. After nine digits the scale has dropped to 0, so further digits are
    // consumed but add nothing.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = static_cast<int>(oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // The seconds are left out for now, so that the leap-second test can compare against the start
  // of a minute.
  std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60;
  // Local time is ahead of UTC for a positive offset: 10:00 at +08:00 (480 minutes) is 02:00 UTC.
  std::int64_t utc = local - static_cast<std::int64_t>(offset) * 60;
  if (second == 60) {
    // A leap second can only be the last second of a UTC month.
    std::int64_t days = floor_div(utc, kSecondsPerDay);
    Civil c = civil_from_days(days);
    // The test is made in UTC, so 08:59:60+09:00 on the first of a month passes: it is 23:59:60
    // UTC on the last day of the month before.
    if (utc - days * kSecondsPerDay != 23 * 3600 + 59 * 60 || c.day != days_in_month(c.year, c.month))
      return std::nullopt;
    return Rfc3339Time{{utc + 59, 999'999'999}, offset};
  }
  return Rfc3339Time{{utc + second, nanos}, offset};
}

}  // namespace lumidra
