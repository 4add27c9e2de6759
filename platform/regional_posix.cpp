#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <string_view>

#include "platform/regional.h"

namespace norvane::platform {

namespace {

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

std::string LanginfoText(nl_item item, locale_t loc) {
  const char* text = nl_langinfo_l(item, loc);
  if (text == nullptr) return {};
  const std::string_view codeset = nl_langinfo_l(CODESET, loc);
  if (codeset == "UTF-8") return text;
  // ASCII and the ISO-8859-1 locales: each byte is its code point.
  std::string utf8;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

}  // namespace

RegionalTexts ReadRegionalTexts() {
  RegionalTexts texts;
  if (locale_t loc = OpenLocale(LC_NUMERIC_MASK, LocaleNameFor("LC_NUMERIC"))) {
    texts.decimal_separator = LanginfoText(RADIXCHAR, loc);
    texts.thousand_separator = LanginfoText(THOUSEP, loc);
    freelocale(loc);
  }
  if (locale_t loc = OpenLocale(LC_TIME_MASK, LocaleNameFor("LC_TIME"))) {
    texts.short_date_strftime = LanginfoText(D_FMT, loc);
    texts.long_time_strftime = LanginfoText(T_FMT, loc);
    freelocale(loc);
  }
  return texts;
}

}  // namespace norvane::platform
