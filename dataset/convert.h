// Value conversions shared by the backends and the query objects: the text form in which
// date-times are stored in SQLite, and the coercion of a value read from a database to the
// column type it is exposed as. Database forms only; regional forms live in rtl/sysutils.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/backend.h"
#include "dataset/column.h"
#include "dataset/variant.h"
#include "rtl/datetime.h"

namespace norvane::data {

// The field type of a column declared with this type text in SQLite (the text of
// sqlite3_column_decltype, or the type name an ODBC driver for SQLite reports): VARCHAR(n),
// CHAR(n), INTEGER, DECIMAL(p,4) as money, REAL, FLOAT, DATETIME, TEXT, BLOB and the usual
// SQL and SQL Server spellings; others by SQLite's affinity rules. nullptr (an expression)
// gives type_known false. Identity is not told by the type text.
ResultColumn MapSqliteDeclType(const char* decltype_text);

// "YYYY-MM-DD HH:MM:SS.SSS": the form date-times are written in on SQLite, and the form
// strftime('%Y-%m-%d %H:%M:%f', col) gives back, so that the two compare equal.
std::string SqliteDateTimeText(TDateTime value);

// Reads "YYYY-MM-DD", optionally followed by " HH:MM", ":SS" and a fraction (a 'T' may
// stand for the space). Empty when the text is not such a date.
std::optional<TDateTime> ParseSqliteDateTime(std::string_view text);

// A Julian day number (SQLite's numeric date form) as a TDateTime.
TDateTime FromJulianDay(double julian_day);

// A number written with '.' as decimal separator and no grouping, as databases hand
// numbers in text form; surrounding spaces allowed. Empty when it is not such a number.
std::optional<double> ParseDbNumber(std::string_view text);

// Brings a value read from a database to the representation of the column type:
// Integer/Identity -> int64 (double rounded when integral), other numbers -> double,
// text types -> text, DateTime -> TDateTime, Binary -> bytes. A value that does not convert
// (a text that is no number in a number column) is kept as it is.
Variant CoerceToType(const Variant& value, FieldType type);
// The same, moving the value when it is already in the column type's representation.
Variant CoerceToType(Variant&& value, FieldType type);

}  // namespace norvane::data
