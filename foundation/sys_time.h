// CSysTime: a calendar value with the text form "YYYY-MM-DD hh:mm:ss" and a
// fractional day number counted from 1899-12-30 (1900-01-01 00:00 is 2.0,
// noon adds 0.5). Only dates from 1900 on are represented.
#pragma once

#include <cstdint>
#include <string>

class CSysTime {
 public:
  virtual ~CSysTime() = default;

  // The current local time (from the replaceable wall clock). Always true.
  bool SetNow();
  // A 19-character "YYYY-MM-DD hh:mm:ss" with the separators in place is
  // read as it stands (digits unchecked), true. Anything else: false, and
  // the value becomes 1900-01-00 00:00:00 (day number 1.0).
  bool Parse(const char* text);
  // Raises a day below 1 to 1 in the value itself, then formats it.
  std::string Format();
  double DayNumber() const;

  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t weekday = 0;  // 1 Monday .. 7 Sunday; 0 only for day number 0
};

bool is_leap_year(int32_t year);
double to_day_number(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);
int32_t weekday_of(int32_t year, int32_t month, int32_t day);
// Fills the record from a day number. False (record set to day number 0)
// for values that name no date: negative, not finite, or beyond year 9999.
bool from_day_number(double day_number, CSysTime& time);
// Reads "%04d-%02d-%02d %02d:%02d:%02d" and derives the weekday. Always true.
bool parse_date_time(CSysTime& time, const char* text);
