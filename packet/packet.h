// Binary data packets: the rows a data provider sends to its clients, the changes
// (deltas) the clients send back, and the error packets that answer a delta. Pure byte
// handling: no database, no sockets.
//
// A packet is a 24-byte header, optionally the metadata (column descriptors with their
// attributes, then the data set's attributes), then the rows. All integers are
// little-endian.
//
// Threading: values of these types are plain data; a PacketWriter belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvane::packet {

// A packet that cannot be read: truncated, inconsistent, or of an unknown form.
// what() says what was wrong and where.
class PacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t kMagic = 0xBDE01996;
inline constexpr std::size_t kHeaderSize = 24;

// Type word: bits 0-15 size, bits 16-21 type code, then the flag bits below.
enum TypeCode : std::uint32_t {
  kUnknown = 0,
  kInt = 1,
  kUInt = 2,
  kBool = 3,
  kFloat = 4,
  kBcd = 5,
  kDate = 6,
  kTime = 7,
  kTimestamp = 8,
  kAnsi = 9,
  kUtf16 = 10,
  kBytes = 11,
  kAdt = 12,
  kArray = 13,
  kNested = 14,
  kReference = 15,
  kBigDecimal = 16,
  kSqlTimestamp = 17,
  kFmtBcd = 18,
  kSingle = 27,
  kSqlTimestampOffset = 36,
};
inline constexpr std::uint32_t kSizeMask = 0x0000FFFF;
inline constexpr std::uint32_t kCodeMask = 0x003F0000;
inline constexpr std::uint32_t kVarying = 0x00400000;
inline constexpr std::uint32_t kArrayFlag = 0x00800000;  // attributes only
inline constexpr std::uint32_t kComposite = 0x01000000;
inline constexpr std::uint32_t kCompressedArray = 0x02000000;
inline constexpr std::uint32_t kNestedTable = 0x04000000;
inline constexpr std::uint32_t kRoundtrip = 0x80000000;  // attributes only: copy into deltas

constexpr std::uint32_t TypeWord(TypeCode code, std::uint32_t size, std::uint32_t flags = 0) {
  return (static_cast<std::uint32_t>(code) << 16) | (size & kSizeMask) | flags;
}
constexpr TypeCode CodeOf(std::uint32_t type_word) {
  return static_cast<TypeCode>((type_word & kCodeMask) >> 16);
}
constexpr std::uint32_t SizeOf(std::uint32_t type_word) { return type_word & kSizeMask; }
constexpr bool IsVarying(std::uint32_t type_word) { return (type_word & kVarying) != 0; }

// Column flags of a descriptor.
enum ColumnFlags : std::uint16_t {
  kHidden = 0x01,
  kReadOnly = 0x02,
  kRequired = 0x04,
  kLink = 0x08,
};

// PROVFLAGS bits (absent attribute = InUpdate | InWhere).
enum ProviderFlags : std::uint8_t {
  kInUpdate = 1,
  kInWhere = 2,
  kInKey = 4,
  kProviderHidden = 8,
};

// Row status bytes.
enum RowStatus : std::uint8_t {
  kRowOrdinary = 0,
  kRowOriginal = 1,
  kRowDeleted = 2,
  kRowInserted = 4,
  kRowModified = 8,
  kRowUnused = 0x20,
  kRowDetailChanged = 0x40,
};

// Header property bits.
inline constexpr std::uint32_t kPropMetadata = 1;
inline constexpr std::uint32_t kPropDataOffset = 2;

// The value of an attribute ("optional parameter"), by the kind the type word gives:
// integers of 1, 2, 4 or 8 bytes (signed or not), a boolean (2 bytes, FF FF = true), a
// double, a string (ASCII; written with a trailing 00 inside its counted length, read
// without it), or an array of integers (elements of 2 or 4 bytes).
using AttributeValue =
    std::variant<std::int64_t, bool, double, std::string, std::vector<std::int32_t>>;

struct Attribute {
  std::string name;         // 1..255 bytes
  std::uint32_t type_word;  // e.g. 0x00490002 string, 0x00010004 Integer, 0x80010001 PROVFLAGS
  AttributeValue value;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// Attributes with the type words the provider side writes.
Attribute StringAttribute(std::string name, std::string value, bool roundtrip = false);
Attribute IntegerAttribute(std::string name, std::int32_t value);                 // 0x00010004
Attribute BooleanAttribute(std::string name, bool value);                         // 0x00030002
Attribute IntArrayAttribute(std::string name, std::vector<std::int32_t> values);  // 0x00820004
Attribute ProviderFlagsAttribute(std::uint8_t flags);  // PROVFLAGS 0x80010001

struct Column {
  std::string name;  // the full name; names of 32 bytes or more are cut to 31 on the wire
                     // and the full name travels in a FIELDNAME attribute (and is read back
                     // from it)
  std::uint32_t type_word = 0;
  std::uint16_t flags = 0;            // ColumnFlags
  std::vector<Attribute> attributes;  // in packet order (WIDTH, SUBTYPE, PROVFLAGS...)

  TypeCode code() const { return CodeOf(type_word); }
  std::uint32_t size() const { return SizeOf(type_word); }
  bool varying() const { return IsVarying(type_word); }
  const Attribute* Find(std::string_view attribute) const;  // by exact name, or null
  // PROVFLAGS, or InUpdate|InWhere when the column carries none.
  std::uint8_t provider_flags() const;

  friend bool operator==(const Column&, const Column&) = default;
};

// A BCD value as the packet stores it: always 18 bytes (precision, sign/scale byte,
// 16 bytes of packed digits).
struct Bcd {
  std::uint8_t bytes[18] = {};
  friend bool operator==(const Bcd&, const Bcd&) = default;
};
// A decimal text ("-1234.5600", "0", ".5") as BCD in normalized form: the digits the value
// needs (at least one), the scale at most `max_scale` (extra fractional digits rounded
// half away from zero). Throws PacketError for a text that is no decimal number or needs
// more than 32 digits.
Bcd BcdFromDecimal(std::string_view text, int max_scale = 4);
// The value of a BCD as a decimal text with '.' and exactly its scale's fractional digits
// ("1234.56", "-0.5000", "7"). Throws PacketError for digits that are not 0-9 or a
// precision above 32.
std::string BcdToDecimal(const Bcd& value);

// An SQL timestamp struct (type 17): 16 bytes.
struct SqlTimestamp {
  std::int16_t year = 0;
  std::uint16_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t fraction = 0;  // milliseconds
  friend bool operator==(const SqlTimestamp&, const SqlTimestamp&) = default;
};

// Dates and times as the packets count them, from and to the day count since 1899-12-30
// with the time as the fraction (TDateTime; negative values have a positive fraction).
inline constexpr std::int32_t kDayNumberOffset = 693594;  // day number of 1899-12-30
// Day number: days since 0001-01-01 plus one.
std::int32_t DayNumberFromDateTime(double tdatetime);
// Timestamp (type 8): day number × 86 400 000 + milliseconds of the day, rounded to the
// millisecond.
double TimestampFromDateTime(double tdatetime);
double DateTimeFromTimestamp(double timestamp);
double DateTimeFromDayNumber(std::int32_t day_number);

// One value of a row as read, by the column's type code:
//   kInt, kUInt (any size)            std::int64_t (kUInt of 8 bytes: the bit pattern)
//   kBool                             bool
//   kFloat, kSingle                   double
//   kDate (day number), kTime (ms)    std::int64_t
//   kTimestamp                        double (as stored)
//   kBcd, kFmtBcd                     Bcd
//   kSqlTimestamp                     SqlTimestamp
//   kAnsi, kBytes                     std::string (the bytes; memo and blob too)
//   kUtf16                            std::u16string
struct Null {
  friend bool operator==(Null, Null) = default;
};
struct Unchanged {
  friend bool operator==(Unchanged, Unchanged) = default;
};
using Cell = std::variant<Null, Unchanged, std::int64_t, bool, double, Bcd, SqlTimestamp,
                          std::string, std::u16string>;

struct Row {
  std::uint8_t status = kRowOrdinary;
  std::vector<Cell> cells;  // one per column
  friend bool operator==(const Row&, const Row&) = default;
};

struct Packet {
  std::uint16_t major = 1, minor = 0;
  std::uint32_t properties = 0;  // header property bits as read
  bool has_metadata = false;
  std::vector<Column> columns;  // a follow-up's: a copy of the columns it was read with
  std::vector<Attribute> dataset_attributes;
  std::vector<Row> rows;
  const Attribute* FindDatasetAttribute(std::string_view name) const;
};

// The major version a packet with these columns needs: 2 when a type code above 11
// is used, 1 otherwise.
std::uint16_t MajorVersionFor(const std::vector<Column>& columns);

namespace detail {
// How the values of one column lie in a row, worked out once per column (codec-internal).
struct ValueForm {
  std::uint8_t kind = 0;    // which value encoding (see packet_format.h)
  std::uint8_t prefix = 0;  // bytes of the length prefix of a varying value, 0 if fixed
  std::uint32_t size = 0;   // bytes of a fixed value
  std::uint32_t width = 0;  // BCD columns: the WIDTH attribute (0 = none)
};
}  // namespace detail

// Writes one packet row by row, straight into its bytes. Values are added in column order,
// one call per column, with the call that fits the column's type code; a value that does
// not fit the column's type (or a row with too few or too many values) throws
// PacketError. Strings and byte values longer than the column's length prefix can hold
// throw too.
class PacketWriter {
 public:
  // With metadata: header property bits 3 and the data offset; without: property bits 0,
  // offset 0 (a follow-up packet; the data set attributes are then not written). Column
  // names of 32 bytes or more go out cut to 31 bytes, with FIELDNAME (string, roundtrip)
  // first among the column's attributes unless it carries one already. Throws PacketError
  // for a column type it cannot size, an empty column name, an attribute whose value does
  // not fit its type word, or metadata ending beyond byte 65535 (the data offset's limit).
  PacketWriter(std::vector<Column> columns, std::vector<Attribute> dataset_attributes,
               bool with_metadata);

  void BeginRow(std::uint8_t status = kRowOrdinary);
  void AddNull();
  void AddUnchanged();                // deltas only
  void AddInt(std::int64_t v);        // kInt, kUInt
  void AddBool(bool v);               // kBool
  void AddDouble(double v);           // kFloat (size 8), kSingle (4 bytes + 4 filler bytes)
  void AddDayNumber(std::int32_t v);  // kDate
  void AddTimeMs(std::int32_t v);     // kTime
  void AddTimestamp(double v);        // kTimestamp
  void AddBcd(const Bcd& v);          // kBcd, kFmtBcd
  void AddSqlTimestamp(const SqlTimestamp& v);
  void AddBytes(std::string_view v);  // kAnsi, kBytes (memo, blob, var-bytes, fixed bytes)
  // AddBytes of a value of `size` bytes that the caller writes itself, straight into the
  // packet: returns where they go, valid until the next call on the writer. Checks as
  // AddBytes does; the bytes are zero until written.
  char* AddBytesInPlace(std::size_t size);
  void AddUtf16(std::u16string_view v);  // kUtf16 (prefix = byte count), wide memo
  void AddCell(const Cell& v);           // any of the above by the cell's kind

  // Reserves room for a packet of about this many bytes (optional; saves regrowth).
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  std::size_t row_count() const { return rows_; }
  std::size_t size() const { return out_.size(); }  // bytes so far
  const std::vector<Column>& columns() const { return columns_; }
  // The packet: the header completed with the row count. The writer is spent afterwards.
  std::string Finish();

 private:
  void EndRow();
  const Column& NextColumn(bool is_value);
  void MarkBits(int bits);
  void Advance();  // past the current column; ends the row after the last one

  std::vector<Column> columns_;
  std::vector<detail::ValueForm> forms_;  // one per column
  std::string out_;
  std::size_t rows_ = 0;
  bool with_metadata_;
  std::size_t column_ = 0;     // next column of the current row
  std::size_t row_start_ = 0;  // offset of the current row's status byte
  bool in_row_ = false;
  bool finished_ = false;
};

// Reads a whole packet. A packet without metadata (a follow-up) needs the columns of its
// first packet in `columns`. Never reads past `bytes`; throws PacketError for a bad
// magic, a version above 3, truncated or inconsistent metadata or rows, a column name of
// length 0, an attribute of an unknown form, a type code it cannot size, or a row that
// does not fit its columns. Trailing bytes after the last row are an error too.
// A packet with metadata is read with its own columns (`columns` is then not used). Values
// are returned as they are in the packet: nothing is stripped, so an ANSI string of a
// delta may end in 00 bytes (an empty string can arrive as one 00), which the caller
// removes itself. Uncertain readings are collected in packet/packet_choices.h.
Packet ReadPacket(std::string_view bytes, const std::vector<Column>* columns = nullptr);

// The first six columns of an error packet, in order: ERROR_RECORDNO, ERROR_RESPONSE,
// ERROR_MESSAGE (ANSI, WIDTH 255), ERROR_CONTEXT (ANSI, WIDTH 127), ERROR_CATEGORY,
// ERROR_CODE; then the delta's columns with the required and read-only flags cleared.
std::vector<Column> ErrorPacketColumns(const std::vector<Column>& delta_columns);
inline constexpr std::int32_t kErrorResponseSkip = 1;
inline constexpr std::int32_t kErrorResponseAbort = 2;

}  // namespace norvane::packet
