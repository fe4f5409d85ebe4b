// CSysTime's calendar arithmetic and text forms.
#include "foundation/sys_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "foundation/clock.h"

namespace {

TEST(SysTime, LeapYears) {
  // A century year is a leap year only when it is divisible by 400, so 1900 and 2100 are common
  // years and 2000 is a leap year.
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(2100));
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_FALSE(is_leap_year(2023));
}

TEST(SysTime, DayNumbers) {
  struct Case {
    int y, mo, d, h, mi, s;
    double day_number;
  };
  // 1900-01-01 is day 2.0, and the time of day is the fraction: 12:00 adds 0.5 and 06:00 adds
  // 0.25. 1970-01-01 falls at 25569.0.
  const Case cases[] = {
      {1900, 1, 1, 0, 0, 0, 2.0},       {1900, 1, 1, 12, 0, 0, 2.5},    {1900, 3, 1, 0, 0, 0, 61.0},
      {1900, 12, 31, 0, 0, 0, 366.0},   {2000, 2, 29, 12, 0, 0, 36585.5}, {2000, 3, 1, 0, 0, 0, 36586.0},
      {1970, 1, 1, 0, 0, 0, 25569.0},   {2026, 12, 8, 6, 0, 0, 46364.25},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(to_day_number(c.y, c.mo, c.d, c.h, c.mi, c.s), c.day_number) << c.y << "-" << c.mo << "-" << c.d;
}

TEST(SysTime, FromDayNumberVectors) {
  struct Case {
    double day_number;
    const char* text;
    int weekday;
  };
  // Weekdays run from 1 for Monday to 7 for Sunday: day 2.0 gives 1, and 36891.75, a Sunday, gives
  // 7.
  const Case cases[] = {
      {2.0, "1900-01-01 00:00:00", 1},   {32.0, "1900-01-31 00:00:00", 3},  {33.0, "1900-02-01 00:00:00", 4},
      {36585.5, "2000-02-29 12:00:00", 2}, {366.0, "1900-12-31 00:00:00", 1}, {367.0, "1901-01-01 00:00:00", 2},
      {36891.75, "2000-12-31 18:00:00", 7},
  };
  for (const Case& c : cases) {
    CSysTime t;
    ASSERT_TRUE(from_day_number(c.day_number, t));
    EXPECT_EQ(t.Format(), c.text) << c.day_number;
    EXPECT_EQ(t.weekday, c.weekday) << c.day_number;
  }
}

TEST(SysTime, ZeroAndOneAreSpecial) {
  CSysTime t;
  // Day 0 formats as 1900-01-01 with weekday 0, while 1.0 gives day 0 of January 1900 with weekday
  // 7, a value that exists only in the stored fields.
  ASSERT_TRUE(from_day_number(0, t));
  EXPECT_EQ(t.Format(), "1900-01-01 00:00:00");
  EXPECT_EQ(t.weekday, 0);
  ASSERT_TRUE(from_day_number(1.0, t));
  EXPECT_EQ(t.year, 1900);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 0);
  EXPECT_EQ(t.weekday, 7);
}

TEST(SysTime, EveryDayRoundTrips) {
  // 31 December stays in its year rather than becoming day 0 of January.
  int weekday = 1;  // 1900-01-01 was a Monday
  // Every day from 1900 to 2104 at 17:45:30 is checked for date, time, weekday and the reverse
  // DayNumber; the range includes the common century years 1900 and 2100.
  for (int year = 1900; year <= 2104; ++year) {
    for (int month = 1; month <= 12; ++month) {
      int days = month == 2 ? (is_leap_year(year) ? 29 : 28)
                            : (month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31);
      for (int day = 1; day <= days; ++day) {
        double number = to_day_number(year, month, day, 17, 45, 30);
        CSysTime t;
        from_day_number(number, t);
        ASSERT_EQ(t.year, year) << number;
        ASSERT_EQ(t.month, month) << number;
        ASSERT_EQ(t.day, day) << number;
        // The time is compared as a single total of seconds, so any rounding error in the fraction
        // shows up as a changed total.
        ASSERT_EQ(t.hour * 3600 + t.minute * 60 + t.second, 17 * 3600 + 45 * 60 + 30) << number;
        ASSERT_EQ(t.weekday, weekday) << number;
        ASSERT_DOUBLE_EQ(t.DayNumber(), number);
        // Steps the weekday from 1 to 7 and wraps: 7 % 7 + 1 is 1, Sunday back to Monday.
        weekday = weekday % 7 + 1;
      }
    }
  }
}

TEST(SysTime, FractionJustBelowMidnightRoundsIntoTheNextDay) {
  CSysTime t;
  // Day 366 minus 1e-7 is a tiny fraction before midnight; rounding to whole seconds moves it to
  // 00:00:00 of day 366, which is 1900-12-31.
  ASSERT_TRUE(from_day_number(366.0 - 1e-7, t));
  EXPECT_EQ(t.Format(), "1900-12-31 00:00:00");
}

TEST(SysTime, ValuesThatNameNoDateAreRefused) {
  // Negative, NaN, infinite and huge values return false and leave the target at its default,
  // which formats as 1900-01-01 00:00:00.
  for (double bad : {-1.0, double(NAN), double(INFINITY), 1e300}) {
    CSysTime t;
    EXPECT_FALSE(from_day_number(bad, t)) << bad;
    EXPECT_EQ(t.Format(), "1900-01-01 00:00:00");
  }
}

TEST(SysTime, ParseChecksOnlyTheSeparators) {
  CSysTime t;
  // Parse checks only the layout and separators, so month 13 and hour 99 are stored and formatted
  // back unchanged.
  ASSERT_TRUE(t.Parse("2024-13-05 99:07:08"));
  EXPECT_EQ(t.month, 13);
  EXPECT_EQ(t.hour, 99);
  EXPECT_EQ(t.Format(), "2024-13-05 99:07:08");

  ASSERT_TRUE(t.Parse("2026-12-08 23:11:18"));
  // Parse also computes the weekday: 2026-12-08 gives 2.
  EXPECT_EQ(t.weekday, 2);  // a Tuesday

  // A slash layout, a 'T' separator, a missing digit, empty text and a null pointer all fail and
  // leave the default fields untouched.
  for (const char* bad : {"2024/01/05 01:02:03", "2024-01-05T01:02:03", "2024-01-05 01:02:0", "", static_cast<const char*>(nullptr)}) {
    CSysTime other;
    EXPECT_FALSE(other.Parse(bad));
    EXPECT_EQ(other.year, 1900);
    EXPECT_EQ(other.day, 0);
    EXPECT_EQ(other.weekday, 7);
    EXPECT_EQ(other.Format(), "1900-01-01 00:00:00");
    // Calling Format changes the stored day from 0 to 1, so these checks only hold in this order.
    EXPECT_EQ(other.day, 1);  // Format raised the day in the value
  }
}

TEST(SysTime, SetNowFollowsTheWallClock) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // TZ is set to UTC so that local time equals the clock's UTC value, and the old zone is restored
  // afterwards so later tests keep their zone.
  setenv("TZ", "UTC", 1);
  tzset();
  {
    // SetNow takes its time from this clock object while it is in scope; the .123 seconds do not
    // appear in the seconds-only format.
    Brennick::manual_clock clock(1000, 1796771478123);  // 2026-12-08 23:11:18.123 UTC
    CSysTime t;
    ASSERT_TRUE(t.SetNow());
    EXPECT_EQ(t.Format(), "2026-12-08 23:11:18");
    EXPECT_EQ(t.weekday, 2);
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
