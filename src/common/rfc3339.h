// RFC 3339 date-times: the event times providers send and the publication
// dates of releases. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta {

/// A date-time as its text gives it (local time and the offset from UTC).
struct Rfc3339DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;               // 60 only for a leap second
  std::uint32_t nanosecond = 0;  // the fraction, digits past the ninth dropped
  int offset_minutes = 0;        // local time minus UTC; "-00:00" reads as 0
};

/// Reads YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM). Second 60
/// is taken only where a leap second can fall: 23:59:60 UTC on the last day
/// of a month. nullopt when the text is not such a date-time.
std::optional<Rfc3339DateTime> parse_rfc3339(std::string_view text);

/// Milliseconds since the epoch; nullopt when invalid or before the epoch.
/// A leap second counts as the second that follows it, as POSIX time does.
std::optional<std::uint64_t> rfc3339_millis(std::string_view text);

}  // namespace corvanta
