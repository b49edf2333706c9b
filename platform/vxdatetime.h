// Local date-times as days since 1899-12-30 (the fractional part is the time
// of day), the form every time stamp of the library takes.
#pragma once

#include <cstdint>
#include <string>

using TDateTime = double;

namespace vx {

struct DateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

// False (and `out` untouched) when a field is out of range.
bool TryEncodeDateTime(const DateTimeParts& parts, TDateTime& out);
// The parts of a date-time, rounded to the millisecond.
DateTimeParts DecodeDateTime(TDateTime value);
// The current local date and time.
TDateTime Now();
// "YYYY-MM-DD hh:mm:ss" with the given character between date and time (ISO
// 8601 with 'T'), to the second.
std::string FormatDateTime(TDateTime value, char separator = 'T');

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

}  // namespace vx
