// JSON text in UTF-8: a value tree, a reader and a writer. For the REST service,
// the JSON forms of data packets and the command-line tool; the remote-call protocol's own
// JSON over UTF-16 text is remote/json.h.
//
// Threading: plain functions over their arguments; a Value is an ordinary value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtl/exception.h"

namespace norvane::json {

// A JSON text that is malformed or does not have the shape asked for. what() says where:
// the byte offset, or (for the shapes callers check) the place in the document.
class FormError : public Exception {
 public:
  explicit FormError(const std::string& message) : Exception(message, "EJsonFormError") {}
};

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  struct Member;
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;             // String: UTF-8; Number: as written
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in document order

  // The first member of an object with exactly this key, or null.
  const Value* Find(std::string_view key) const;
};
struct Value::Member {
  std::string key;
  Value value;
};

// Reads one JSON value (whitespace around it allowed, nothing else). Strings must be valid
// UTF-8 with paired surrogate escapes; nesting is limited to 64 levels. Throws FormError
// naming the byte offset.
Value Parse(std::string_view text);
// Writes a value without whitespace; numbers as written.
std::string Write(const Value& value);
// Appends `utf8` as a quoted JSON string: '"', '\' and control characters escaped, all
// else as it is (invalid UTF-8 bytes become U+FFFD).
void AppendString(std::string& out, std::string_view utf8);

}  // namespace norvane::json
