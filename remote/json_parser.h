// Internal: recursive-descent parser over a complete byte range, shared by ParseJson
// and the message reader. Never reads outside the range; every failure is a
// ProtocolError that names the byte offset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "remote/json.h"

namespace norvane::remote::detail {

inline bool IsJsonWhitespace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True for the keys whose array value is a binary block ([N,<raw bytes>]).
inline bool IsBinaryBlockKey(std::string_view raw_key) {
  return raw_key == "data" || raw_key == "metadata" || raw_key == "callback";
}

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  void SkipWhitespace();
  bool AtEnd() const { return pos_ >= s_.size(); }
  std::size_t pos() const { return pos_; }
  Json ParseValue(int depth);
  [[noreturn]] void Fail(const std::string& what) const;

 private:
  // Parses a string token; *escaped tells whether it held any escape, raw_out (when
  // given) receives its bytes between the quotes.
  UString ParseString(bool* escaped, std::string_view* raw_out);
  Json ParseObject(int depth);
  Json ParseArray(int depth);
  Json ParseNumber();
  Json ParseBinaryBlock();
  void ExpectLiteral(std::string_view word);
  unsigned char Peek() const;  // fails when at end

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace norvane::remote::detail
