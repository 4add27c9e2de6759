// The JSON value model of remote-call messages, and the writer that produces exact
// wire bytes.
//
// Text on the wire is one byte per character for U+0000..U+00FF (Latin-1) with
// \uXXXX escapes for everything else; strings in this model are UTF-16 (UString).
// Numbers are integers only. A "binary block" is the value of a key "data",
// "metadata" or "callback" written as [N,<|N| raw bytes>] (or [N] with no payload).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rtl/ustring.h"

namespace norvane::remote {

// The count N and the raw payload of a binary block. For parameter rows N is the
// byte count; for table rows and blob chunks its sign also carries meaning ("more
// follows" / "last"). Invariant kept by the reader and expected by the writer:
// payload.size() == |count|.
struct BinaryBlock {
  std::int64_t count = 0;
  std::string payload;
  // Write the count left-aligned in a 9-character space-padded field, as the mobile
  // clients do for their blob chunks. Ignored by ==.
  bool padded = false;

  friend bool operator==(const BinaryBlock& a, const BinaryBlock& b) {
    return a.count == b.count && a.payload == b.payload;
  }
};

class Json;
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<UString, Json>;
using JsonObject = std::vector<JsonMember>;  // keys in wire order, duplicates kept

class Json {
 public:
  enum class Type { kNull, kBool, kInteger, kString, kArray, kObject, kBinary };

  Json() = default;  // null
  static Json Null() { return Json(); }
  static Json Bool(bool v) { return Json(Storage(v)); }
  static Json Int(std::int64_t v) { return Json(Storage(v)); }
  static Json Str(UString v) { return Json(Storage(std::move(v))); }
  static Json Arr(JsonArray v = {}) { return Json(Storage(std::move(v))); }
  static Json Obj(JsonObject v = {}) { return Json(Storage(std::move(v))); }
  static Json Binary(BinaryBlock v) { return Json(Storage(std::move(v))); }
  // Binary block whose count is the payload's length (parameter rows).
  static Json Binary(std::string payload);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsInt() const { return type() == Type::kInteger; }
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }
  bool IsBinary() const { return type() == Type::kBinary; }

  // Typed access. Each throws ProtocolError naming the expected and the actual type
  // when the value is of another type, so code that reads a peer's message can let a
  // wrong shape surface as one error.
  bool AsBool() const;
  std::int64_t AsInt() const;
  const UString& AsString() const;
  const JsonArray& AsArray() const;
  JsonArray& AsArray();
  const JsonObject& AsObject() const;
  JsonObject& AsObject();
  const BinaryBlock& AsBinary() const;

  // Object member by literal key (first match), or nullptr when this is not an object
  // or has no such key.
  const Json* Find(UStringView key) const;
  // Like Find, but throws ProtocolError when the key is missing.
  const Json& At(UStringView key) const;
  // Array element; throws ProtocolError when this is not an array or i is past its end.
  const Json& At(std::size_t i) const;
  // Key of the first member of an object ("" when not an object or empty): requests
  // and replies are told apart by it.
  UString FirstKey() const;

  friend bool operator==(const Json& a, const Json& b) { return a.v_ == b.v_; }

 private:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, UString, JsonArray, JsonObject, BinaryBlock>;
  explicit Json(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

const char* TypeName(Json::Type type);

// Writes a value exactly as the peers do: no whitespace, keys in the order
// given, integers in decimal, strings escaped per AppendJsonString, binary blocks as
// [N,<raw payload>] ([N] when N is 0 and there is no payload).
std::string WriteJson(const Json& value);
void AppendJson(std::string& out, const Json& value);

// A quoted string: " \ and the controls BS FF LF CR TAB get their short escapes,
// other units below U+0020 or above U+00FF become \u + 4 uppercase hex digits, and
// U+0020..U+00FF are one raw byte each. '/' is not escaped.
void AppendJsonString(std::string& out, UStringView text);

// The escaping of JSON text inside row fields (type 37): ASCII only,
// \uXXXX for everything outside U+0020..U+007F, and '/' escaped as "\/".
std::string WriteJsonAscii(const Json& value);

// Parses one complete JSON value from text (strings read with the Latin-1 rule).
// Whitespace may surround it; anything else after it is an error. Binary blocks are
// recognised as in messages. Throws ProtocolError on malformed text.
Json ParseJson(std::string_view text);

}  // namespace norvane::remote
