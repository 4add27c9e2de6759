// Column types of the back-office tables and the declaration of one column.
#pragma once

#include <string>
#include <vector>

namespace norvane::data {

enum class FieldType {
  Text,           // varchar(n)
  FixedText,      // char(n), padded with spaces
  Integer,        // int
  Identity,       // int with the identity property: assigned by the server, never written
  Money,          // money: fixed point, four decimals
  Real,           // real: 32-bit floating point
  Float,          // float: 64-bit floating point
  FloatingPoint,  // real or float, handled as 64-bit
  DateTime,       // datetime
  LongText,       // varchar(max) / text
  Xml,            // xml
  Binary,         // varbinary(max) / image
};

struct ColumnDef {
  std::string name;
  FieldType type = FieldType::Text;
  int size = 0;           // n of text(n) and fixed text(n); 0 otherwise
  bool required = false;  // never null
  bool key = false;       // the table's key
};

// Large columns take no part in finding a changed row again.
inline bool IsComparable(FieldType t) {
  return t != FieldType::LongText && t != FieldType::Xml && t != FieldType::Binary;
}
inline bool IsTextType(FieldType t) {
  return t == FieldType::Text || t == FieldType::FixedText || t == FieldType::LongText ||
         t == FieldType::Xml;
}
inline bool IsNumericType(FieldType t) {
  return t == FieldType::Integer || t == FieldType::Identity || t == FieldType::Money ||
         t == FieldType::Real || t == FieldType::Float || t == FieldType::FloatingPoint;
}

const char* FieldTypeName(FieldType t);  // "text", "integer", ... for messages

}  // namespace norvane::data
