// One value of a row or a statement parameter.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "rtl/datetime.h"
#include "rtl/ustring.h"

namespace norvane::data {

// Raw binary data held in a std::string and compared byte for byte.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

class Variant {
 public:
  Variant() = default;  // null
  Variant(std::nullptr_t) {}
  // An int is widened to int64_t, so Variant(7) and Variant(int64_t{7}) hold the same alternative
  // and compare equal.
  Variant(int v) : v_(static_cast<int64_t>(v)) {}
  Variant(int64_t v) : v_(v) {}
  Variant(double v) : v_(v) {}
  Variant(UString v) : v_(std::move(v)) {}
  // A char16_t literal is stored as a UString, so Variant(u"7") equals Variant(UString(u"7")).
  Variant(const char16_t* v) : v_(UString(v)) {}
  Variant(TDateTime v) : v_(v) {}
  Variant(Bytes v) : v_(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsInt() const { return std::holds_alternative<int64_t>(v_); }
  bool IsDouble() const { return std::holds_alternative<double>(v_); }
  bool IsText() const { return std::holds_alternative<UString>(v_); }
  bool IsDateTime() const { return std::holds_alternative<TDateTime>(v_); }
  bool IsBytes() const { return std::holds_alternative<Bytes>(v_); }

  // Each accessor throws std::bad_variant_access when another type is held, so check with the
  // matching Is function first.
  int64_t Int() const { return std::get<int64_t>(v_); }
  double Double() const { return std::get<double>(v_); }
  const UString& Text() const { return std::get<UString>(v_); }
  TDateTime DateTime() const { return std::get<TDateTime>(v_); }
  const Bytes& Blob() const { return std::get<Bytes>(v_); }

  // Defaulted equality compares the held type first, so Variant(7.0) and Variant(int64_t{7}) are
  // not equal.
  friend bool operator==(const Variant&, const Variant&) = default;

 private:
  // The default monostate alternative is what IsNull reports as null.
  std::variant<std::monostate, int64_t, double, UString, TDateTime, Bytes> v_;
};

}  // namespace norvane::data
