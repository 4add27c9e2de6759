// How the columns of the back-office tables travel in data packets: one table from the
// column type (and the connection that reads it) to the packet's type word, flags and
// attributes, and the conversions of values both ways.
//
// The two connections type some columns differently, as their data access layers do:
// the driver connection sends money as currency (a double with the Money subtype) and
// real as a 32-bit single; the data-link connection sends money as BCD (19, 4) and real
// as a double. A client's declared fields must match these types to open the data, so a
// correction found by capturing a real client belongs in kFieldMap (field_map.cpp) alone.
#pragma once

#include <cstdint>
#include <string>

#include "dataset/backend.h"
#include "dataset/column.h"
#include "dataset/variant.h"
#include "packet/packet.h"

namespace norvane::provider {

// Which connection a provider's query object reads through.
enum class AccessLayer { Driver, DataLink };

// The packet column for a table column.
packet::Column PacketColumn(const data::ColumnDef& column, AccessLayer layer);

// Writes one value of the column into the current row. Text goes out in the back office's
// single-byte code page (characters it cannot hold as '?'), XML as UTF-16, money exact to
// four decimals, date-times to the millisecond. A value of another kind than the column's
// (a number read as text, say) is converted first; one that does not convert raises
// EConvertError naming the column.
void WriteValue(packet::PacketWriter& out, const data::ColumnDef& column, AccessLayer layer,
                const data::Variant& value);

// WriteValue for the values of one column, row after row: the column's packet type is
// looked up once. The column must outlive the writer.
class ColumnWriter {
 public:
  ColumnWriter(const data::ColumnDef& column, AccessLayer layer);
  void Write(packet::PacketWriter& out, const data::Variant& value) const;
  // The same for a value seen in place (Query::PeekValue), writing the very bytes Write
  // writes for the Variant of that value. False, with nothing written, for a value that
  // would need a conversion first: Write then takes the value itself.
  bool Write(packet::PacketWriter& out, const data::CellView& value);

 private:
  const data::ColumnDef* column_;
  packet::TypeCode code_;
  UString text_;       // a text value's UTF-16 units, the storage kept from value to value
  std::string bytes_;  // a text value in the code page, likewise
};

// Whether a delta column of this packet type can carry values of the table column
// (texts into text columns, any number into a number column, ...).
bool CompatibleTypes(const packet::Column& delta_column, const data::ColumnDef& column);

// The value of a delta cell (not Unchanged) of `delta_column` for a statement parameter of
// the table column. ANSI text has trailing NULs removed. Raises EConvertError when the
// cell cannot be a value of the column.
data::Variant CellToVariant(const packet::Cell& cell, const packet::Column& delta_column,
                            const data::ColumnDef& column);

}  // namespace norvane::provider
