#pragma once
// Instants in UTC and their RFC 3339 texts.
//
// Written forms (always UTC, always "Z", never a numeric offset):
//   format_rfc3339         "2026-03-01T08:05:09Z", "2026-03-01T08:05:09.1234567Z": the
//                          fraction only when the sub-second part is not zero, as the
//                          nanoseconds in nine digits less their trailing zeros. This is
//                          the form of stored records (project times, export and import
//                          stamps).
//   format_rfc3339_millis  "2026-03-01T08:05:09.123Z": always three fraction digits, the
//                          form the web interface writes (Date.toISOString), for records
//                          the shell writes on its behalf.
// Both refuse a year outside 0..9999, which RFC 3339 cannot express.
//
// utc_now() reads CLOCK_REALTIME and keeps 100-nanosecond resolution, so a
// written fraction has at most seven digits, as stored files have always had.
//
// Accepted form (parse_rfc3339): "YYYY-MM-DD" "T" "HH:MM:SS" ["." 1*DIGIT]
// ("Z" / ("+" / "-") "HH:MM"), with a valid calendar date and time of day; "t"
// and "z" in lower case are accepted as RFC 3339 allows; any number of fraction
// digits (beyond nine they are cut off); any offset from -23:59 to +23:59;
// second 60 only where it can be a leap second (23:59:60 UTC on the last day of
// a month; it reads as 23:59:59.999999999). Nothing else: no space separator,
// no blanks around, no offset without its colon.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct timespec;

namespace lumidra {

struct UtcTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, leap seconds not counted
  std::uint32_t nanos = 0;   // 0 .. 999'999'999

  friend bool operator==(const UtcTime&, const UtcTime&) = default;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

UtcTime utc_now();
// A file time from stat(2) (st_mtim and the like), at full resolution.
UtcTime from_timespec(const struct timespec& ts);

// Whole milliseconds since the epoch (rounded towards minus infinity).
std::int64_t unix_millis(UtcTime t);
UtcTime from_unix_millis(std::int64_t millis);

// See the written forms above. The error is the reason alone (the caller wraps
// it in its own message, e.g. "生成项目时间失败：{}").
Result<std::string> format_rfc3339(UtcTime t);
Result<std::string> format_rfc3339_millis(UtcTime t);

// format_rfc3339(utc_now()).
Result<std::string> rfc3339_now();

struct Rfc3339Time {
  UtcTime utc;              // the instant, offset applied
  int offset_minutes = 0;   // as written; "Z" and "-00:00" give 0
};

std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);
inline bool is_rfc3339(std::string_view text) { return parse_rfc3339(text).has_value(); }

}  // namespace lumidra
