/*
 * Converts calendar date-time fields to and from a fractional day number. The whole part counts
 * days with 1900-01-01 at 2.0, and the fraction is the time of day. CSysTime fills its fields from
 * the local wall clock or from "YYYY-MM-DD hh:mm:ss" text, formats them back into that text, and
 * converts them to a day number. Each path that sets the date also recomputes the weekday from the
 * day number.
 */
#include "foundation/sys_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "foundation/clock.h"

namespace {

// February is listed as 28; month_length adds the leap day.
constexpr int32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Day number of 10000-01-01: the first date that has no four-digit year.
constexpr double kDayNumberLimit = 2958466.0;

int32_t year_length(int32_t year) { return is_leap_year(year) ? 366 : 365; }
int32_t month_length(int32_t year, int32_t month) {
  return month == 2 && is_leap_year(year) ? 29 : kMonthDays[month - 1];
}

// Leap years in [1, year].
int64_t leaps_through(int64_t year) { return year / 4 - year / 100 + year / 400; }

}  // namespace

bool is_leap_year(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Only years after 1900 add whole years, so 1900-01-01 is 2.0 and 1901-01-01 is 2 + 365 + (460 -
// 460) = 367. The time of day adds a fraction, so 12:00 adds 0.5. The month loop stops at 12.
double to_day_number(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
  double days = 2.0;
  if (year > 1900) {
    int64_t years = int64_t{year} - 1900;
    days += static_cast<double>(years * 365 + leaps_through(year - 1) - leaps_through(1899));
  }
  for (int32_t m = 1; m < month && m <= 12; ++m) days += month_length(year, m);
  days += day - 1;
  return days + hour / 24.0 + minute / 1440.0 + second / 86400.0;
}

int32_t weekday_of(int32_t year, int32_t month, int32_t day) {
  int64_t whole = static_cast<int64_t>(to_day_number(year, month, day, 0, 0, 0));
  // Day number 2 (1900-01-01) maps to 1, and each later day adds one, wrapping after 7. The double
  // modulo keeps the result in 1..7 even for a negative remainder.
  return static_cast<int32_t>(((whole + 5) % 7 + 7) % 7) + 1;
}

bool from_day_number(double day_number, CSysTime& time) {
  // Invalid input and 0.0 both set the fields to 1900-01-01 00:00:00 with weekday 0, but only 0.0
  // returns true.
  bool valid = std::isfinite(day_number) && day_number >= 0 && day_number < kDayNumberLimit;
  if (!valid || day_number == 0) {
    time.year = 1900;
    time.month = 1;
    time.day = 1;
    time.hour = time.minute = time.second = 0;
    time.weekday = 0;
    return valid;
  }
  double whole = std::floor(day_number);
  // The fraction is rounded to the nearest second, so 2.75 gives 64800 seconds, which is 18:00:00
  // on 1900-01-01.
  int32_t seconds = static_cast<int32_t>((day_number - whole) * 86400 + 0.5);
  // A fraction within half a second of midnight belongs to the next day.
  if (seconds >= 86400) {
    seconds = 0;
    whole += 1;
  }
  // c is the 1-based day within the year: 1900-01-01 (2.0) is day 1, and
  // 1.0 is day 0 of January 1900. Comparing with ">" keeps 31 December on
  // its own year instead of turning it into day 0 of the next January.
  int32_t c = static_cast<int32_t>(whole) - 1;
  int32_t year = 1900;
  // 367.0 gives c = 366. Since 1900 has 365 days, this becomes day 1 of 1901.
  while (c > year_length(year)) {
    c -= year_length(year);
    ++year;
  }
  int32_t month = 1;
  while (c > month_length(year, month)) {
    c -= month_length(year, month);
    ++month;
  }
  time.year = year;
  time.month = month;
  time.day = c;
  time.hour = seconds / 3600;
  seconds %= 3600;
  time.minute = seconds / 60;
  time.second = seconds % 60;
  time.weekday = weekday_of(year, month, c);
  return true;
}

bool parse_date_time(CSysTime& time, const char* text) {
  std::sscanf(text, "%04d-%02d-%02d %02d:%02d:%02d", &time.year, &time.month, &time.day, &time.hour, &time.minute,
              &time.second);
  // The weekday is always recomputed from the parsed date, and the function returns true whatever
  // sscanf read.
  time.weekday = weekday_of(time.year, time.month, time.day);
  return true;
}

bool CSysTime::SetNow() {
  std::time_t now = static_cast<std::time_t>(Brennick::wall_clock_ms() / 1000);
  std::tm local{};
  localtime_r(&now, &local);
  year = local.tm_year + 1900;
  month = local.tm_mon + 1;
  day = local.tm_mday;
  hour = local.tm_hour;
  minute = local.tm_min;
  second = local.tm_sec;
  weekday = weekday_of(year, month, day);
  return true;
}

bool CSysTime::Parse(const char* text) {
  // Accepts only the exact 19-character shape with '-', ' ' and ':' in place.
  bool shaped = text && std::char_traits<char>::length(text) == 19 && text[4] == '-' && text[7] == '-' &&
                text[10] == ' ' && text[13] == ':' && text[16] == ':';
  if (shaped) return parse_date_time(*this, text);
  SetNow();
  // Overwrites the clock values with day number 1.0, which is 1900-01-00 00:00:00. Format later
  // prints that as 1900-01-01.
  from_day_number(1.0, *this);
  return false;
}

std::string CSysTime::Format() {
  // Format changes the object by raising day 0 to 1.
  if (day < 1) day = 1;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  return text;
}

double CSysTime::DayNumber() const { return to_day_number(year, month, day, hour, minute, second); }
