/*
 * Parses JSON text by recursive descent over one string_view, with pos_ as the only moving state.
 * Each step checks the bound before reading, and Fail throws ProtocolError carrying the current
 * offset. ParseValue dispatches on the first byte, and objects and arrays call back into it with a
 * depth that they check against kMaxNestingDepth. Strings follow a Latin-1 rule, and numbers must
 * be 64-bit integers. Under the keys IsBinaryBlockKey accepts, an array is read as a counted block
 * of raw bytes.
 */
#include "remote/json_parser.h"

#include <limits>

#include "remote/protocol_error.h"
#include "remote/wire_choices.h"

namespace norvane::remote::detail {

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void JsonParser::Fail(const std::string& what) const {
  throw ProtocolError("malformed JSON at byte " + std::to_string(pos_) + ": " + what);
}

void JsonParser::SkipWhitespace() {
  while (pos_ < s_.size() && IsJsonWhitespace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
}

unsigned char JsonParser::Peek() const {
  if (pos_ >= s_.size()) Fail("unexpected end of text");
  return static_cast<unsigned char>(s_[pos_]);
}

// Containers get depth + 1. A leading '+' always reaches ParseNumber, and when kAcceptPlusSign is
// off it fails there at the digit check.
Json JsonParser::ParseValue(int depth) {
  unsigned char c = Peek();
  switch (c) {
    case '{':
      return ParseObject(depth + 1);
    case '[':
      return ParseArray(depth + 1);
    case '"':
      return Json::Str(ParseString(nullptr, nullptr));
    case 't':
      ExpectLiteral("true");
      return Json::Bool(true);
    case 'f':
      ExpectLiteral("false");
      return Json::Bool(false);
    case 'n':
      ExpectLiteral("null");
      return Json::Null();
    default:
      if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return ParseNumber();
      Fail(std::string("unexpected character '") + static_cast<char>(c) + "'");
  }
}

void JsonParser::ExpectLiteral(std::string_view word) {
  if (s_.substr(pos_, word.size()) != word) Fail("unknown literal");
  pos_ += word.size();
}

Json JsonParser::ParseNumber() {
  bool negative = false;
  unsigned char c = Peek();
  if (c == '-' || (choice::kAcceptPlusSign && c == '+')) {
    negative = c == '-';
    ++pos_;
  }
  if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') Fail("a number needs digits");
  // Accumulate the magnitude as unsigned so that -9223372036854775808 fits.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
    auto digit = static_cast<std::uint64_t>(s_[pos_] - '0');
    // Overflow is tested before multiplying. For a positive number the limit is
    // 9223372036854775807: with magnitude 922337203685477580, a digit 7 gives (limit-7)/10 =
    // 922337203685477580 and passes, while 8 gives 922337203685477579 and fails. The negative
    // limit is one higher, so -9223372036854775808 is accepted.
    if (magnitude > (limit - digit) / 10) Fail("integer out of the 64-bit range");
    magnitude = magnitude * 10 + digit;
    ++pos_;
  }
  // A fraction or exponent right after the digits is rejected here, so 1.5 or 2e3 fail instead of
  // leaving ".5" or "e3" for the caller.
  if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
    Fail("numbers must be integers");
  }
  // Negating in unsigned arithmetic and then casting yields the minimum int64 for magnitude 2^63
  // without a signed overflow.
  std::int64_t v =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return Json::Int(v);
}

UString JsonParser::ParseString(bool* escaped, std::string_view* raw_out) {
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  bool any_escape = false;
  UString out;
  for (;;) {
    if (pos_ >= s_.size()) Fail("unterminated string");
    auto c = static_cast<unsigned char>(s_[pos_++]);
    if (c == '"') break;
    if (c != '\\') {
      out += static_cast<char16_t>(c);  // every raw byte is the character U+00bb
      continue;
    }
    any_escape = true;
    if (pos_ >= s_.size()) Fail("unterminated escape");
    auto e = static_cast<unsigned char>(s_[pos_++]);
    switch (e) {
      case 'b':
        out += u'\b';
        break;
      case 'f':
        out += u'\f';
        break;
      case 'n':
        out += u'\n';
        break;
      case 'r':
        out += u'\r';
        break;
      case 't':
        out += u'\t';
        break;
      case 'u': {
        if (s_.size() - pos_ < 4) Fail("truncated \\u escape");
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
          int h = HexValue(static_cast<unsigned char>(s_[pos_ + static_cast<std::size_t>(i)]));
          if (h < 0) Fail("bad hex digit in \\u escape");
          unit = unit * 16 + static_cast<unsigned>(h);
        }
        pos_ += 4;
        out += static_cast<char16_t>(unit);
        break;
      }
      default:
        out += static_cast<char16_t>(e);  // \" \\ \/ and any other: itself
    }
  }
  if (escaped != nullptr) *escaped = any_escape;
  // pos_ is one past the closing quote, hence the -1: for the token "ab" the raw view is ab.
  if (raw_out != nullptr) *raw_out = s_.substr(start, pos_ - 1 - start);
  return out;
}

// The empty [] is handled before the loop because the loop always parses a value first; a trailing
// comma as in [1,] fails because ParseValue then sees ']'.
Json JsonParser::ParseArray(int depth) {
  if (depth > choice::kMaxNestingDepth) Fail("nesting too deep");
  ++pos_;  // '['
  JsonArray items;
  SkipWhitespace();
  if (Peek() == ']') {
    ++pos_;
    return Json::Arr(std::move(items));
  }
  for (;;) {
    SkipWhitespace();
    items.push_back(ParseValue(depth));
    SkipWhitespace();
    unsigned char c = Peek();
    ++pos_;
    if (c == ']') break;
    if (c != ',') Fail("expected ',' or ']' in array");
  }
  return Json::Arr(std::move(items));
}

Json JsonParser::ParseObject(int depth) {
  if (depth > choice::kMaxNestingDepth) Fail("nesting too deep");
  ++pos_;  // '{'
  JsonObject members;
  SkipWhitespace();
  if (Peek() == '}') {
    ++pos_;
    return Json::Obj(std::move(members));
  }
  for (;;) {
    SkipWhitespace();
    if (Peek() != '"') Fail("expected a string key");
    bool escaped = false;
    std::string_view raw;
    UString key = ParseString(&escaped, &raw);
    SkipWhitespace();
    if (Peek() != ':') Fail("expected ':' after key");
    ++pos_;
    SkipWhitespace();
    // Keys are compared literally, as the stream reader does: an escaped spelling of
    // "data" is an ordinary key.
    if (!escaped && IsBinaryBlockKey(raw) && Peek() == '[') {
      // The block counts as one level deeper than the object, as ParseValue would count an array,
      // so the same texts hit the limit either way.
      if (depth + 1 > choice::kMaxNestingDepth) Fail("nesting too deep");
      members.emplace_back(std::move(key), ParseBinaryBlock());
    } else {
      members.emplace_back(std::move(key), ParseValue(depth));
    }
    SkipWhitespace();
    unsigned char c = Peek();
    ++pos_;
    if (c == '}') break;
    if (c != ',') Fail("expected ',' or '}' in object");
  }
  return Json::Obj(std::move(members));
}

Json JsonParser::ParseBinaryBlock() {
  ++pos_;  // '['
  if (choice::kWhitespaceInsideBlockHeader) SkipWhitespace();
  bool negative = false;
  if (Peek() == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') Fail("binary block needs a count");
  std::uint64_t magnitude = 0;
  while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(s_[pos_] - '0');
    // This is checked after every digit, so the magnitude never overflows, and a count larger than
    // the whole text fails early: with 10 bytes of text, a count of 11 fails here.
    if (magnitude > s_.size()) Fail("binary block count exceeds the message");
    ++pos_;
  }
  // Whitespace after the count is always allowed; whitespace before it only when
  // kWhitespaceInsideBlockHeader is set.
  SkipWhitespace();
  BinaryBlock block;
  block.count =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  unsigned char c = Peek();
  ++pos_;
  if (c == ']') {
    // [N] without a payload is valid only for a magnitude of 0, so [0] and [-0] both give count 0.
    if (magnitude != 0) Fail("binary block count without payload");
    return Json::Binary(std::move(block));
  }
  if (c != ',') Fail("expected ',' or ']' after binary block count");
  // The payload is taken by count, not scanned, so it may hold quotes, brackets or any byte:
  // [3,a]b] yields payload a]b.
  if (s_.size() - pos_ < magnitude) Fail("binary block payload is truncated");
  block.payload.assign(s_.substr(pos_, static_cast<std::size_t>(magnitude)));
  pos_ += static_cast<std::size_t>(magnitude);
  SkipWhitespace();
  if (Peek() != ']') Fail("expected ']' after binary block payload");
  ++pos_;
  return Json::Binary(std::move(block));
}

}  // namespace norvane::remote::detail
