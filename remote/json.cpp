#include "remote/json.h"

#include <cstdio>
#include <limits>

#include "remote/json_parser.h"
#include "remote/protocol_error.h"
#include "remote/wire_choices.h"

namespace norvane::remote {

namespace {

// Produces, for example, "expected a JSON integer, got string"; [[noreturn]] lets each accessor
// below reach std::get only on the matching alternative.
[[noreturn]] void WrongType(Json::Type expected, Json::Type actual) {
  throw ProtocolError(std::string("expected a JSON ") + TypeName(expected) + ", got " +
                      TypeName(actual));
}

void AppendHex4(std::string& out, unsigned unit) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Short escapes shared by both string styles; returns false for other units.
bool AppendShortEscape(std::string& out, char16_t c) {
  switch (c) {
    case u'"':
      out += "\\\"";
      return true;
    case u'\\':
      out += "\\\\";
      return true;
    case u'\b':
      out += "\\b";
      return true;
    case u'\f':
      out += "\\f";
      return true;
    case u'\n':
      out += "\\n";
      return true;
    case u'\r':
      out += "\\r";
      return true;
    case u'\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

void AppendAsciiString(std::string& out, UStringView text) {
  out += '"';
  for (char16_t c : text) {
    if (AppendShortEscape(out, c)) continue;
    if (c == u'/') {
      out += "\\/";
    } else if (c >= 0x20 && c <= 0x7F) {
      out += static_cast<char>(c);
    } else {
      AppendHex4(out, c);
    }
  }
  out += '"';
}

// Writes the count in decimal and, when padded, fills with spaces up to kPaddedCountWidth; with a
// width of 9, a count of -12 becomes "-12" and six spaces, and a count already that wide gets no
// padding.
void AppendCount(std::string& out, const BinaryBlock& block) {
  std::string n = std::to_string(block.count);
  out += n;
  if (block.padded) {
    for (std::size_t i = n.size(); i < static_cast<std::size_t>(choice::kPaddedCountWidth); ++i) {
      out += ' ';
    }
  }
}

// StringWriter is called for both string values and object keys, so keys get the same escaping as
// values.
template <typename StringWriter>
void AppendValue(std::string& out, const Json& value, StringWriter write_string) {
  switch (value.type()) {
    case Json::Type::kNull:
      out += "null";
      break;
    case Json::Type::kBool:
      out += value.AsBool() ? "true" : "false";
      break;
    case Json::Type::kInteger:
      out += std::to_string(value.AsInt());
      break;
    case Json::Type::kString:
      write_string(out, value.AsString());
      break;
    case Json::Type::kArray: {
      out += '[';
      bool first = true;
      for (const Json& e : value.AsArray()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e, write_string);
      }
      out += ']';
      break;
    }
    case Json::Type::kObject: {
      out += '{';
      bool first = true;
      for (const JsonMember& m : value.AsObject()) {
        if (!first) out += ',';
        first = false;
        write_string(out, m.first);
        out += ':';
        AppendValue(out, m.second, write_string);
      }
      out += '}';
      break;
    }
    // The payload is written raw, not escaped: a reader finds its end by the count, so the count
    // must match the payload length. Only a fully empty, unpadded block is shortened to [0]; a
    // padded empty block still gets the comma.
    case Json::Type::kBinary: {
      const BinaryBlock& b = value.AsBinary();
      out += '[';
      AppendCount(out, b);
      if (b.count != 0 || !b.payload.empty() || b.padded) {
        out += ',';
        out += b.payload;
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

// The count is the positive payload length, so a 3-byte payload abc becomes [3,abc], and an empty
// payload gives count 0, written as [0].
Json Json::Binary(std::string payload) {
  BinaryBlock b;
  b.count = static_cast<std::int64_t>(payload.size());
  b.payload = std::move(payload);
  return Binary(std::move(b));
}

bool Json::AsBool() const {
  if (!IsBool()) WrongType(Type::kBool, type());
  return std::get<bool>(v_);
}
std::int64_t Json::AsInt() const {
  if (!IsInt()) WrongType(Type::kInteger, type());
  return std::get<std::int64_t>(v_);
}
const UString& Json::AsString() const {
  if (!IsString()) WrongType(Type::kString, type());
  return std::get<UString>(v_);
}
const JsonArray& Json::AsArray() const {
  if (!IsArray()) WrongType(Type::kArray, type());
  return std::get<JsonArray>(v_);
}
JsonArray& Json::AsArray() {
  if (!IsArray()) WrongType(Type::kArray, type());
  return std::get<JsonArray>(v_);
}
const JsonObject& Json::AsObject() const {
  if (!IsObject()) WrongType(Type::kObject, type());
  return std::get<JsonObject>(v_);
}
JsonObject& Json::AsObject() {
  if (!IsObject()) WrongType(Type::kObject, type());
  return std::get<JsonObject>(v_);
}
const BinaryBlock& Json::AsBinary() const {
  if (!IsBinary()) WrongType(Type::kBinary, type());
  return std::get<BinaryBlock>(v_);
}

const Json* Json::Find(UStringView key) const {
  if (!IsObject()) return nullptr;
  for (const JsonMember& m : std::get<JsonObject>(v_)) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// A non-object is reported as a type mismatch before the missing-key error is considered.
const Json& Json::At(UStringView key) const {
  const Json* v = Find(key);
  if (v == nullptr) {
    if (!IsObject()) WrongType(Type::kObject, type());
    throw ProtocolError("missing key \"" + Utf8(key) + "\"");
  }
  return *v;
}

const Json& Json::At(std::size_t i) const {
  const JsonArray& a = AsArray();
  if (i >= a.size()) {
    throw ProtocolError("array has " + std::to_string(a.size()) + " elements, element " +
                        std::to_string(i) + " is missing");
  }
  return a[i];
}

UString Json::FirstKey() const {
  if (!IsObject() || std::get<JsonObject>(v_).empty()) return UString();
  return std::get<JsonObject>(v_).front().first;
}

const char* TypeName(Json::Type type) {
  switch (type) {
    case Json::Type::kNull:
      return "null";
    case Json::Type::kBool:
      return "boolean";
    case Json::Type::kInteger:
      return "integer";
    case Json::Type::kString:
      return "string";
    case Json::Type::kArray:
      return "array";
    case Json::Type::kObject:
      return "object";
    case Json::Type::kBinary:
      return "binary block";
  }
  return "?";
}

// Bytes 0x80..0xFF go out raw as single Latin-1 bytes, which JsonParser::ParseString maps back to
// U+0080..U+00FF, so such strings parse back to the same units.
void AppendJsonString(std::string& out, UStringView text) {
  out += '"';
  for (char16_t c : text) {
    if (AppendShortEscape(out, c)) continue;
    if (c < 0x20 || c > 0xFF) {
      AppendHex4(out, c);
    } else {
      out += static_cast<char>(static_cast<unsigned char>(c));
    }
  }
  out += '"';
}

void AppendJson(std::string& out, const Json& value) { AppendValue(out, value, AppendJsonString); }

std::string WriteJson(const Json& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

std::string WriteJsonAscii(const Json& value) {
  std::string out;
  AppendValue(out, value, AppendAsciiString);
  return out;
}

// Starting at depth 0 makes the outermost object or array count as level 1 against the nesting
// limit.
Json ParseJson(std::string_view text) {
  detail::JsonParser p(text);
  p.SkipWhitespace();
  Json v = p.ParseValue(0);
  p.SkipWhitespace();
  if (!p.AtEnd()) p.Fail("unexpected bytes after the JSON value");
  return v;
}

}  // namespace norvane::remote
