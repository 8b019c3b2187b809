/*
 * Converts between instants, calendar text and durations. The parsers walk the text with Reader,
 * and Assemble checks the fields and turns them into seconds since 1970 through DaysFromCivil;
 * Rfc3339 goes back the other way through CivilFromDays. Instants built here pass through
 * FromUnix, which keeps the nanosecond part between 0 and 999999999 even before 1970. The duration
 * functions are a pair: FormatDuration writes a form that ParseDuration reads, except for negative
 * values, which the parser refuses.
 */
#include "platform/time.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace platform {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// The inverse of DaysFromCivil: z counts days from 1970-01-01 and may be negative. Years are taken
// to begin on 1 March, so that the leap day comes last and month lengths follow one formula. For z
// = 0, doe is 135080, yoe 369, doy 306 and mp 10, which gives 1 January 1970.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to get the floor; doe
  // then stays within 0 to 146096, the days of one 400-year cycle.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far before dividing by 365, so the result stays within 0
  // to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March: 0 is March, 10 January and 11 February.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the civil year is one higher.
  y += (m <= 2);
}

// A cursor over the text being parsed. A step that fails leaves pos where it was, which lets the
// parsers try an optional part and go on. It holds only a view, so the text must outlive it.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  // Needs exactly n digits and takes no sign or space. On failure out may hold a partial value, so
  // it counts only after true.
  bool Digits(std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  }
  bool Char(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool CharOf(std::string_view set) {
    if (pos < s.size() && set.find(s[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  }
  // Fraction after a '.', up to nine digits kept, more digits accepted and truncated.
  bool Fraction(std::int32_t& nanos) {
    nanos = 0;
    std::size_t start = pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    // Scales a short fraction up to nanoseconds: "25" is read as 25 and then gets seven zeros,
    // 250000000.
    for (; kept < 9; ++kept) nanos *= 10;
    return pos > start;
  }
  bool AtEnd() const { return pos == s.size(); }
};

// The one exit of both parsers, where ranges are checked. Reader yields no negative numbers, so
// the clock fields need only upper bounds.
std::optional<Time> Assemble(int year, int mon, int day, int hh, int mm, int ss, std::int32_t nanos,
                             std::int64_t offset_seconds) {
  if (mon < 1 || mon > 12 || !IsValidDate(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) ||
      hh > 23 || mm > 59 || ss > 59) {
    return std::nullopt;
  }
  // The fields are local to the offset, so subtracting it gives UTC: 21:09 at +02:00 loses 7200
  // seconds and becomes 19:09.
  std::int64_t secs = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * kSecondsPerDay +
                      hh * 3600 + mm * 60 + ss - offset_seconds;
  return Time::FromUnix(secs, nanos);
}

std::string FormatFraction(std::int32_t nanos, int max_digits) {
  if (nanos == 0) return {};
  // Padding to nine digits keeps leading zeros: 5000 becomes "000005000" and ends as ".000005".
  std::string digits = fmt::format("{:09d}", nanos).substr(0, static_cast<std::size_t>(max_digits));
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? std::string() : "." + digits;
}

}  // namespace

// Days from 1970-01-01, negative before it. The date isn't checked here: 30 February 2024 would
// silently count as 1 March, so call IsValidDate first on outside input.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Moves January and February to the end of the previous year. For 1970-01-01 this gives year
  // 1969, era 4, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsValidDate(std::int64_t y, unsigned m, unsigned d) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  unsigned max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

Time Time::Now() {
  // Microseconds: what PostgreSQL keeps, so a time handed back after a write equals the stored one.
  Time t = FromSystem(std::chrono::system_clock::now());
  t.nanos_ -= t.nanos_ % 1000;
  return t;
}

// Brings any nanos, negative or beyond a second, into 0 to 999999999 and carries the rest into the
// seconds: (0, -1) becomes (-1, 999999999). The member-wise comparison of Time orders instants
// correctly only because of this.
Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos) {
  Time t;
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  // Negative for times before 1970, as the remainder takes the sign of ns; FromUnix borrows a
  // second for it.
  auto rem = static_cast<std::int32_t>(ns % 1000000000);
  return FromUnix(secs, rem);
}

std::string Time::Rfc3339() const {
  // Floor division again: -1 second belongs to day -1, which leaves 86399 seconds of that day,
  // 23:59:59.
  std::int64_t days = seconds_ >= 0 ? seconds_ / kSecondsPerDay : (seconds_ - (kSecondsPerDay - 1)) / kSecondsPerDay;
  std::int64_t sod = seconds_ - days * kSecondsPerDay;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", y, m, d, sod / 3600, sod / 60 % 60, sod % 60,
                     FormatFraction(nanos_, 9));
}

std::string Time::PgText() const {
  std::string s = Rfc3339();
  // Index 10 is the T after a four-digit year and the last character is the Z; both are
  // overwritten in place, so a change to the Rfc3339 layout must be matched here.
  s[10] = ' ';
  s.back() = '+';
  s += "00";
  return s;
}

std::optional<Time> Time::ParseRfc3339(std::string_view text) {
  Reader r{text};
  int y, mo, d, h, mi, s;
  if (!r.Digits(4, y) || !r.Char('-') || !r.Digits(2, mo) || !r.Char('-') || !r.Digits(2, d) || !r.CharOf("Tt") ||
      !r.Digits(2, h) || !r.Char(':') || !r.Digits(2, mi) || !r.Char(':') || !r.Digits(2, s)) {
    return std::nullopt;
  }
  std::int32_t nanos = 0;
  // The fraction is optional, but a point with no digit after it is refused.
  if (r.Char('.') && !r.Fraction(nanos)) return std::nullopt;
  std::int64_t offset = 0;
  if (!r.CharOf("Zz")) {
    bool neg = false;
    if (r.Char('-')) {
      neg = true;
    } else if (!r.Char('+')) {
      return std::nullopt;
    }
    int oh, om;
    if (!r.Digits(2, oh) || !r.Char(':') || !r.Digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    // The sign covers the minutes too: -02:30 is -9000 seconds.
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  }
  if (!r.AtEnd()) return std::nullopt;
  return Assemble(y, mo, d, h, mi, s, nanos, offset);
}

// Differs from ParseRfc3339 in the space between date and time and in the offset, which must be
// present but may be hours alone, as in +00, or carry minutes and seconds. Text such as "infinity"
// or a date ending in BC gives nullopt.
std::optional<Time> Time::ParsePg(std::string_view text) {
  Reader r{text};
  int y, mo, d, h, mi, s;
  if (!r.Digits(4, y) || !r.Char('-') || !r.Digits(2, mo) || !r.Char('-') || !r.Digits(2, d) || !r.Char(' ') ||
      !r.Digits(2, h) || !r.Char(':') || !r.Digits(2, mi) || !r.Char(':') || !r.Digits(2, s)) {
    return std::nullopt;
  }
  std::int32_t nanos = 0;
  if (r.Char('.') && !r.Fraction(nanos)) return std::nullopt;
  std::int64_t offset = 0;
  bool neg = false;
  if (r.Char('-')) {
    neg = true;
  } else if (!r.Char('+')) {
    return std::nullopt;
  }
  int oh = 0, om = 0, os = 0;
  if (!r.Digits(2, oh)) return std::nullopt;
  if (r.Char(':') && !r.Digits(2, om)) return std::nullopt;
  if (r.Char(':') && !r.Digits(2, os)) return std::nullopt;
  offset = (oh * 3600 + om * 60 + os) * (neg ? -1 : 1);
  if (!r.AtEnd()) return std::nullopt;
  return Assemble(y, mo, d, h, mi, s, nanos, offset);
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  std::int64_t ns = dur.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest 64-bit value would overflow, so one is added before the negation and
  // given back in unsigned arithmetic.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  auto frac = [](std::uint64_t v, int digits) {
    // v holds `digits` fractional digits; drop trailing zeros.
    std::string s = fmt::format("{:0{}d}", v, digits);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? std::string() : "." + s;
  };
  if (u < 1000) return fmt::format("{}{}ns", sign, u);
  if (u < 1000000) return fmt::format("{}{}{}µs", sign, u / 1000, frac(u % 1000, 3));
  // The remainder is padded to the digits of the unit: 52300000 ns is 52 and 300000, written
  // 52.3ms.
  if (u < 1000000000) return fmt::format("{}{}{}ms", sign, u / 1000000, frac(u % 1000000, 6));
  std::uint64_t secs = u / 1000000000;
  std::string seconds = fmt::format("{}{}s", secs % 60, frac(u % 1000000000, 9));
  if (secs < 60) return sign + seconds;
  std::uint64_t mins = secs / 60;
  if (mins < 60) return fmt::format("{}{}m{}", sign, mins, seconds);
  // Hours are the largest unit, so they grow without limit, and lower parts are written even when
  // zero: 100 hours and 7 ns is 100h0m0.000000007s.
  return fmt::format("{}{}h{}m{}", sign, mins / 60, mins % 60, seconds);
}

// Reads number and unit pairs until the text ends and adds them up, in whatever order they come. A
// missing number, an unknown or missing unit, or a sum above the signed 64-bit range gives
// nullopt.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Integer arithmetic, so that every text FormatDuration writes reads back to the same nanosecond.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto digit_at = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The number: a whole part and a fraction kept as frac / scale (digits past 18 are below a nanosecond).
    std::uint64_t whole = 0, frac = 0, scale = 1;
    bool any_digit = false;
    for (; digit_at(pos); ++pos, any_digit = true) {
      auto d = static_cast<std::uint64_t>(text[pos] - '0');
      // Tested before the multiplication, so whole never exceeds kMax.
      if (whole > (kMax - d) / 10) return std::nullopt;
      whole = whole * 10 + d;
    }
    if (pos < text.size() && text[pos] == '.') {
      for (++pos; digit_at(pos); ++pos, any_digit = true) {
        // Further digits are still consumed, because continue runs the loop's ++pos, but no longer
        // counted; frac and scale would otherwise overflow.
        if (scale >= 1000000000000000000ULL) continue;
        frac = frac * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        scale *= 10;
      }
    }
    if (!any_digit) return std::nullopt;
    std::size_t unit_start = pos;
    while (pos < text.size() && !digit_at(pos) && text[pos] != '.') ++pos;
    std::string_view unit = text.substr(unit_start, pos - unit_start);
    std::uint64_t unit_ns;
    if (unit == "ns") unit_ns = 1;
    else if (unit == "us" || unit == "µs") unit_ns = 1000;
    else if (unit == "ms") unit_ns = 1000000;
    else if (unit == "s") unit_ns = 1000000000;
    else if (unit == "m") unit_ns = 60000000000;
    else if (unit == "h") unit_ns = 3600000000000;
    else return std::nullopt;
    if (whole > kMax / unit_ns) return std::nullopt;
    std::uint64_t term = whole * unit_ns;
    term += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                       (static_cast<double>(unit_ns) / static_cast<double>(scale)));
    // The whole part is at most kMax here and the fraction adds about one unit at most, so term
    // can't wrap before this test. Keeping total within kMax makes the final signed cast exact.
    if (term > kMax || total > kMax - term) return std::nullopt;
    total += term;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string LocalLogStamp(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  // Fills the caller's tm, where plain localtime would return a buffer shared between threads.
  localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace platform
