// Binary rows: the parameter values of an execute request and reply, one field per
// parameter, concatenated. The first byte of a field (its header) tells its length;
// the meaning of the bytes comes from the data type in the parameter description.
// Also the data type / direction codes and the parameter description array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote/json.h"
#include "remote/wire_choices.h"
#include "rtl/ustring.h"

namespace norvane::remote {

// Data type codes of parameter descriptions and columns.
enum class DataType : int {
  kAnsiString = 1,
  kDate = 2,
  kBoolean = 4,
  kSmallInt = 5,
  kInteger = 6,
  kDouble = 7,
  kBcd = 8,
  kTime = 10,
  kDateTime = 11,
  kWord = 12,
  kInt64 = 18,
  kTable = 23,
  kTimeStamp = 24,
  kCurrency = 25,
  kString = 26,
  kSingle = 27,
  kShortInt = 28,
  kByte = 29,
  kBlob = 33,
  kConnection = 34,
  kOleVariant = 35,
  kJsonValue = 37,
  kCallback = 38,
};
enum class Direction : int { kIn = 1, kOut = 2, kInOut = 3, kReturn = 4 };

inline constexpr int kSubtypeNone = 0;
inline constexpr int kSubtypeUserObjectJson = 40;  // an object marshalled to JSON
inline constexpr int kSubtypeJsonStream = 41;
inline constexpr int kFlagValueClass = 256;  // declared with a value class; direction 3
inline constexpr int kFlagLiteral = 512;     // a tenth, string element follows

// One element of a "parameters" list:
// [data type, subtype, direction, precision, scale, name, child position, size, flags]
// (+ literal when flags has kFlagLiteral).
struct ParamDesc {
  DataType type = DataType::kString;
  int subtype = kSubtypeNone;
  Direction direction = Direction::kIn;
  std::int64_t precision = 0;
  std::int64_t scale = 0;
  UString name;
  std::int64_t child_position = 0;
  std::int64_t size = 0;
  std::int64_t flags = 0;
  UString literal;  // written and read only when flags & kFlagLiteral

  friend bool operator==(const ParamDesc&, const ParamDesc&) = default;
};
Json ParamDescToJson(const ParamDesc& p);
ParamDesc ParamDescFromJson(const Json& v);  // throws ProtocolError
// The "parameters" value: [count, desc, desc, ...].
Json ParamListToJson(const std::vector<ParamDesc>& params);
std::vector<ParamDesc> ParamListFromJson(const Json& v);  // throws ProtocolError

// Values of fields, by data type:
//   null (any type)                    std::monostate
//   Boolean                            bool
//   SmallInt Integer Word Int64
//   ShortInt Byte                      std::int64_t
//   Double Single                      double
//   String AnsiString BCD Currency     UString (BCD/Currency as decimal text with '.')
//   Blob OleVariant                    Blob (the raw bytes; OleVariant streams: olevariant.h)
//   JSON value                         JsonText (exactly one JSON value)
//   DateTime TimeStamp                 Timestamp
//   Date                               WireDate
//   Time                               TimeOfDay
//   Callback                           CallbackPlaceholder
//   decoded overflowed String / Blob   Incomplete (see DecodeCompleted)
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};
struct JsonText {
  std::string text;
  friend bool operator==(const JsonText&, const JsonText&) = default;
};
// Milliseconds since 1970-01-01 00:00 of local wall time (no zone), and the optional
// extra nanoseconds.
struct Timestamp {
  std::int64_t milliseconds = 0;
  std::optional<std::uint32_t> nanoseconds;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
struct WireDate {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const WireDate&, const WireDate&) = default;
};
struct TimeOfDay {
  std::int64_t milliseconds = 0;  // since midnight
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};
struct CallbackPlaceholder {
  friend bool operator==(const CallbackPlaceholder&, const CallbackPlaceholder&) = default;
};
// A string or blob field whose value continues through more_blob: `head` is the part
// that came inline. Concatenate head and every piece, then call DecodeCompleted.
struct Incomplete {
  std::string head;
  friend bool operator==(const Incomplete&, const Incomplete&) = default;
};
using FieldValue = std::variant<std::monostate, bool, std::int64_t, double, UString, Blob, JsonText,
                                Timestamp, WireDate, TimeOfDay, CallbackPlaceholder, Incomplete>;

// Builds one row. Values longer than the inline limit (at most 65,535 bytes) get the
// overflow header: the first `inline_limit` bytes of their encoding stay in the row and
// the rest is kept in overflows(), to be sent in more_blob pieces (BlobPieces).
class RowWriter {
 public:
  struct Overflow {
    std::size_t ordinal = 0;  // field index in the row
    // The value's encoding, or the part of it after the inline bytes; rest() is what still
    // has to travel. A value handed over whole (AddBlob of an rvalue) is kept whole rather
    // than copied.
    std::string bytes;
    std::size_t rest_at = 0;
    std::string_view rest() const { return std::string_view(bytes).substr(rest_at); }
  };

  explicit RowWriter(std::size_t inline_limit = choice::kMaxInlineField);

  // Appends a value of the given data type. Throws ProtocolError when the value's kind
  // does not fit the type (or an integer does not fit a narrow type).
  void Add(DataType type, const FieldValue& value);

  void AddNull();
  void AddInt(std::int64_t v);  // every integer type: the same wire form
  void AddBool(bool v);
  void AddDouble(double v);
  void AddSingle(float v);
  void AddString(UStringView v);
  void AddBlob(std::string_view bytes);
  // The same, taking the bytes over: a value too long for the row is kept as it is, not
  // copied (a data packet of megabytes).
  void AddBlob(std::string&& bytes);
  void AddJson(std::string_view json_text);
  void AddTimestamp(const Timestamp& v);
  void AddDate(const WireDate& v);
  void AddTime(const TimeOfDay& v);
  void AddCallback();

  const std::string& bytes() const { return row_; }
  std::size_t field_count() const { return fields_; }
  const std::vector<Overflow>& overflows() const { return overflows_; }
  // Hands the overflows over (the writer has none afterwards).
  std::vector<Overflow> TakeOverflows() { return std::move(overflows_); }

 private:
  // Strings and blobs of more than 31 bytes; an overflowing one is kept whole when owned.
  void AddLong(std::string_view encoded);
  void AddLong(std::string&& encoded);
  void AddLongHeader(std::string_view encoded);
  std::size_t inline_limit_;
  std::string row_;
  std::size_t fields_ = 0;
  std::vector<Overflow> overflows_;
};

// Splits the rest of an overflowed value into more_blob pieces of at most piece_size
// bytes: count N > 0 for every piece but the last, -len (≤ 0) for the last.
std::vector<BinaryBlock> BlobPieces(std::string_view rest,
                                    std::size_t piece_size = choice::kDefaultBlobPiece,
                                    bool padded = false);

// One field as found in a row, before the data type gives it a meaning.
struct RawField {
  enum class Form {
    kNull,      // header with bit 0x80
    kTiny,      // 20+n / 60+n; `flag` = bit 0x40
    kBig,       // 10 hh ll
    kOverflow,  // 50 hh ll: continues through more_blob
    kJson,      // 40 + 4-byte length
    kCallback,  // 02
  };
  Form form = Form::kNull;
  bool flag = false;
  std::string_view bytes;  // the bytes after the header (points into the row)
};

// Reads a row field by field. Never reads past the row; throws ProtocolError on a
// truncated field or an unknown header.
class RowReader {
 public:
  explicit RowReader(std::string_view row) : row_(row) {}
  bool AtEnd() const { return pos_ >= row_.size(); }
  std::size_t position() const { return pos_; }
  RawField NextRaw();
  FieldValue Next(DataType type);  // NextRaw + DecodeField

 private:
  std::string_view row_;
  std::size_t pos_ = 0;
};

// Gives a raw field its value for the data type. Throws ProtocolError when the field
// does not fit the type. Overflowed strings and blobs give Incomplete.
FieldValue DecodeField(DataType type, const RawField& field);
// The value of a string or blob once all of its encoding bytes are together.
FieldValue DecodeCompleted(DataType type, std::string_view encoded);
// The same, taking the bytes over: a blob's value is the string itself, not a copy.
FieldValue DecodeCompleted(DataType type, std::string&& encoded);

// The string codec alone: one byte per character up to U+00FE, then FF and UTF-16BE.
std::string EncodeFieldString(UStringView text);
UString DecodeFieldString(std::string_view bytes);  // throws ProtocolError

}  // namespace norvane::remote
