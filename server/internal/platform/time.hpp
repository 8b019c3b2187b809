#pragma once
// Instants with nanosecond precision over the whole range the API uses, year 1 included
// (the "zero time" 0001-01-01T00:00:00Z that records hold when no time was set).

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Time {
 public:
  Time() = default;  // the zero time
  static Time Now();  // to the microsecond
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  std::int64_t unix_seconds() const { return seconds_; }
  std::int32_t nanos() const { return nanos_; }
  Time AddSeconds(std::int64_t s) const { return FromUnix(seconds_ + s, nanos_); }

  // RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped: 2024-03-05T19:09:00.5Z.
  std::string Rfc3339() const;
  // Accepts RFC 3339 with "Z" or a numeric offset and an optional fraction.
  static std::optional<Time> ParseRfc3339(std::string_view text);

  // The text PostgreSQL takes for timestamptz: 2024-03-05 19:09:00.123456789+00.
  std::string PgText() const;
  // PostgreSQL's ISO output for timestamptz (any session time zone): 2024-03-05 19:09:00.123456+00.
  static std::optional<Time> ParsePg(std::string_view text);

  friend auto operator<=>(const Time&, const Time&) = default;

  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  std::int64_t seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
};

// Civil date helpers shared by the parsers.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
bool IsValidDate(std::int64_t y, unsigned m, unsigned d);

// Durations written the way operators read them in logs and settings: 15m0s, 1.5s, 250µs, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses 90s, 15m, 1h30m, 250ms, 1.5h; no sign, at least one unit.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "2006/01/02 15:04:05 " in local time: the prefix of every log line.
std::string LocalLogStamp(std::chrono::system_clock::time_point tp);

}  // namespace platform
