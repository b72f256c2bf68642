#include "common/rfc3339.h"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(Rfc3339, ReadsTheFieldsAsWritten) {
  auto t = parse_rfc3339("2025-06-01t07:30:05.000000001987-05:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->year, 2025);
  EXPECT_EQ(t->month, 6);
  EXPECT_EQ(t->day, 1);
  EXPECT_EQ(t->hour, 7);
  EXPECT_EQ(t->minute, 30);
  EXPECT_EQ(t->second, 5);
  EXPECT_EQ(t->nanosecond, 1u);
  EXPECT_EQ(t->offset_minutes, -330);
  EXPECT_EQ(parse_rfc3339("2025-01-31 00:00:00.5-00:00")->offset_minutes, 0);
  EXPECT_EQ(parse_rfc3339("2025-01-31 00:00:00.5-00:00")->nanosecond, 500'000'000u);
}

TEST(Rfc3339, Millis) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"1970-01-01T00:00:01Z", 1000},
      {"2024-02-29T12:00:00.123456+01:00", 1709204400123},
      {"2000-02-29T00:00:00.9z", 951782400900},
      {"1970-01-01T01:00:00+01:00", 0},
  };
  for (const auto& [text, millis] : cases) EXPECT_EQ(rfc3339_millis(text), millis) << text;
  EXPECT_FALSE(rfc3339_millis("1969-12-31T23:59:59.999Z"));
  EXPECT_FALSE(rfc3339_millis("1970-01-01T00:30:00+01:00"));
}

TEST(Rfc3339, RefusesWhatIsNotADateTime) {
  for (const char* bad :
       {"yesterday", "", "2025-01-31", "2025-01-31T00:00:00", "2024-01-01T00:00:00",
        "2025-02-29T00:00:00Z", "2023-02-29T12:00:00Z", "1900-02-29T00:00:00Z",
        "2025-04-31T00:00:00Z", "2025-13-01T00:00:00Z", "2025-00-01T00:00:00Z",
        "2025-01-00T00:00:00Z", "2025-01-31T24:00:00Z", "2025-01-31T00:60:00Z",
        "2025-01-31T00:00:00.Z", "2025-01-31T00:00:00+0200", "2025-01-31T00:00:00+24:00",
        "2025-01-31T00:00:00+02:60", "2025-01-31T00:00:00+02", "2025-01-31T00:00:00Zjunk",
        "2025-01-31X00:00:00Z", "2025-1-31T00:00:00Z", "+025-01-31T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    EXPECT_FALSE(rfc3339_millis(bad)) << bad;
  }
}

// RFC 3339 allows second 60 for a leap second, which is only ever added
// after 23:59:59 UTC on the last day of a month.
TEST(Rfc3339, TakesSecondSixtyOnlyWhereALeapSecondFalls) {
  const std::pair<const char*, std::uint64_t> leap[] = {
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"2016-12-31T23:59:60.5Z", 1483228800500},
      {"2015-06-30T23:59:60Z", 1435708800000},
      {"2016-12-31T18:59:60-05:00", 1483228800000},
      {"2017-01-01T00:59:60+01:00", 1483228800000},
      {"2024-02-29T23:59:60Z", 1709251200000},
  };
  for (const auto& [text, millis] : leap) {
    EXPECT_TRUE(parse_rfc3339(text)) << text;
    EXPECT_EQ(rfc3339_millis(text), millis) << text;
  }
  for (const char* bad : {"2016-12-31T12:00:60Z", "2016-12-30T23:59:60Z", "2016-12-31T23:58:60Z",
                          "2016-12-31T23:59:60+01:00", "2016-12-31T23:59:61Z",
                          "2023-02-28T23:59:60+00:30"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvanta
