/*
 * Converts between TDateTime day counts and calendar parts with integer day arithmetic on the
 * proleptic Gregorian calendar. DaysFromCivil and CivilFromDays count days from 1970-01-01, and
 * kEpochOffset shifts that count so that 1899-12-30 is day 0. Encoding checks every field before
 * computing; decoding rounds the time of day to the millisecond and carries a full day over. Now
 * encodes the local wall clock, and FormatDateTime prints a decoded value to the second.
 */
#include <vxcommlib/platform/vxdatetime.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace vx {
namespace {

constexpr double kMsPerDay = 86400000.0;

// Days between 1970-01-01 and the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March, so the leap day is a year's last day and January and February count with
  // the year before. era is a 400-year cycle of 146097 days and doy the day from 1 March. Example
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  // This is the inverse of DaysFromCivil: it shifts day 0 to the start of a March-based era,
  // splits off whole eras and years, then recovers the month and day from doy.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

// The value is -25569, since 1899-12-30 lies 25569 days before 1970-01-01.
const int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);

}  // namespace

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1..12, because it indexes kDays directly.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDateTime(const DateTimeParts& p, TDateTime& out) {
  if (p.Year < 1 || p.Year > 9999 || p.Month < 1 || p.Month > 12 || p.Day < 1 ||
      p.Day > DaysInMonth(p.Year, p.Month) || p.Hour < 0 || p.Hour > 23 || p.Minute < 0 ||
      p.Minute > 59 || p.Second < 0 || p.Second > 59 || p.MilliSecond < 0 || p.MilliSecond > 999)
    return false;
  const double days = static_cast<double>(DaysFromCivil(p.Year, p.Month, p.Day) - kEpochOffset);
  const double ms = ((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.MilliSecond;
  // Before the epoch the fraction still counts forward from midnight.
  out = days >= 0 ? days + ms / kMsPerDay : days - ms / kMsPerDay;
  return true;
}

DateTimeParts DecodeDateTime(TDateTime value) {
  DateTimeParts p;
  // trunc toward zero and the absolute fraction read -1.25 back as day -1 at 06:00.
  double days = std::trunc(value);
  int64_t ms = std::llround(std::fabs(value - days) * kMsPerDay);
  // A fraction that rounds to a whole day moves to the next day: 0.9999999999 gives 86400000 ms,
  // so day 1 at 00:00:00.000.
  if (ms >= 86400000) {
    ms -= 86400000;
    days += value >= 0 ? 1 : -1;
  }
  CivilFromDays(static_cast<int64_t>(days) + kEpochOffset, p.Year, p.Month, p.Day);
  p.MilliSecond = static_cast<int>(ms % 1000);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Hour = static_cast<int>(ms / 3600000);
  return p;
}

TDateTime Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  DateTimeParts p;
  p.Year = local.tm_year + 1900;
  p.Month = local.tm_mon + 1;
  p.Day = local.tm_mday;
  p.Hour = local.tm_hour;
  p.Minute = local.tm_min;
  // A leap second of 60 is held at 59 so that encoding accepts it.
  p.Second = local.tm_sec > 59 ? 59 : local.tm_sec;
  p.MilliSecond =
      static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  TDateTime out = 0;
  // When the year falls outside 1..9999, encoding fails and 0 is returned.
  TryEncodeDateTime(p, out);
  return out;
}

std::string FormatDateTime(TDateTime value, char separator) {
  const DateTimeParts t = DecodeDateTime(value);
  char text[40];
  // Milliseconds are left out.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", t.Year, t.Month, t.Day,
                separator, t.Hour, t.Minute, t.Second);
  return text;
}

}  // namespace vx
