#include "rtl/ustring.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane {
namespace {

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
      {"Latin-1 letters", u"A\u00E7a\u00ED \u00C7\u00C3O \u00FF", "A\xE7" "a\xED \xC7\xC3O \xFF"},
      {"euro and quotes of the code page", u"\u20AC \u201Cx\u201D \u2026", "\x80 \x93x\x94 \x85"},
      {"the five unassigned bytes keep their value", u"\u0081\u008D\u008F\u0090\u009D",
       "\x81\x8D\x8F\x90\x9D"},
      {"C1 controls the code page replaces", u"\u0080\u0099", "??"},
      {"outside the code page", u"\u65E5\u672C \u0416", "?? ?"},
      {"a surrogate pair is two units", u"a\U0001F600b", "a??b"},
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

}  // namespace
}  // namespace norvane
