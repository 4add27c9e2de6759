// InitFormatSettings on Linux: the settings read from the locale the environment names
// (LC_ALL, LC_NUMERIC, LC_TIME, LANG) and the variables that override it.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtl/sysutils.h"

namespace norvane {
namespace {

// "Y-M-D h:m:s.ms" of a value, independent of the formatting routines under test.
std::string Parts(TDateTime value) {
  const DateParts p = DecodeDateTime(value);
  return std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day) +
         " " + std::to_string(p.hour) + ":" + std::to_string(p.minute) + ":" +
         std::to_string(p.second) + "." + std::to_string(p.millisecond);
}

// The settings as one line, so that a failing row shows all of them.
std::string Describe(const TFormatSettings& fs) {
  const auto ch = [](char16_t c) { return "'" + Utf8(UString(1, c)) + "'"; };
  return "decimal " + ch(fs.DecimalSeparator) + ", thousands " + ch(fs.ThousandSeparator) +
         ", date \"" + Utf8(fs.ShortDateFormat) + "\" " + ch(fs.DateSeparator) + ", time \"" +
         Utf8(fs.LongTimeFormat) + "\" " + ch(fs.TimeSeparator);
}

// One environment and the settings InitFormatSettings reads from it.
struct EnvironmentCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> variables;  // set; all others unset
  TFormatSettings expected;
  const char16_t* one_and_a_half;  // 1.5 as StrToFloat reads it in the settings read
};

// The settings of the C locale, and of pt_BR.UTF-8.
const TFormatSettings kC{u'.', u',', u'/', u':', u"MM/dd/yy", u"hh:mm:ss"};
const TFormatSettings kBrazil = BrazilianFormatSettings();

// Sets environment variables for one test and puts the old values back afterwards.
class InitFormatSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = FormatSettings();
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      if (value != nullptr) saved_env_[name] = value;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      const auto it = saved_env_.find(name);
      if (it == saved_env_.end()) {
        unsetenv(name);
      } else {
        setenv(name, it->second.c_str(), 1);
      }
    }
    SetFormatSettings(saved_settings_);
  }
  static void Set(const char* name, const char* value) { setenv(name, value, 1); }
  static bool Installed(const char* locale_name) {
    locale_t loc = newlocale(LC_ALL_MASK, locale_name, static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return false;
    freelocale(loc);
    return true;
  }

  static constexpr const char* kVariables[] = {"LC_ALL",
                                               "LC_NUMERIC",
                                               "LC_TIME",
                                               "LANG",
                                               "NORVANE_DECIMAL_SEPARATOR",
                                               "NORVANE_SHORT_DATE_FORMAT",
                                               "NORVANE_LONG_TIME_FORMAT"};
  static constexpr const char* kBrazilLocale = "pt_BR.UTF-8";

  // Sets exactly the row's variables, runs InitFormatSettings and checks what it read.
  static void Run(const EnvironmentCase& c) {
    SCOPED_TRACE(c.name);
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : c.variables) Set(name, value);
    // Settings unlike any row's, so every value checked must come from InitFormatSettings.
    SetFormatSettings(TFormatSettings{u'#', u'#', u'#', u'#', u"#", u"#"});
    InitFormatSettings();
    EXPECT_EQ(Describe(FormatSettings()), Describe(c.expected));
    EXPECT_EQ(TryStrToFloat(c.one_and_a_half), std::optional<double>(1.5));
  }

 private:
  TFormatSettings saved_settings_;
  std::map<std::string, std::string> saved_env_;
};

TEST_F(InitFormatSettingsTest, SettingsFromTheEnvironment) {
  // Brazilian but for the thousands separator, which no variable overrides: the C locale's.
  TFormatSettings brazilian_overrides = kBrazil;
  brazilian_overrides.ThousandSeparator = u',';
  const EnvironmentCase cases[] = {
      {"C locale", {{"LC_ALL", "C"}}, kC, u"1.5"},
      {"nothing set means C", {}, kC, u"1.5"},
      {"unavailable locale falls back to C", {{"LANG", "xx_NOWHERE.UTF-8"}}, kC, u"1.5"},
      {"overrides on the C locale",
       {{"LC_ALL", "C"},
        {"NORVANE_DECIMAL_SEPARATOR", ","},
        {"NORVANE_SHORT_DATE_FORMAT", "yyyy-MM-dd"},
        {"NORVANE_LONG_TIME_FORMAT", "hh.nn.ss"}},
       {u',', u',', u'-', u'.', u"yyyy-MM-dd", u"hh.nn.ss"},
       u"1,5"},
      {"unusable overrides are ignored",
       {{"LC_ALL", "C"}, {"NORVANE_DECIMAL_SEPARATOR", ",,"}, {"NORVANE_SHORT_DATE_FORMAT", ""}},
       kC,
       u"1.5"},
      {"Brazilian overrides on the C locale give the Brazilian settings",
       {{"LC_ALL", "C"},
        {"NORVANE_DECIMAL_SEPARATOR", ","},
        {"NORVANE_SHORT_DATE_FORMAT", "dd/MM/yyyy"}},
       brazilian_overrides,
       u"1,5"},
  };
  for (const EnvironmentCase& c : cases) Run(c);
}

TEST_F(InitFormatSettingsTest, SettingsFromAnInstalledLocale) {
  if (!Installed(kBrazilLocale)) {
    GTEST_SKIP() << "locale pt_BR.UTF-8 is not installed on this machine";
  }
  TFormatSettings numbers_only = kC;  // numbers Brazilian, dates C
  numbers_only.DecimalSeparator = kBrazil.DecimalSeparator;
  numbers_only.ThousandSeparator = kBrazil.ThousandSeparator;
  TFormatSettings dates_only = kBrazil;  // dates Brazilian, numbers C
  dates_only.DecimalSeparator = kC.DecimalSeparator;
  dates_only.ThousandSeparator = kC.ThousandSeparator;
  const EnvironmentCase cases[] = {
      {"LANG", {{"LANG", kBrazilLocale}}, kBrazil, u"1,5"},
      {"LC_NUMERIC before LANG",
       {{"LANG", "C"}, {"LC_NUMERIC", kBrazilLocale}},
       numbers_only,
       u"1,5"},
      {"LC_TIME before LANG", {{"LANG", "C"}, {"LC_TIME", kBrazilLocale}}, dates_only, u"1.5"},
      {"LC_ALL before the category variables",
       {{"LANG", "C"}, {"LC_NUMERIC", kBrazilLocale}, {"LC_TIME", kBrazilLocale}, {"LC_ALL", "C"}},
       kC,
       u"1.5"},
  };
  for (const EnvironmentCase& c : cases) Run(c);
}

TEST_F(InitFormatSettingsTest, ConversionsFollowTheSettingsRead) {
  Set("LC_ALL", "C");
  Set("NORVANE_SHORT_DATE_FORMAT", "yyyy-MM-dd");
  Set("NORVANE_LONG_TIME_FORMAT", "hh.nn.ss");
  InitFormatSettings();
  EXPECT_EQ(Parts(StrToDate(u"2024-01-15")), "2024-1-15 0:0:0.0");
  EXPECT_EQ(TimeToStr(StrToTime(u"14.05.09")), u"14.05.09");
}

}  // namespace
}  // namespace norvane
