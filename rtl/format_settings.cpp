// Regional settings (rtl/sysutils.h): the settings in force, read from the account's locale
// and the environment, and strftime formats turned into format letters.
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>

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

// Name of the locale that governs a category: LC_ALL, else the category's own variable, else
// LANG, else "C" (the POSIX precedence).
std::string LocaleNameFor(const char* category_variable) {
  for (const char* name : {"LC_ALL", category_variable, "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

// A locale object for the category (and LC_CTYPE, so that the texts it gives can be decoded);
// the C locale when the named one is not installed. Owned by the caller (freelocale).
locale_t OpenLocale(int category_mask, const std::string& name) {
  locale_t loc = newlocale(category_mask | LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) {
    loc = newlocale(category_mask | LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }
  return loc;
}

UString LanginfoText(nl_item item, locale_t loc) {
  const char* text = nl_langinfo_l(item, loc);
  if (text == nullptr) return {};
  const std::string_view codeset = nl_langinfo_l(CODESET, loc);
  if (codeset == "UTF-8") return U(text);
  return FromLatin1(text);  // ASCII and the ISO-8859-1 locales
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

  if (locale_t loc = OpenLocale(LC_NUMERIC_MASK, LocaleNameFor("LC_NUMERIC"))) {
    const UString radix = LanginfoText(RADIXCHAR, loc);
    if (radix.size() == 1) fs.DecimalSeparator = radix[0];
    const UString thousands = LanginfoText(THOUSEP, loc);
    if (thousands.size() == 1) fs.ThousandSeparator = thousands[0];
    freelocale(loc);
  }
  if (locale_t loc = OpenLocale(LC_TIME_MASK, LocaleNameFor("LC_TIME"))) {
    const UString date_format = FormatFromStrftime(LanginfoText(D_FMT, loc));
    if (!date_format.empty()) fs.ShortDateFormat = date_format;
    const UString time_format = FormatFromStrftime(LanginfoText(T_FMT, loc));
    if (!time_format.empty()) fs.LongTimeFormat = time_format;
    freelocale(loc);
  }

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
