// Regional settings (rtl/sysutils.h): the settings in force, read from the account's locale
// and the environment, and strftime formats turned into format letters.
#include <cstdlib>

#include "platform/regional.h"
#include "rtl/sysutils.h"
#include "rtl/sysutils_detail.h"

namespace norvane {

namespace {

using sysutils_detail::IsAsciiLetter;

TFormatSettings& MutableSettings() {
  static TFormatSettings settings;
  return settings;
}

// The separator of a date or time format: its first character outside quotes that is neither an
// ASCII letter nor a quote. "dd.MM.yyyy" gives '.', "yyyy-MM-dd" gives '-'.
char16_t SeparatorOf(UStringView format, char16_t fallback) {
  char16_t quote = 0;
  for (char16_t c : format) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == u'\'' || c == u'"') {
      quote = c;
    } else if (!IsAsciiLetter(c)) {
      return c;
    }
  }
  return fallback;
}

}  // namespace

const TFormatSettings& FormatSettings() { return MutableSettings(); }

void SetFormatSettings(const TFormatSettings& settings) { MutableSettings() = settings; }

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
  UString out;
  UString literal;  // pending literal letters, emitted quoted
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
      if (IsAsciiLetter(c) || c == u'\'' || c == u'"') {
        literal += c;
      } else {
        flush_literal();
        out += c;
      }
      continue;
    }
    if (++i >= fmt.size()) break;
    char16_t spec = fmt[i];
    // Alternative forms (%Ey, %Od) are read as the plain ones; flags and widths are dropped.
    while ((spec == u'E' || spec == u'O' || spec == u'-' || spec == u'_' || spec == u'0' ||
            spec == u'^' || spec == u'#') &&
           i + 1 < fmt.size()) {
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
        emit(after_hour ? u"mm" : u"nn", false);
        break;
      case u'S':
        emit(u"ss", false);
        break;
      case u'p':
      case u'P':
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
  flush_literal();
  return out;
}

void InitFormatSettings() {
  TFormatSettings fs;

  const platform::RegionalTexts system = platform::ReadRegionalTexts();
  const UString radix = U(system.decimal_separator);
  if (radix.size() == 1) fs.DecimalSeparator = radix[0];
  const UString thousands = U(system.thousand_separator);
  if (thousands.size() == 1) fs.ThousandSeparator = thousands[0];
  const UString date_format = system.short_date_format.empty()
                                  ? FormatFromStrftime(U(system.short_date_strftime))
                                  : U(system.short_date_format);
  if (!date_format.empty()) fs.ShortDateFormat = date_format;
  const UString time_format = system.long_time_format.empty()
                                  ? FormatFromStrftime(U(system.long_time_strftime))
                                  : U(system.long_time_format);
  if (!time_format.empty()) fs.LongTimeFormat = time_format;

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
  fs.DateSeparator = SeparatorOf(fs.ShortDateFormat, u'/');
  fs.TimeSeparator = SeparatorOf(fs.LongTimeFormat, u':');
  SetFormatSettings(fs);
}

}  // namespace norvane
