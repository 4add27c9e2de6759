// The account's regional settings as the system keeps them, in UTF-8.
#pragma once

#include <string>

namespace norvane::platform {

// Each text is empty where the system gives none. The date and time formats come in one of
// two forms: strftime formats on Linux (D_FMT and T_FMT of the locale named by LC_ALL,
// LC_TIME or LANG; the separators from LC_ALL, LC_NUMERIC or LANG; the C locale when the
// named one is not installed), or format letters ("dd/MM/yyyy", "hh:mm:ss") on Windows
// (the user's regional settings).
struct RegionalTexts {
  std::string decimal_separator;
  std::string thousand_separator;
  std::string short_date_strftime;
  std::string long_time_strftime;
  std::string short_date_format;
  std::string long_time_format;
};

RegionalTexts ReadRegionalTexts();

}  // namespace norvane::platform
