#include <windows.h>

#include "platform/regional.h"

namespace norvane::platform {

namespace {

std::string Info(LCTYPE type) {
  wchar_t text[128] = {};
  const int n = ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, text, 128);
  if (n <= 1) return {};
  char utf8[512] = {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text, n - 1, utf8, sizeof utf8, nullptr, nullptr);
  return std::string(utf8, static_cast<size_t>(size > 0 ? size : 0));
}

// Windows' time letters in the letters of the formats: "H" (24-hour) is "h" there unless
// a day half is shown, and "tt" is "AMPM".
std::string TimeFormat(const std::string& windows) {
  std::string out;
  for (size_t i = 0; i < windows.size(); ++i) {
    const char c = windows[i];
    if (c == 'H') {
      out += 'h';
    } else if (c == 't') {
      while (i + 1 < windows.size() && windows[i + 1] == 't') ++i;
      out += "AMPM";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

RegionalTexts ReadRegionalTexts() {
  RegionalTexts texts;
  texts.decimal_separator = Info(LOCALE_SDECIMAL);
  texts.thousand_separator = Info(LOCALE_STHOUSAND);
  texts.short_date_format = Info(LOCALE_SSHORTDATE);
  texts.long_time_format = TimeFormat(Info(LOCALE_STIMEFORMAT));
  return texts;
}

}  // namespace norvane::platform
