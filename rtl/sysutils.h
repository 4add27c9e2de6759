// Text, number, date and time routines with the behaviour the order format relies on:
// 1-based positions, trimming of characters of code 32 or less, and conversions in the
// regional settings of the account that runs the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// The settings in force. Read once at start-up (InitFormatSettings) and then only read,
// so they may be used from any thread.
const TFormatSettings& FormatSettings();
void SetFormatSettings(const TFormatSettings& settings);

// Brazilian settings: decimal comma, dd/MM/yyyy, hh:mm:ss.
TFormatSettings BrazilianFormatSettings();

// Settings of the account's locale (LC_ALL, LC_NUMERIC/LC_TIME or LANG), then overridden
// by the environment variables NORVANE_DECIMAL_SEPARATOR, NORVANE_SHORT_DATE_FORMAT and
// NORVANE_LONG_TIME_FORMAT when they are set. Called by every program at start-up.
void InitFormatSettings();

// Positions and pieces, counted in UTF-16 code units, 1-based.
int Pos(UStringView sub, UStringView text);                 // 0 when absent or sub empty
UString Copy(UStringView text, int index, int count);       // empty when index past the end
UString Trim(UStringView text);                             // removes codes <= 32 at both ends
UString TrimLeft(UStringView text);
UString TrimRight(UStringView text);

UString IntToStr(int64_t value);
// Shortest general form with up to 15 significant digits and the regional decimal separator.
UString FloatToStr(double value);

// Conversions. The throwing forms raise EConvertError with the platform's messages:
//   "'%s' is not a valid floating point value", "'%s' is not a valid integer value",
//   "'%s' is not a valid date", "'%s' is not a valid time".
double StrToFloat(UStringView text);
std::optional<double> TryStrToFloat(UStringView text);
int32_t StrToInt(UStringView text);
std::optional<int32_t> TryStrToInt(UStringView text);
TDateTime StrToDate(UStringView text);  // in ShortDateFormat
std::optional<TDateTime> TryStrToDate(UStringView text);
TDateTime StrToTime(UStringView text);  // "00:40:00" style
UString DateToStr(TDateTime value);     // ShortDateFormat
UString TimeToStr(TDateTime value);     // LongTimeFormat
UString DateTimeToStr(TDateTime value); // date, then the time unless it is midnight
UString FormatDateTime(UStringView format, TDateTime value);

// Text files, loaded line by line as the platform does: a byte-order mark selects UTF-8
// or UTF-16 (LE/BE); without one the bytes are Windows-1252. Lines end at CR LF, LF or CR.
// Failures raise EFOpenError: Cannot open file "<path>". <reason>
std::vector<UString> LoadTextFileLines(const std::string& path);
// Whole content as text (same decoding), for files read as one string.
UString LoadTextFile(const std::string& path);
// Writes the lines, each followed by CR LF, in UTF-8 without a byte-order mark.
// Failures raise EFCreateError: Cannot create file "<path>". <reason>
void SaveTextFileLines(const std::string& path, const std::vector<UString>& lines);

}  // namespace norvane
