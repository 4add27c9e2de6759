#include "rtl/ustring.h"

#include <gtest/gtest.h>

#include <string>

#include "rtl/code_page.h"

namespace norvane {
namespace {

struct Utf8Case {
  const char* name;
  std::string utf8;
  UString text;
};

// UTF-8 to UTF-16, one U+FFFD for each byte that does not begin a valid sequence.
TEST(Utf8, DecodesValidTextAndReplacesEachBadByte) {
  const Utf8Case cases[] = {
      {"empty", "", u""},
      {"ASCII with NUL", std::string("a\0b", 3), UString(u"a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80",
       u"\u00E7\u20AC\U0001F600"},
      {"long ASCII then Latin-1", std::string(100, 'x') + "\xC3\xA9",
       UString(100, u'x') + u"\u00E9"},
      {"a sequence across eight-byte runs", "abcdefg\xC3\xA7hijklmnopq\xE2\x82\xAC",
       u"abcdefg\u00E7hijklmnopq\u20AC"},
      {"a bad byte inside a run", "abcd\xFFhijklmnop", u"abcd\uFFFDhijklmnop"},
      {"lone continuation byte",
       "a\x80"
       "b",
       u"a\uFFFDb"},
      {"sequence cut by the end", "a\xE2\x82", u"a\uFFFD\uFFFD"},
      {"sequence cut by an ASCII byte",
       "\xE2"
       "A",
       u"\uFFFDA"},
      {"overlong form", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"byte that begins nothing", "\xFF", u"\uFFFD"},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(U(c.utf8), c.text);
  }
  EXPECT_EQ(Utf8(U("S\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x98\x80")),
            "S\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x98\x80");
}

struct Cp1252Case {
  const char* name;
  UString text;
  std::string bytes;
};

// Text to the back office's code page, one byte per UTF-16 unit: Latin-1 as it is, the
// code page's own characters of 0x80..0x9F to their bytes, everything else '?'.
TEST(Windows1252, EveryUnitBecomesOneByte) {
  const Cp1252Case cases[] = {
      {"empty", u"", ""},
      {"ASCII", u"Cola 2L", "Cola 2L"},
      {"Latin-1 letters", u"A\u00E7a\u00ED \u00C7\u00C3O \u00FF",
       "A\xE7"
       "a\xED \xC7\xC3O \xFF"},
      {"euro and quotes of the code page", u"\u20AC \u201Cx\u201D \u2026", "\x80 \x93x\x94 \x85"},
      {"the five unassigned bytes keep their value", u"\u0081\u008D\u008F\u0090\u009D",
       "\x81\x8D\x8F\x90\x9D"},
      {"C1 controls the code page replaces", u"\u0080\u0099", "??"},
      {"outside the code page", u"\u65E5\u672C \u0416", "?? ?"},
      {"a surrogate pair is two units", u"a\U0001F600b", "a??b"},
      {"ASCII runs around the code page's characters",
       u"Produto 12345 Descricao \u20AC A\u00E7a\u00ED \u65E5 fim do texto",
       "Produto 12345 Descricao \x80 A\xE7"
       "a\xED ? fim do texto"},
      {"NUL and controls", UString(u"a\0\t", 3), std::string("a\0\t", 3)},
  };
  for (const Cp1252Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToWindows1252(c.text), c.bytes);
    std::string in_place(c.text.size() + 2, '#');
    ToWindows1252(c.text, in_place.data());
    EXPECT_EQ(in_place, c.bytes + "##") << "writes exactly one byte per unit";
  }
}

TEST(Windows1252, BytesRoundTripThroughText) {
  std::string all(256, '\0');
  for (int b = 0; b < 256; ++b) all[static_cast<size_t>(b)] = static_cast<char>(b);
  EXPECT_EQ(ToWindows1252(FromWindows1252(all)), all);
}

// UTF-8 read straight into the code page gives the bytes of the UTF-16 text in the code page,
// cut after as many units as the UTF-16 text would be cut, bad UTF-8 included.
TEST(Windows1252, FromUtf8IsTheCodePageOfTheUtf16Text) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string bytes;  // the whole text in the code page
  } cases[] = {
      {"empty", "", ""},
      {"ASCII longer than eight bytes", "Produto 12345 Descricao", "Produto 12345 Descricao"},
      {"Latin-1 letters",
       "A\xC3\xA7"
       "a\xC3\xAD P\xC3\xA3o",
       "A\xE7"
       "a\xED P\xE3o"},
      {"characters of the code page", "\xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D", "\x80 \x93x\x94"},
      {"outside the code page", "\xE6\x97\xA5 \xD0\x96", "? ?"},
      {"a pair of units",
       "a\xF0\x9F\x98\x80"
       "b",
       "a??b"},
      {"ASCII runs around a pair",
       "12345678\xF0\x9F\x98\x80"
       "12345678",
       "12345678??12345678"},
      {"a byte that starts nothing",
       "a\x80"
       "b\xFF",
       "a?b?"},
      {"a sequence cut short", "ab\xE2\x82", "ab??"},
      {"a sequence broken by ASCII",
       "\xC3"
       "abcdefghij",
       "?abcdefghij"},
      {"overlong forms", "\xC0\xAF\xE0\x80\xAF", "?????"},
      {"a surrogate written as UTF-8", "\xED\xA0\x80", "???"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"NUL and controls", std::string("a\0\t", 3), std::string("a\0\t", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UString text = U(c.utf8);
    ASSERT_EQ(ToWindows1252(text), c.bytes);
    std::string out;
    EXPECT_EQ(out.substr(0, Utf8ToWindows1252(c.utf8, out)), c.bytes);
    // Every cut, a pair cut in two among them, into a buffer kept from cut to cut.
    std::string kept(3, '#');
    for (size_t most = 0; most <= text.size() + 1; ++most) {
      SCOPED_TRACE("at most " + std::to_string(most) + " units");
      const size_t written = Utf8ToWindows1252(c.utf8, kept, most);
      EXPECT_EQ(kept.substr(0, written), ToWindows1252(text.substr(0, most)));
    }
  }
}

}  // namespace
}  // namespace norvane
