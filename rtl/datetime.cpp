/*
 * Converts between calendar parts and TDateTime day counts and reads the wall clock.
 * EncodeDateTime validates the parts, turns the date into a day number with DaysFromCivil rebased
 * by kEpochOffset, and adds the time as a fraction of a day. DecodeDateTime reverses this through
 * CivilFromDays after rounding to the millisecond. Now takes parts from the replaceable clock, or
 * the local system time when none is set, and encodes them; DateOf and Date decode and re-encode
 * with the time zeroed. The clock function is shared state guarded by one mutex.
 */
#include "rtl/datetime.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "platform/process.h"

namespace norvane {

namespace {

// Days from 0000-03-01 style civil algorithm (H. Hinnant), shifted to the 1899-12-30 epoch.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March so the leap day falls last, which puts January and February in the
  // previous year: 2024-02-29 is computed as day index 365 of year 2023.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;  // days since 1970-01-01
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// Evaluates to -25569, so EncodeDateTime maps 1970-01-01 to 25569 and DecodeDateTime adds the
// offset back before calling CivilFromDays.
const int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);  // relative to 1970-01-01

std::mutex g_clock_mutex;
std::function<DateParts()> g_clock;

DateParts SystemNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const std::tm tm = platform::LocalTime(t);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return DateParts{
      tm.tm_year + 1900,           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      static_cast<int>(ms.count())};
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int max = (month == 2 && leap) ? 29 : kDays[month - 1];
  return day <= max;
}

TDateTime EncodeDateTime(const DateParts& p) {
  if (!IsValidDate(p.year, p.month, p.day) || p.hour < 0 || p.hour > 23 || p.minute < 0 ||
      p.minute > 59 || p.second < 0 || p.second > 59 || p.millisecond < 0 || p.millisecond > 999) {
    throw std::invalid_argument("Invalid argument to date encode");
  }
  const double days = static_cast<double>(
      DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) -
      kEpochOffset);
  const double time =
      (p.hour * 3600000.0 + p.minute * 60000.0 + p.second * 1000.0 + p.millisecond) / 86400000.0;
  // Before the epoch the fraction still counts forwards from midnight of the day.
  return TDateTime{days >= 0 ? days + time : days - time};
}

DateParts DecodeDateTime(TDateTime dt) {
  // Round to the millisecond first so that 0.99999999 does not show as 23:59:59.999 of the wrong
  // day.
  const double v = dt.value;
  // trunc rather than floor keeps the day and the fraction apart: -1.25 splits into day -1 and
  // fraction 0.25, that is 06:00 on 1899-12-29.
  double day = std::trunc(v);
  double frac = std::fabs(v - day);
  auto ms_of_day = static_cast<int64_t>(std::llround(frac * 86400000.0));
  if (ms_of_day >= 86400000) {
    // Rounded up to midnight: the next calendar day. Before the epoch too, since there the
    // fraction also counts forwards from the day's midnight (-1.9999999999 is 1899-12-29
    // 23:59:59.99..., so it rounds to 1899-12-30, not 1899-12-28).
    ms_of_day -= 86400000;
    day += 1;
  }
  DateParts p;
  CivilFromDays(static_cast<int64_t>(day) + kEpochOffset, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms_of_day / 3600000);
  p.minute = static_cast<int>(ms_of_day / 60000 % 60);
  p.second = static_cast<int>(ms_of_day / 1000 % 60);
  p.millisecond = static_cast<int>(ms_of_day % 1000);
  return p;
}

TDateTime DateOf(TDateTime dt) {
  DateParts p = DecodeDateTime(dt);
  p.hour = p.minute = p.second = p.millisecond = 0;
  return EncodeDateTime(p);
}

TDateTime Now() {
  DateParts p;
  {
    std::lock_guard lock(g_clock_mutex);
    // The mutex stays held while the replacement clock runs, so that clock must not call Now or
    // SetClockForTesting; invalid parts it returns make EncodeDateTime throw.
    p = g_clock ? g_clock() : SystemNow();
  }
  return EncodeDateTime(p);
}

TDateTime Date() { return DateOf(Now()); }

void SetClockForTesting(std::function<DateParts()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

}  // namespace norvane
