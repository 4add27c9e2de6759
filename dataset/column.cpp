/*
 * Gives each field type the lower-case name that messages use, and "unknown" for a value outside
 * the enumeration. The switch names all twelve enumerators, so a new type needs its name added
 * here.
 */
#include "dataset/column.h"

namespace norvane::data {

const char* FieldTypeName(FieldType t) {
  switch (t) {
    case FieldType::Text:
      return "text";
    case FieldType::FixedText:
      return "fixed text";
    case FieldType::Integer:
      return "integer";
    case FieldType::Identity:
      return "identity";
    case FieldType::Money:
      return "money";
    case FieldType::Real:
      return "real";
    case FieldType::Float:
      return "float";
    case FieldType::FloatingPoint:
      return "floating point";
    case FieldType::DateTime:
      return "date-time";
    case FieldType::LongText:
      return "long text";
    case FieldType::Xml:
      return "XML";
    case FieldType::Binary:
      return "binary";
  }
  return "unknown";
}

}  // namespace norvane::data
