#include "json/json.h"

#include <cstdio>

namespace norvane::json {

namespace {

// Bounds the parser's recursion: ReadValue fails once its depth passes 64, the top-level value
// being depth 0.
constexpr int kMaxDepth = 64;

// ---- UTF-8 ------------------------------------------------------------------------------

// The length of the valid UTF-8 sequence at `s[i]` (and its code point), 0 when invalid:
// overlong forms, surrogates and code points above U+10FFFF are invalid.
size_t Utf8Sequence(std::string_view s, size_t i, char32_t* code_point) {
  // ASCII bytes are a one-byte sequence and need no further checks.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  size_t n;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the length and its payload bits; min is the smallest code point that needs
  // this length, so overlong forms are caught below (C0 80 decodes to 0, under 0x80, and is
  // rejected).
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid rather than read past the end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Every continuation byte must be 10xxxxxx and adds six bits to the code point.
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // E.g. ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 to 0x110000; both give 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return n;
}

// Callers pass only valid scalar values: Hex4 yields at most 0xFFFF, and String rejects lone
// surrogates before calling. E.g. U+00E9 becomes C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---- the parser -------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Value Document() {
    SkipSpace();
    Value v = ReadValue(0);
    SkipSpace();
    // Only whitespace may follow the single value; "1 2" fails here at byte 2.
    if (pos_ != s_.size()) Fail("text after the value");
    return v;
  }

 private:
  // pos_ at the moment of failure is the byte offset named in the message.
  [[noreturn]] void Fail(const std::string& what) const {
    throw FormError("malformed JSON at byte " + std::to_string(pos_) + ": " + what);
  }
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }
  // Throwing at the end of text is what stops every loop below on truncated input, such as an
  // unclosed string or array.
  char Peek() const {
    if (pos_ >= s_.size()) Fail("unexpected end of text");
    return s_[pos_];
  }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  Value ReadValue(int depth) {
    if (depth > kMaxDepth) Fail("nested more than " + std::to_string(kMaxDepth) + " levels deep");
    Value v;
    const char c = Peek();
    if (c == '{') {
      v.kind = Value::Kind::Object;
      ++pos_;
      SkipSpace();
      if (Peek() == '}') {
        ++pos_;
        return v;
      }
      while (true) {
        SkipSpace();
        // After a comma the next token must be a name, so a trailing comma as in {"a":1,} fails;
        // in arrays it fails as an unexpected character.
        if (Peek() != '"') Fail("expected a member name");
        std::string key = String();
        SkipSpace();
        Expect(':');
        SkipSpace();
        // Duplicate keys are all kept in document order; Find returns the first.
        v.members.push_back({std::move(key), ReadValue(depth + 1)});
        SkipSpace();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        Expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.kind = Value::Kind::Array;
      ++pos_;
      SkipSpace();
      if (Peek() == ']') {
        ++pos_;
        return v;
      }
      while (true) {
        SkipSpace();
        v.items.push_back(ReadValue(depth + 1));
        SkipSpace();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        Expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = Value::Kind::String;
      v.text = String();
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = Value::Kind::Number;
      v.text = Number();
      return v;
    }
    if (Literal("true")) {
      v.kind = Value::Kind::Bool;
      v.boolean = true;
      return v;
    }
    if (Literal("false")) {
      v.kind = Value::Kind::Bool;
      return v;
    }
    // A default Value already has kind Null.
    if (Literal("null")) return v;
    Fail("unexpected character");
  }

  bool Literal(std::string_view word) {
    // substr clamps at the end of the text, so a cut-off word such as "tru" simply does not match
    // and ends in the failure below.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Follows the JSON number grammar and keeps the text as written, e.g. "-0.5e+3" is stored
  // exactly so.
  std::string Number() {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    // ReadValue only calls this when the current byte is '-' or a digit.
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone: in "01" the number ends after "0", and the '1' then fails in
    // the caller.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      Fail("a number needs digits");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) Fail("a fraction needs digits");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) Fail("an exponent needs digits");
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // Reads exactly four hex digits, either case, advancing past them.
  unsigned Hex4() {
    if (pos_ + 4 > s_.size()) Fail("unexpected end of text in an escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        Fail("bad \\u escape");
      }
    }
    return v;
  }

  std::string String() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      const char c = Peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw bytes below 0x20 must arrive escaped.
      if (static_cast<unsigned char>(c) < 0x20) Fail("a control character inside a string");
      if (c == '\\') {
        ++pos_;
        const char e = Peek();
        ++pos_;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            char32_t cp = Hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) Fail("an unpaired surrogate escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.substr(pos_, 2) != "\\u") Fail("an unpaired surrogate escape");
              pos_ += 2;
              const char32_t low = Hex4();
              if (low < 0xDC00 || low > 0xDFFF) Fail("an unpaired surrogate escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            AppendUtf8(out, cp);
            break;
          }
          default:
            // Steps back so the reported offset points at the unknown escape letter instead of
            // past it.
            --pos_;
            Fail("unknown escape");
        }
        continue;
      }
      char32_t cp;
      // Bytes outside escapes are copied only as whole validated UTF-8 sequences.
      const size_t n = Utf8Sequence(s_, pos_, &cp);
      if (n == 0) Fail("invalid UTF-8");
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---- the writer -------------------------------------------------------------------------

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Kind::Number:
      // Number text is written without checks, so a hand-built Value must hold valid JSON number
      // text.
      out += v.text;
      break;
    case Value::Kind::String:
      AppendString(out, v.text);
      break;
    case Value::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        AppendValue(out, v.items[i]);
      }
      out += ']';
      break;
    case Value::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        AppendString(out, v.members[i].key);
        out += ':';
        AppendValue(out, v.members[i].value);
      }
      out += '}';
      break;
  }
}

}  // namespace

// A linear scan in document order; only meaningful for objects, as other kinds have no members.
const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value Parse(std::string_view text) { return Parser(text).Document(); }

void AppendString(std::string& out, std::string_view utf8) {
  out += '"';
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = Utf8Sequence(utf8, i, &cp);
    // Each invalid byte is replaced by U+FFFD (EF BF BD) and skipped alone, so a run of three bad
    // bytes yields three replacements and the output is always valid UTF-8.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(utf8.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

std::string Write(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

}  // namespace norvane::json
