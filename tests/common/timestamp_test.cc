/*
 * Checks how UTC instants, held as whole seconds plus nanoseconds, turn into RFC 3339 text and
 * back. The first table drives both directions, formatting a value and then parsing the result, so
 * a change to one side shows against the other. Later tables take parsing alone, with accepted
 * spellings and refused ones. Formatting reports failure through a result with a message, while
 * parsing gives an empty optional. Many cases share one base instant and vary a single detail of
 * it.
 */
#include "common/timestamp.h"

#include <gtest/gtest.h>

#include <ctime>

namespace lumidra {
namespace {

constexpr std::int64_t k20260301 = 1772352309;  // 2026-03-01T08:05:09Z

// The plain writer drops trailing zeros, so 500000000 ns gives ".5" and 123456700 ns gives
// ".1234567". The millisecond writer keeps three digits and cuts instead of rounding, so 999999999
// ns stays ".999" and cannot spill into the next second.
TEST(Timestamp, WritesAFractionOnlyWhenNotZero) {
  struct Case {
    UtcTime t;
    const char* text;
    const char* millis;
  } cases[] = {
      {{k20260301, 0}, "2026-03-01T08:05:09Z", "2026-03-01T08:05:09.000Z"},
      {{k20260301, 123456700}, "2026-03-01T08:05:09.1234567Z", "2026-03-01T08:05:09.123Z"},
      {{k20260301, 500000000}, "2026-03-01T08:05:09.5Z", "2026-03-01T08:05:09.500Z"},
      {{k20260301, 1}, "2026-03-01T08:05:09.000000001Z", "2026-03-01T08:05:09.000Z"},
      {{k20260301, 999999999}, "2026-03-01T08:05:09.999999999Z", "2026-03-01T08:05:09.999Z"},
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000Z"},
      {{951825600, 0}, "2000-02-29T12:00:00Z", "2000-02-29T12:00:00.000Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = format_rfc3339(c.t);
    ASSERT_TRUE(text.ok()) << text.message();
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(format_rfc3339_millis(c.t).value(), c.millis);
    auto back = parse_rfc3339(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->utc, c.t);
    EXPECT_EQ(back->offset_minutes, 0);
  }
}

// The two instants lie one second outside the years 0000 to 9999, the range four digits can hold.
// A nanosecond count of 1'000'000'000 is a full second, so it is refused instead of carried over.
TEST(Timestamp, RefusesYearsRfc3339CannotWrite) {
  for (UtcTime t : {UtcTime{253402300800, 0}, UtcTime{-62167219201, 0}}) {
    auto text = format_rfc3339(t);
    ASSERT_FALSE(text.ok());
    EXPECT_FALSE(text.message().empty());
    EXPECT_FALSE(format_rfc3339_millis(t).ok());
  }
  EXPECT_FALSE(format_rfc3339(UtcTime{0, 1'000'000'000}).ok());
}

TEST(Timestamp, NowHasTheWrittenShape) {
  UtcTime before = utc_now();
  auto text = rfc3339_now();
  ASSERT_TRUE(text.ok());
  // The clock value is a multiple of 100 ns, which is what bounds the length of the written
  // fraction below.
  EXPECT_EQ(before.nanos % 100, 0u);
  auto parsed = parse_rfc3339(*text);
  ASSERT_TRUE(parsed);
  EXPECT_GE(parsed->utc, before);
  EXPECT_EQ(text->back(), 'Z');
  // At most seven fraction digits: "YYYY-MM-DDTHH:MM:SS" + "." + 7 + "Z".
  EXPECT_LE(text->size(), 28u);
}

TEST(Timestamp, MillisecondsSinceTheEpoch) {
  EXPECT_EQ(unix_millis({k20260301, 123456700}), k20260301 * 1000 + 123);
  // Nanoseconds count forward even before 1970: -1 s plus 500'000'000 ns is -1000 + 500 = -500 ms.
  // Going back, the seconds must therefore round down to -1, not towards 0.
  EXPECT_EQ(unix_millis({-1, 500'000'000}), -500);
  EXPECT_EQ(from_unix_millis(-500), (UtcTime{-1, 500'000'000}));
  EXPECT_EQ(from_unix_millis(1772352309123), (UtcTime{k20260301, 123'000'000}));
  timespec ts{};
  ts.tv_sec = k20260301;
  ts.tv_nsec = 123456789;
  EXPECT_EQ(from_timespec(ts), (UtcTime{k20260301, 123456789}));
}

// The offset is subtracted to reach UTC and also kept in minutes: 16:05:09+08:00 is 08:05:09 UTC
// with 8 * 60 = 480. Digits past the ninth are cut. A leap second has no second count of its own,
// so it becomes the last nanosecond of 23:59:59 and loses its own fraction. It is recognised after
// conversion to UTC, which is why 07:59:60+08:00 passes.
TEST(Timestamp, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    UtcTime utc;
    int offset;
  } cases[] = {
      {"2026-03-01T08:05:09+00:00", {k20260301, 0}, 0},
      {"2026-03-01T08:05:09-00:00", {k20260301, 0}, 0},
      {"2026-03-01T16:05:09+08:00", {k20260301, 0}, 480},
      {"2026-03-01T02:35:09-05:30", {k20260301, 0}, -330},
      {"2026-03-02T07:04:09+22:59", {k20260301, 0}, 1379},
      {"2026-03-01t08:05:09z", {k20260301, 0}, 0},
      {"2026-03-01T08:05:09.1Z", {k20260301, 100000000}, 0},
      {"2026-03-01T08:05:09.123Z", {k20260301, 123000000}, 0},
      {"2026-03-01T08:05:09.1234567890123Z", {k20260301, 123456789}, 0},
      {"2026-03-01T08:05:09.000Z", {k20260301, 0}, 0},
      {"2016-12-31T23:59:60Z", {1483228799, 999999999}, 0},
      {"2017-01-01T07:59:60+08:00", {1483228799, 999999999}, 480},
      {"2015-06-30T23:59:60.5Z", {1435708799, 999999999}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->utc, c.utc);
    EXPECT_EQ(parsed->offset_minutes, c.offset);
    EXPECT_TRUE(is_rfc3339(c.text));
  }
}

// A second of 60 needs both the right time and the right day: 22:59:60 on 31 December and 23:59:60
// on 30 December both fail. The whole text must match, so one trailing space is enough for a
// refusal.
TEST(Timestamp, RefusesWhatIsNotAnRfc3339DateTime) {
  const char* refused[] = {
      "",
      "刚刚",
      "2026-03-01",
      "2026-03-01T08:05:09",
      "2026-03-01 08:05:09Z",
      "2026-03-01T08:05Z",
      "2026-3-01T08:05:09Z",
      "26-03-01T08:05:09Z",
      "+2026-03-01T08:05:09Z",
      "2026-13-01T08:05:09Z",
      "2026-00-01T08:05:09Z",
      "2026-02-29T08:05:09Z",
      "1900-02-29T08:05:09Z",
      "2026-04-31T08:05:09Z",
      "2026-03-00T08:05:09Z",
      "2026-03-01T24:00:00Z",
      "2026-03-01T08:60:09Z",
      "2026-03-01T08:05:61Z",
      "2026-03-01T08:05:60Z",   // not a possible leap second
      "2016-12-31T22:59:60Z",
      "2016-12-30T23:59:60Z",
      "2026-03-01T08:05:09.Z",
      "2026-03-01T08:05:09,5Z",
      "2026-03-01T08:05:09+0800",
      "2026-03-01T08:05:09+08",
      "2026-03-01T08:05:09+24:00",
      "2026-03-01T08:05:09+08:60",
      "2026-03-01T08:05:09UTC",
      "2026-03-01T08:05:09Z ",
      " 2026-03-01T08:05:09Z",
      "2026-03-01T08:05:09ZZ",
      "2026-03-01T08:05:09+08:00Z",
      "2026-03-01T08:05:0aZ",
      "2026-03-01T08:05:09.12a3Z",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text).has_value());
  }
}

}  // namespace
}  // namespace lumidra
