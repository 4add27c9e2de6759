// JSON text on the wire: string escaping both ways, exact writer output, binary blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/json.h"
#include "remote/protocol_error.h"
#include "remote/test_bytes.h"

namespace norvane::remote {
namespace {

using testing::Hex;

// One string both as text and as the exact quoted bytes the writer gives; the table is read in
// both directions.
struct StringCase {
  const char* name;
  UString text;
  std::string wire;  // the quoted string as written
};

const std::vector<StringCase> kStrings = {
    {"plain", u"abc", "\"abc\""},
    {"Latin-1 raw byte", u"S\u00E3o", "\"S" + Hex("E3") + "o\""},
    {"euro escaped uppercase", u"\u20AC5", "\"\\u20AC5\""},
    {"quote and backslash", u"a\"b\\c", "\"a\\\"b\\\\c\""},
    {"short control escapes", u"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
    {"other controls", UString(u"\x01\x1F", 2), "\"\\u0001\\u001F\""},
    {"slash not escaped", u"a/b", "\"a/b\""},
    {"DEL and C1 raw", u"\u007F\u0080\u009F\u00FF", "\"" + Hex("7F 80 9F FF") + "\""},
    {"U+0100 escaped", u"\u0100", "\"\\u0100\""},
    {"outside the BMP as surrogates", u"\U0001F600", "\"\\uD83D\\uDE00\""},
    {"NUL", UString(1, u'\0'), "\"\\u0000\""},
};

TEST(JsonString, WriterTable) {
  for (const auto& c : kStrings) {
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.wire) << c.name << ": " << testing::ToHex(out);
  }
}

TEST(JsonString, ReaderReadsWhatTheWriterWrote) {
  for (const auto& c : kStrings) {
    EXPECT_EQ(ParseJson(c.wire), Json::Str(c.text)) << c.name;
  }
}

// Input the writer never produces but the reader still takes: lowercase hex, escaped slash,
// unknown escapes, multi-byte sequences read byte by byte, raw control bytes.
TEST(JsonString, ReaderRules) {
  struct Case {
    const char* name;
    std::string wire;
    UString text;
  };
  const std::vector<Case> cases = {
      {"lowercase hex", "\"\\u20ac\"", u"\u20AC"},
      {"escaped slash", "\"\\/\"", u"/"},
      {"unknown escape is the character", "\"\\q\"", u"q"},
      {"UTF-8 bytes are read as Latin-1", "\"" + Hex("C3 A3") + "\"", u"\u00C3\u00A3"},
      {"raw control byte kept", "\"a\nb\"", u"a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseJson(c.wire), Json::Str(c.text)) << c.name;
}

TEST(JsonWriter, NoWhitespaceKeyOrderKeptAndBinaryBlocksRaw) {
  Json v = Json::Obj(
      {{u"z", Json::Int(-7)},
       {u"a", Json::Arr({Json::Bool(true), Json::Bool(false), Json::Null(), Json::Str(u"")})},
       {u"data", Json::Binary(std::string("\"{}", 3))},
       {u"empty", Json::Obj()}});
  // A binary block is written as [count,raw bytes] with no escaping, so the quote and braces in
  // the payload appear as they are.
  EXPECT_EQ(WriteJson(v), R"({"z":-7,"a":[true,false,null,""],"data":[3,"{}],"empty":{}})");
  // A zero count with no payload is written without a comma.
  EXPECT_EQ(WriteJson(Json::Obj({{u"data", Json::Binary(BinaryBlock{0, "", false})}})),
            R"({"data":[0]})");
  // With the third member true the count is left-aligned and padded with spaces to nine characters
  // before the comma.
  EXPECT_EQ(WriteJson(Json::Obj({{u"data", Json::Binary(BinaryBlock{-2, "ab", true})}})),
            R"({"data":[-2       ,ab]})");
}

TEST(JsonWriter, AsciiStyleForRowFields) {
  Json v = Json::Obj({{u"a/b", Json::Str(u"S\u00E3o \u20AC")}});
  // Unlike AppendJsonString, the ASCII style escapes '/' and every non-ASCII character, Latin-1
  // ones included.
  EXPECT_EQ(WriteJsonAscii(v), R"({"a\/b":"S\u00E3o \u20AC"})");
}

TEST(JsonParse, RoundTripOfAMessageWithEveryKind) {
  const std::string text =
      R"({"result":[{"rows":[0]},{"data":[2,)" + Hex("C0 60") +
      R"(]},{"n":-9223372036854775808,"m":9223372036854775807,"t":true,"f":false,"z":null}]})";
  Json v = ParseJson(text);
  EXPECT_EQ(WriteJson(v), text);
  // The most negative 64-bit value survives parsing exactly.
  EXPECT_EQ(v.At(u"result").At(2).At(u"n").AsInt(), INT64_MIN);
}

// At() throws for a wrong kind, a missing key and an index past the end; Find() gives null for a
// missing key instead.
TEST(JsonAccess, WrongShapesThrowProtocolError) {
  Json v = ParseJson(R"({"a":[1]})");
  EXPECT_THROW((void)v.At(u"a").AsString(), ProtocolError);
  EXPECT_THROW((void)v.At(u"b"), ProtocolError);
  EXPECT_THROW((void)v.At(u"a").At(1), ProtocolError);
  EXPECT_EQ(v.Find(u"b"), nullptr);
  EXPECT_EQ(v.At(u"a").At(0).AsInt(), 1);
}

}  // namespace
}  // namespace norvane::remote
