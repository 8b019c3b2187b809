/*
 * Pins down the text forms of instants and durations with fixed values, so no test depends on the
 * current time or the local time zone. Most instants are spellings of 2024-03-05 19:09:00 UTC,
 * which makes offset handling visible as a return to the same moment. The duration tests cover
 * both directions apart, then as a round trip up to the largest value.
 */
#include "platform/time.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time().PgText(), "0001-01-01 00:00:00+00");
  // Year 1 lies far before 1970, so this also exercises the negative branches of the day
  // arithmetic.
  auto parsed = Time::ParsePg("0001-01-01 00:00:00+00");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, Rfc3339DropsTrailingZerosOfTheFraction) {
  EXPECT_EQ(Time::FromUnix(1709665740, 500000000).Rfc3339(), "2024-03-05T19:09:00.5Z");
  EXPECT_EQ(Time::FromUnix(1709665740, 123456789).Rfc3339(), "2024-03-05T19:09:00.123456789Z");
  EXPECT_EQ(Time::FromUnix(1709665740).Rfc3339(), "2024-03-05T19:09:00Z");
}

TEST(Time, ParsesRfc3339WithOffsets) {
  struct Case {
    std::string_view text;
    // nullopt marks a text that must be refused.
    std::optional<std::string> utc;
  };
  const Case cases[] = {
      {"2024-03-05T19:09:00Z", "2024-03-05T19:09:00Z"},
      {"2024-03-05T21:09:00.25+02:00", "2024-03-05T19:09:00.25Z"},
      {"2024-03-05t19:09:00z", "2024-03-05T19:09:00Z"},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-03-05 19:09:00Z", std::nullopt},
      {"2024-03-05T19:09:00", std::nullopt},
      {"2024-03-05T19:09:00Zjunk", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRfc3339(c.text);
    // Stops the test on a mismatch, so that c.utc is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(t.has_value(), c.utc.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->Rfc3339(), *c.utc) << c.text;
    }
  }
}

TEST(Time, ParsesPostgresOutput) {
  auto t = Time::ParsePg("2024-03-05 19:09:00.123456+00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Rfc3339(), "2024-03-05T19:09:00.123456Z");
  // 21:39 less two and a half hours is 19:09; dropping the offset's minutes would give 19:39.
  auto shifted = Time::ParsePg("2024-03-05 21:39:00+02:30");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->Rfc3339(), "2024-03-05T19:09:00Z");
}

TEST(Duration, FormatsLikeOperatorsReadThem) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(minutes(15)), "15m0s");
  EXPECT_EQ(FormatDuration(minutes(30)), "30m0s");
  EXPECT_EQ(FormatDuration(hours(1)), "1h0m0s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(microseconds(52300)), "52.3ms");
  EXPECT_EQ(FormatDuration(nanoseconds(1250)), "1.25µs");
  EXPECT_EQ(FormatDuration(nanoseconds(850)), "850ns");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
}

TEST(Duration, ParsesSettings) {
  using namespace std::chrono;
  EXPECT_EQ(ParseDuration("15m"), minutes(15));
  EXPECT_EQ(ParseDuration("90s"), seconds(90));
  EXPECT_EQ(ParseDuration("1h30m"), minutes(90));
  EXPECT_EQ(ParseDuration("250ms"), milliseconds(250));
  EXPECT_FALSE(ParseDuration(""));
  // A bare number has an empty unit, which matches none of the known ones.
  EXPECT_FALSE(ParseDuration("15"));
  EXPECT_FALSE(ParseDuration("15x"));
}

TEST(Duration, WhatFormatWritesReadsBackExactly) {
  using namespace std::chrono;
  // The values produce fractions in ms and s, a bare ns, a nanosecond behind 100 hours, and the
  // upper limit of the range.
  for (nanoseconds d : {nanoseconds(515555000), nanoseconds(1), nanoseconds(3000000001), hours(100) + nanoseconds(7),
                        nanoseconds::max()}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
  }
  EXPECT_EQ(ParseDuration("9223372036854775807ns"), nanoseconds::max());
  // One past the signed 64-bit maximum.
  EXPECT_FALSE(ParseDuration("9223372036854775808ns"));
  // 2562047 hours still fit in 64 signed bits of nanoseconds; one more does not.
  EXPECT_FALSE(ParseDuration("2562048h"));
  // Overflows while the digits are still being read, before the unit is known.
  EXPECT_FALSE(ParseDuration("99999999999999999999ns"));
  EXPECT_FALSE(ParseDuration(".s"));
}

}  // namespace
}  // namespace platform
