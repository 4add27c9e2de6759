// Numbers to and from text in the regional settings (rtl/sysutils.h).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "rtl/sysutils.h"
#include "rtl/sysutils_detail.h"

namespace norvane {

using sysutils_detail::ThrowConvert;

UString IntToStr(int64_t value) {
  const std::string s = std::to_string(value);
  return UString(s.begin(), s.end());
}

UString FloatToStr(double value) {
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value < 0 ? u"-INF" : u"INF";
  if (value == 0) return u"0";

  // 15 significant digits, d.dddddddddddddde±x, then the shortest form of them.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.14e", value);
  const std::string_view s(buf);
  const bool negative = s[0] == '-';
  const size_t e_at = s.find('e');
  std::string digits;
  for (char c : s.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  std::from_chars(s.data() + e_at + 1 + (s[e_at + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  // The value is 0.DIGITS times ten to the power of `point`; fixed notation is used for
  // -3 <= point <= 15 (so 0.0001 is fixed, 0.00001 is 1E-5, and 1E15 is 1E15).
  const int point = exp10 + 1;
  const char16_t sep = FormatSettings().DecimalSeparator;
  UString out;
  if (negative) out += u'-';
  const int n = static_cast<int>(digits.size());
  if (point >= -3 && point <= 15) {
    if (point <= 0) {
      out += u'0';
      out += sep;
      out.append(static_cast<size_t>(-point), u'0');
      for (char c : digits) out += static_cast<char16_t>(c);
    } else {
      for (int k = 0; k < std::max(n, point); ++k) {
        if (k == point) out += sep;
        out += k < n ? static_cast<char16_t>(digits[static_cast<size_t>(k)]) : u'0';
      }
    }
  } else {
    out += static_cast<char16_t>(digits[0]);
    if (n > 1) {
      out += sep;
      for (int k = 1; k < n; ++k) out += static_cast<char16_t>(digits[static_cast<size_t>(k)]);
    }
    out += u'E';
    if (exp10 < 0) out += u'-';
    const std::string e = std::to_string(exp10 < 0 ? -exp10 : exp10);
    out.append(e.begin(), e.end());
  }
  return out;
}

std::optional<double> TryStrToFloat(UStringView text) {
  const char16_t sep = FormatSettings().DecimalSeparator;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] == u' ') ++i;
  // Rebuilt in the C form that from_chars reads, whatever the regional separator is.
  std::string c_form;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    if (text[i] == u'-') c_form.push_back('-');
    ++i;
  }
  int mantissa_digits = 0;
  bool seen_separator = false;
  for (; i < n; ++i) {
    const char16_t c = text[i];
    if (c >= u'0' && c <= u'9') {
      c_form.push_back(static_cast<char>(c));
      ++mantissa_digits;
    } else if (c == sep && !seen_separator) {
      c_form.push_back('.');
      seen_separator = true;
    } else {
      break;
    }
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < n && (text[i] == u'E' || text[i] == u'e')) {
    c_form.push_back('e');
    ++i;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
      c_form.push_back(static_cast<char>(text[i]));
      ++i;
    }
    int exponent_digits = 0;
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      c_form.push_back(static_cast<char>(text[i]));
      ++exponent_digits;
    }
    if (exponent_digits == 0) return std::nullopt;
  }
  while (i < n && text[i] == u' ') ++i;
  if (i != n) return std::nullopt;

  double value = 0;
  const char* first = c_form.data();
  const char* last = first + c_form.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent is zero; too large is not a value.
    const size_t e_at = c_form.find('e');
    if (e_at == std::string::npos || c_form[e_at + 1] != '-') return std::nullopt;
    return c_form[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || std::isinf(value)) return std::nullopt;
  return value;
}

double StrToFloat(UStringView text) {
  const std::optional<double> value = TryStrToFloat(text);
  if (!value) ThrowConvert(text, "is not a valid floating point value");
  return *value;
}

std::optional<int32_t> TryStrToInt(UStringView text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] == u' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  bool hex = false;
  if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  if (i == n) return std::nullopt;
  uint64_t magnitude = 0;
  // Hexadecimal texts cover the 32 bits as they stand ($FFFFFFFF is -1), as the platform does.
  const uint64_t limit = hex ? 0xFFFFFFFFu : (negative ? 2147483648u : 2147483647u);
  for (; i < n; ++i) {
    const char16_t c = text[i];
    int digit = -1;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (hex && c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (hex && c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    }
    if (digit < 0) return std::nullopt;
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    if (magnitude > limit) return std::nullopt;
  }
  const auto bits = static_cast<uint32_t>(negative ? 0 - magnitude : magnitude);
  return static_cast<int32_t>(bits);
}

int32_t StrToInt(UStringView text) {
  const std::optional<int32_t> value = TryStrToInt(text);
  if (!value) ThrowConvert(text, "is not a valid integer value");
  return *value;
}

}  // namespace norvane
