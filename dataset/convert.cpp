/*
 * Converts values between the forms databases hand them in and the forms the query objects hold.
 * Declared SQLite type texts are mapped to field types. Date-times are written and read in
 * SQLite's text form or taken from Julian day numbers, and database-form numbers are parsed
 * without regional settings. CoerceToType joins these: it takes a raw cell and a column type and
 * returns the value in that type's representation, or the cell unchanged when it does not convert.
 * The helpers in the unnamed namespace serve only these parsers.
 */
#include "dataset/convert.h"

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "rtl/ustring.h"

namespace norvane::data {
namespace {

// Reads exactly `count` digits at text[pos]; advances pos.
bool ReadDigits(std::string_view text, size_t& pos, size_t count, int& out) {
  // Fails without reading when fewer than count characters remain; pos moves only on success.
  if (pos + count > text.size()) return false;
  int v = 0;
  for (size_t k = 0; k < count; ++k) {
    const char c = text[pos + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += count;
  return true;
}

// Only spaces and tabs are trimmed; line breaks and other white space stay, so the parsers below
// reject such text.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string FormatDouble(double v) {
  char buf[40];
  // %.15g keeps 15 significant digits, so 0.1 prints as 0.1 rather than with binary noise, and
  // very large or small values switch to exponent form.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // Casting through unsigned char keeps toupper's argument in range for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The numbers inside "(n)" or "(p,s)" of a declared type; -1 when absent or not a number.
void TypeArguments(const std::string& decl, int& first, int& second) {
  // Both start at -1, so a type without parentheses reports no arguments.
  first = second = -1;
  const size_t open = decl.find('(');
  if (open == std::string::npos) return;
  // A missing ')' makes everything after '(' count as the inside.
  const size_t close = decl.find(')', open);
  const std::string inside =
      decl.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  const size_t comma = inside.find(',');
  // Spaces are skipped, and any other non-digit makes the whole argument -1: "(19, 4)" gives 19
  // and 4, while "(MAX)" gives -1 for the first.
  auto number = [](const std::string& s) {
    int v = 0;
    bool any = false;
    for (char c : s) {
      if (c == ' ') continue;
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
      any = true;
    }
    return any ? v : -1;
  };
  first = number(inside.substr(0, comma));
  // Without a comma the second argument stays -1.
  if (comma != std::string::npos) second = number(inside.substr(comma + 1));
}

}  // namespace

// Maps a declared column type to the field type. Covers the types the back-office schema is
// written with on SQLite and the usual SQL Server and SQL spellings; anything else follows
// SQLite's own affinity rules.
ResultColumn MapSqliteDeclType(const char* decltype_text) {
  ResultColumn col;
  // SQLite reports no declared type for an expression column. It stays Text with type_known false,
  // so field matching does not check its type class.
  if (decltype_text == nullptr) {
    col.type_known = false;
    return col;
  }
  const std::string decl = Upper(decltype_text);
  // The base is the name before any '(', so "DECIMAL(19,4)" is compared as "DECIMAL".
  const std::string base = decl.substr(0, decl.find('('));
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      // Trailing spaces before the '(' are dropped, so "VARCHAR (20)" still matches VARCHAR.
      std::string b = base;
      while (!b.empty() && b.back() == ' ') b.pop_back();
      if (b == n) return true;
    }
    return false;
  };
  int first = 0, second = 0;
  TypeArguments(decl, first, second);
  if (is({"VARCHAR", "NVARCHAR", "VARYING CHARACTER", "NATIONAL VARYING CHARACTER"})) {
    // A positive length gives sized text. VARCHAR(MAX), whose argument reads as -1, and a bare
    // VARCHAR both become long text.
    if (first > 0) {
      col.type = FieldType::Text;
      col.size = first;
    } else {
      col.type = FieldType::LongText;  // varchar(max) or no length
    }
  } else if (is({"CHAR", "NCHAR", "CHARACTER", "NATIONAL CHARACTER"})) {
    col.type = FieldType::FixedText;
    // A CHAR declared without a length is one character wide.
    col.size = first > 0 ? first : 1;
  } else if (is({"TEXT", "NTEXT", "CLOB"})) {
    col.type = FieldType::LongText;
  } else if (is({"XML"})) {
    col.type = FieldType::Xml;
  } else if (is({"INTEGER", "INT", "BIGINT", "SMALLINT", "TINYINT", "MEDIUMINT", "BIT", "BOOLEAN",
                 "INT2", "INT8"})) {
    col.type = FieldType::Integer;
  } else if (is({"MONEY", "SMALLMONEY"})) {
    col.type = FieldType::Money;
  } else if (is({"DECIMAL", "NUMERIC"})) {
    // Only a scale of exactly 4 counts as money: NUMERIC(19,4) is Money, while NUMERIC(10,2) and a
    // bare NUMERIC are Float.
    col.type = second == 4 ? FieldType::Money : FieldType::Float;
  } else if (is({"REAL"})) {
    col.type = FieldType::Real;
  } else if (is({"FLOAT", "DOUBLE", "DOUBLE PRECISION"})) {
    col.type = FieldType::Float;
  } else if (is({"DATETIME", "DATE", "TIMESTAMP", "DATETIME2", "SMALLDATETIME"})) {
    col.type = FieldType::DateTime;
  } else if (is({"BLOB", "VARBINARY", "BINARY", "IMAGE"})) {
    col.type = FieldType::Binary;
  } else if (decl.find("INT") != std::string::npos) {
    col.type = FieldType::Integer;
  } else if (decl.find("CHAR") != std::string::npos || decl.find("CLOB") != std::string::npos ||
             decl.find("TEXT") != std::string::npos) {
    col.type = FieldType::LongText;
  } else if (decl.find("BLOB") != std::string::npos || decl.empty()) {
    col.type = FieldType::Binary;
  } else {
    col.type = FieldType::Float;  // NUMERIC affinity
  }
  return col;
}

std::string SqliteDateTimeText(TDateTime value) {
  const DateParts p = DecodeDateTime(value);
  char buf[40];
  // Every field is zero-padded to a fixed width, so for four-digit years the texts of two values
  // sort in the same order as the values.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

std::optional<TDateTime> ParseSqliteDateTime(std::string_view text) {
  // Leading and trailing spaces and tabs are ignored before the fixed layout is checked.
  text = TrimSpaces(text);
  DateParts p;
  size_t pos = 0;
  // The date must be exactly four, two and two digits separated by '-'. A one-digit month fails
  // rather than being read.
  if (!ReadDigits(text, pos, 4, p.year) || pos >= text.size() || text[pos++] != '-' ||
      !ReadDigits(text, pos, 2, p.month) || pos >= text.size() || text[pos++] != '-' ||
      !ReadDigits(text, pos, 2, p.day)) {
    return std::nullopt;
  }
  // Anything after the date must start a time with ' ' or 'T'.
  if (pos < text.size()) {
    if (text[pos] != ' ' && text[pos] != 'T') return std::nullopt;
    ++pos;
    if (!ReadDigits(text, pos, 2, p.hour) || pos >= text.size() || text[pos++] != ':' ||
        !ReadDigits(text, pos, 2, p.minute)) {
      return std::nullopt;
    }
    // Seconds are optional, so "HH:MM" alone is accepted.
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!ReadDigits(text, pos, 2, p.second)) return std::nullopt;
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        // Fraction of a second, any number of digits, rounded to milliseconds.
        double frac = 0, scale = 0.1;
        const size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          // Each further digit counts ten times less. ".1234" adds up to 0.1234, which rounds to
          // 123 ms; digits past the third only affect the rounding.
          frac += (text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        // A '.' with no digit after it fails.
        if (pos == start) return std::nullopt;
        p.millisecond = static_cast<int>(std::lround(frac * 1000));
      }
    }
    // A trailing 'Z' is accepted and ignored; any other leftover character fails the parse.
    if (pos < text.size() && text[pos] == 'Z') ++pos;
    if (pos != text.size()) return std::nullopt;
  }
  try {
    // Example: ".9996" rounds to 1000 ms, which is held at 999 rather than carried into the next
    // second.
    if (p.millisecond == 1000) {
      p.millisecond = 999;  // a fraction rounding up to the next second: keep the second
    }
    // An invalid_argument from EncodeDateTime, for parts it rejects, becomes an empty result.
    return EncodeDateTime(p);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// Example: Julian day 2415019.0 gives 0.5, noon of TDateTime day 0.
TDateTime FromJulianDay(double julian_day) {
  // Julian day 2415018.5 is 1899-12-30 00:00, day 0 of TDateTime.
  return TDateTime{julian_day - 2415018.5};
}

std::optional<double> ParseDbNumber(std::string_view text) {
  text = TrimSpaces(text);
  // A leading '+' is dropped by hand because from_chars does not accept one.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, and out-of-range, "inf" and "nan" results are rejected, so
  // only ordinary finite numbers pass.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

Variant CoerceToType(const Variant& value, FieldType type) {
  // Null passes through unchanged for every type.
  if (value.IsNull()) return value;
  switch (type) {
    case FieldType::Integer:
    case FieldType::Identity: {
      double d = 0;
      if (value.IsInt()) return value;
      if (value.IsDouble()) {
        d = value.Double();
      } else if (value.IsText()) {
        const auto parsed = ParseDbNumber(Utf8(value.Text()));
        if (!parsed) return value;
        d = *parsed;
      } else {
        return value;
      }
      // An integral double within about ±9.2e18, inside the int64 range, becomes an integer: "42"
      // or 42.0 gives 42, while 42.5 stays a double.
      if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return Variant(static_cast<int64_t>(d));
      return Variant(d);
    }
    case FieldType::Money:
    case FieldType::Real:
    case FieldType::Float:
    case FieldType::FloatingPoint:
      if (value.IsDouble()) return value;
      // Integers become doubles. Text is parsed in database form, so "1,5" stays text.
      if (value.IsInt()) return Variant(static_cast<double>(value.Int()));
      if (value.IsText()) {
        const auto parsed = ParseDbNumber(Utf8(value.Text()));
        if (parsed) return Variant(*parsed);
      }
      return value;
    case FieldType::Text:
    case FieldType::FixedText:
    case FieldType::LongText:
    case FieldType::Xml:
      if (value.IsText()) return value;
      // Numbers and date-times take their database text forms; bytes are made text with U as they
      // stand.
      if (value.IsInt()) return Variant(U(std::to_string(value.Int())));
      if (value.IsDouble()) return Variant(U(FormatDouble(value.Double())));
      if (value.IsDateTime()) return Variant(U(SqliteDateTimeText(value.DateTime())));
      if (value.IsBytes()) return Variant(U(value.Blob().data));
      return value;
    case FieldType::DateTime:
      if (value.IsDateTime()) return value;
      if (value.IsText()) {
        const auto parsed = ParseSqliteDateTime(Utf8(value.Text()));
        if (parsed) return Variant(*parsed);
        return value;
      }
      // A number in a date-time column is read as a Julian day, SQLite's numeric date form.
      if (value.IsDouble()) return Variant(FromJulianDay(value.Double()));
      if (value.IsInt()) return Variant(FromJulianDay(static_cast<double>(value.Int())));
      return value;
    case FieldType::Binary:
      if (value.IsBytes()) return value;
      // Text becomes the bytes of its UTF-8 form.
      if (value.IsText()) return Variant(Bytes{Utf8(value.Text())});
      return value;
  }
  return value;
}

Variant CoerceToType(Variant&& value, FieldType type) {
  // Only checks whether the value is already in the type's representation; the conversions
  // themselves stay in the copying overload.
  bool in_form = value.IsNull();
  switch (type) {
    case FieldType::Integer:
    case FieldType::Identity:
      in_form = in_form || value.IsInt();
      break;
    case FieldType::Money:
    case FieldType::Real:
    case FieldType::Float:
    case FieldType::FloatingPoint:
      in_form = in_form || value.IsDouble();
      break;
    case FieldType::Text:
    case FieldType::FixedText:
    case FieldType::LongText:
    case FieldType::Xml:
      in_form = in_form || value.IsText();
      break;
    case FieldType::DateTime:
      in_form = in_form || value.IsDateTime();
      break;
    case FieldType::Binary:
      in_form = in_form || value.IsBytes();
      break;
  }
  // A value already in form is moved out, so a large text or blob is not copied.
  if (in_form) return std::move(value);
  // Otherwise the copying overload converts, reading the value without moving from it.
  return CoerceToType(static_cast<const Variant&>(value), type);
}

}  // namespace norvane::data
