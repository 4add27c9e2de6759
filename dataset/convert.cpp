#include "dataset/convert.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "rtl/ustring.h"

namespace norvane::data {
namespace {

// Reads exactly `count` digits at text[pos]; advances pos.
bool ReadDigits(std::string_view text, size_t& pos, size_t count, int& out) {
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

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string FormatDouble(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

}  // namespace

std::string SqliteDateTimeText(TDateTime value) {
  const DateParts p = DecodeDateTime(value);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

std::optional<TDateTime> ParseSqliteDateTime(std::string_view text) {
  text = TrimSpaces(text);
  DateParts p;
  size_t pos = 0;
  if (!ReadDigits(text, pos, 4, p.year) || pos >= text.size() || text[pos++] != '-' ||
      !ReadDigits(text, pos, 2, p.month) || pos >= text.size() || text[pos++] != '-' ||
      !ReadDigits(text, pos, 2, p.day)) {
    return std::nullopt;
  }
  if (pos < text.size()) {
    if (text[pos] != ' ' && text[pos] != 'T') return std::nullopt;
    ++pos;
    if (!ReadDigits(text, pos, 2, p.hour) || pos >= text.size() || text[pos++] != ':' ||
        !ReadDigits(text, pos, 2, p.minute)) {
      return std::nullopt;
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!ReadDigits(text, pos, 2, p.second)) return std::nullopt;
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        // Fraction of a second, any number of digits, rounded to milliseconds.
        double frac = 0, scale = 0.1;
        const size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          frac += (text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
        p.millisecond = static_cast<int>(std::lround(frac * 1000));
      }
    }
    if (pos < text.size() && text[pos] == 'Z') ++pos;
    if (pos != text.size()) return std::nullopt;
  }
  try {
    if (p.millisecond == 1000) {
      p.millisecond = 999;  // a fraction rounding up to the next second: keep the second
    }
    return EncodeDateTime(p);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

TDateTime FromJulianDay(double julian_day) {
  // Julian day 2415018.5 is 1899-12-30 00:00, day 0 of TDateTime.
  return TDateTime{julian_day - 2415018.5};
}

std::optional<double> ParseDbNumber(std::string_view text) {
  text = TrimSpaces(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

Variant CoerceToType(const Variant& value, FieldType type) {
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
      if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return Variant(static_cast<int64_t>(d));
      return Variant(d);
    }
    case FieldType::Money:
    case FieldType::Real:
    case FieldType::Float:
    case FieldType::FloatingPoint:
      if (value.IsDouble()) return value;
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
      if (value.IsDouble()) return Variant(FromJulianDay(value.Double()));
      if (value.IsInt()) return Variant(FromJulianDay(static_cast<double>(value.Int())));
      return value;
    case FieldType::Binary:
      if (value.IsBytes()) return value;
      if (value.IsText()) return Variant(Bytes{Utf8(value.Text())});
      return value;
  }
  return value;
}

}  // namespace norvane::data
