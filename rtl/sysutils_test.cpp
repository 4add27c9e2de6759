/*
 * Tests for the text, number, date, time and file routines, all run in Brazilian settings.
 * SysUtilsTest saves the settings in force, installs Brazilian ones and a fixed clock, and puts
 * both back afterwards, so a test may change the settings freely. TextFileTest adds a temporary
 * folder to that fixture for the file tests. Most tests loop over a table of Case rows through one
 * shared assertion and name the row in the failure message. Parts and At build and read dates
 * through EncodeDateTime and DecodeDateTime, so date results are checked without the formatting
 * routines under test.
 */
#include "rtl/sysutils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_support/temp_folder.h"

namespace norvane {
namespace {

using namespace std::string_literals;

// "Y-M-D h:m:s.ms" of a value, independent of the formatting routines under test.
std::string Parts(TDateTime value) {
  // Numbers are joined with std::to_string and no padding, so 14:05:09 shows as "14:5:9.0"; the
  // expected strings in the date tables use this unpadded form.
  const DateParts p = DecodeDateTime(value);
  return std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day) +
         " " + std::to_string(p.hour) + ":" + std::to_string(p.minute) + ":" +
         std::to_string(p.second) + "." + std::to_string(p.millisecond);
}

// The time parts default to zero, so At(2024, 1, 15) is midnight, which DateTimeToStr and the "c"
// letter show as a date alone.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDateTime(DateParts{y, mo, d, h, mi, s, ms});
}

// Brazilian settings and a clock fixed at 2025-06-15 10:00 for every test; both restored after.
class SysUtilsTest : public ::testing::Test {
 protected:
  // The settings in force are saved before they are replaced, so TearDown restores whatever was
  // there. The fixed day 2025-06-15 makes two-part dates fall in 2025 and fixes the two-digit year
  // window at 1975 to 2074.
  void SetUp() override {
    saved_ = FormatSettings();
    SetFormatSettings(BrazilianFormatSettings());
    SetClockForTesting([] { return DateParts{2025, 6, 15, 10, 0, 0, 0}; });
  }
  void TearDown() override {
    // An empty function is passed to undo the fixed clock before the saved settings are restored.
    SetClockForTesting({});
    SetFormatSettings(saved_);
  }

 private:
  // The settings in force when the test started, copied in SetUp.
  TFormatSettings saved_;
};

// ---------------------------------------------------------------------------------------------
// Positions, pieces, trimming

TEST_F(SysUtilsTest, PosIsOneBasedAndZeroWhenAbsent) {
  struct Case {
    const char* name;
    std::u16string sub, text;
    int expected;
  };
  const Case cases[] = {
      {"at start", u"AB", u"ABCAB", 1},      {"first of two", u"CA", u"ABCAB", 3},
      {"absent", u"X", u"ABC", 0},           {"empty sub", u"", u"ABC", 0},
      {"empty text", u"A", u"", 0},          {"longer than text", u"ABCD", u"ABC", 0},
      {"case-sensitive", u"abc", u"ABC", 0}, {"whole text", u"ABC", u"ABC", 1},
  };
  // Every row shares one assertion, so the row's name is streamed into the message to show which
  // case failed.
  for (const Case& c : cases) EXPECT_EQ(Pos(c.sub, c.text), c.expected) << "case: " << c.name;
}

// Pos looks at eight places at a time: a marker is found at every place of a long text, in
// the last places, across the end of a block, after near misses that share its first and
// last unit, and among many quotes (the JSON texts it searches).
TEST_F(SysUtilsTest, PosFindsTheFirstPlaceAtEveryOffset) {
  // The markers are 1, 2, 4, 12 and 39 units long, so some are shorter and some longer than an
  // eight-unit block.
  const std::u16string markers[] = {u"\"", u"\",", u"\",\"Q", u"\",\"Quant:12\"",
                                    u"\",\"ValorUnit12\",\"ValorTotal12\",\"Data:\"1"};
  for (const std::u16string& sub : markers) {
    // Filler lengths run from 0 to 40, so the markers are placed in texts both shorter and longer
    // than one block.
    for (size_t length = 0; length <= 40; ++length) {
      // Quotes and commas everywhere, and near misses: the marker's first and last unit
      // with something else between.
      std::u16string filler;
      // The filler repeats quote, comma and the marker's last unit. For the marker `",` and length
      // 4 it is `",,"`, which already holds the marker at its start.
      for (size_t k = 0; k < length; ++k)
        filler.push_back(k % 3 == 0 ? u'"' : (k % 3 == 1 ? u',' : sub.back()));
      // The marker is inserted at every offset from the start to the very end of the filler.
      for (size_t at = 0; at <= length; ++at) {
        std::u16string text = filler;
        text.insert(at, sub);
        // The filler may already hold the marker before the insertion point, so the expected place
        // is the first occurrence given by find, not `at`. Adding 1 turns find's 0-based index
        // into Pos's 1-based one.
        const size_t expected = text.find(sub);
        EXPECT_EQ(Pos(sub, text), static_cast<int>(expected) + 1)
            << "marker of " << sub.size() << " units at " << at << " in " << text.size();
        // This removes the first unit of the inserted marker. A missing marker (npos) must give 0
        // from Pos.
        text.erase(at, 1);  // a text where the marker may no longer be
        const size_t left = text.find(sub);
        EXPECT_EQ(Pos(sub, text), left == std::u16string::npos ? 0 : static_cast<int>(left) + 1);
      }
    }
  }
}

// An index below 1 counts as 1 and the count is kept: index 0 with count 2 gives "AB", not "A".
TEST_F(SysUtilsTest, CopyClampsIndexAndCount) {
  struct Case {
    const char* name;
    int index, count;
    std::u16string expected;
  };
  const Case cases[] = {
      {"middle", 2, 3, u"BCD"},
      {"index 0 acts as 1, count kept", 0, 2, u"AB"},
      {"negative index acts as 1", -5, 3, u"ABC"},
      {"count past end is cut", 4, 100, u"DE"},
      {"last character", 5, 1, u"E"},
      {"index just past end", 6, 1, u""},
      {"index far past end", 100, 1, u""},
      {"zero count", 2, 0, u""},
      {"negative count", 2, -1, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(Copy(u"ABCDE", c.index, c.count)), Utf8(c.expected)) << "case: " << c.name;
  }
  // An empty source gives an empty result even when the index is 1.
  EXPECT_EQ(Copy(u"", 1, 5), u"");
}

TEST_F(SysUtilsTest, TrimRemovesOnlyCodesUpTo32) {
  // The literal is split because a hex escape goes on through every hex digit, so "\x1F" followed
  // by "a" would be read as one escape. The s suffix makes a std::u16string, which keeps the
  // embedded \x00.
  const std::u16string text =
      u"\t\r\n \x01\x1F"
      u"a b\x7F\xA0\x20\x00"s;
  // The trailing space and NUL are 32 or less and go. 0x7F and 0xA0 are above 32 and stay.
  EXPECT_EQ(Trim(text), u"a b\x7F\xA0");
  EXPECT_EQ(TrimLeft(text), u"a b\x7F\xA0\x20\x00"s);
  EXPECT_EQ(TrimRight(text),
            u"\t\r\n \x01\x1F"
            u"a b\x7F\xA0");
  EXPECT_EQ(Trim(u"  8080\r\n"), u"8080");
  EXPECT_EQ(Trim(u" \t\r\n"), u"");
  EXPECT_EQ(Trim(u"\x3000x\x3000"), u"\x3000x\x3000") << "wide spaces are not trimmed";
}

// ---------------------------------------------------------------------------------------------
// Numbers

TEST_F(SysUtilsTest, IntToStr) {
  // The two extremes cover the whole int64_t range. The magnitude of the minimum is one more than
  // the maximum.
  EXPECT_EQ(IntToStr(0), u"0");
  EXPECT_EQ(IntToStr(-42), u"-42");
  EXPECT_EQ(IntToStr(std::numeric_limits<int64_t>::max()), u"9223372036854775807");
  EXPECT_EQ(IntToStr(std::numeric_limits<int64_t>::min()), u"-9223372036854775808");
}

TEST_F(SysUtilsTest, FloatToStrGeneralFormWithFifteenDigits) {
  struct Case {
    double value;
    std::u16string expected;
  };
  // The switch between fixed and exponent form is checked at both ends. 1e15 has 16 integer digits
  // and becomes "1E15", while 999999999999999 (15 digits) stays fixed. 0.0001 stays fixed, and
  // 1e-5 becomes "1E-5". 123456789012345678 is rounded to 15 significant digits, so 345|678 rounds
  // up to 346. 0.1 + 0.2, stored as 0.30000000000000004, rounds to "0,3".
  const Case cases[] = {
      {0.1, u"0,1"},
      {2.5, u"2,5"},
      {10, u"10"},
      {100, u"100"},
      {0, u"0"},
      {-0.5, u"-0,5"},
      {1234.5, u"1234,5"},
      {1e20, u"1E20"},
      {1e-5, u"1E-5"},
      {1.5e-7, u"1,5E-7"},
      {-1e-10, u"-1E-10"},
      {0.0001, u"0,0001"},
      {0.00012, u"0,00012"},
      {1e15, u"1E15"},
      {999999999999999.0, u"999999999999999"},
      {123456789012345678.0, u"1,23456789012346E17"},
      {1.0 / 3, u"0,333333333333333"},
      {2.0 / 3, u"0,666666666666667"},
      {0.1 + 0.2, u"0,3"},
      {12345678.9, u"12345678,9"},
      {-2.5e300, u"-2,5E300"},
      {std::numeric_limits<double>::quiet_NaN(), u"NAN"},
      {std::numeric_limits<double>::infinity(), u"INF"},
      {-std::numeric_limits<double>::infinity(), u"-INF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(FloatToStr(c.value)), Utf8(c.expected)) << "value " << c.value;
  }
}

// The separator is read at each call, so changing the settings here changes the output at once.
// TearDown puts the Brazilian settings back.
TEST_F(SysUtilsTest, FloatToStrUsesTheDecimalSeparatorInForce) {
  TFormatSettings fs = BrazilianFormatSettings();
  fs.DecimalSeparator = u'.';
  SetFormatSettings(fs);
  EXPECT_EQ(FloatToStr(2.5), u"2.5");
  EXPECT_EQ(FloatToStr(1.5e-7), u"1.5E-7");
}

TEST_F(SysUtilsTest, FloatTextRoundTrips) {
  // Each value has at most 15 significant digits, so the 15-digit text holds all of it.
  // EXPECT_DOUBLE_EQ allows a difference of a few units in the last place.
  for (double v : {0.1, 2.5, -1234.5678, 1e20, 1.5e-7, 0.0001, 99.99}) {
    EXPECT_DOUBLE_EQ(StrToFloat(FloatToStr(v)), v) << "value " << v;
  }
}

TEST_F(SysUtilsTest, StrToFloatAcceptsRegionalNumbers) {
  struct Case {
    std::u16string text;
    double expected;
  };
  // "1E-400" underflows to 0 and is accepted, while "1E999" appears among the rejected texts. ",5"
  // and "5," show that digits on one side of the separator are enough.
  const Case cases[] = {
      {u"1,5", 1.5},      {u"  -2,5  ", -2.5}, {u"+3", 3},         {u"0", 0},
      {u"007", 7},        {u",5", 0.5},        {u"5,", 5},         {u"1E3", 1000},
      {u"1,5e-2", 0.015}, {u"2e+2", 200},      {u"-0,25E1", -2.5}, {u"123456,789", 123456.789},
      {u"1E-400", 0},     {u"   42", 42},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(StrToFloat(c.text), c.expected) << "text '" << Utf8(c.text) << "'";
    const std::optional<double> tried = TryStrToFloat(c.text);
    // ASSERT stops the test before an empty optional would be dereferenced.
    ASSERT_TRUE(tried.has_value()) << "text '" << Utf8(c.text) << "'";
    EXPECT_DOUBLE_EQ(*tried, c.expected);
  }
}

// With '.' in force the comma is rejected, not skipped as a thousands separator.
TEST_F(SysUtilsTest, StrToFloatFollowsTheSeparatorInForce) {
  TFormatSettings fs = BrazilianFormatSettings();
  fs.DecimalSeparator = u'.';
  SetFormatSettings(fs);
  EXPECT_DOUBLE_EQ(StrToFloat(u"1.5"), 1.5);
  EXPECT_FALSE(TryStrToFloat(u"1,5").has_value());
}

TEST_F(SysUtilsTest, StrToIntAcceptsDecimalAndHex) {
  struct Case {
    std::u16string text;
    int32_t expected;
  };
  // Hex prefixes work in either case, and a sign may come before "$" ("-$10" gives -16).
  // "$FFFFFFFF" fills all 32 bits and reads as -1. Leading spaces are accepted here, but "42 " is
  // among the rejected texts.
  const Case cases[] = {
      {u"0", 0},
      {u"42", 42},
      {u"   42", 42},
      {u"-7", -7},
      {u"+7", 7},
      {u"007", 7},
      {u"2147483647", 2147483647},
      {u"-2147483648", std::numeric_limits<int32_t>::min()},
      {u"$FF", 255},
      {u"0x1a", 26},
      {u"0X1A", 26},
      {u"x10", 16},
      {u"-$10", -16},
      {u"$7FFFFFFF", 2147483647},
      {u"$FFFFFFFF", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrToInt(c.text), c.expected) << "text '" << Utf8(c.text) << "'";
    // Comparing with an optional makes an empty result fail with both sides shown.
    EXPECT_EQ(TryStrToInt(c.text), std::optional<int32_t>(c.expected));
  }
}

// ---------------------------------------------------------------------------------------------
// Dates and times

TEST_F(SysUtilsTest, StrToDateInShortDateFormat) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string expected;
  };
  // With the clock at 2025, "74" falls outside the window start of 1975 and becomes 2074, and "5"
  // becomes 2005. "024" has three digits and is kept as year 24, so the window applies only to one
  // or two digits. A trailing separator is accepted, but "15/01/" is rejected.
  const Case cases[] = {
      {"full date", u"15/01/2024", "2024-1-15 0:0:0.0"},
      {"blanks around", u"  15/01/2024  ", "2024-1-15 0:0:0.0"},
      {"blanks between parts", u"15 / 01 /2024", "2024-1-15 0:0:0.0"},
      {"single digits", u"1/2/2024", "2024-2-1 0:0:0.0"},
      {"leap day", u"29/02/2024", "2024-2-29 0:0:0.0"},
      {"two parts are day and month of this year", u"15/01", "2025-1-15 0:0:0.0"},
      {"two-digit year in this century", u"15/01/24", "2024-1-15 0:0:0.0"},
      {"two-digit year at window start", u"15/01/75", "1975-1-15 0:0:0.0"},
      {"two-digit year before window start", u"15/01/74", "2074-1-15 0:0:0.0"},
      {"one-digit year", u"15/01/5", "2005-1-15 0:0:0.0"},
      {"three-digit year taken as is", u"15/01/024", "24-1-15 0:0:0.0"},
      {"trailing separator allowed", u"15/01/2024/", "2024-1-15 0:0:0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parts(StrToDate(c.text)), c.expected) << "case: " << c.name;
  }
}

TEST_F(SysUtilsTest, StrToDateFollowsTheFormatOrderAndSeparator) {
  struct Case {
    const char* name;
    std::u16string format;
    char16_t separator;
    std::u16string text;
    std::string expected;
  };
  const Case cases[] = {
      {"month first", u"MM/dd/yyyy", u'/', u"01/15/2024", "2024-1-15 0:0:0.0"},
      {"month first, two parts", u"M/d/yy", u'/', u"01/15", "2025-1-15 0:0:0.0"},
      {"year first", u"yyyy-MM-dd", u'-', u"2024-01-15", "2024-1-15 0:0:0.0"},
      {"year first, two parts are month and day", u"yyyy-MM-dd", u'-', u"01-15",
       "2025-1-15 0:0:0.0"},
      {"year first, two-digit year", u"yy.MM.dd", u'.', u"24.01.15", "2024-1-15 0:0:0.0"},
      {"dots", u"dd.MM.yyyy", u'.', u"15.01.2024", "2024-1-15 0:0:0.0"},
  };
  // Each row installs its own format and separator. TearDown still restores the settings saved
  // before the test.
  for (const Case& c : cases) {
    TFormatSettings fs = BrazilianFormatSettings();
    fs.ShortDateFormat = c.format;
    fs.DateSeparator = c.separator;
    SetFormatSettings(fs);
    const std::optional<TDateTime> got = TryStrToDate(c.text);
    ASSERT_TRUE(got.has_value()) << "case: " << c.name;
    EXPECT_EQ(Parts(*got), c.expected) << "case: " << c.name;
  }
  // This runs with the last row's settings still in force ("dd.MM.yyyy" with '.'), so moving or
  // removing that row changes what it tests.
  EXPECT_FALSE(TryStrToDate(u"15/01/2024").has_value()) << "'/' is not the separator in force";
}

TEST_F(SysUtilsTest, StrToTimeReadsHoursMinutesSeconds) {
  struct Case {
    std::u16string text;
    std::string expected;
  };
  // StrToTime gives only a fraction of a day, so Parts shows the base date 1899-12-30.
  // Milliseconds follow the regional decimal comma ("14:05:09,250"). With AM or PM the hour must
  // be 1 to 12: "12:00 AM" is 0:00, and "13:00 PM" and "0:00 AM" are rejected.
  const Case cases[] = {
      {u"14:05:09", "1899-12-30 14:5:9.0"},   {u"00:40:00", "1899-12-30 0:40:0.0"},
      {u" 9:5 ", "1899-12-30 9:5:0.0"},       {u"14", "1899-12-30 14:0:0.0"},
      {u"23:59:59", "1899-12-30 23:59:59.0"}, {u"14:05:09,250", "1899-12-30 14:5:9.250"},
      {u"12:00 AM", "1899-12-30 0:0:0.0"},    {u"12:00:00 PM", "1899-12-30 12:0:0.0"},
      {u"1:30 pm", "1899-12-30 13:30:0.0"},   {u"AM 11:15", "1899-12-30 11:15:0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parts(StrToTime(c.text)), c.expected) << "text '" << Utf8(c.text) << "'";
  }
}

TEST_F(SysUtilsTest, DateAndTimeTexts) {
  EXPECT_EQ(TimeToStr(At(2024, 1, 15, 14, 5, 9)), u"14:05:09");
  EXPECT_EQ(DateToStr(At(2024, 1, 5, 14, 5, 9)), u"05/01/2024");
  EXPECT_EQ(DateTimeToStr(At(2024, 1, 15, 14, 5, 9)), u"15/01/2024 14:05:09");
  EXPECT_EQ(DateTimeToStr(At(2024, 1, 15)), u"15/01/2024") << "midnight shows no time";
  // One millisecond past midnight is no longer midnight, so the time is shown even though it reads
  // 00:00:00.
  EXPECT_EQ(DateTimeToStr(At(2024, 1, 15, 0, 0, 0, 1)), u"15/01/2024 00:00:00");
}

TEST_F(SysUtilsTest, FortyMinutesAfter2350IsHalfPastMidnightNextDay) {
  const TDateTime arrival = At(2024, 1, 15, 23, 50, 0);
  // The raw values are added: 23:50 plus the 40-minute fraction passes 1.0 into the next day,
  // giving 00:30 on 16/01.
  const TDateTime leaving{arrival.value + StrToTime(u"00:40:00").value};
  EXPECT_EQ(TimeToStr(leaving), u"00:30:00");
  EXPECT_EQ(DateToStr(leaving), u"16/01/2024");
}

TEST_F(SysUtilsTest, FormatDateTimeLetters) {
  // Friday 2024-01-05 09:07:03.045 and 21:07 the same day.
  const TDateTime morning = At(2024, 1, 5, 9, 7, 3, 45);
  const TDateTime evening = At(2024, 1, 5, 21, 7, 3, 45);
  struct Case {
    std::u16string format;
    TDateTime value;
    std::u16string expected;
  };
  // "mm" is minutes only right after an h: "hh:mm" gives 07, while "mm hh" and the second mm of
  // "hh:mm:ss mm" give the month 01. A lone "z" is not padded (45), but "zzz" is (045). A quote
  // with no closing quote copies the rest. Quoted 'AM/PM' does not switch to the twelve-hour
  // clock, so 21 stays. The case of "am/pm" is kept, while "ampm" gives "PM". Characters with no
  // meaning, such as "x#-", are copied.
  const Case cases[] = {
      {u"d/m/yy", morning, u"5/1/24"},
      {u"dd/mm/yyyy", morning, u"05/01/2024"},
      {u"DD/MM/YYYY", morning, u"05/01/2024"},
      {u"y", morning, u"24"},
      {u"hh:mm", morning, u"09:07"},
      {u"h:n:s", morning, u"9:7:3"},
      {u"hh:nn:ss.zzz", morning, u"09:07:03.045"},
      {u"z", morning, u"45"},
      {u"hhh", morning, u"09"},
      {u"yyyy-mm-dd hh:mm", morning, u"2024-01-05 09:07"},
      {u"hh 'h' mm", morning, u"09 h 07"},
      {u"hh:mm:ss mm", morning, u"09:07:03 01"},
      {u"mm hh", morning, u"01 09"},
      {u"'dd' dd \"mm\" mm", morning, u"dd 05 mm 01"},
      {u"'unterminated", morning, u"unterminated"},
      {u"h AM/PM", morning, u"9 AM"},
      {u"h am/pm", evening, u"9 pm"},
      {u"hh a/p", evening, u"09 p"},
      {u"h ampm", evening, u"9 PM"},
      {u"hh 'AM/PM'", evening, u"21 AM/PM"},
      {u"h AM/PM", At(2024, 1, 5, 0, 30), u"12 AM"},
      {u"h AM/PM", At(2024, 1, 5, 12, 30), u"12 PM"},
      {u"ddd dddd mmm mmmm", morning, u"Fri Friday Jan January"},
      {u"ddddd", morning, u"05/01/2024"},
      {u"c", morning, u"05/01/2024 09:07:03"},
      {u"c", At(2024, 1, 5), u"05/01/2024"},
      {u"", morning, u"05/01/2024 09:07:03"},
      {u"t|tt", morning, u"09:07|09:07:03"},
      {u"x#-", morning, u"x#-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(FormatDateTime(c.format, c.value)), Utf8(c.expected))
        << "format '" << Utf8(c.format) << "'";
  }
}

TEST_F(SysUtilsTest, FormatDateTimeSlashAndColonAreTheRegionalSeparators) {
  TFormatSettings fs = BrazilianFormatSettings();
  fs.DateSeparator = u'.';
  fs.TimeSeparator = u'h';
  SetFormatSettings(fs);
  // ':' becomes the TimeSeparator 'h' and '/' becomes '.'.
  EXPECT_EQ(FormatDateTime(u"dd/mm/yyyy hh:nn", At(2024, 1, 5, 9, 7)), u"05.01.2024 09h07");
  EXPECT_EQ(FormatDateTime(u"dd-mm", At(2024, 1, 5)), u"05-01") << "other characters stay";
}

// ---------------------------------------------------------------------------------------------
// Texts that do not convert

// Every conversion refuses its bad texts the same way: the Try form gives nothing and the
// throwing form raises EConvertError with the platform's message.
TEST_F(SysUtilsTest, ConversionsRejectWithThePlatformMessage) {
  // The lambdas capture nothing, so they convert to plain function pointers and one table covers
  // all four conversions. The convert lambda ignores the result and exists only to throw.
  struct Case {
    const char* message;  // what follows the quoted text
    bool (*accepted)(UStringView);
    void (*convert)(UStringView);
    std::vector<std::u16string> texts;
  };
  // Selected rows: "1.5" fails because the comma is in force, and "1E999" overflows. "\t1" shows
  // that only spaces count as blanks. "8080\r\n" is refused by StrToInt although Trim would clean
  // it. "2147483648" is one past the 32-bit maximum. "31/02/2024" and "29/02/2023" are days that
  // do not exist. "14:05:" ends in a separator with nothing after it.
  const Case cases[] = {
      {"is not a valid floating point value",
       [](UStringView t) { return TryStrToFloat(t).has_value(); },
       [](UStringView t) { StrToFloat(t); },
       {u"",      u" ",    u"1.5", u"1.000,5", u"1,2,3",  u"abc",    u"1E",
        u"E5",    u"1,5x", u"- 1", u"--1",     u",",      u"1e+",    u"1 5",
        u"1E999", u"\t1",  u"+",   u"1,5 x",   u"\x0661", u"\xFF11", u"1_000"}},
      {"is not a valid integer value",
       [](UStringView t) { return TryStrToInt(t).has_value(); },
       [](UStringView t) { StrToInt(t); },
       {u"", u" ", u"42 ", u"4 2", u"2147483648", u"-2147483649", u"1,5", u"1.0", u"abc", u"$",
        u"0x", u"-", u"+-1", u"1e3", u"\xFF11", u"$100000000", u"8080\r\n", u"\t1",
        u"99999999999999999999"}},
      {"is not a valid date",
       [](UStringView t) { return TryStrToDate(t).has_value(); },
       [](UStringView t) { StrToDate(t); },
       {u"31/02/2024", u"29/02/2023", u"", u"15-01-2024", u"15/13/2024", u"00/01/2024",
        u"15/01/2024 10:00", u"15", u"15/01/2024x", u"2024/01/15", u"15/01/", u"15/01/0000",
        u"/01/2024", u"15\\/01\\/2024"}},
      {"is not a valid time",
       [](UStringView t) { return TryStrToTime(t).has_value(); },
       [](UStringView t) { StrToTime(t); },
       {u"24:00:00", u"12:60", u"13:00 PM", u"0:00 AM", u"", u"ab", u"14:05:", u"14:05:09.500",
        u"14:05:60", u"14-05-09", u"14:05:09 XM", u"15/01/2024"}},
  };
  for (const Case& c : cases) {
    for (const std::u16string& text : c.texts) {
      // The trace adds the text and its expected message to every failure in this scope, including
      // the ADD_FAILURE below.
      SCOPED_TRACE("'" + Utf8(text) + "' " + c.message);
      EXPECT_FALSE(c.accepted(text));
      try {
        c.convert(text);
        ADD_FAILURE() << "no error";
      } catch (const EConvertError& e) {
        // The whole message is checked: the quoted text, a space, then the fixed wording.
        EXPECT_EQ(std::string(e.what()), "'" + Utf8(text) + "' " + c.message);
        EXPECT_STREQ(e.ClassName(), "EConvertError");
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Text files

class TextFileTest : public SysUtilsTest {
 protected:
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = PathOf(name);
    // Binary mode writes the bytes unchanged. The temporary stream closes at the end of the
    // statement, so the file is complete before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string ReadBytes(const std::string& path) {
    // The buffer is sized from file_size and filled in one read. Binary mode keeps CR LF as
    // written.
    std::string bytes(std::filesystem::file_size(path), '\0');
    std::ifstream(path, std::ios::binary)
        .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  // folder_ is declared before dir_, so it is built first; dir_ reads folder_.path() and would
  // break if the order were swapped.
  test_support::TempFolder folder_{"norvane-rtl"};
  std::filesystem::path dir_ = folder_.path();
};

TEST_F(TextFileTest, ByteOrderMarkSelectsTheEncoding) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::u16string> lines;
  };
  // Byte strings with embedded NULs pass an explicit length, because the const char* constructor
  // alone would stop at the first zero. For example, 14 is the 2-byte BOM plus 8 bytes of text
  // plus 4 bytes of the surrogate pair. The odd-byte case has 5 bytes: BOM, "a\0", and a lone "b",
  // which is dropped. A BOM alone and an empty file both give no lines.
  const Case cases[] = {
      {"UTF-8 with BOM",
       "\xEF\xBB\xBF"
       "a\xC3\xA7\xC3\xA3o\r\n8080",
       {u"a\xE7\xE3o", u"8080"}},
      {"UTF-16LE",
       std::string("\xFF\xFE"
                   "a\0\xE7\0\r\0\n\0"
                   "\x3D\xD8\x00\xDE",
                   14),
       {u"a\xE7", u"\xD83D\xDE00"}},
      {"UTF-16BE",
       std::string("\xFE\xFF"
                   "\0a\0\xE7\0\n\0b",
                   10),
       {u"a\xE7", u"b"}},
      {"UTF-16LE odd last byte dropped",
       std::string("\xFF\xFE"
                   "a\0b",
                   5),
       {u"a"}},
      {"no BOM is Windows-1252",
       "pre\x80o \xE7 \x81\x9F",
       {u"pre\x20AC"
        u"o \xE7 \x81\x178"}},
      {"UTF-8 without BOM read as Windows-1252", "\xC3\xA7", {u"\xC3\xA7"}},
      {"BOM only", "\xEF\xBB\xBF", {}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    // Every row reuses one name. The stream truncates the file, so each case reads only its own
    // bytes.
    const std::string path = Write("bom.txt", c.bytes);
    const std::vector<UString> got = LoadTextFileLines(path);
    // ASSERT on the count keeps the index loop inside both vectors.
    ASSERT_EQ(got.size(), c.lines.size()) << "case: " << c.name;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k], c.lines[k]) << "case: " << c.name << ", line " << k;
    }
  }
}

TEST_F(TextFileTest, LineBreaks) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::u16string> lines;
  };
  // LF then CR counts as two breaks and leaves an empty line between, unlike CR LF. A file that is
  // only "\n" gives one empty line, since the final break adds no line after it.
  const Case cases[] = {
      {"LF", "a\nb", {u"a", u"b"}},
      {"lone CR", "a\rb", {u"a", u"b"}},
      {"CR LF", "a\r\nb", {u"a", u"b"}},
      {"final break adds no line", "a\r\n", {u"a"}},
      {"empty line kept", "a\r\n\r\nb\r\n", {u"a", u"", u"b"}},
      {"LF CR is two breaks", "a\n\rb", {u"a", u"", u"b"}},
      {"only a break", "\n", {u""}},
      {"two blank lines", "\r\n\r\n", {u"", u""}},
      {"spaces kept", "  8080  \r\n", {u"  8080  "}},
  };
  for (const Case& c : cases) {
    const std::vector<UString> got = LoadTextFileLines(Write("lines.txt", c.bytes));
    ASSERT_EQ(got.size(), c.lines.size()) << "case: " << c.name;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(Utf8(got[k]), Utf8(c.lines[k])) << "case: " << c.name << ", line " << k;
    }
  }
}

TEST_F(TextFileTest, LoadTextFileKeepsTheWholeDecodedContent) {
  // The whole content keeps its line ends and spaces, drops the BOM, and decodes bytes without a
  // BOM the same way the line loader does.
  EXPECT_EQ(LoadTextFile(Write("porta.txt", "\xEF\xBB\xBF  8080\r\n")), u"  8080\r\n");
  EXPECT_EQ(LoadTextFile(Write("ansi.txt", "\x80\r")), u"\x20AC\r");
}

TEST_F(TextFileTest, MissingFileAndDirectoryRaiseEFOpenError) {
  // The expected message quotes this path unchanged, so it relies on the temporary folder's path
  // already being absolute.
  const std::string missing = PathOf("missing.txt");
  try {
    LoadTextFileLines(missing);
    ADD_FAILURE() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + missing + "\". No such file or directory");
    EXPECT_STREQ(e.ClassName(), "EFOpenError");
  }
  try {
    LoadTextFile(dir_.string());
    ADD_FAILURE() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + dir_.string() + "\". Is a directory");
  }
}

TEST_F(TextFileTest, RelativePathIsReportedInFull) {
  // The name is relative, so the message must show it joined to the working directory.
  // ASSERT_FALSE makes sure no such file exists there.
  const std::string name = "norvane_no_such_file_7f3a.txt";
  const std::string full = (std::filesystem::current_path() / name).string();
  ASSERT_FALSE(std::filesystem::exists(full));
  // The inner catch checks the message and rethrows, so EXPECT_THROW still fails if nothing is
  // thrown at all.
  EXPECT_THROW(
      {
        try {
          LoadTextFileLines(name);
        } catch (const EFOpenError& e) {
          EXPECT_EQ(std::string(e.what()),
                    "Cannot open file \"" + full + "\". No such file or directory");
          throw;
        }
      },
      EFOpenError);
}

TEST_F(TextFileTest, SaveWritesUtf8LinesWithCrLfAndReplacesTheFile) {
  // The file starts with 100 bytes, so leftover 'x' bytes would show if saving wrote over the old
  // content instead of replacing it.
  const std::string path = Write("out.txt", std::string(100, 'x'));
  SaveTextFileLines(path, {u"a\xE7\xE3o", u"", u"\x20AC"});
  EXPECT_EQ(ReadBytes(path), "a\xC3\xA7\xC3\xA3o\r\n\r\n\xE2\x82\xAC\r\n");
  // Without a BOM the loader reads Windows-1252: the system's files round-trip only in ASCII.
  SaveTextFileLines(path, {u"DriverID=MSSQL", u"Server=db1"});
  // ASCII bytes are the same in UTF-8 and Windows-1252, so these lines read back unchanged.
  EXPECT_EQ(LoadTextFileLines(path), (std::vector<UString>{u"DriverID=MSSQL", u"Server=db1"}));
  // An empty list leaves an empty file, with no line break at all.
  SaveTextFileLines(path, {});
  EXPECT_EQ(ReadBytes(path), "");
}

TEST_F(TextFileTest, SaveIntoMissingFolderRaisesEFCreateError) {
  // The folder is not created, so saving must fail with EFCreateError rather than EFOpenError.
  const std::string path = PathOf("no_folder/out.txt");
  try {
    SaveTextFileLines(path, {u"x"});
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + path + "\". No such file or directory");
    EXPECT_STREQ(e.ClassName(), "EFCreateError");
  }
}

// ---------------------------------------------------------------------------------------------
// Settings from the locale and the environment

TEST(FormatFromStrftimeTest, Table) {
  struct Case {
    std::u16string in, expected;
  };
  // %M becomes "mm" after an hour but "nn" when no hour comes before it ("%M:%S"), so it is not
  // read as the month. A literal h is quoted because h is a format letter, while characters that
  // are not ASCII letters pass through. The %E and %O modifiers and the '-' flag are dropped but
  // their conversion is kept. "%%" gives '%', and %Z is dropped.
  const Case cases[] = {
      {u"%d/%m/%Y", u"dd/MM/yyyy"},
      {u"%m/%d/%y", u"MM/dd/yy"},
      {u"%d.%m.%Y", u"dd.MM.yyyy"},
      {u"%F", u"yyyy-MM-dd"},
      {u"%D", u"MM/dd/yy"},
      {u"%e/%m/%Y", u"d/MM/yyyy"},
      {u"%a %d %b %Y", u"ddd dd MMM yyyy"},
      {u"%A, %B %d", u"dddd, MMMM dd"},
      {u"%H:%M:%S", u"hh:mm:ss"},
      {u"%T", u"hh:mm:ss"},
      {u"%R", u"hh:mm"},
      {u"%r", u"hh:mm:ss AM/PM"},
      {u"%I:%M:%S %p", u"hh:mm:ss AM/PM"},
      {u"%k.%M", u"h.mm"},
      {u"%M:%S", u"nn:ss"},
      {u"%Hh%M", u"hh\"h\"mm"},
      {u"%Y\x5E74%m\x6708%d\x65E5",
       u"yyyy\x5E74"
       u"MM\x6708"
       u"dd\x65E5"},
      {u"%Ey %Od %-d", u"yy dd dd"},
      {u"%d%%%Z", u"dd%"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(FormatFromStrftime(c.in)), Utf8(c.expected)) << "format '" << Utf8(c.in) << "'";
  }
}

}  // namespace
}  // namespace norvane
