// Date and time values as the back office stores them: a day count since
// 1899-12-30 with the time of day as the fraction (so 1.5 is 1899-12-31 12:00).
#pragma once

#include <cstdint>
#include <functional>

namespace norvane {

struct TDateTime {
  double value = 0.0;
  friend bool operator==(TDateTime a, TDateTime b) { return a.value == b.value; }
};

struct DateParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Throws std::invalid_argument when a part is out of range.
TDateTime EncodeDateTime(const DateParts& parts);
DateParts DecodeDateTime(TDateTime dt);
bool IsValidDate(int year, int month, int day);

// Date part only (time of day dropped).
TDateTime DateOf(TDateTime dt);

// The wall clock. Tests replace it with SetClockForTesting; production reads the
// local time of the machine. The function returns local wall time as DateParts.
TDateTime Now();
TDateTime Date();  // today, time part zero
void SetClockForTesting(
    std::function<DateParts()> clock);  // empty function restores the real clock

}  // namespace norvane
