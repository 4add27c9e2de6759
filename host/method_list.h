// The methods the host publishes for the server class TServerMethods1, declared once:
// dispatch, the parameter descriptions sent to clients and the tests all come from this
// list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/server_methods.h"
#include "rtl/ustring.h"

namespace norvane {

// Parameter type codes and directions of the protocol.
enum class RemoteType {
  Integer = 6,
  Double = 7,
  String = 26,
  Blob = 33,
  OleVariant = 35,
  JsonValue = 37
};
enum class RemoteDirection { In = 1, Out = 2, InOut = 3, Return = 4 };

struct RemoteParam {
  const char* name;
  RemoteType type;
  int subtype;  // 40: an object carried as JSON
  RemoteDirection direction;
  int flags = 0;  // 256: declared with a value class (always in and out)
};

// An argument or a result: null, text, a floating-point or whole number, JSON text (object
// parameters), or the bytes of a blob or OleVariant (a variant stream, see
// remote/olevariant.h).
struct JsonText {
  std::string text;
};
struct BlobBytes {
  std::string bytes;
};
using RemoteValue = std::variant<std::monostate, UString, double, JsonText, int64_t, BlobBytes>;

struct RemoteMethod {
  const char* name;
  std::vector<RemoteParam> params;  // in call order; a function's result last, as "ReturnParameter"
  // Runs the method on the session's instance with one argument per parameter (outputs as
  // null); stores out and in/out values back into `args` and returns the result (null for a
  // procedure).
  std::function<RemoteValue(TServerMethods1&, std::vector<RemoteValue>&)> invoke;

  bool HasResult() const {
    return !params.empty() && params.back().direction == RemoteDirection::Return;
  }
};

constexpr const char* kServerClassName = "TServerMethods1";

const std::vector<RemoteMethod>& PublishedMethods();

// The method a command text names ("TServerMethods1.ReverseString"): the class and the
// method compare without regard to case; a leading "call " is dropped and the text is cut
// at the first character that is not part of identifiers joined by periods (so a trailing
// ':' or "(...)" is tolerated). Null when the server publishes no such method.
const RemoteMethod* FindPublishedMethod(std::string_view command_text);

}  // namespace norvane
