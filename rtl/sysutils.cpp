#include "rtl/sysutils.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace norvane {

namespace {

// ---------------------------------------------------------------------------------------------
// Regional settings

TFormatSettings& MutableSettings() {
  // Keeps one process-wide TFormatSettings and uses it to convert numbers, dates and times to and
  // from text; it also loads and saves text files. InitFormatSettings fills the settings from the
  // POSIX locale of the LC_NUMERIC and LC_TIME categories, then applies NORVANE_ environment
  // overrides, and derives the date and time separators last. SetFormatSettings replaces the
  // settings whole. The conversions that depend on the region read the settings at each call, so a
  // change affects every later call. Date and time texts are read by ScanDate and ScanTime through
  // a shared Scanner and written by the recursive AppendFormat. The throwing forms report bad text
  // as EConvertError, and file failures become EFOpenError or EFCreateError.
  static TFormatSettings settings;
  return settings;
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Only a to z are shifted, so comparisons built on this are case-insensitive for ASCII letters
// only.
char16_t ToUpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c; }

// The separator of a date or time format: its first character outside quotes that is neither an
// ASCII letter nor a quote. "dd.MM.yyyy" gives '.', "yyyy-MM-dd" gives '-'.
char16_t SeparatorOf(UStringView format, char16_t fallback) {
  // Holds the quote character that opened the current quoted run, or 0 outside one. Only the same
  // character closes the run, so a ' inside "..." stays literal.
  char16_t quote = 0;
  for (char16_t c : format) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == u'\'' || c == u'"') {
      quote = c;
    } else if (!IsAsciiLetter(c)) {
      // Digits and spaces count as separators too, so "yyyy MM dd" gives ' '.
      return c;
    }
  }
  // Reached when the format has only letters and quoted text, as in "yyyyMMdd".
  return fallback;
}

// Name of the locale that governs a category: LC_ALL, else the category's own variable, else
// LANG, else "C" (the POSIX precedence).
std::string LocaleNameFor(const char* category_variable) {
  // A variable that is set but empty is skipped, as if it were unset.
  for (const char* name : {"LC_ALL", category_variable, "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

// A locale object for the category (and LC_CTYPE, so that the texts it gives can be decoded);
// the C locale when the named one is not installed. Owned by the caller (freelocale).
locale_t OpenLocale(int category_mask, const std::string& name) {
  // LC_CTYPE is opened with the requested category so that CODESET in LanginfoText describes the
  // encoding of the same locale's texts. If even "C" fails, the result is 0, and the callers test
  // for that.
  locale_t loc = newlocale(category_mask | LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) {
    loc = newlocale(category_mask | LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }
  return loc;
}

UString LanginfoText(nl_item item, locale_t loc) {
  const char* text = nl_langinfo_l(item, loc);
  if (text == nullptr) return {};
  // Only the exact spelling "UTF-8" selects U; any other codeset name is decoded as Latin-1.
  const std::string_view codeset = nl_langinfo_l(CODESET, loc);
  if (codeset == "UTF-8") return U(text);
  return FromLatin1(text);  // ASCII and the ISO-8859-1 locales
}

// ---------------------------------------------------------------------------------------------
// Conversion helpers

[[noreturn]] void ThrowConvert(UStringView text, const char* what) {
  // For the text 12x and "is not a valid integer value", the message is '12x' is not a valid
  // integer value.
  throw EConvertError("'" + Utf8(text) + "' " + what);
}

// Scanning in the manner of the platform's date and time parsers: blanks are spaces only and
// may stand before every number and separator.
struct Scanner {
  // The text being read; pos is the index of the next unread unit and only ever moves forward
  // within s.
  UStringView s;
  size_t pos = 0;

  void Blanks() {
    while (pos < s.size() && s[pos] == u' ') ++pos;
  }
  // Blanks are consumed even when the character does not match, so a failed Char still moves pos
  // past spaces.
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
    // The check runs before each digit, so reading stops once n is 1000 or more. "20245" reads
    // 2024 with four digits and leaves the 5 unread, which then fails the caller's separator or
    // end test.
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
    // pos never passes s.size(), so the subtraction cannot wrap.
    if (s.size() - pos < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (ToUpperAscii(s[pos + k]) != ToUpperAscii(word[k])) return false;
    }
    pos += word.size();
    return true;
  }
  bool AtEnd() const { return pos >= s.size(); }
};

// Reads two or three numbers joined by DateSeparator. Without a year the current year is used; a
// year of two digits or fewer is windowed. The result is a date with a zero time part.
std::optional<TDateTime> ScanDate(UStringView text) {
  const TFormatSettings& fs = FormatSettings();
  // The order of day, month and year is the order of their first letters in the format.
  enum class Order { kMDY, kDMY, kYMD } order = Order::kMDY;
  // The first of D, Y or M in the format decides the order: "dd/MM/yyyy" gives kDMY, "yyyy-MM-dd"
  // gives kYMD. A format with none of these letters keeps kMDY.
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
  // The first number, a separator and the second number are required; the third number is
  // optional.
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
    // Counts the digits as typed, so "5" and "05" are windowed but "0005" stays year 5.
    if (year_digits <= 2) {
      // Two-digit years fall in the 100 years that start 50 years before the current one.
      constexpr int kTwoDigitYearCenturyWindow = 50;
      // A current year of 2024 gives window_start 1974. The year 30 becomes 1930, which is below
      // the start, so it becomes 2030; the year 80 becomes 1980.
      const int window_start = DecodeDateTime(Date()).year - kTwoDigitYearCenturyWindow;
      y += window_start / 100 * 100;
      if (y < window_start) y += 100;
    }
  } else {
    // With two numbers, kYMD is read like kMDY: month first, then day.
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
  // Leftover text, such as a third unread digit from Number's stop at 1000, fails the AtEnd test.
  // The parts must also pass IsValidDate before they are encoded.
  if (!sc.AtEnd() || !IsValidDate(y, m, d)) return std::nullopt;
  return EncodeDateTime(DateParts{y, m, d, 0, 0, 0, 0});
}

// Reads an hour, with optional minutes, seconds and milliseconds after TimeSeparator and
// DecimalSeparator. An AM or PM marker may stand before or after the numbers. The result is a
// fraction of a day with no date part.
std::optional<TDateTime> ScanTime(UStringView text) {
  const TFormatSettings& fs = FormatSettings();
  Scanner sc{text};
  int base_hour = -1;
  if (sc.Word(u"AM")) {
    base_hour = 0;
  } else if (sc.Word(u"PM")) {
    base_hour = 12;
  }
  int hour = 0, minute = 0, second = 0, msec = 0, digits = 0;
  if (!sc.Number(hour, digits)) return std::nullopt;
  // Seconds are tried only after minutes, and milliseconds only after seconds, so "10.5" with '.'
  // as the decimal separator is not read as seconds.
  if (sc.Char(fs.TimeSeparator)) {
    if (!sc.Number(minute, digits)) return std::nullopt;
    if (sc.Char(fs.TimeSeparator)) {
      if (!sc.Number(second, digits)) return std::nullopt;
      // The digits after the separator are a whole number of milliseconds: ".250" is 250, and ".5"
      // is 5.
      if (sc.Char(fs.DecimalSeparator) && !sc.Number(msec, digits)) return std::nullopt;
    }
  }
  // A leading marker wins, and a second marker after the numbers is left unread, so it fails the
  // end test.
  if (base_hour < 0) {
    if (sc.Word(u"AM")) {
      base_hour = 0;
    } else if (sc.Word(u"PM")) {
      base_hour = 12;
    }
  }
  if (base_hour >= 0) {
    // Twelve-hour hours must be 1 to 12. 12 maps to 0 before the base is added, so 12 AM is 0, 12
    // PM is 12, and 1 PM is 13.
    if (hour == 0 || hour > 12) return std::nullopt;
    if (hour == 12) hour = 0;
    hour += base_hour;
  }
  sc.Blanks();
  if (!sc.AtEnd() || hour > 23 || minute > 59 || second > 59 || msec > 999) return std::nullopt;
  // Milliseconds since midnight over the milliseconds in a day: 18:00 is 64800000 / 86400000 =
  // 0.75.
  return TDateTime{(hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / 86400000.0};
}

// ---------------------------------------------------------------------------------------------
// FormatDateTime

constexpr std::array<const char16_t*, 7> kShortDayNames = {u"Sun", u"Mon", u"Tue", u"Wed",
                                                           u"Thu", u"Fri", u"Sat"};
constexpr std::array<const char16_t*, 7> kLongDayNames = {
    u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};
constexpr std::array<const char16_t*, 12> kShortMonthNames = {
    u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
constexpr std::array<const char16_t*, 12> kLongMonthNames = {
    u"January", u"February", u"March",     u"April",   u"May",      u"June",
    u"July",    u"August",   u"September", u"October", u"November", u"December"};

// "%0*d" pads with zeros up to min_digits and never cuts a longer value: 7 with width 2 gives
// "07", and 123 with width 2 gives "123".
void AppendNumber(UString& out, int value, int min_digits) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%0*d", min_digits, value);
  for (int k = 0; k < n; ++k) out.push_back(static_cast<char16_t>(buf[k]));
}

// 0 = Sunday, as the day name tables are ordered. Day 0 (1899-12-30) was a Saturday.
int DayOfWeekIndex(TDateTime value) {
  // floor makes a negative value, before day 0, belong to the earlier day. -0.5 is day -1, and
  // ((-1 + 6) % 7 + 7) % 7 is 5, a Friday. The added 7 keeps C++'s negative remainder in range.
  const auto day = static_cast<int64_t>(std::floor(value.value));
  return static_cast<int>(((day + 6) % 7 + 7) % 7);
}

bool StartsWithNoCase(UStringView s, size_t pos, std::u16string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (ToUpperAscii(s[pos + k]) != ToUpperAscii(word[k])) return false;
  }
  return true;
}

// Writes fmt with value into out, one run of a format character at a time. p holds the decoded
// parts of value. level counts the nested expansions that have already happened.
void AppendFormat(UString& out, UStringView fmt, TDateTime value, const DateParts& p, int level) {
  const TFormatSettings& fs = FormatSettings();
  // A format that names another format ("c", "ddddd", "t") expands it; two levels suffice and
  // stop a format from expanding itself for ever.
  auto nested = [&](UStringView inner) {
    if (level < 2) AppendFormat(out, inner, value, p, level + 1);
  };
  // Only letters update last_token, so in "hh:mm" the ':' leaves H in place and mm becomes
  // minutes. In "dd/MM" the M stays a month.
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
    // The run matches the exact starter character, so "yY" is two runs of one y each. The cases
    // that do not call this consume a single character.
    auto take_run = [&] {
      while (i < fmt.size() && fmt[i] == starter) ++i;
      count = i - start;
    };
    switch (token) {
      case u'Y':
        take_run();
        // One or two y's give the last two digits of the year; three or more give at least four
        // digits.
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
          // p.month is 1 to 12, so the index is 0 to 11.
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
          // Five or more d's expand ShortDateFormat.
          nested(fs.ShortDateFormat);
        }
        break;
      case u'H': {
        take_run();
        // Twelve-hour clock when an AM/PM marker follows before the next hour.
        bool twelve_hour = false;
        bool in_quotes = false;
        // The scan stops at the first unquoted A or H. An AM/PM, A/P or AMPM marker seen first
        // selects the twelve-hour clock, so "hh:nn AM/PM" prints 13 as 1.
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
          // Midnight prints as 12, and hours 13 to 23 print as 1 to 11.
          if (h == 0) {
            h = 12;
          } else if (h > 12) {
            h -= 12;
          }
        }
        // Runs longer than two still pad to two digits, so "hhh" prints like "hh".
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
        // A single t gives hours and minutes; "tt" or longer expands LongTimeFormat.
        nested(count == 1 ? UStringView(u"hh:nn") : UStringView(fs.LongTimeFormat));
        break;
      case u'C':
        take_run();
        nested(fs.ShortDateFormat);
        // An exact midnight prints the date alone.
        if (p.hour != 0 || p.minute != 0 || p.second != 0 || p.millisecond != 0) {
          out += u' ';
          nested(fs.LongTimeFormat);
        }
        break;
      case u'A':
        if (StartsWithNoCase(fmt, start, u"AM/PM")) {
          // The marker text is copied as written in fmt, so "am/pm" gives "am" or "pm" in that
          // case. Characters 3 and 4 of the marker are the afternoon half.
          out += fmt.substr(start + (p.hour >= 12 ? 3 : 0), 2);
          i = start + 5;
        } else if (StartsWithNoCase(fmt, start, u"A/P")) {
          out += fmt[start + (p.hour >= 12 ? 2 : 0)];
          i = start + 3;
        } else if (StartsWithNoCase(fmt, start, u"AMPM")) {
          // Unlike the two forms above, AMPM always writes upper case.
          out += p.hour < 12 ? u"AM" : u"PM";
          i = start + 4;
        } else {
          // An A that starts no marker is copied as a literal.
          out += starter;
        }
        break;
      case u'/':
        // '/' and ':' always become the regional separators, even when a format means them
        // literally; quote them to keep them.
        out += fs.DateSeparator;
        break;
      case u':':
        out += fs.TimeSeparator;
        break;
      case u'\'':
      case u'"': {
        // Quoted text is copied without its quotes. An unclosed quote takes the rest of the format
        // as literal.
        const size_t close = fmt.find(starter, i);
        const size_t end = close == UStringView::npos ? fmt.size() : close;
        out += fmt.substr(i, end - i);
        i = close == UStringView::npos ? fmt.size() : close + 1;
        break;
      }
      default:
        // Every other character, including letters with no meaning here such as x, is copied
        // unchanged.
        out += starter;
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Text files

std::string ErrorReason(int error) { return std::system_category().message(error); }

// The platform reports files by their full name.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  // If absolute fails, the message shows the path as given.
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

[[noreturn]] void ThrowOpenError(const std::string& path, int error) {
  throw EFOpenError("Cannot open file \"" + FullPath(path) + "\". " + ErrorReason(error));
}

[[noreturn]] void ThrowCreateError(const std::string& path, int error) {
  throw EFCreateError("Cannot create file \"" + FullPath(path) + "\". " + ErrorReason(error));
}

std::string ReadAllBytes(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowOpenError(path, errno);
  struct stat st {};
  // st is zero-filled, so when fstat fails S_ISDIR reads mode 0, which is false, and errno from
  // fstat is reported.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // The error code is taken before close, which may change errno.
    const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    ThrowOpenError(path, error);
  }
  std::string bytes;
  // Reads in 64 KiB pieces until read returns 0, which marks the end of the file.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      ThrowOpenError(path, error);
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

UString DecodeUtf16(std::string_view bytes, bool big_endian) {
  UString out;
  out.reserve(bytes.size() / 2);
  // An odd last byte is not a code unit and is dropped.
  for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
    const auto b0 = static_cast<uint8_t>(bytes[k]);
    const auto b1 = static_cast<uint8_t>(bytes[k + 1]);
    // Each pair of bytes makes one unit: 0x41 0x00 is 'A' in little-endian order and 0x00 0x41 is
    // 'A' in big-endian order. Surrogate pairs pass through as two units.
    out.push_back(static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0));
  }
  return out;
}

UString DecodeText(std::string_view bytes) {
  // A leading mark chooses the decoding and is itself stripped. The three-byte mark leads to U,
  // and the two two-byte marks choose UTF-16 in the byte order given by the flag.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return U(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE")
    return DecodeUtf16(bytes.substr(2), false);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF")
    return DecodeUtf16(bytes.substr(2), true);
  // Text without any mark is read as Windows-1252.
  return FromWindows1252(bytes);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Regional settings

const TFormatSettings& FormatSettings() { return MutableSettings(); }

// Replaces every field at once, so readers never see settings that are half old and half new
// within one thread.
void SetFormatSettings(const TFormatSettings& settings) { MutableSettings() = settings; }

// Sets the separators directly rather than deriving them with SeparatorOf; any field not set here
// keeps its TFormatSettings default.
TFormatSettings BrazilianFormatSettings() {
  TFormatSettings fs;
  fs.DecimalSeparator = u',';
  fs.ThousandSeparator = u'.';
  fs.DateSeparator = u'/';
  fs.TimeSeparator = u':';
  fs.ShortDateFormat = u"dd/MM/yyyy";
  fs.LongTimeFormat = u"hh:mm:ss";
  return fs;
}

// Literal letters are quoted so that they stay literal; "%M" becomes "mm" right after an hour
// (where the format letters read it as minutes) and "nn" elsewhere.
UString FormatFromStrftime(UStringView fmt) {
  // Turns a strftime pattern into this file's format letters. "%d/%m/%Y" gives "dd/MM/yyyy", and
  // "%Hh%M" gives hh"h"mm: the quotes keep the h literal, and because quotes are not letters,
  // AppendFormat still reads mm as minutes.
  UString out;
  UString literal;  // pending literal letters, emitted quoted
  // Reset only by emit, so literal separators such as ':' between %H and %M keep it set.
  bool after_hour = false;
  auto flush_literal = [&] {
    if (literal.empty()) return;
    out += u'"';
    out += literal;
    out += u'"';
    literal.clear();
  };
  auto emit = [&](UStringView piece, bool is_hour) {
    flush_literal();
    out += piece;
    after_hour = is_hour;
  };
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char16_t c = fmt[i];
    if (c != u'%') {
      // Quote characters are gathered with the letters so that they end up inside the quoted run.
      if (IsAsciiLetter(c) || c == u'\'' || c == u'"') {
        literal += c;
      } else {
        flush_literal();
        out += c;
      }
      continue;
    }
    // A lone % at the end is dropped.
    if (++i >= fmt.size()) break;
    char16_t spec = fmt[i];
    // Alternative forms (%Ey, %Od) are read as the plain ones; flags and widths are dropped.
    while ((spec == u'E' || spec == u'O' || spec == u'-' || spec == u'_' || spec == u'0' ||
            spec == u'^' || spec == u'#') &&
           i + 1 < fmt.size()) {
      // The loop stops at the last character, so a format that ends with a flag uses that flag as
      // its conversion.
      spec = fmt[++i];
    }
    switch (spec) {
      case u'd':
        emit(u"dd", false);
        break;
      case u'e':
        emit(u"d", false);
        break;
      case u'm':
        emit(u"MM", false);
        break;
      case u'b':
      case u'h':
        emit(u"MMM", false);
        break;
      case u'B':
        emit(u"MMMM", false);
        break;
      case u'a':
        emit(u"ddd", false);
        break;
      case u'A':
        emit(u"dddd", false);
        break;
      case u'y':
        emit(u"yy", false);
        break;
      case u'Y':
      case u'G':
        emit(u"yyyy", false);
        break;
      case u'D':
        emit(u"MM/dd/yy", false);
        break;
      case u'F':
        emit(u"yyyy-MM-dd", false);
        break;
      case u'H':
      case u'I':
        emit(u"hh", true);
        break;
      case u'k':
      case u'l':
        emit(u"h", true);
        break;
      // "mm" right after an hour reads as minutes; elsewhere "nn" says minutes unambiguously.
      case u'M':
        // "nn" marks minutes even where no hour comes before it.
        emit(after_hour ? u"mm" : u"nn", false);
        break;
      case u'S':
        emit(u"ss", false);
        break;
      case u'p':
      case u'P':
        // Produces the marker that AppendFormat uses to choose the twelve-hour clock for a
        // preceding hour.
        emit(u"AM/PM", false);
        break;
      case u'T':
        emit(u"hh:mm:ss", false);
        break;
      case u'R':
        emit(u"hh:mm", false);
        break;
      case u'r':
        emit(u"hh:mm:ss AM/PM", false);
        break;
      case u'n':
      case u't':
        // Newline and tab conversions become a single space.
        flush_literal();
        out += u' ';
        break;
      case u'%':
        flush_literal();
        out += u'%';
        break;
      default:
        break;  // weekday numbers, time zones and the like have no equivalent
    }
  }
  // Letters at the end are still written, quoted.
  flush_literal();
  return out;
}

// Builds the settings from defaults, then the locale, then environment overrides, then the derived
// separators, and stores them in one SetFormatSettings call. Run it before any conversion that
// should follow the system locale.
void InitFormatSettings() {
  TFormatSettings fs;

  if (locale_t loc = OpenLocale(LC_NUMERIC_MASK, LocaleNameFor("LC_NUMERIC"))) {
    const UString radix = LanginfoText(RADIXCHAR, loc);
    // Only a radix of one UTF-16 unit is taken; an empty or longer one keeps the default.
    if (radix.size() == 1) fs.DecimalSeparator = radix[0];
    const UString thousands = LanginfoText(THOUSEP, loc);
    if (thousands.size() == 1) fs.ThousandSeparator = thousands[0];
    freelocale(loc);
  }
  if (locale_t loc = OpenLocale(LC_TIME_MASK, LocaleNameFor("LC_TIME"))) {
    // An empty strftime pattern, or one made only of unsupported conversions, keeps the default
    // format.
    const UString date_format = FormatFromStrftime(LanginfoText(D_FMT, loc));
    if (!date_format.empty()) fs.ShortDateFormat = date_format;
    const UString time_format = FormatFromStrftime(LanginfoText(T_FMT, loc));
    if (!time_format.empty()) fs.LongTimeFormat = time_format;
    freelocale(loc);
  }

  // An empty value, or one longer than a single unit, is ignored.
  if (const char* v = std::getenv("NORVANE_DECIMAL_SEPARATOR"); v != nullptr) {
    const UString sep = U(v);
    if (sep.size() == 1) fs.DecimalSeparator = sep[0];
  }
  if (const char* v = std::getenv("NORVANE_SHORT_DATE_FORMAT"); v != nullptr && *v != '\0') {
    fs.ShortDateFormat = U(v);
  }
  if (const char* v = std::getenv("NORVANE_LONG_TIME_FORMAT"); v != nullptr && *v != '\0') {
    fs.LongTimeFormat = U(v);
  }
  // Derived after the overrides, so the separators always match the formats that are in force.
  fs.DateSeparator = SeparatorOf(fs.ShortDateFormat, u'/');
  fs.TimeSeparator = SeparatorOf(fs.LongTimeFormat, u':');
  SetFormatSettings(fs);
}

// -----------------------------------------------------------------------------------------------
// Positions and pieces

int Pos(UStringView sub, UStringView text) {
  // Returns a 1-based position, or 0 when sub is empty or absent: "b" in "abc" gives 2.
  if (sub.empty()) return 0;
  const size_t at = text.find(sub);
  return at == UStringView::npos ? 0 : static_cast<int>(at) + 1;
}

// index is 1-based and raised to 1 when smaller. A count past the end is cut by substr:
// Copy("hello", 4, 10) gives "lo".
UString Copy(UStringView text, int index, int count) {
  if (index < 1) index = 1;
  const auto start = static_cast<size_t>(index - 1);
  if (count <= 0 || start >= text.size()) return {};
  return UString(text.substr(start, static_cast<size_t>(count)));
}

UString Trim(UStringView text) { return TrimRight(TrimLeft(text)); }

UString TrimLeft(UStringView text) {
  // Every unit up to and including the space is trimmed, so tabs, line breaks and other control
  // characters go too.
  size_t i = 0;
  while (i < text.size() && text[i] <= u' ') ++i;
  return UString(text.substr(i));
}

UString TrimRight(UStringView text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] <= u' ') --n;
  return UString(text.substr(0, n));
}

// -----------------------------------------------------------------------------------------------
// Numbers

bool SameTextAscii(std::string_view a, std::string_view b) {
  // The cast to unsigned char keeps bytes above 0x7F valid arguments for std::tolower, whose case
  // mapping follows the current C locale.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Takes the full int64_t range; -42 gives "-42".
UString IntToStr(int64_t value) {
  const std::string s = std::to_string(value);
  return UString(s.begin(), s.end());
}

// Zero, NaN and infinities give fixed texts. Other values give at most 15 significant digits, in
// fixed form for decimal exponents -4 to 14 and in E form otherwise, with the regional separator.
UString FloatToStr(double value) {
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value < 0 ? u"-INF" : u"INF";
  if (value == 0) return u"0";

  // 15 significant digits, d.dddddddddddddde±x, then the shortest form of them.
  char buf[32];
  // Always one digit before the point and fourteen after, so the digit and exponent positions do
  // not depend on the value.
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
  // 1234.5 gives digits 12345 and point 4, so "1234" is written, then the separator, then "5".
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

// Every unit must be consumed. A trailing letter, a second separator or a bare sign makes the
// result nullopt instead of a partial number.
std::optional<double> TryStrToFloat(UStringView text) {
  const char16_t sep = FormatSettings().DecimalSeparator;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] == u' ') ++i;
  // Rebuilt in the C form that from_chars reads, whatever the regional separator is.
  std::string c_form;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    // from_chars does not accept a leading '+', so only '-' is carried over.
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
  // The text was checked above, so this only catches a form that from_chars reads differently.
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent is zero; too large is not a value.
    const size_t e_at = c_form.find('e');
    // With the separator ',', "1,5e-400" gives 0, while "1,5e400" gives nullopt.
    if (e_at == std::string::npos || c_form[e_at + 1] != '-') return std::nullopt;
    return c_form[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || std::isinf(value)) return std::nullopt;
  return value;
}

// Throws EConvertError naming the text when TryStrToFloat fails.
double StrToFloat(UStringView text) {
  const std::optional<double> value = TryStrToFloat(text);
  if (!value) ThrowConvert(text, "is not a valid floating point value");
  return *value;
}

// Decimal or hexadecimal, with '$', 'x', 'X' or '0x' allowed after the sign. Decimal is limited to
// the int32_t range; hexadecimal accepts up to eight digits' worth of value.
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
  // Empty text, or a sign or prefix with nothing after it, is refused.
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
    // The check that follows keeps magnitude at most 0xFFFFFFFF, so this product always fits in 64
    // bits.
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    if (magnitude > limit) return std::nullopt;
  }
  // Unsigned negation keeps two's complement bits: "-2147483648" has magnitude 2147483648 and
  // gives the int32_t minimum.
  const auto bits = static_cast<uint32_t>(negative ? 0 - magnitude : magnitude);
  return static_cast<int32_t>(bits);
}

// Throws EConvertError naming the text when TryStrToInt fails.
int32_t StrToInt(UStringView text) {
  const std::optional<int32_t> value = TryStrToInt(text);
  if (!value) ThrowConvert(text, "is not a valid integer value");
  return *value;
}

// -----------------------------------------------------------------------------------------------
// Dates and times

TDateTime StrToDate(UStringView text) {
  // Uses the same reading as TryStrToDate but throws EConvertError on failure.
  const std::optional<TDateTime> value = ScanDate(text);
  if (!value) ThrowConvert(text, "is not a valid date");
  return *value;
}

// Depends on ShortDateFormat and DateSeparator at the time of the call.
std::optional<TDateTime> TryStrToDate(UStringView text) { return ScanDate(text); }

TDateTime StrToTime(UStringView text) {
  const std::optional<TDateTime> value = ScanTime(text);
  if (!value) ThrowConvert(text, "is not a valid time");
  return *value;
}

std::optional<TDateTime> TryStrToTime(UStringView text) { return ScanTime(text); }

// An empty format behaves as "c", the date followed by the time when the time is not midnight.
UString FormatDateTime(UStringView format, TDateTime value) {
  const DateParts parts = DecodeDateTime(value);
  UString out;
  AppendFormat(out, format.empty() ? UStringView(u"c") : format, value, parts, 0);
  return out;
}

UString DateToStr(TDateTime value) {
  return FormatDateTime(FormatSettings().ShortDateFormat, value);
}

UString TimeToStr(TDateTime value) {
  return FormatDateTime(FormatSettings().LongTimeFormat, value);
}

// Gives the short date, then the long time unless the value falls exactly at midnight.
UString DateTimeToStr(TDateTime value) { return FormatDateTime(u"c", value); }

// -----------------------------------------------------------------------------------------------
// Text files

std::vector<UString> LoadTextFileLines(const std::string& path) {
  // The whole file is decoded before it is split, so a byte-order mark never appears in the first
  // line.
  const UString text = DecodeText(ReadAllBytes(path));
  std::vector<UString> lines;
  // "a\r\nb\n\nc" gives a, b, an empty line, and c. An empty file gives no lines.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
    lines.emplace_back(text.substr(start, end - start));
    // The break is CR LF, a lone CR or a lone LF; text ending in a break adds no empty line.
    if (end < text.size() && text[end] == u'\r') {
      ++end;
      if (end < text.size() && text[end] == u'\n') ++end;
    } else if (end < text.size()) {
      ++end;
    }
    start = end;
  }
  return lines;
}

// Line breaks are kept as they are in the file; only the byte-order mark is removed.
UString LoadTextFile(const std::string& path) { return DecodeText(ReadAllBytes(path)); }

void SaveTextFileLines(const std::string& path, const std::vector<UString>& lines) {
  // Every line, the last included, ends in CR LF, and the file is UTF-8 with no byte-order mark.
  std::string bytes;
  for (const UString& line : lines) {
    bytes += Utf8(line);
    bytes += "\r\n";
  }
  // The bytes are encoded before the file is opened. O_TRUNC replaces earlier content, and 0666 is
  // narrowed by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowCreateError(path, errno);
  // write may take fewer bytes than asked, so the loop continues from done until all bytes are
  // written.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      ThrowCreateError(path, error);
    }
    done += static_cast<size_t>(n);
  }
  // A failed close is reported like a failed create, since buffered data may not have reached the
  // file.
  if (::close(fd) != 0) ThrowCreateError(path, errno);
}

}  // namespace norvane
