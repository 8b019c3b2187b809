/*
 * Reads a date title from left to right with a cursor, and the first piece that does not fit ends
 * the parse with nullopt. The month, day, year and clock time are first counted as seconds as if
 * they were UTC, and the zone at the end then decides what is subtracted. For a zone other than
 * UTC that depends on the process's local time zone, so one title can give different instants
 * under different TZ settings.
 */
#include "scraper/tweet_date.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "platform/text.hpp"

namespace scraper::detail {
namespace {

using platform::Time;

// Each advance follows a match, so pos stays within s and substr cannot throw. Digits may leave
// pos moved when it fails, so a failed read must end the parse.
struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  bool Literal(std::string_view lit) {
    if (s.substr(pos).starts_with(lit)) {
      pos += lit.size();
      return true;
    }
    return false;
  }
  bool IsDigit(std::size_t at) const { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }
  // One or two digits.
  bool Number12(int& out) {
    if (!IsDigit(pos)) {
      return false;
    }
    out = s[pos++] - '0';
    if (IsDigit(pos)) {
      out = out * 10 + (s[pos++] - '0');
    }
    return true;
  }
  // Takes exactly n digits; one more is left for the next literal to refuse.
  bool Digits(std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!IsDigit(pos)) {
        return false;
      }
      out = out * 10 + (s[pos++] - '0');
    }
    return true;
  }
  std::string_view Rest() const { return s.substr(pos); }
};

// "March" passes here, but the cursor then stands at "ch", where the caller wants a space.
bool ReadMonth(Cursor& c, int& month) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string_view word = c.s.substr(c.pos, 3);
  if (word.size() != 3) {
    return false;
  }
  for (int i = 0; i < 12; ++i) {
    if (platform::text::EqualFold(word, kMonths[i])) {
      month = i + 1;
      c.pos += 3;
      return true;
    }
  }
  return false;
}

// The shapes zone abbreviations take: three capitals (PST), four ending in T (CEST) or WITA, five
// ending in T (ACWST), and the two mixed-case ones ChST and MeST.
bool IsZoneAbbreviation(std::string_view z) {
  if (z == "ChST" || z == "MeST" || z == "WITA") {
    return true;
  }
  if (z.size() < 3 || z.size() > 5) {
    return false;
  }
  for (char ch : z) {
    if (ch < 'A' || ch > 'Z') {
      return false;
    }
  }
  return z.size() == 3 || z.back() == 'T';
}

// The offset the local zone uses under `abbr` around the civil time `wall` (read as if UTC):
// preferably the one in effect at the instant it would denote, else any seen within a year of it.
std::optional<long> LocalOffsetFor(std::string_view abbr, std::int64_t wall) {
  auto local = [](std::int64_t at, std::tm& tm) {
    std::time_t t = static_cast<std::time_t>(at);
    return localtime_r(&t, &tm) != nullptr && tm.tm_zone != nullptr;
  };
  constexpr std::int64_t kDay = 86400;
  std::vector<long> offsets;
  // Daily steps over a year on either side meet both the standard and the summer abbreviation.
  for (std::int64_t day = -366; day <= 366; ++day) {
    std::tm tm{};
    if (local(wall + day * kDay, tm) && abbr == tm.tm_zone &&
        std::find(offsets.begin(), offsets.end(), tm.tm_gmtoff) == offsets.end()) {
      offsets.push_back(tm.tm_gmtoff);
    }
  }
  // An abbreviation may have stood for several offsets, so each is tried at the instant it would
  // give.
  for (long offset : offsets) {
    std::tm tm{};
    if (local(wall - offset, tm) && abbr == tm.tm_zone) {
      return tm.tm_gmtoff;
    }
  }
  if (!offsets.empty()) {
    return offsets.front();
  }
  return std::nullopt;
}

}  // namespace

std::optional<Time> ParseTweetDate(std::string_view title) {
  Cursor c{title};
  int month = 0;
  int day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  if (!ReadMonth(c, month) || !c.Literal(" ") || !c.Number12(day) || !c.Literal(", ") || !c.Digits(4, year) ||
      !c.Literal(" \xC2\xB7 ") || !c.Number12(hour) || !c.Literal(":") || !c.Digits(2, minute) || !c.Literal(" ")) {
    return std::nullopt;
  }
  bool pm = false;
  if (c.Literal("PM")) {
    pm = true;
  } else if (!c.Literal("AM")) {
    return std::nullopt;
  }
  if (!c.Literal(" ") || hour > 12 || minute > 59 ||
      !platform::IsValidDate(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) {
    return std::nullopt;
  }
  // 12 AM becomes 0, 12 PM stays 12, and 7 PM becomes 19.
  if (pm && hour < 12) {
    hour += 12;
  } else if (!pm && hour == 12) {
    hour = 0;
  }
  std::int64_t wall = platform::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60;
  std::string_view zone = c.Rest();
  // UTC is settled before the shape test, which would let "UTCT" through.
  if (zone.starts_with("UTC")) {
    return zone.size() == 3 ? std::optional<Time>(Time::FromUnix(wall)) : std::nullopt;
  }
  if (!IsZoneAbbreviation(zone)) {
    return std::nullopt;
  }
  // Offsets count seconds east of UTC: PST's -28800 turns 19:09 into 03:09 of the next day.
  return Time::FromUnix(wall - LocalOffsetFor(zone, wall).value_or(0));
}

}  // namespace scraper::detail
