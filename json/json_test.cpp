// The UTF-8 JSON reader and writer: texts read and written back, malformed texts refused,
// deep nesting, and the escaping of strings.
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::json {
namespace {

TEST(Json, TextsReadAndWriteBack) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"( { "a" : [ 1 , -0.5e+3 , true , false , null ] , "b" : {} } )",
       R"({"a":[1,-0.5e+3,true,false,null],"b":{}})"},
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t")", "\"\xC3\xA9\xF0\x9F\x98\x80/\\b\\f\\n\\r\\t\""},
      {R"("\u0000")", R"("\u0000")"},
      {"[]", "[]"},
      {"0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(Parse(c.in)), c.out) << c.in;
  }
}

TEST(Json, MalformedTextsAreRefused) {
  // The refused texts include an empty text, trailing commas, a member with no value, a leading
  // zero, incomplete numbers and literals, a second value after the first, an unclosed string,
  // single quotes, and two raw byte sequences inside strings.
  for (const char* bad : {"", "[1,]", "{\"a\"}", "01", "1.", "-", "1e", "tru", "[1] 2", "\"abc",
                          "{\"a\":1,}", "'a'", "\"\xF4\x90\x80\x80\"", "\"\xC0\xAF\""}) {
    EXPECT_THROW(Parse(bad), FormError) << bad;
  }
}

TEST(Json, DeepNestingIsRefusedNotOverflowed) {
  // At 100000 levels, Parse must throw FormError instead of running out of stack, while 64 levels
  // still parse and write back unchanged.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(Parse(deep), FormError);
  const std::string allowed = std::string(64, '[') + std::string(64, ']');
  EXPECT_EQ(Write(Parse(allowed)), allowed);
}

TEST(Json, StringsEscapeControlCharactersAndReplaceInvalidBytes) {
  std::string out;
  AppendString(out, std::string("ok\x01\xFF", 4));
  EXPECT_EQ(out, "\"ok\\u0001\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace norvane::json
