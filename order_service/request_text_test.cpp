/*
 * Checks the request-text routines against tables of inputs and expected outputs. These include
 * the edge cases that belong to the wire format: absent or misplaced markers, skips that differ
 * from the marker length, texts shorter than the date, and characters above 255. Each table row
 * carries a name that is printed with any failure, so one loop reports each case separately.
 */
#include "order_service/request_text.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane {
namespace {

struct ExtractCase {
  const char* name;
  std::u16string text;
  std::u16string opening;
  std::u16string closing;
  // Because -1 selects the two-argument overload, a negative skip cannot be tested through this
  // table; the clamping test below passes one directly.
  int skip;  // -1: the overload without skip
  std::u16string expected;
};

TEST(ExtractFieldTest, Table) {
  const ExtractCase cases[] = {
      {"value between markers", u"AB[x]12CD", u"[x]", u"CD", -1, u"12"},
      {"closing marker absent", u"AB[x]12CD", u"[x]", u"ZZ", -1, u""},
      {"closing marker before opening", u"AB[x]12CD", u"[x]", u"AB", -1, u""},
      {"opening absent reads from skip", u"AB[x]12CD", u"[y]", u"CD", 3, u"[x]12"},
      {"closing right after opening", u"AB[x]CD", u"[x]", u"CD", -1, u""},
      {"explicit skip equal to marker", u"AB[x]12CD", u"[x]", u"CD", 3, u"12"},
      {"skip shorter than marker", u"AB[x]12CD", u"[x]", u"CD", 1, u"x]12"},
      {"closing searched from start of text", u"CD[x]12CD", u"[x]", u"CD", -1, u""},
      {"first opening wins", u"[x]1|[x]2|", u"[x]", u"|", -1, u"1"},
      // Position 0 + skip 0 is clamped to 1 with the count unchanged, so the value takes in the
      // first character of the closing marker.
      {"opening absent, skip 0", u"12CD", u"[y]", u"CD", 0, u"12C"},
      {"opening absent, skip 0, closing at start", u"CD12", u"[y]", u"CD", 0, u"C"},
      {"opening absent, skip 1", u"12CD", u"[y]", u"CD", 1, u"12"},
      {"empty text", u"", u"[x]", u"CD", -1, u""},
      {"case-sensitive markers", u"ab[X]12cd", u"[x]", u"cd", -1, u"[X]12"},
      {"request key with next key as closing", u"{\"cliente\":\"ANA\",\"iDCliente\":\"7\"",
       u"\"cliente\":\"", u"\",\"iDCliente", -1, u"ANA"},
  };
  for (const ExtractCase& c : cases) {
    const std::u16string got = c.skip < 0 ? ExtractField(c.text, c.opening, c.closing)
                                          : ExtractField(c.text, c.opening, c.closing, c.skip);
    // The values are compared as UTF-8 so that a failure prints readable text rather than UTF-16
    // code units.
    EXPECT_EQ(Utf8(got), Utf8(c.expected)) << "case: " << c.name;
  }
}

// In the first call, p = 3 and q = 6, so n = 6 - 3 + 10 = 13. The start of -7 clamps to 1, and 13
// characters are cut to the 7 the text has. In the second call, n = 4 - 1 - 100, which is
// negative, so the result is empty.
TEST(ExtractFieldTest, StartBeforeTextIsClampedAndCountCut) {
  // p + skip below 1 starts at position 1 with the count unchanged, which then runs past the
  // end and is cut there; a skip past the closing marker gives nothing.
  EXPECT_EQ(ExtractField(u"XY[x]12", u"[x]", u"12", -10), u"XY[x]12");
  EXPECT_EQ(ExtractField(u"[x]12", u"[x]", u"12", 100), u"");
}

TEST(TCharsTest, DigitsHoldExactlyTheTenDigits) {
  // The counter is unsigned so that the loop can pass 0xFFFF and stop; a char16_t counter would
  // wrap to 0 and never end. Every UTF-16 code unit is checked.
  for (unsigned code = 0; code <= 0xFFFF; ++code) {
    const auto c = static_cast<char16_t>(code);
    EXPECT_EQ(kDigits.Contains(c), c >= u'0' && c <= u'9') << "code " << code;
  }
}

TEST(TCharsTest, ListAndRangeConstructors) {
  // The codes 0x100 and 0x3A9 are dropped by the constructor rather than stored by their low byte,
  // so Contains finds neither of them.
  const TChars list{u'a', u'\xFF', u'\x100', u'\x3A9'};
  EXPECT_TRUE(list.Contains(u'a'));
  EXPECT_TRUE(list.Contains(u'\xFF'));
  EXPECT_FALSE(list.Contains(u'\x100')) << "codes above 255 are never members";
  EXPECT_FALSE(list.Contains(u'\x3A9'));
  EXPECT_FALSE(list.Contains(u'b'));

  const TChars range = TChars::Range(u'A', u'C');
  EXPECT_TRUE(range.Contains(u'A'));
  EXPECT_TRUE(range.Contains(u'C'));
  EXPECT_FALSE(range.Contains(u'@'));
  EXPECT_FALSE(range.Contains(u'D'));

  // The range stops at 255, so this set holds only 0xF0 to 0xFF, whatever the upper bound is.
  const TChars wide = TChars::Range(u'\xF0', u'\x2000');
  EXPECT_TRUE(wide.Contains(u'\xFF'));
  EXPECT_FALSE(wide.Contains(u'\x100'));
  // When first > last, the loop condition fails at once and no bit is set.
  EXPECT_FALSE(TChars::Range(u'9', u'0').Contains(u'5')) << "first > last is empty";
  EXPECT_FALSE(TChars().Contains(u'\0'));
}

TEST(FilterCharsTest, Table) {
  struct Case {
    const char* name;
    std::u16string in;
    std::u16string expected;
  };
  const Case cases[] = {
      {"space 0 space 1 2 a", u" 0 12a", u"012"},
      {"table value with quote and comma", u"12\",", u"12"},
      {"leading zero kept", u"07", u"07"},
      {"signs and separators dropped", u"-1.5,+2", u"152"},
      {"control characters dropped", u"\t1\r\n2\x01", u"12"},
      {"non-Latin digits dropped",
       u"\x0661\x0662\xFF13"
       u"3",
       u"3"},
      {"low byte of a wide character is no match",
       u"\x0130\x0131"
       u"4",
       u"4"},
      {"nothing kept", u"abc", u""},
      {"empty", u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(FilterChars(c.in, kDigits)), Utf8(c.expected)) << "case: " << c.name;
  }
}

TEST(FilterCharsTest, UsesTheGivenSet) {
  // Here 0xE7 is kept, but 0x107 is not: its low byte 0x07 never makes it a member. The digits are
  // dropped because they are not in the given set.
  EXPECT_EQ(FilterChars(u"a1b2\xE7\x107", TChars{u'a', u'\xE7'}), u"a\xE7");
}

TEST(ExtractRequestDateTest, Table) {
  struct Case {
    const char* name;
    std::u16string request;
    std::u16string dt;
    std::u16string aux;
  };
  // With unescaped slashes, the 10-character date is followed by the two characters `",`, which
  // fill the 12. Without the key, p is 0, so reading starts at position 8: the '1' after
  // "ABCDEFG".
  const Case cases[] = {
      {"escaped slashes fill 12 characters", u"{\"data\":\"15\\/01\\/2024\",\"cliente\":\"ANA\"}",
       u"15\\/01\\/2024", u"15/01/2024"},
      {"plain slashes take two more characters", u"{\"data\":\"15/01/2024\",\"x\":1}",
       u"15/01/2024\",", u"15/01/2024\","},
      {"spaces and controls removed", u"\"data\":\" 1\t5/01/2024 \"", u" 1\t5/01/2024",
       u"15/01/2024"},
      {"no data key reads from position 8", u"ABCDEFG12\\/3 4\\5XYZ!", u"12\\/3 4\\5XYZ",
       u"12/345XYZ"},
      {"text ends before 12 characters", u"{\"data\":\"15\\/01", u"15\\/01", u"15/01"},
      {"key at the very end", u"xx\"data\":\"", u"", u""},
      {"shorter than 8 characters", u"CLIENT", u"", u""},
      {"exactly 8 characters without key", u"1234567X", u"X", u"X"},
      {"empty request", u"", u"", u""},
      {"first data key wins", u"\"data\":\"AAAAAAAAAAAA\"data\":\"BBBBBBBBBBBB", u"AAAAAAAAAAAA",
       u"AAAAAAAAAAAA"},
  };
  for (const Case& c : cases) {
    const RequestDate date = ExtractRequestDate(c.request);
    EXPECT_EQ(Utf8(date.Dt), Utf8(c.dt)) << "case: " << c.name;
    EXPECT_EQ(Utf8(date.aux), Utf8(c.aux)) << "case: " << c.name;
  }
}

}  // namespace
}  // namespace norvane
