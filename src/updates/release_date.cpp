/*
 * Parses a timestamp, then reuses its date text and rebuilds the rest from the parsed fields.
 */
#include "updates/release_date.h"

#include <cstdio>
#include <cstdlib>

#include "common/rfc3339.h"

namespace corvanta {
namespace {

std::string two(int value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// Nanoseconds as decimal digits with trailing zeros dropped, one kept.
std::string fraction(std::uint32_t nanosecond) {
  // Nine digits and the terminator. Leading zeros count: 5000000 ns gives "005", and 0 gives "0".
  char digits[10];
  std::snprintf(digits, sizeof digits, "%09u", static_cast<unsigned>(nanosecond));
  std::string text(digits);
  while (text.size() > 1 && text.back() == '0') text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> release_date_text(std::string_view rfc3339) {
  const auto t = parse_rfc3339(rfc3339);
  if (!t) return std::nullopt;
  // The sign is written separately: -330 minutes becomes 330, then "-05:30:00".
  const int offset = std::abs(t->offset_minutes);
  return std::string(rfc3339.substr(0, 10)) + " " + std::to_string(t->hour) + ":" +
         two(t->minute) + ":" + two(t->second) + "." + fraction(t->nanosecond) + " " +
         (t->offset_minutes < 0 ? "-" : "+") + two(offset / 60) + ":" + two(offset % 60) + ":00";
}

}  // namespace corvanta
