/*
 * Checks a date-time text strictly and converts it to milliseconds since the epoch. parse_rfc3339
 * reads the fixed 19-character part by position, then an optional fraction and a required offset,
 * and keeps local time as written. utc_seconds applies the offset; the leap second test and
 * rfc3339_millis both build on it.
 */
#include "common/rfc3339.h"

#include <chrono>

namespace corvanta {
namespace {

// Reads exactly count digits; out is left alone on failure. Signs and spaces are refused.
bool digits(std::string_view text, std::size_t at, std::size_t count, int* out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

std::chrono::year_month_day civil_date(const Rfc3339DateTime& t) {
  return {std::chrono::year{t.year}, std::chrono::month{static_cast<unsigned>(t.month)},
          std::chrono::day{static_cast<unsigned>(t.day)}};
}

// Seconds since the epoch of the UTC instant, a leap second counting as
// the next one.
std::int64_t utc_seconds(const Rfc3339DateTime& t) {
  // Needs a valid date, which parse_rfc3339 checks before it gets here.
  const std::int64_t days = std::chrono::sys_days{civil_date(t)}.time_since_epoch().count();
  // The offset is subtracted in minutes and the sum may go below zero: 01:00+02:00 gives 3600 -
  // 7200 = -3600, which is 23:00 UTC on the day before.
  return days * 86400 + t.hour * 3600 + (t.minute - t.offset_minutes) * 60 + t.second;
}

// A leap second is inserted after 23:59:59 UTC on the last day of a month,
// so in local time it falls wherever the offset puts that instant.
bool leap_second_place(const Rfc3339DateTime& t) {
  Rfc3339DateTime before = t;
  before.second = 59;
  const std::int64_t seconds = utc_seconds(before);
  // Rounds down for times before 1970, where plain division would round toward zero: -1 gives day
  // -1, second 86399.
  const std::int64_t day = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  if (seconds - day * 86400 != 86399) return false;
  const std::chrono::year_month_day next{std::chrono::sys_days{std::chrono::days{day + 1}}};
  // 2017-01-01T00:59:60+01:00 passes: its second 59 is 23:59:59 UTC on 31 December, and the next
  // day is the 1st.
  return next.day() == std::chrono::day{1};
}

}  // namespace

std::optional<Rfc3339DateTime> parse_rfc3339(std::string_view t) {
  Rfc3339DateTime out;
  // The length test comes first because the separators are indexed directly.
  if (t.size() < 19 || !digits(t, 0, 4, &out.year) || t[4] != '-' ||
      !digits(t, 5, 2, &out.month) || t[7] != '-' || !digits(t, 8, 2, &out.day) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, &out.hour) ||
      t[13] != ':' || !digits(t, 14, 2, &out.minute) || t[16] != ':' ||
      !digits(t, 17, 2, &out.second)) {
    return std::nullopt;
  }
  if (out.month < 1 || out.month > 12 || !civil_date(out).ok() ||
      out.hour > 23 || out.minute > 59 || out.second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    ++at;
    std::size_t count = 0;
    for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++count) {
      if (count < 9) out.nanosecond = out.nanosecond * 10 + static_cast<std::uint32_t>(t[at] - '0');
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: .5 becomes 500000000.
    for (; count < 9; ++count) out.nanosecond *= 10;
  }
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int hours = 0;
    int minutes = 0;
    if (!digits(t, at + 1, 2, &hours) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !digits(t, at + 4, 2, &minutes) || hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    out.offset_minutes = (t[at] == '+' ? 1 : -1) * (hours * 60 + minutes);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  if (out.second == 60 && !leap_second_place(out)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> rfc3339_millis(std::string_view text) {
  const auto parsed = parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  const std::int64_t millis = utc_seconds(*parsed) * 1000 + parsed->nanosecond / 1'000'000;
  if (millis < 0) return std::nullopt;
  return static_cast<std::uint64_t>(millis);
}

}  // namespace corvanta
