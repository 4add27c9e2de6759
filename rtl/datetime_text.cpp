// Dates and times to and from text in the regional settings (rtl/sysutils.h).
#include <array>
#include <cmath>
#include <cstdio>

#include "rtl/sysutils.h"
#include "rtl/sysutils_detail.h"

namespace norvane {

namespace {

using sysutils_detail::IsAsciiLetter;
using sysutils_detail::ThrowConvert;
using sysutils_detail::ToUpperAscii;

// Scanning in the manner of the platform's date and time parsers: blanks are spaces only and
// may stand before every number and separator.
struct Scanner {
  // The text being scanned; pos is the index of the next unread character and only moves forward.
  UStringView s;
  size_t pos = 0;

  void Blanks() {
    while (pos < s.size() && s[pos] == u' ') ++pos;
  }
  bool Char(char16_t c) {
    Blanks();
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Reads decimal digits; stops once the value reaches 1000, as the platform does.
  bool Number(int& value, int& digits) {
    Blanks();
    const size_t start = pos;
    int n = 0;
    // The limit is checked before each digit, so "12345" reads 1234 with four digits and leaves
    // "5" unread, which later fails the AtEnd test; the limit also keeps n small.
    while (pos < s.size() && s[pos] >= u'0' && s[pos] <= u'9' && n < 1000) {
      n = n * 10 + (s[pos] - u'0');
      ++pos;
    }
    if (pos == start) return false;
    value = n;
    digits = static_cast<int>(pos - start);
    return true;
  }
  // Case-insensitive match of an ASCII word.
  bool Word(std::u16string_view word) {
    Blanks();
    if (s.size() - pos < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (ToUpperAscii(s[pos + k]) != ToUpperAscii(word[k])) return false;
    }
    pos += word.size();
    return true;
  }
  bool AtEnd() const { return pos >= s.size(); }
};

std::optional<TDateTime> ScanDate(UStringView text) {
  const TFormatSettings& fs = FormatSettings();
  // The order of day, month and year is the order of their first letters in the format.
  enum class Order { kMDY, kDMY, kYMD } order = Order::kMDY;
  // The first of D, Y or M decides the order: "dd/MM/yyyy" gives kDMY, "yyyy-MM-dd" gives kYMD,
  // and a format with none of them keeps kMDY.
  for (char16_t c : fs.ShortDateFormat) {
    const char16_t u = ToUpperAscii(c);
    if (u == u'D') {
      order = Order::kDMY;
      break;
    }
    if (u == u'Y') {
      order = Order::kYMD;
      break;
    }
    if (u == u'M') break;
  }
  Scanner sc{text};
  int n1 = 0, n2 = 0, n3 = 0, l1 = 0, l2 = 0, l3 = 0;
  // At least two numbers joined by the date separator are needed; a third is optional.
  if (!sc.Number(n1, l1) || !sc.Char(fs.DateSeparator) || !sc.Number(n2, l2)) return std::nullopt;
  int y = 0, m = 0, d = 0;
  if (sc.Char(fs.DateSeparator)) {
    if (!sc.Number(n3, l3)) return std::nullopt;
    int year_digits = l3;
    switch (order) {
      case Order::kMDY:
        y = n3;
        m = n1;
        d = n2;
        break;
      case Order::kDMY:
        y = n3;
        m = n2;
        d = n1;
        break;
      case Order::kYMD:
        y = n1;
        m = n2;
        d = n3;
        year_digits = l1;
        break;
    }
    // One-digit years count as two-digit ones; a year of three or more digits is taken as written.
    if (year_digits <= 2) {
      // Two-digit years fall in the 100 years that start 50 years before the current one.
      constexpr int kTwoDigitYearCenturyWindow = 50;
      const int window_start = DecodeDateTime(Date()).year - kTwoDigitYearCenturyWindow;
      // With a current year of 2024 the window starts at 1974: 80 becomes 1980, while 30 first
      // becomes 1930, falls below the window and becomes 2030.
      y += window_start / 100 * 100;
      if (y < window_start) y += 100;
    }
  } else {
    // Without a year the current one comes from Date, so a replaced clock applies; kYMD formats
    // read the two numbers as month then day.
    y = DecodeDateTime(Date()).year;
    if (order == Order::kDMY) {
      d = n1;
      m = n2;
    } else {
      m = n1;
      d = n2;
    }
  }
  sc.Char(fs.DateSeparator);  // a trailing separator is allowed
  sc.Blanks();
  // IsValidDate also bounds the year to 1..9999, so EncodeDateTime cannot throw here.
  if (!sc.AtEnd() || !IsValidDate(y, m, d)) return std::nullopt;
  return EncodeDateTime(DateParts{y, m, d, 0, 0, 0, 0});
}

std::optional<TDateTime> ScanTime(UStringView text) {
  const TFormatSettings& fs = FormatSettings();
  Scanner sc{text};
  int base_hour = -1;
  // The AM or PM marker may come before the hour or, checked below, after the last number.
  if (sc.Word(u"AM")) {
    base_hour = 0;
  } else if (sc.Word(u"PM")) {
    base_hour = 12;
  }
  int hour = 0, minute = 0, second = 0, msec = 0, digits = 0;
  if (!sc.Number(hour, digits)) return std::nullopt;
  if (sc.Char(fs.TimeSeparator)) {
    if (!sc.Number(minute, digits)) return std::nullopt;
    if (sc.Char(fs.TimeSeparator)) {
      if (!sc.Number(second, digits)) return std::nullopt;
      // A decimal separator is only looked for after seconds; an hour alone, or an hour and
      // minute, takes no fraction.
      if (sc.Char(fs.DecimalSeparator) && !sc.Number(msec, digits)) return std::nullopt;
    }
  }
  if (base_hour < 0) {
    if (sc.Word(u"AM")) {
      base_hour = 0;
    } else if (sc.Word(u"PM")) {
      base_hour = 12;
    }
  }
  if (base_hour >= 0) {
    // With a marker the hour must be 1 to 12; 12 maps to 0 before the base is added, so 12 AM is
    // 0, 12 PM is 12 and 3 PM is 15.
    if (hour == 0 || hour > 12) return std::nullopt;
    if (hour == 12) hour = 0;
    hour += base_hour;
  }
  sc.Blanks();
  if (!sc.AtEnd() || hour > 23 || minute > 59 || second > 59 || msec > 999) return std::nullopt;
  // Only the fraction of a day is returned, with day part 0, so "12:00" gives 0.5.
  return TDateTime{(hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / 86400000.0};
}

// English names in a fixed order starting from Sunday; they are not taken from the regional
// settings.
constexpr std::array<const char16_t*, 7> kShortDayNames = {u"Sun", u"Mon", u"Tue", u"Wed",
                                                           u"Thu", u"Fri", u"Sat"};
constexpr std::array<const char16_t*, 7> kLongDayNames = {
    u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};
constexpr std::array<const char16_t*, 12> kShortMonthNames = {
    u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
constexpr std::array<const char16_t*, 12> kLongMonthNames = {
    u"January", u"February", u"March",     u"April",   u"May",      u"June",
    u"July",    u"August",   u"September", u"October", u"November", u"December"};

void AppendNumber(UString& out, int value, int min_digits) {
  char buf[16];
  // %0*d pads with zeros to min_digits, so 7 with 2 gives "07" while a count of 1 adds no padding;
  // longer values are never cut.
  const int n = std::snprintf(buf, sizeof buf, "%0*d", min_digits, value);
  for (int k = 0; k < n; ++k) out.push_back(static_cast<char16_t>(buf[k]));
}

// 0 = Sunday, as the day name tables are ordered. Day 0 (1899-12-30) was a Saturday.
int DayOfWeekIndex(TDateTime value) {
  const auto day = static_cast<int64_t>(std::floor(value.value));
  // Adding 6 maps day 0 to index 6 (Saturday); the second modulo lifts negative remainders, so day
  // -1 gives 5 (Friday).
  return static_cast<int>(((day + 6) % 7 + 7) % 7);
}

bool StartsWithNoCase(UStringView s, size_t pos, std::u16string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (ToUpperAscii(s[pos + k]) != ToUpperAscii(word[k])) return false;
  }
  return true;
}

void AppendFormat(UString& out, UStringView fmt, TDateTime value, const DateParts& p, int level) {
  const TFormatSettings& fs = FormatSettings();
  // A format that names another format ("c", "ddddd", "t") expands it; two levels suffice and
  // stop a format from expanding itself for ever.
  auto nested = [&](UStringView inner) {
    // Beyond level 2 the nested format is dropped and adds nothing to out.
    if (level < 2) AppendFormat(out, inner, value, p, level + 1);
  };
  // Only letters update last_token, so in "hh:mm" the colon leaves H as the last token and mm
  // becomes minutes, while in "dd/mm" it stays the month.
  char16_t last_token = u' ';
  size_t i = 0;
  while (i < fmt.size()) {
    const char16_t starter = fmt[i];
    char16_t token = ToUpperAscii(starter);
    if (IsAsciiLetter(starter)) {
      // An M after an H (with only non-letters between) means minutes.
      if (token == u'M' && last_token == u'H') token = u'N';
      last_token = token;
    }
    const size_t start = i;
    size_t count = 1;
    ++i;
    // A run repeats the exact same character, so case matters: "Dd" is two runs of one letter
    // each.
    auto take_run = [&] {
      while (i < fmt.size() && fmt[i] == starter) ++i;
      count = i - start;
    };
    switch (token) {
      case u'Y':
        take_run();
        // A single y or yy gives year % 100 in two digits, so 2005 prints "05"; three or more give
        // at least four digits.
        if (count <= 2) {
          AppendNumber(out, p.year % 100, 2);
        } else {
          AppendNumber(out, p.year, 4);
        }
        break;
      case u'M':
        take_run();
        if (count <= 2) {
          AppendNumber(out, p.month, static_cast<int>(count));
        } else if (count == 3) {
          out += kShortMonthNames[static_cast<size_t>(p.month - 1)];
        } else {
          out += kLongMonthNames[static_cast<size_t>(p.month - 1)];
        }
        break;
      case u'D':
        take_run();
        if (count <= 2) {
          AppendNumber(out, p.day, static_cast<int>(count));
        } else if (count == 3) {
          out += kShortDayNames[static_cast<size_t>(DayOfWeekIndex(value))];
        } else if (count == 4) {
          out += kLongDayNames[static_cast<size_t>(DayOfWeekIndex(value))];
        } else {
          // Five or more d letters expand the short date format.
          nested(fs.ShortDateFormat);
        }
        break;
      case u'H': {
        take_run();
        // Twelve-hour clock when an AM/PM marker follows before the next hour.
        bool twelve_hour = false;
        bool in_quotes = false;
        // The look-ahead stops at the next hour letter, so each hour picks its own clock; quoted
        // text is skipped, so a quoted "AM" does not count.
        for (size_t k = i; k < fmt.size(); ++k) {
          const char16_t c = fmt[k];
          if (c == u'\'' || c == u'"') {
            in_quotes = !in_quotes;
          } else if (!in_quotes && (c == u'A' || c == u'a')) {
            twelve_hour = StartsWithNoCase(fmt, k, u"AM/PM") || StartsWithNoCase(fmt, k, u"A/P") ||
                          StartsWithNoCase(fmt, k, u"AMPM");
            break;
          } else if (!in_quotes && (c == u'H' || c == u'h')) {
            break;
          }
        }
        int h = p.hour;
        if (twelve_hour) {
          // Midnight shows as 12 and afternoon hours lose 12, so 00:30 prints hour 12 and 15:00
          // prints 3.
          if (h == 0) {
            h = 12;
          } else if (h > 12) {
            h -= 12;
          }
        }
        AppendNumber(out, h, count > 2 ? 2 : static_cast<int>(count));
        break;
      }
      case u'N':
        take_run();
        AppendNumber(out, p.minute, count > 2 ? 2 : static_cast<int>(count));
        break;
      case u'S':
        take_run();
        AppendNumber(out, p.second, count > 2 ? 2 : static_cast<int>(count));
        break;
      case u'Z':
        take_run();
        AppendNumber(out, p.millisecond, count > 3 ? 3 : static_cast<int>(count));
        break;
      case u'T':
        take_run();
        // A single t gives hours and minutes; tt or longer gives the long time format.
        nested(count == 1 ? UStringView(u"hh:nn") : UStringView(fs.LongTimeFormat));
        break;
      case u'C':
        take_run();
        nested(fs.ShortDateFormat);
        // The time part is left out at exact midnight, so a pure date prints as its short date
        // alone.
        if (p.hour != 0 || p.minute != 0 || p.second != 0 || p.millisecond != 0) {
          out += u' ';
          nested(fs.LongTimeFormat);
        }
        break;
      case u'A':
        if (StartsWithNoCase(fmt, start, u"AM/PM")) {
          // The AM/PM marker prints as written in the format, so "am/pm" gives "am" or "pm"; AMPM
          // always prints upper case.
          out += fmt.substr(start + (p.hour >= 12 ? 3 : 0), 2);
          i = start + 5;
        } else if (StartsWithNoCase(fmt, start, u"A/P")) {
          out += fmt[start + (p.hour >= 12 ? 2 : 0)];
          i = start + 3;
        } else if (StartsWithNoCase(fmt, start, u"AMPM")) {
          out += p.hour < 12 ? u"AM" : u"PM";
          i = start + 4;
        } else {
          out += starter;
        }
        break;
      case u'/':
        out += fs.DateSeparator;
        break;
      case u':':
        out += fs.TimeSeparator;
        break;
      case u'\'':
      case u'"': {
        // Text up to the matching quote is copied as it stands; an unclosed quote takes the rest
        // of the format.
        const size_t close = fmt.find(starter, i);
        const size_t end = close == UStringView::npos ? fmt.size() : close;
        out += fmt.substr(i, end - i);
        i = close == UStringView::npos ? fmt.size() : close + 1;
        break;
      }
      default:
        out += starter;
        break;
    }
  }
}

}  // namespace

TDateTime StrToDate(UStringView text) {
  const std::optional<TDateTime> value = ScanDate(text);
  if (!value) ThrowConvert(text, "is not a valid date");
  return *value;
}

// Same parse as StrToDate, with an empty optional where StrToDate calls ThrowConvert.
std::optional<TDateTime> TryStrToDate(UStringView text) { return ScanDate(text); }

TDateTime StrToTime(UStringView text) {
  const std::optional<TDateTime> value = ScanTime(text);
  if (!value) ThrowConvert(text, "is not a valid time");
  return *value;
}

std::optional<TDateTime> TryStrToTime(UStringView text) { return ScanTime(text); }

UString FormatDateTime(UStringView format, TDateTime value) {
  const DateParts parts = DecodeDateTime(value);
  UString out;
  // An empty format means "c": the short date, plus the long time unless the value is at midnight.
  AppendFormat(out, format.empty() ? UStringView(u"c") : format, value, parts, 0);
  return out;
}

UString DateToStr(TDateTime value) {
  return FormatDateTime(FormatSettings().ShortDateFormat, value);
}

UString TimeToStr(TDateTime value) {
  return FormatDateTime(FormatSettings().LongTimeFormat, value);
}

UString DateTimeToStr(TDateTime value) { return FormatDateTime(u"c", value); }

}  // namespace norvane
