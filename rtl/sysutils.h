// Text, number, date and time routines with the behaviour the order format relies on:
// 1-based positions, trimming of characters of code 32 or less, and conversions in the
// regional settings of the account that runs the program.
//
// One header for the whole set; the sections below are defined in format_settings.cpp
// (regional settings), strings.cpp (positions and pieces), numbers.cpp, datetime_text.cpp
// (conversions of dates and times) and text_files.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace norvane {

// Regional settings. Format strings use the letters d, M, y (date) and h, n or m, s,
// z, AM/PM (time) in the usual way: "dd/MM/yyyy", "hh:mm:ss".
struct TFormatSettings {
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u',';
  char16_t DateSeparator = u'/';
  char16_t TimeSeparator = u':';
  UString ShortDateFormat = u"dd/MM/yyyy";
  UString LongTimeFormat = u"hh:mm:ss";
};

// The settings in force: one value for the whole process. Before InitFormatSettings or
// SetFormatSettings runs they are the defaults above. Set them once at start-up, before any
// other thread starts; afterwards they are only read, so any thread may use them.
// SetFormatSettings is not synchronised with readers: calling it while other threads convert
// is a data race. (Tests set them in single-threaded fixtures.)
const TFormatSettings& FormatSettings();
void SetFormatSettings(const TFormatSettings& settings);

// Brazilian settings: decimal comma, dd/MM/yyyy, hh:mm:ss.
TFormatSettings BrazilianFormatSettings();

// Settings of the account's locale (LC_ALL, LC_NUMERIC/LC_TIME or LANG), then overridden
// by the environment variables NORVANE_DECIMAL_SEPARATOR, NORVANE_SHORT_DATE_FORMAT and
// NORVANE_LONG_TIME_FORMAT when they are set. Called by every program at start-up.
// The locale's strftime formats are translated to the letters above ("%d/%m/%Y" gives
// "dd/MM/yyyy", "%H:%M:%S" gives "hh:mm:ss"); a locale that is not installed counts as "C"
// ("MM/dd/yy", decimal point). The decimal separator override is used only when it is exactly
// one character; empty format overrides are ignored. DateSeparator and TimeSeparator are the
// first character of the final formats that is not a letter (outside quotes), '/' and ':'
// when there is none. Same threading rule as SetFormatSettings.
void InitFormatSettings();

// The format letters for a strftime format: "%d/%m/%Y" gives "dd/MM/yyyy", "%H:%M:%S" gives
// "hh:mm:ss", "%r" gives "hh:mm:ss AM/PM". Literal letters come out quoted; conversions with
// no equivalent (weekday numbers, time zones) are dropped.
UString FormatFromStrftime(UStringView strftime_format);

// Positions and pieces, counted in UTF-16 code units, 1-based.
int Pos(UStringView sub, UStringView text);            // 0 when absent or sub empty
UString Copy(UStringView text, int index, int count);  // empty when index past the end
UString Trim(UStringView text);                        // removes codes <= 32 at both ends
UString TrimLeft(UStringView text);
UString TrimRight(UStringView text);

// Whether two identifiers (column, class or method names) are equal when ASCII letters are
// compared without regard to case.
bool SameTextAscii(std::string_view a, std::string_view b);

UString IntToStr(int64_t value);
// Shortest general form with up to 15 significant digits and the regional decimal separator:
// fixed notation from 0.0001 up to 15 integer digits, otherwise d.dddE[-]x ("1E20", "1E-5").
// NaN and infinities give "NAN", "INF", "-INF".
UString FloatToStr(double value);

// Conversions. The throwing forms raise EConvertError with the platform's messages:
//   "'%s' is not a valid floating point value", "'%s' is not a valid integer value",
//   "'%s' is not a valid date", "'%s' is not a valid time".
// Floats: optional spaces, sign, digits with at most one DecimalSeparator, optional exponent,
//   optional spaces; no thousands separators; out of double range fails.
// Integers: 32-bit; optional leading spaces and sign, then decimal digits or hexadecimal after
//   "$", "x" or "0x" (hexadecimal covers 32 bits: "$FFFFFFFF" is -1); nothing may follow.
// Dates: day, month and year in ShortDateFormat order, separated by DateSeparator, spaces
//   allowed around each part; two parts are day and month (in format order) of the current
//   year; a year of one or two digits falls within 50 years before to 49 after this year.
// Times: [AM|PM] h[:n[:s[<DecimalSeparator>z]]] [AM|PM], TimeSeparator between the parts.
double StrToFloat(UStringView text);
std::optional<double> TryStrToFloat(UStringView text);
int32_t StrToInt(UStringView text);
std::optional<int32_t> TryStrToInt(UStringView text);
TDateTime StrToDate(UStringView text);  // in ShortDateFormat
std::optional<TDateTime> TryStrToDate(UStringView text);
TDateTime StrToTime(UStringView text);  // "00:40:00" style
std::optional<TDateTime> TryStrToTime(UStringView text);
UString DateToStr(TDateTime value);      // ShortDateFormat
UString TimeToStr(TDateTime value);      // LongTimeFormat
UString DateTimeToStr(TDateTime value);  // date, then the time unless it is midnight
// Format letters (case-insensitive): d dd (day), ddd dddd (English day names), ddddd (short
// date), m mm (month; minutes right after h/hh), mmm mmmm (English month names), yy yyyy,
// h hh, n nn, s ss, z zzz, AM/PM a/p ampm (twelve-hour clock when one follows the hour),
// t (hh:nn), tt (long time), c (date, then time unless midnight); '/' and ':' give the regional
// separators; text in single or double quotes is copied. An empty format means "c".
UString FormatDateTime(UStringView format, TDateTime value);

// The system's reason for an errno value ("No such file or directory"). Descriptors run out
// (EMFILE, ENFILE) are said to be the process's or the system's, since the file that could
// not be opened is then not the cause.
std::string SysErrorMessage(int error);

// Text files, loaded line by line as the platform does: a byte-order mark selects UTF-8
// or UTF-16 (LE/BE); without one the bytes are Windows-1252. Lines end at CR LF, LF or CR.
// A final line break adds no empty line. Failures (missing file, no permission, a directory)
// raise EFOpenError: Cannot open file "<full path>". <system's reason, e.g. "No such file or
// directory">; a relative path is shown made absolute, as the platform does.
std::vector<UString> LoadTextFileLines(const std::string& path);
// Whole content as text (same decoding), for files read as one string.
UString LoadTextFile(const std::string& path);
// Writes the lines, each followed by CR LF, in UTF-8 without a byte-order mark, replacing the
// file. Failures raise EFCreateError: Cannot create file "<full path>". <reason>
void SaveTextFileLines(const std::string& path, const std::vector<UString>& lines);

}  // namespace norvane
