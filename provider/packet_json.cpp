/*
 * Turns packets into JSON text and JSON change documents back into delta packets, and turns error
 * packets into JSON. PacketToJson writes each column's name, type name, subtype, width, decimals
 * and required flag, then every row through AppendCell. AppendCell picks a cell's form from the
 * cell's kind and the column's type: dates, times and timestamps become ISO-style strings, BCD
 * becomes decimal strings, text is decoded from the code page or UTF-16LE, and other bytes become
 * base64. DeltaFromJson reads {"changes":[...]}, where each change is an insert, update or delete.
 * It builds the cells with RowCells and CellFromJson, which undo those same forms, and writes the
 * rows through a PacketWriter. Every refusal raises json::FormError, and a Place names the change
 * number, its kind and the column.
 */
#include "provider/packet_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <type_traits>

#include "json/json.h"
#include "rtl/sysutils.h"
#include "rtl/ustring.h"

namespace norvane::provider {

namespace {

using packet::Cell;
using packet::Column;

// 24 × 60 × 60 × 1000. It splits a timestamp into a day number and a time of day, and it bounds
// the valid times of day.
constexpr std::int64_t kMsPerDay = 86'400'000;

// ---- base64 -----------------------------------------------------------------------------

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs each three bytes into a 24-bit value and writes it as four 6-bit digits. The reserve is
// the exact output size: 4 bytes give (4 + 2) / 3 × 4 = 8 characters.
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Runs only while three whole bytes remain. Writing the test as i + 2 < size keeps it correct
  // for empty input.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // A tail of one byte gives two digits and "==", and a tail of two bytes gives three digits and
  // "=". For "M" (0x4D), v is 0x4D0000, the digits are 19 and 16, and the result is "TQ==".
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Gives the digit's index in kBase64, and -1 for any other character, '=' included; the decoder
// handles '=' itself.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text) {
  // Unpadded base64 is refused because its length is not a multiple of 4. Empty text decodes to an
  // empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      // '=' counts as padding only in the last group of four and only in its third or fourth
      // place. A '=' anywhere else reaches Base64Digit, gets -1 and is refused.
      if (c == '=' && last && k >= 2) {
        d[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, any following character that is not '=' refuses the text. "AB=C"
      // is one example.
      if (pad > 0) return std::nullopt;  // data after padding
      d[k] = Base64Digit(c);
      if (d[k] < 0) return std::nullopt;
    }
    const std::uint32_t v =
        (static_cast<std::uint32_t>(d[0]) << 18) | (static_cast<std::uint32_t>(d[1]) << 12) |
        (static_cast<std::uint32_t>(d[2]) << 6) | static_cast<std::uint32_t>(d[3]);
    // Every group yields at least one byte. One '=' keeps two bytes and two '=' keep one, so
    // "TQ==" gives back the single byte 0x4D.
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// ---- dates and times --------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day is the last day of its year, and splits them into
  // 400-year eras of 146097 days. Tracing 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe
  // = 135080. Then 4 × 146097 + 135080 = 719468, and the result is 0.
  y -= m <= 2;
  // Makes the division round down for negative years, so that a year before 0 falls in the earlier
  // era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Maps March to 0 and January and February to 10 and 11. (153 × m′ + 2) / 5 is then the number
  // of days before that month: 0 for March and 306 for January.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A calendar date; month runs 1..12 and day runs 1..31.
struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

// Inverse of DaysFromCivil. The yoe expression removes the leap days before dividing by 365. The
// last line adds one year for January and February, because their March-based year began in the
// previous calendar year.
CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// The packets' day number counts 0001-01-01 as day 1.
const std::int64_t kDayNumberToUnix = 1 - DaysFromCivil(1, 1, 1);

bool LeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Day number 1 is 0001-01-01. DaysFromCivil(1,1,1) is −719162, so kDayNumberToUnix is 719163, and
// day 719163 prints as "1970-01-01". Numbers outside the years 1 to 9999 raise PacketError instead
// of printing a year with more or fewer than four digits.
std::string DateText(std::int64_t day_number) {
  if (day_number < 1 || day_number > 3652059) {  // 0001-01-01 .. 9999-12-31
    throw packet::PacketError("day number " + std::to_string(day_number) +
                              " is outside the years 1 to 9999");
  }
  const CivilDate c = CivilFromDays(day_number - kDayNumberToUnix);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(c.year), c.month, c.day);
  return buf;
}

// Milliseconds since midnight, checked to lie within one day. For example, 45296789 prints as
// "12:34:56.789".
std::string TimeText(std::int64_t ms) {
  if (ms < 0 || ms >= kMsPerDay) {
    throw packet::PacketError("time of " + std::to_string(ms) + " ms is not a time of day");
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3'600'000),
                static_cast<int>(ms / 60'000 % 60), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000));
  return buf;
}

// The timestamp is milliseconds counted so that ms / kMsPerDay is the day number. Day 1 therefore
// begins at 86400000, and 62135683200000 prints as "1970-01-01T00:00:00.000". The value is rounded
// to the nearest millisecond. Values below one day give day 0, which DateText refuses.
std::string TimestampText(double timestamp) {
  if (!std::isfinite(timestamp) || timestamp < 0 || timestamp > 1e15) {
    throw packet::PacketError("timestamp " + std::to_string(timestamp) + " is not a date and time");
  }
  const auto ms = static_cast<std::int64_t>(std::llround(timestamp));
  return DateText(ms / kMsPerDay) + "T" + TimeText(ms % kMsPerDay);
}

// Checks every field, including the real length of the month, so 2023-02-29 is refused. The
// fraction is taken as milliseconds, and only 0..999 is accepted.
std::string SqlTimestampText(const packet::SqlTimestamp& t) {
  if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59 ||
      t.fraction > 999) {
    throw packet::PacketError("an SQL timestamp that is not a valid date and time");
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03u", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.fraction);
  return buf;
}

// A parsed value. DayNumber uses the same numbering as DateText, and MsOfDay uses the same as
// TimeText, so parsing a printed value gives the same number back.
struct ParsedDateTime {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  std::int64_t DayNumber() const { return DaysFromCivil(year, month, day) + kDayNumberToUnix; }
  std::int64_t MsOfDay() const {
    return ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  }
};

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, unsigned& out) {
  // On failure pos stays where it was. Only a full run of exactly n digits moves it.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return true;
}

// "HH:MM[:SS[.mmm]]" from `pos` to the end.
bool ParseTime(std::string_view s, size_t pos, ParsedDateTime& t) {
  // Hours and minutes are required. Seconds may follow, and milliseconds, as exactly three digits,
  // only after seconds. "08:05" parses, while "08:05:07.5" and "08:05.123" do not.
  if (!Digits(s, pos, 2, t.hour) || pos >= s.size() || s[pos++] != ':' ||
      !Digits(s, pos, 2, t.minute)) {
    return false;
  }
  if (pos < s.size()) {
    if (s[pos++] != ':' || !Digits(s, pos, 2, t.second)) return false;
    if (pos < s.size()) {
      if (s[pos++] != '.' || !Digits(s, pos, 3, t.millisecond)) return false;
    }
  }
  // Anything left over refuses the text, and so does an hour of 24 or more or a minute or second
  // of 60 or more.
  return pos == s.size() && t.hour < 24 && t.minute < 60 && t.second < 60;
}

// "YYYY-MM-DD", then optionally 'T' or ' ' and a time.
std::optional<ParsedDateTime> ParseDateTime(std::string_view s, bool allow_time) {
  ParsedDateTime t;
  size_t pos = 0;
  unsigned year;
  // The year needs exactly four digits, and month and day need two each, so "2024-1-05" is
  // refused.
  if (!Digits(s, pos, 4, year) || pos >= s.size() || s[pos++] != '-' ||
      !Digits(s, pos, 2, t.month) || pos >= s.size() || s[pos++] != '-' ||
      !Digits(s, pos, 2, t.day)) {
    return std::nullopt;
  }
  t.year = year;
  // Year 0 is refused, and the day is checked against the month with leap years counted:
  // "2000-02-29" passes and "1900-02-29" does not.
  if (year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysInMonth(year, t.month)) {
    return std::nullopt;
  }
  if (pos == s.size()) return t;
  // A date-only string is accepted even when a time is allowed, and its time fields stay 0.
  // Otherwise a 'T' or a space must come before the time.
  if (!allow_time || (s[pos] != 'T' && s[pos] != ' ')) return std::nullopt;
  if (!ParseTime(s, pos + 1, t)) return std::nullopt;
  return t;
}

// ---- numbers ----------------------------------------------------------------------------

void AppendDouble(std::string& out, double v, bool single) {
  // JSON numbers cannot hold NaN or infinity, so these are written as quoted strings. JsonDouble
  // accepts the same three strings back.
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  char buf[64];
  // Uses to_chars's shortest form that reads back exactly. A single is narrowed to float first, so
  // a single 0.1 prints as "0.1" and not as the longer digits of its double value.
  const std::to_chars_result r = single
                                     ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                                     : std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The whole text must be consumed, so "12.0", "1e3" and " 12" are refused, as is a leading '+',
// which from_chars does not accept.
template <typename T>
std::optional<T> WholeNumber(std::string_view text) {
  T v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// ---- packets to JSON --------------------------------------------------------------------

std::string Subtype(const Column& c) {
  // Empty when the column has no SUBTYPE attribute or its value is not a string.
  if (const packet::Attribute* a = c.Find("SUBTYPE")) {
    if (const auto* s = std::get_if<std::string>(&a->value)) return *s;
  }
  return {};
}

// nullopt when the attribute is missing or does not hold an integer.
std::optional<std::int64_t> IntAttribute(const Column& c, std::string_view name) {
  if (const packet::Attribute* a = c.Find(name)) {
    if (const auto* i = std::get_if<std::int64_t>(&a->value)) return *i;
  }
  return std::nullopt;
}

// The type name in PacketToJson's column list and in refusal messages. A float is "currency" only
// with the Money subtype, and byte columns are named by their subtype.
const char* TypeName(const Column& c) {
  const std::string subtype = Subtype(c);
  switch (c.code()) {
    case packet::kInt:
      return "integer";
    case packet::kUInt:
      return "unsigned";
    case packet::kBool:
      return "boolean";
    case packet::kFloat:
      return subtype == "Money" ? "currency" : "float";
    case packet::kSingle:
      return "single";
    case packet::kBcd:
      return "bcd";
    case packet::kFmtBcd:
      return "fmtbcd";
    case packet::kDate:
      return "date";
    case packet::kTime:
      return "time";
    case packet::kTimestamp:
      return "datetime";
    case packet::kSqlTimestamp:
      return "sqltimestamp";
    case packet::kAnsi:
      return "string";
    case packet::kUtf16:
      return "widestring";
    case packet::kBytes:
      if (subtype.empty()) return "bytes";
      if (subtype == "Text") return "memo";
      if (subtype == "WideText") return "widememo";
      return "blob";
    case packet::kAdt:
      return "adt";
    case packet::kArray:
      return "array";
    case packet::kNested:
      return "nested";
    case packet::kReference:
      return "reference";
    default:
      return "unknown";
  }
}

enum class TextForm { Ansi, Wide, Bytes };

// How the bytes of a byte or ANSI column read as JSON.
TextForm FormOf(const Column& c) {
  if (c.code() == packet::kAnsi) return TextForm::Ansi;
  if (c.code() == packet::kBytes) {
    const std::string subtype = Subtype(c);
    if (subtype == "Text") return TextForm::Ansi;
    if (subtype == "WideText") return TextForm::Wide;
  }
  return TextForm::Bytes;
}

std::u16string FromUtf16Le(std::string_view bytes) {
  // Two bytes make each unit, low byte first. An odd last byte is dropped, because size / 2 rounds
  // down.
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

// Null and Unchanged cells both print as null. An 8-byte unsigned column's bits are read without
// sign, so a stored −1 prints as 18446744073709551615.
void AppendCell(std::string& out, const Cell& cell, const Column& column) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, packet::Null> || std::is_same_v<T, packet::Unchanged>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (column.code() == packet::kDate) {
            json::AppendString(out, DateText(v));
          } else if (column.code() == packet::kTime) {
            json::AppendString(out, TimeText(v));
          } else if (column.code() == packet::kUInt && column.size() == 8) {
            out += std::to_string(static_cast<std::uint64_t>(v));
          } else {
            out += std::to_string(v);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // Only timestamp columns turn a double into a date-time string. All other doubles print
          // as numbers, and a single is printed at float precision.
          if (column.code() == packet::kTimestamp) {
            json::AppendString(out, TimestampText(v));
          } else {
            AppendDouble(out, v, column.code() == packet::kSingle);
          }
        } else if constexpr (std::is_same_v<T, packet::Bcd>) {
          // Written as a string, so that every digit survives; a JSON number read as a double
          // could round it.
          json::AppendString(out, packet::BcdToDecimal(v));
        } else if constexpr (std::is_same_v<T, packet::SqlTimestamp>) {
          json::AppendString(out, SqlTimestampText(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          switch (FormOf(column)) {
            case TextForm::Ansi: {
              // Only fixed ANSI columns lose their trailing NULs. Text memo bytes are decoded
              // unchanged.
              std::string_view text = v;
              // Fixed-width and delta strings may be padded with NULs.
              if (column.code() == packet::kAnsi) {
                while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
              }
              json::AppendString(out, Utf8(FromWindows1252(text)));
              break;
            }
            case TextForm::Wide:
              json::AppendString(out, Utf8(FromUtf16Le(v)));
              break;
            case TextForm::Bytes:
              json::AppendString(out, Base64Encode(v));
              break;
          }
        } else {
          // The last alternative of the variant must be a UTF-16 string. Adding an alternative to
          // Cell stops the build here until it is handled above.
          static_assert(std::is_same_v<T, std::u16string>);
          json::AppendString(out, Utf8(v));
        }
      },
      cell);
}

// ---- JSON to deltas ---------------------------------------------------------------------

const char* KindName(json::Value::Kind k) {
  // Phrased with an article, for messages such as "expected a number, got a string".
  switch (k) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Bool:
      return "a boolean";
    case json::Value::Kind::Number:
      return "a number";
    case json::Value::Kind::String:
      return "a string";
    case json::Value::Kind::Array:
      return "an array";
    case json::Value::Kind::Object:
      return "an object";
  }
  return "?";
}

// Where in the document a value stands, for messages.
struct Place {
  // Counted from 1 in the order of the "changes" array.
  size_t change;     // 1-based
  const char* kind;  // insert, update, delete
  // Points at a name owned by the JSON document or by the column list, and must not outlive it.
  // Null until a column is known.
  const std::string* column = nullptr;
  // For example, "change 3 (update), column \"NAME\"".
  std::string Text() const {
    std::string s = "change " + std::to_string(change) + " (" + kind + ")";
    if (column != nullptr) s += ", column \"" + *column + "\"";
    return s;
  }
};

// Every refusal of a change document goes through here. The message is prefixed with the place.
[[noreturn]] void Refuse(const Place& at, const std::string& what) {
  throw json::FormError(at.Text() + ": " + what);
}

[[noreturn]] void WrongKind(const Place& at, const char* expected, const json::Value& v) {
  Refuse(at, std::string("expected ") + expected + ", got " + KindName(v.kind));
}

// The three special strings are accepted before the kind check, matching AppendDouble. For a
// single the text is parsed as float, so "1e39" is refused as out of range, and the float is then
// widened without loss.
double JsonDouble(const json::Value& v, const Place& at, bool single) {
  if (v.kind == json::Value::Kind::String) {
    if (v.text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (v.text == "Infinity") return std::numeric_limits<double>::infinity();
    if (v.text == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  if (v.kind != json::Value::Kind::Number) WrongKind(at, "a number", v);
  const char* begin = v.text.data();
  const char* end = begin + v.text.size();
  if (single) {
    float f = 0;
    const auto r = std::from_chars(begin, end, f);
    if (r.ec != std::errc() || r.ptr != end) Refuse(at, v.text + " does not fit a single");
    return f;
  }
  double d = 0;
  const auto r = std::from_chars(begin, end, d);
  if (r.ec != std::errc() || r.ptr != end) Refuse(at, v.text + " does not fit a float");
  return d;
}

std::int64_t JsonInteger(const json::Value& v, const Place& at, const Column& c) {
  if (v.kind != json::Value::Kind::Number) WrongKind(at, "a whole number", v);
  // The width comes from the column size in bytes, and any size outside 1..8 is taken as 64 bits.
  const unsigned bits = c.size() >= 1 && c.size() <= 8 ? c.size() * 8 : 64;
  if (c.code() == packet::kUInt) {
    const auto u = WholeNumber<std::uint64_t>(v.text);
    // For a size of 1, 255 passes and 256 (256 >> 8 = 1) is refused. "-1" is refused by from_chars
    // for an unsigned type.
    if (!u || (bits < 64 && *u >> bits != 0)) {
      Refuse(at,
             v.text + " is not a whole number of " + std::to_string(bits) + " bits without sign");
    }
    // A value above the int64 range keeps its bits, which AppendCell reads back as unsigned for
    // 8-byte columns.
    return static_cast<std::int64_t>(*u);
  }
  const auto i = WholeNumber<std::int64_t>(v.text);
  // For a size of 2 the range is −32768..32767. For 8 bytes the check rests on from_chars alone.
  if (!i || (bits < 64 &&
             (*i < -(std::int64_t{1} << (bits - 1)) || *i >= (std::int64_t{1} << (bits - 1))))) {
    Refuse(at, v.text + " is not a whole number of " + std::to_string(bits) + " bits");
  }
  return *i;
}

// The reference is into v and stays valid only as long as v does.
const std::string& JsonText(const json::Value& v, const Place& at, const char* expected) {
  if (v.kind != json::Value::Kind::String) WrongKind(at, expected, v);
  return v.text;
}

ParsedDateTime JsonDate(const json::Value& v, const Place& at, bool with_time) {
  const std::string& s = JsonText(v, at, with_time ? "a date and time string" : "a date string");
  const std::optional<ParsedDateTime> t = ParseDateTime(s, with_time);
  if (!t) {
    Refuse(at, "\"" + s + "\" is not a valid " +
                   (with_time ? "date and time (YYYY-MM-DDTHH:MM:SS.mmm)" : "date (YYYY-MM-DD)"));
  }
  return *t;
}

std::string Utf16Le(const std::u16string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// The cell a JSON value gives a column.
Cell CellFromJson(const json::Value& v, const Column& c, const Place& at) {
  // Null is accepted before the type switch, so it is allowed for every column, even those of
  // types that take no other value.
  if (v.kind == json::Value::Kind::Null) return packet::Null{};
  switch (c.code()) {
    case packet::kInt:
    case packet::kUInt:
      return JsonInteger(v, at, c);
    case packet::kBool:
      if (v.kind != json::Value::Kind::Bool) WrongKind(at, "true or false", v);
      return v.boolean;
    case packet::kFloat:
      return JsonDouble(v, at, false);
    case packet::kSingle:
      return JsonDouble(v, at, true);
    case packet::kBcd:
    case packet::kFmtBcd: {
      if (v.kind != json::Value::Kind::String && v.kind != json::Value::Kind::Number) {
        WrongKind(at, "a decimal string or a number", v);
      }
      // A missing DECIMALS attribute means 32, and any value is clamped to 0..32. The number's own
      // text is passed, not a double, so "12.3456" keeps every digit.
      const std::int64_t decimals = IntAttribute(c, "DECIMALS").value_or(32);
      const int scale = static_cast<int>(std::clamp<std::int64_t>(decimals, 0, 32));
      try {
        return packet::BcdFromDecimal(v.text, scale);
      } catch (const packet::PacketError&) {
        // BcdFromDecimal's PacketError becomes a FormError that names the place.
        Refuse(at, "\"" + v.text + "\" is not a decimal number of at most 32 digits");
      }
    }
    case packet::kDate:
      return JsonDate(v, at, false).DayNumber();
    case packet::kTime: {
      ParsedDateTime t;
      if (!ParseTime(JsonText(v, at, "a time string"), 0, t)) {
        // JsonText has already refused a non-string, so v.text is the string given.
        Refuse(at, "\"" + v.text + "\" is not a valid time (HH:MM:SS.mmm)");
      }
      return t.MsOfDay();
    }
    case packet::kTimestamp: {
      const ParsedDateTime t = JsonDate(v, at, true);
      // Same scale as TimestampText: "1970-01-01T00:00:00" gives 719163 × 86400000 =
      // 62135683200000.
      return static_cast<double>(t.DayNumber() * kMsPerDay + t.MsOfDay());
    }
    case packet::kSqlTimestamp: {
      // ParseDateTime has already bounded every field (year ≤ 9999, hour < 24, millisecond <
      // 1000), so the narrowing casts below keep the values.
      const ParsedDateTime t = JsonDate(v, at, true);
      packet::SqlTimestamp s;
      s.year = static_cast<std::int16_t>(t.year);
      s.month = static_cast<std::uint16_t>(t.month);
      s.day = static_cast<std::uint16_t>(t.day);
      s.hour = static_cast<std::uint16_t>(t.hour);
      s.minute = static_cast<std::uint16_t>(t.minute);
      s.second = static_cast<std::uint16_t>(t.second);
      s.fraction = t.millisecond;
      return s;
    }
    case packet::kUtf16:
      return U(JsonText(v, at, "a string"));
    case packet::kAnsi:
    case packet::kBytes:
      // Mirrors AppendCell. Code-page text is converted with ToWindows1252, wide memos become
      // UTF-16LE bytes, and other bytes must be padded base64.
      switch (FormOf(c)) {
        case TextForm::Ansi:
          return ToWindows1252(U(JsonText(v, at, "a string")));
        case TextForm::Wide:
          return Utf16Le(U(JsonText(v, at, "a string")));
        case TextForm::Bytes: {
          std::optional<std::string> bytes = Base64Decode(JsonText(v, at, "a base64 string"));
          if (!bytes) Refuse(at, "the text is not base64");
          return std::move(*bytes);
        }
      }
      break;
    default:
      break;
  }
  // Reached for ADT, array, nested, reference and unknown columns when the value is not null.
  Refuse(at, std::string("columns of type ") + TypeName(c) + " take no values");
}

// The cells of one row: the object's members by column, `missing` for the others.
std::vector<Cell> RowCells(const json::Value& values, const std::vector<Column>& columns, Place at,
                           const Cell& missing) {
  // An exact name match is tried first, then a match ignoring ASCII case, and the first column
  // found wins. "Name" and "NAME" that both reach one column are refused as given twice. Columns
  // not named keep `missing`: Null for inserts, Unchanged for deletes and both rows of an update.
  if (values.kind != json::Value::Kind::Object) WrongKind(at, "an object of column values", values);
  std::vector<Cell> cells(columns.size(), missing);
  std::vector<bool> given(columns.size(), false);
  for (const auto& [name, value] : values.members) {
    size_t i = 0;
    while (i < columns.size() && columns[i].name != name) ++i;
    if (i == columns.size()) {
      i = 0;
      while (i < columns.size() && !SameTextAscii(columns[i].name, name)) ++i;
    }
    // at is a copy, so setting the column here does not change the caller's Place.
    at.column = &name;
    if (i == columns.size()) Refuse(at, "no such column");
    if (given[i]) Refuse(at, "the column is given twice");
    given[i] = true;
    cells[i] = CellFromJson(value, columns[i], at);
  }
  return cells;
}

// Cells are written in column order. A PacketError from the writer, such as a value too long for
// the column, is raised again as a FormError naming that column.
void WriteRow(packet::PacketWriter& w, std::uint8_t status, const std::vector<Cell>& cells,
              const std::vector<Column>& columns, Place at) {
  w.BeginRow(status);
  for (size_t i = 0; i < cells.size(); ++i) {
    try {
      w.AddCell(cells[i]);
    } catch (const packet::PacketError& e) {
      at.column = &columns[i].name;
      Refuse(at, e.what());
    }
  }
}

}  // namespace

// ---- the forms --------------------------------------------------------------------------

std::string PacketToJson(const packet::Packet& packet) {
  // Writes for example {"columns":[{"name":"ID","type":"integer","required":true}],"rows":[[1]]}.
  // Subtype, width and decimals appear only when the column has them.
  std::string out = "{\"columns\":[";
  for (size_t i = 0; i < packet.columns.size(); ++i) {
    const Column& c = packet.columns[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    json::AppendString(out, c.name);
    out += ",\"type\":\"";
    out += TypeName(c);
    out += '"';
    if (const std::string subtype = Subtype(c); !subtype.empty()) {
      out += ",\"subtype\":";
      json::AppendString(out, subtype);
    }
    if (const auto width = IntAttribute(c, "WIDTH")) out += ",\"width\":" + std::to_string(*width);
    if (const auto decimals = IntAttribute(c, "DECIMALS")) {
      out += ",\"decimals\":" + std::to_string(*decimals);
    }
    if ((c.flags & packet::kRequired) != 0) out += ",\"required\":true";
    out += '}';
  }
  out += "],\"rows\":[";
  for (size_t r = 0; r < packet.rows.size(); ++r) {
    const packet::Row& row = packet.rows[r];
    if (r > 0) out += ',';
    out += '[';
    // Cells beyond the column list are skipped, and a row with fewer cells gives a shorter array.
    for (size_t i = 0; i < row.cells.size() && i < packet.columns.size(); ++i) {
      if (i > 0) out += ',';
      AppendCell(out, row.cells[i], packet.columns[i]);
    }
    out += ']';
  }
  out += "]}";
  return out;
}

std::string DeltaFromJson(std::string_view text, const std::vector<Column>& columns) {
  // Any member other than one "changes" refuses the document, so a misspelled key is never
  // ignored.
  const json::Value document = json::Parse(text);
  if (document.kind != json::Value::Kind::Object) {
    throw json::FormError(std::string("a changes document is an object, not ") +
                          KindName(document.kind));
  }
  const json::Value* changes = nullptr;
  for (const auto& [key, value] : document.members) {
    if (key != "changes") throw json::FormError("a changes document has no member \"" + key + "\"");
    if (changes != nullptr) throw json::FormError("\"changes\" is given twice");
    changes = &value;
  }
  if (changes == nullptr) throw json::FormError("a changes document needs \"changes\"");
  if (changes->kind != json::Value::Kind::Array) {
    throw json::FormError(std::string("\"changes\" is an array, not ") + KindName(changes->kind));
  }

  packet::PacketWriter w(columns, {packet::Attribute{"DATASET_DELTA", 0x00020004, std::int64_t{1}}},
                         true);
  for (size_t n = 0; n < changes->items.size(); ++n) {
    const json::Value& change = changes->items[n];
    Place at{n + 1, "?"};
    // Each change is an object with one member, such as
    // {"update":{"old":{"ID":1},"new":{"NAME":"x"}}}.
    if (change.kind != json::Value::Kind::Object || change.members.size() != 1) {
      throw json::FormError("change " + std::to_string(n + 1) +
                            ": a change is an object with one member, insert, update or delete");
    }
    const auto& [kind, body] = change.members.front();
    if (kind == "insert") {
      at.kind = "insert";
      // An insert gives its columns Null where they are not named. A delete gives them Unchanged,
      // so it needs only the columns that find the row.
      WriteRow(w, packet::kRowInserted, RowCells(body, columns, at, packet::Null{}), columns, at);
    } else if (kind == "delete") {
      at.kind = "delete";
      WriteRow(w, packet::kRowDeleted, RowCells(body, columns, at, packet::Unchanged{}), columns,
               at);
    } else if (kind == "update") {
      at.kind = "update";
      if (body.kind != json::Value::Kind::Object) WrongKind(at, "an object with old and new", body);
      const json::Value* old_values = nullptr;
      const json::Value* new_values = nullptr;
      for (const auto& [key, value] : body.members) {
        // A second "old" or "new" falls through to the refusal, just as any other key does.
        if (key == "old" && old_values == nullptr) {
          old_values = &value;
        } else if (key == "new" && new_values == nullptr) {
          new_values = &value;
        } else {
          Refuse(at, "an update has \"old\" and \"new\" once each, not \"" + key + "\"");
        }
      }
      if (old_values == nullptr || new_values == nullptr)
        Refuse(at, "an update needs \"old\" and \"new\"");
      // Both rows are built before either is written, so a bad value in "new" is refused before
      // the original row goes out. The original row must come just before its modified row.
      const std::vector<Cell> original = RowCells(*old_values, columns, at, packet::Unchanged{});
      const std::vector<Cell> changed = RowCells(*new_values, columns, at, packet::Unchanged{});
      WriteRow(w, packet::kRowOriginal, original, columns, at);
      WriteRow(w, packet::kRowModified, changed, columns, at);
    } else {
      throw json::FormError("change " + std::to_string(n + 1) + ": \"" + kind +
                            "\" is not insert, update or delete");
    }
  }
  // Returns the finished delta packet as bytes. Any refusal above has already thrown, so a partly
  // written packet is never returned.
  return w.Finish();
}

std::string ErrorsToJson(const packet::Packet& error_packet, std::int32_t error_count) {
  // column count as the index means "not found". If a name occurs twice, the last column with it
  // is used.
  size_t record_no = error_packet.columns.size();
  size_t message = error_packet.columns.size();
  for (size_t i = 0; i < error_packet.columns.size(); ++i) {
    if (error_packet.columns[i].name == "ERROR_RECORDNO") record_no = i;
    if (error_packet.columns[i].name == "ERROR_MESSAGE") message = i;
  }
  if (record_no == error_packet.columns.size() || message == error_packet.columns.size()) {
    throw packet::PacketError("an error packet needs the columns ERROR_RECORDNO and ERROR_MESSAGE");
  }
  // errorCount is the count passed in, not the number of rows. Each row becomes
  // {"recordNo":…,"message":…}, with its values printed by AppendCell.
  std::string out = "{\"errorCount\":" + std::to_string(error_count) + ",\"errors\":[";
  for (size_t r = 0; r < error_packet.rows.size(); ++r) {
    const packet::Row& row = error_packet.rows[r];
    if (r > 0) out += ',';
    out += "{\"recordNo\":";
    // at() raises std::out_of_range for a row with too few cells rather than reading past the end.
    AppendCell(out, row.cells.at(record_no), error_packet.columns[record_no]);
    out += ",\"message\":";
    AppendCell(out, row.cells.at(message), error_packet.columns[message]);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace norvane::provider
