/*
 * Checks the title parser against known instants and against titles it must refuse. The first test
 * keeps to UTC titles, whose result does not depend on the machine's zone. The second fixes the
 * process time zone through TZ, because other abbreviations are looked up in the local zone.
 */
#include "scraper/tweet_date.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace scraper {
namespace {

TEST(ParseTweetDate, Formats) {
  struct Case {
    std::string_view title;
    std::optional<std::string_view> want;
  };
  // The accepted rows cover letter case in the month, padded numbers, both readings of 12 and hour
  // 0; the refused ones each break one part of the form or name a day that does not exist.
  const Case cases[] = {
      {"Mar 5, 2024 · 7:09 PM UTC", "2024-03-05T19:09:00Z"},
      {"Jun 9, 2026 · 1:53 AM UTC", "2026-06-09T01:53:00Z"},
      {"MAR 05, 2024 · 07:09 PM UTC", "2024-03-05T19:09:00Z"},
      {"mar 5, 2024 · 7:09 PM UTC", "2024-03-05T19:09:00Z"},
      {"Jan 1, 2024 · 12:00 AM UTC", "2024-01-01T00:00:00Z"},
      {"Jan 1, 2024 · 12:30 PM UTC", "2024-01-01T12:30:00Z"},
      {"Jan 1, 2024 · 0:30 AM UTC", "2024-01-01T00:30:00Z"},
      {"Feb 29, 2024 · 9:05 AM UTC", "2024-02-29T09:05:00Z"},
      {"Feb 29, 2023 · 9:05 AM UTC", std::nullopt},
      {"Feb 30, 2024 · 1:00 PM UTC", std::nullopt},
      {"Apr 0, 2024 · 1:00 PM UTC", std::nullopt},
      {"Mar 5, 2024 · 13:09 PM UTC", std::nullopt},
      {"Mar 5, 2024 · 7:60 PM UTC", std::nullopt},
      {"Mar 5, 2024 · 7:9 PM UTC", std::nullopt},
      {"Mar 5, 2024 · 7:09 pm UTC", std::nullopt},
      {"Mar 5, 2024 · 7:09 PM utc", std::nullopt},
      {"Mar 5, 2024 · 7:09 PM UTC ", std::nullopt},
      {"Mar 5, 2024 · 7:09 PM UTCX", std::nullopt},
      {"Mar 5, 2024 · 7:09 PM", std::nullopt},
      {"Mar 5, 2024 - 7:09 PM UTC", std::nullopt},
      {"Mar 5, 24 · 7:09 PM UTC", std::nullopt},
      {"March 5, 2024 · 7:09 PM UTC", std::nullopt},
      {"7:09 PM · Mar 5, 2024 UTC", std::nullopt},
      {"27/4/2019, 05:45:08", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = detail::ParseTweetDate(c.title);
    // Both must agree on having a value before either is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.title;
    if (got) {
      EXPECT_EQ(got->Rfc3339(), *c.want) << c.title;
    }
  }
}

// Sets the process time zone for one test and puts the old one back.
class LocalZone {
 public:
  // The old value is copied because setenv may invalidate the pointer getenv returned.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
    }
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so tzset has to follow each change.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A TZ that was not set is removed again, since an empty TZ is a different setting.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ParseTweetDate, OtherZonesTakeTheLocalOffsetOfThatAbbreviation) {
  // Eight hours west of UTC, with summer time from the second Sunday of March to the first of
  // November. It must live until the last parse of the test.
  LocalZone zone("PST8PDT,M3.2.0,M11.1.0");
  struct Case {
    std::string_view title;
    std::string_view want;
  };
  const Case cases[] = {
      {"Jan 5, 2024 · 7:09 PM PST", "2024-01-06T03:09:00Z"},
      {"Jul 5, 2024 · 7:09 PM PDT", "2024-07-06T02:09:00Z"},
      // The local zone knows PST even where it is not in effect.
      {"Jul 5, 2024 · 7:09 PM PST", "2024-07-06T03:09:00Z"},
      // Abbreviations the local zone does not use read as offset zero.
      {"Jan 5, 2024 · 7:09 PM CEST", "2024-01-05T19:09:00Z"},
      {"Jan 5, 2024 · 7:09 PM EST", "2024-01-05T19:09:00Z"},
      {"Jan 5, 2024 · 7:09 PM UTC", "2024-01-05T19:09:00Z"},
  };
  for (const auto& c : cases) {
    auto got = detail::ParseTweetDate(c.title);
    ASSERT_TRUE(got) << c.title;
    EXPECT_EQ(got->Rfc3339(), c.want) << c.title;
  }
  // Too short, four letters not ending in T, and lower case: the shape test refuses these before a
  // lookup.
  for (std::string_view bad : {"Jan 5, 2024 · 7:09 PM PS", "Jan 5, 2024 · 7:09 PM PSTX", "Jan 5, 2024 · 7:09 PM Pst"}) {
    EXPECT_FALSE(detail::ParseTweetDate(bad)) << bad;
  }
}

}  // namespace
}  // namespace scraper
