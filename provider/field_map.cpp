/*
 * Translates between the database's column types and the data packet's column types for each
 * access layer. kFieldMap holds, for each column type, the packet type used by the driver and by
 * the data-link layer. PacketColumn builds a packet column description from that table, and
 * ColumnWriter writes a column's values into a packet. It writes either from a Variant or, through
 * a faster path that may decline, from a CellView read in place. CompatibleTypes and CellToVariant
 * go the other way: they check a delta's column against the table's column and turn each delta
 * cell back into a Variant. Every conversion that cannot be made throws EConvertError naming the
 * field.
 */
#include "provider/field_map.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "dataset/convert.h"
#include "rtl/code_page.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace norvane::provider {

namespace {

using data::FieldType;
using data::Variant;

// How one column type travels through one connection.
struct PacketType {
  packet::TypeCode code;
  std::uint32_t size;  // value bytes, or the width of the length prefix when varying
  bool varying;
  const char* subtype;  // SUBTYPE attribute, or nullptr
  int width;            // WIDTH attribute: -1 none, 0 the column's declared size
  int decimals;         // DECIMALS attribute (BCD), 0 none
};

// One row of kFieldMap: a column type and how it travels on each of the two access layers.
struct FieldMapping {
  FieldType type;
  PacketType driver;
  PacketType data_link;
};

// Text columns get a one-byte length prefix up to 254 characters and two bytes above
// (PacketColumn picks the prefix); every other size here is final.
constexpr PacketType kAnsiText{packet::kAnsi, 1, true, nullptr, 0, 0};
constexpr PacketType kInteger{packet::kInt, 4, false, nullptr, -1, 0};
constexpr PacketType kAutoInc{packet::kInt, 4, false, "Autoinc", -1, 0};
constexpr PacketType kCurrency{packet::kFloat, 8, false, "Money", -1, 0};
// Money on the data-link layer is BCD with WIDTH 19 and DECIMALS 4, the four decimals MoneyText
// writes.
constexpr PacketType kMoneyBcd{packet::kBcd, 12, false, nullptr, 19, 4};
constexpr PacketType kSingle{packet::kSingle, 4, false, nullptr, -1, 0};
constexpr PacketType kDouble{packet::kFloat, 8, false, nullptr, -1, 0};
constexpr PacketType kDateTime{packet::kTimestamp, 8, false, nullptr, -1, 0};
constexpr PacketType kMemo{packet::kBytes, 4, true, "Text", -1, 0};
constexpr PacketType kWideMemo{packet::kBytes, 4, true, "WideText", -1, 0};
constexpr PacketType kBlob{packet::kBytes, 4, true, "Binary", -1, 0};

// The one table of column types. The data-link connection's layer reads money as BCD and
// does not tell real from float.
constexpr FieldMapping kFieldMap[] = {
    {FieldType::Text, kAnsiText, kAnsiText},     {FieldType::FixedText, kAnsiText, kAnsiText},
    {FieldType::Integer, kInteger, kInteger},    {FieldType::Identity, kAutoInc, kAutoInc},
    {FieldType::Money, kCurrency, kMoneyBcd},    {FieldType::Real, kSingle, kDouble},
    {FieldType::Float, kDouble, kDouble},        {FieldType::FloatingPoint, kDouble, kDouble},
    {FieldType::DateTime, kDateTime, kDateTime}, {FieldType::LongText, kMemo, kMemo},
    {FieldType::Xml, kWideMemo, kWideMemo},      {FieldType::Binary, kBlob, kBlob},
};

const PacketType& Lookup(FieldType type, AccessLayer layer) {
  for (const FieldMapping& m : kFieldMap) {
    // A linear scan of the table. Driver selects the driver entry, and any other layer gets the
    // data-link one.
    if (m.type == type) return layer == AccessLayer::Driver ? m.driver : m.data_link;
  }
  // A column type absent from the table cannot be sent, and it fails with its name.
  throw Exception(std::string("No packet type for column type ") + data::FieldTypeName(type));
}

// Never returns, so callers need no value after calling it.
[[noreturn]] void ConvertFailure(const data::ColumnDef& column, const std::string& what) {
  throw EConvertError("Field '" + column.name + "': " + what);
}

// Four decimals, exactly as money holds them.
std::string MoneyText(double value) {
  char buf[64];
  // %.4f always yields four decimals: 12.5 gives "12.5000", which BcdFromDecimal then reads at
  // scale 4.
  std::snprintf(buf, sizeof buf, "%.4f", value);
  return buf;
}

double NumberOf(const Variant& v, const data::ColumnDef& column) {
  if (v.IsDouble()) return v.Double();
  if (v.IsInt()) return static_cast<double>(v.Int());
  if (v.IsText()) {
    // Text counts as a number only when ParseDbNumber accepts it; text it rejects falls through to
    // the failure.
    if (auto d = data::ParseDbNumber(Utf8(v.Text()))) return *d;
  }
  ConvertFailure(column, "the value is not a number");
}

// NaN and infinities are never whole; 3.0 is whole and 3.5 is not.
bool IsWhole(double d) { return std::isfinite(d) && d == std::floor(d); }

bool WideMemo(const packet::Column& c) {
  const packet::Attribute* subtype = c.Find("SUBTYPE");
  const auto* text = subtype != nullptr ? std::get_if<std::string>(&subtype->value) : nullptr;
  // A wide memo is a bytes column whose SUBTYPE attribute is the string WideText; a SUBTYPE that
  // is not a string does not count.
  return c.code() == packet::kBytes && text != nullptr && *text == "WideText";
}

}  // namespace

packet::Column PacketColumn(const data::ColumnDef& column, AccessLayer layer) {
  const PacketType& t = Lookup(column.type, layer);
  packet::Column out;
  out.name = column.name;
  std::uint32_t size = t.size;
  // A text column declared longer than 254 characters gets a two-byte prefix: size 300 gives 2,
  // and size 254 keeps 1.
  if (t.code == packet::kAnsi && column.size > 254) size = 2;
  out.type_word = packet::TypeWord(t.code, size, t.varying ? packet::kVarying : 0);
  // Required unless the server assigns the value.
  if (column.required && column.type != FieldType::Identity) out.flags |= packet::kRequired;
  // Width 0 takes the column's declared size, so a FixedText of size 10 gets WIDTH 10. A positive
  // width is written as it is, and -1 writes no WIDTH.
  if (t.width == 0) {
    out.attributes.push_back(packet::IntegerAttribute("WIDTH", column.size));
  } else if (t.width > 0) {
    out.attributes.push_back(packet::IntegerAttribute("WIDTH", t.width));
  }
  if (t.decimals > 0) out.attributes.push_back(packet::IntegerAttribute("DECIMALS", t.decimals));
  if (t.subtype != nullptr) out.attributes.push_back(packet::StringAttribute("SUBTYPE", t.subtype));
  return out;
}

void WriteValue(packet::PacketWriter& out, const data::ColumnDef& column, AccessLayer layer,
                const Variant& value) {
  // Builds a writer for this one value, so the Lookup runs on every call.
  ColumnWriter(column, layer).Write(out, value);
}

ColumnWriter::ColumnWriter(const data::ColumnDef& column, AccessLayer layer)
    : column_(&column), code_(Lookup(column.type, layer).code) {}

void ColumnWriter::Write(packet::PacketWriter& out, const Variant& value) const {
  const data::ColumnDef& column = *column_;
  // A null is written as null whatever the column's type.
  if (value.IsNull()) {
    out.AddNull();
    return;
  }
  switch (code_) {
    case packet::kAnsi:
    case packet::kBytes: {
      // Binary columns take bytes as they are and text as its UTF-8 encoding; anything else fails.
      if (column.type == FieldType::Binary) {
        if (value.IsBytes()) {
          out.AddBytes(value.Blob().data);
        } else if (value.IsText()) {
          out.AddBytes(Utf8(value.Text()));
        } else {
          ConvertFailure(column, "the value is not binary data");
        }
        return;
      }
      // Text is read where it lies; only other kinds of value make a text of their own.
      UString converted;
      UStringView text;
      if (value.IsText()) {
        text = value.Text();
      } else {
        if (value.IsBytes()) {
          // Bytes in a text column are read as Windows-1252 text.
          converted = FromWindows1252(value.Blob().data);
        } else {
          // Other values are coerced to text, and a coercion that yields no text fails.
          const Variant as_text = data::CoerceToType(value, FieldType::Text);
          if (!as_text.IsText()) ConvertFailure(column, "the value is not text");
          converted = as_text.Text();
        }
        text = converted;
      }
      if (column.type == FieldType::Xml) {
        // XML goes out as UTF-16 and is never cut to the column's size.
        out.AddUtf16(text);
        return;
      }
      // Only ANSI text with a positive size is cut, counted in UTF-16 units, so size 5 turns
      // "abcdefg" into "abcde". Memos written as bytes are not cut.
      if (code_ == packet::kAnsi && column.size > 0 &&
          text.size() > static_cast<size_t>(column.size)) {
        text = text.substr(0, static_cast<size_t>(column.size));
      }
      // One byte per UTF-16 unit, converted straight into the packet.
      ToWindows1252(text, out.AddBytesInPlace(text.size()));
      return;
    }
    case packet::kInt: {
      // An integer goes out unchanged, with no pass through double. Any other value must be a
      // whole number: 7.0 gives 7, and 7.5 fails.
      const double d = value.IsInt() ? static_cast<double>(value.Int()) : NumberOf(value, column);
      if (!value.IsInt() && !IsWhole(d)) ConvertFailure(column, "the value is not a whole number");
      out.AddInt(value.IsInt() ? value.Int() : static_cast<std::int64_t>(d));
      return;
    }
    case packet::kFloat:
    case packet::kSingle:
      // Single and float columns both receive a double.
      out.AddDouble(NumberOf(value, column));
      return;
    case packet::kBcd:
      // Money is rounded to four decimals as text before it becomes BCD, so 12.5 is written from
      // "12.5000".
      out.AddBcd(packet::BcdFromDecimal(MoneyText(NumberOf(value, column)), 4));
      return;
    case packet::kTimestamp: {
      if (value.IsDateTime()) {
        out.AddTimestamp(packet::TimestampFromDateTime(value.DateTime().value));
        return;
      }
      // Any other value is coerced to a date and time, and one that yields none fails.
      const Variant dt = data::CoerceToType(value, FieldType::DateTime);
      if (!dt.IsDateTime()) ConvertFailure(column, "the value is not a date and time");
      out.AddTimestamp(packet::TimestampFromDateTime(dt.DateTime().value));
      return;
    }
    default:
      // Any type code not handled above fails here.
      ConvertFailure(column, "the column type cannot be sent");
  }
}

// The in-place path writes the cell only when its kind fits the column's type code, and then
// returns true. On false nothing has been written, so the caller can write the field's Variant
// value instead without duplicating a cell.
bool ColumnWriter::Write(packet::PacketWriter& out, const data::CellView& value) {
  using Kind = data::CellView::Kind;
  const data::ColumnDef& column = *column_;
  switch (value.kind) {
    case Kind::kNull:
      out.AddNull();
      return true;
    case Kind::kInteger:
      if (code_ == packet::kInt) {
        out.AddInt(value.integer);
        return true;
      }
      return false;
    case Kind::kReal:
      if (code_ == packet::kFloat || code_ == packet::kSingle) {
        out.AddDouble(value.real);
        return true;
      }
      if (code_ == packet::kBcd) {
        out.AddBcd(packet::BcdFromDecimal(MoneyText(value.real), 4));
        return true;
      }
      return false;
    case Kind::kText: {
      // Text goes this way only into text columns; a Binary column or a non-text code declines.
      if ((code_ != packet::kAnsi && code_ != packet::kBytes) || column.type == FieldType::Binary) {
        return false;
      }
      if (column.type == FieldType::Xml) {
        // text_ is a buffer kept across rows. Refilling it avoids a new string per cell, and it is
        // why this overload is not const.
        AssignU(text_, value.bytes);
        out.AddUtf16(text_);
        return true;
      }
      // Straight from UTF-8 into the code page, cut as the UTF-16 text would be.
      const size_t most = code_ == packet::kAnsi && column.size > 0
                              ? static_cast<size_t>(column.size)
                              : static_cast<size_t>(-1);
      // Converts straight into the reused bytes_ buffer and returns how many bytes it filled,
      // which is all the packet receives.
      const size_t written = Utf8ToWindows1252(value.bytes, bytes_, most);
      out.AddBytes(std::string_view(bytes_.data(), written));
      return true;
    }
    case Kind::kBlob:
      if (code_ == packet::kBytes && column.type == FieldType::Binary) {
        out.AddBytes(value.bytes);
        return true;
      }
      return false;
    case Kind::kDateTime:
      if (code_ == packet::kTimestamp) {
        // A date-time cell carries its value in the real member.
        out.AddTimestamp(packet::TimestampFromDateTime(value.real));
        return true;
      }
      return false;
  }
  // A kind not listed above declines.
  return false;
}

// Decides which delta type codes each column type accepts. An Integer column takes kInt or kUInt
// but not kFloat, while the floating numeric types also take integers. A column type not listed
// returns false.
bool CompatibleTypes(const packet::Column& delta_column, const data::ColumnDef& column) {
  const packet::TypeCode code = delta_column.code();
  switch (column.type) {
    case FieldType::Text:
    case FieldType::FixedText:
    case FieldType::LongText:
    case FieldType::Xml:
      return code == packet::kAnsi || code == packet::kUtf16 || code == packet::kBytes;
    case FieldType::Binary:
      return code == packet::kBytes;
    case FieldType::Integer:
    case FieldType::Identity:
      return code == packet::kInt || code == packet::kUInt;
    case FieldType::Money:
    case FieldType::Real:
    case FieldType::Float:
    case FieldType::FloatingPoint:
      return code == packet::kFloat || code == packet::kSingle || code == packet::kBcd ||
             code == packet::kFmtBcd || code == packet::kInt || code == packet::kUInt;
    case FieldType::DateTime:
      return code == packet::kTimestamp || code == packet::kDate || code == packet::kSqlTimestamp;
  }
  return false;
}

Variant CellToVariant(const packet::Cell& cell, const packet::Column& delta_column,
                      const data::ColumnDef& column) {
  // A null cell becomes a null Variant for every column type.
  if (std::holds_alternative<packet::Null>(cell)) return Variant();
  // A date-only cell fits only a DateTime column, which gets it from the cell's day number. A date
  // cell that holds no integer fails too.
  if (delta_column.code() == packet::kDate) {
    const auto* day = std::get_if<std::int64_t>(&cell);
    if (day != nullptr && column.type == FieldType::DateTime) {
      return Variant(TDateTime{packet::DateTimeFromDayNumber(static_cast<std::int32_t>(*day))});
    }
    ConvertFailure(column, "the value does not fit the column's type");
  }
  const bool numeric = data::IsNumericType(column.type);
  if (const auto* s = std::get_if<std::string>(&cell)) {
    if (column.type == FieldType::Binary) return Variant(data::Bytes{*s});
    if (column.type == FieldType::Xml || WideMemo(delta_column)) {
      // A wide memo travels as UTF-16LE bytes.
      if (s->size() % 2 != 0) ConvertFailure(column, "the wide text has an odd number of bytes");
      // The bytes are read as little-endian pairs, so 0x41 0x00 becomes u'A'.
      UString text(s->size() / 2, u'\0');
      for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(static_cast<uint8_t>((*s)[2 * i]) |
                                        (static_cast<uint8_t>((*s)[2 * i + 1]) << 8));
      }
      // Decoded wide text still needs a text column.
      if (data::IsTextType(column.type)) return Variant(std::move(text));
      ConvertFailure(column, "the value does not fit the column's type");
    }
    // Trailing NUL bytes are dropped before decoding, so ab followed by two NULs reads as ab.
    std::string_view bytes = *s;
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    // Other byte strings are read as Windows-1252 text. In a numeric or date column they fall
    // through to the failure.
    if (data::IsTextType(column.type)) return Variant(FromWindows1252(bytes));
  } else if (const auto* w = std::get_if<std::u16string>(&cell)) {
    if (data::IsTextType(column.type)) return Variant(UString(*w));
  } else if (const auto* i = std::get_if<std::int64_t>(&cell)) {
    // Integer and Identity columns keep the exact integer; other numeric columns get it as a
    // double.
    if (column.type == FieldType::Integer || column.type == FieldType::Identity) return Variant(*i);
    if (numeric) return Variant(static_cast<double>(*i));
  } else if (const auto* d = std::get_if<double>(&cell)) {
    // A double in a DateTime column is read as the packet's timestamp.
    if (column.type == FieldType::DateTime)
      return Variant(TDateTime{packet::DateTimeFromTimestamp(*d)});
    if (numeric) {
      if (column.type == FieldType::Integer || column.type == FieldType::Identity) {
        // 4.0 goes in as 4, and 4.2 fails.
        if (!IsWhole(*d)) ConvertFailure(column, "the value is not a whole number");
        return Variant(static_cast<std::int64_t>(*d));
      }
      return Variant(*d);
    }
  } else if (const auto* b = std::get_if<packet::Bcd>(&cell)) {
    if (numeric) {
      // BCD reaches a Variant through its decimal text; text that ParseDbNumber rejects falls
      // through to the failure.
      const std::string text = packet::BcdToDecimal(*b);
      if (auto v = data::ParseDbNumber(text)) return Variant(*v);
    }
  } else if (const auto* t = std::get_if<packet::SqlTimestamp>(&cell)) {
    if (column.type == FieldType::DateTime) {
      DateParts p;
      p.year = t->year;
      p.month = t->month;
      p.day = t->day;
      p.hour = t->hour;
      p.minute = t->minute;
      p.second = t->second;
      // The fraction is taken as milliseconds as it stands.
      p.millisecond = static_cast<int>(t->fraction);
      // EncodeDateTime's invalid_argument for parts it cannot encode is reported as this field's
      // conversion error.
      try {
        return Variant(EncodeDateTime(p));
      } catch (const std::invalid_argument&) {
        ConvertFailure(column, "the value is not a valid date and time");
      }
    }
  } else if (const auto* flag = std::get_if<bool>(&cell)) {
    // A flag becomes 1 or 0, and only for numeric columns.
    if (numeric) return Variant(static_cast<std::int64_t>(*flag ? 1 : 0));
  }
  // Every pairing of cell and column not returned above ends here.
  ConvertFailure(column, "the value does not fit the column's type");
}

}  // namespace norvane::provider
