/*
 * Converts typed parameter values to and from a compact row format, and parameter descriptions to
 * and from JSON arrays. RowWriter appends one self-describing field per Add call, each starting
 * with a header byte. The header marks the field as null, tiny (length in the low five bits, sign
 * or flag in bit 0x40), big or overflowing (16-bit inline length), JSON (32-bit length) or
 * callback. Values longer than the inline limit keep their remainder in overflows_, and BlobPieces
 * cuts a byte string into counted binary blocks. RowReader::NextRaw splits a row into RawFields by
 * header alone, and DecodeField interprets each one against its declared DataType, returning
 * Incomplete when more bytes follow.
 */
#include "remote/row.h"

#include <bit>
#include <cstring>
#include <limits>

#include "remote/protocol_error.h"

namespace norvane::remote {

namespace {

// NextRaw tests the high bit first (any such byte is null), then the 0x20 bit (tiny), and only
// then compares exact values. That order lets kJsonHeader share its value with kPositiveBit
// without being read as a tiny field.
constexpr unsigned char kNullHeader = 0xC0;
constexpr unsigned char kTinyHeader = 0x20;
constexpr unsigned char kPositiveBit = 0x40;
constexpr unsigned char kBigHeader = 0x10;
constexpr unsigned char kOverflowHeader = 0x50;
constexpr unsigned char kJsonHeader = 0x40;
constexpr unsigned char kCallbackHeader = 0x02;
// The largest length the five length bits of a tiny header can hold.
constexpr std::size_t kMaxTiny = 31;

void PutByte(std::string& out, unsigned v) {
  out += static_cast<char>(static_cast<unsigned char>(v));
}

// Writes the low 16 bits of v, high byte first.
void PutU16(std::string& out, std::size_t v) {
  PutByte(out, static_cast<unsigned>(v >> 8) & 0xFF);
  PutByte(out, static_cast<unsigned>(v) & 0xFF);
}

// Big-endian bytes of v with leading zero bytes removed.
std::string Magnitude(std::uint64_t v) {
  std::string out;
  // Zero yields no bytes at all; 300 yields 01 2C.
  for (int shift = 56; shift >= 0; shift -= 8) {
    auto b = static_cast<unsigned>((v >> shift) & 0xFF);
    if (out.empty() && b == 0) continue;
    PutByte(out, b);
  }
  return out;
}

// The negation is done in unsigned arithmetic so INT64_MIN stays representable: its magnitude is
// 2^63, eight bytes.
std::string IntField(std::int64_t v) {
  std::uint64_t magnitude =
      v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string bytes = Magnitude(magnitude);
  std::string out;
  // The flag bit marks a non-negative value, and a magnitude of at most eight bytes always fits
  // the length bits. Worked: -300 encodes as 22 01 2C, 300 as 62 01 2C, and 0 as the single byte
  // 60.
  PutByte(out,
          (v < 0 ? kTinyHeader : kTinyHeader | kPositiveBit) | static_cast<unsigned>(bytes.size()));
  return out + bytes;
}

// IEEE bits big-endian with the trailing zero bytes dropped; header by the sign bit.
std::string RealField(std::uint64_t bits, int width) {
  // Trailing zero bytes are dropped, and RealBits restores them by padding; 1.0 as a double is 3F
  // F0 00 00 00 00 00 00 and encodes as 62 3F F0.
  std::string bytes;
  for (int i = width - 1; i >= 0; --i)
    PutByte(bytes, static_cast<unsigned>((bits >> (8 * i)) & 0xFF));
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  // The sign comes from the IEEE sign bit, so -0.0 still gets the negative header 21, with the
  // byte 80.
  const bool negative = ((bits >> (8 * width - 1)) & 1) != 0;
  std::string out;
  PutByte(out, (negative ? kTinyHeader : kTinyHeader | kPositiveBit) |
                   static_cast<unsigned>(bytes.size()));
  return out + bytes;
}

// Reads the magnitude big-endian. A set flag means non-negative; a clear one means negative, whose
// magnitude may reach 2^63 so that INT64_MIN decodes. 22 01 2C gives -300.
std::int64_t DecodeInt(const RawField& f) {
  if (f.form != RawField::Form::kTiny) throw ProtocolError("an integer field must be a tiny field");
  if (f.bytes.size() > 8) throw ProtocolError("an integer field has more than 8 bytes");
  std::uint64_t magnitude = 0;
  for (char c : f.bytes) magnitude = (magnitude << 8) | static_cast<unsigned char>(c);
  if (f.flag) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ProtocolError("integer field out of the 64-bit range");
    }
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    throw ProtocolError("integer field out of the 64-bit range");
  }
  // Subtracting in unsigned arithmetic and then converting yields the negative value, including
  // -2^63.
  return static_cast<std::int64_t>(0 - magnitude);
}

// The inner Int64 field of a date/time value, from a byte range.
std::int64_t DecodeInnerInt(std::string_view bytes, std::size_t* used) {
  // The tiny field's bytes hold a complete nested field; used reports how many bytes it took, so
  // the caller can inspect what follows.
  RowReader r(bytes);
  RawField f = r.NextRaw();
  *used = r.position();
  return DecodeInt(f);
}

// Left-aligns the stored bytes within width bytes and fills the dropped low bytes with zeros; 3F
// F0 with width 8 becomes 3FF0000000000000.
std::uint64_t RealBits(const RawField& f, std::size_t width) {
  if (f.form != RawField::Form::kTiny || f.bytes.size() > width) {
    throw ProtocolError("a floating-point field must be a tiny field of at most " +
                        std::to_string(width) + " bytes");
  }
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < width; ++i) {
    unsigned char b = i < f.bytes.size() ? static_cast<unsigned char>(f.bytes[i]) : 0;
    bits = (bits << 8) | b;
  }
  return bits;
}

struct IntRange {
  std::int64_t min, max;
};

// Only the narrow integer types have a range; kInt64 and every other type give nullopt.
std::optional<IntRange> NarrowRange(DataType t) {
  switch (t) {
    case DataType::kSmallInt:
      return IntRange{-32768, 32767};
    case DataType::kInteger:
      return IntRange{std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max()};
    case DataType::kWord:
      return IntRange{0, 65535};
    case DataType::kShortInt:
      return IntRange{-128, 127};
    case DataType::kByte:
      return IntRange{0, 255};
    default:
      return std::nullopt;
  }
}

// kInt64 counts as an integer type without having a range.
bool IsIntegerType(DataType t) { return t == DataType::kInt64 || NarrowRange(t).has_value(); }
bool IsStringType(DataType t) {
  return t == DataType::kString || t == DataType::kAnsiString || t == DataType::kBcd ||
         t == DataType::kCurrency;
}
bool IsBlobType(DataType t) { return t == DataType::kBlob || t == DataType::kOleVariant; }

std::string TypeText(DataType t) { return "data type " + std::to_string(static_cast<int>(t)); }

[[noreturn]] void Mismatch(DataType t, const char* what) {
  throw ProtocolError(std::string(what) + " does not fit " + TypeText(t));
}

void CheckRange(DataType t, std::int64_t v) {
  // When choice::kRangeCheckNarrowIntegers is false the check is skipped entirely, and narrow
  // types accept any 64-bit value.
  if (!choice::kRangeCheckNarrowIntegers) return;
  if (auto r = NarrowRange(t); r && (v < r->min || v > r->max)) {
    throw ProtocolError("integer " + std::to_string(v) + " out of range for " + TypeText(t));
  }
}

// Throws for a non-integer element, naming its role in the message.
std::int64_t GetInt(const Json& v, const char* what) {
  if (!v.IsInt())
    throw ProtocolError(std::string("parameter description: ") + what + " must be an integer");
  return v.AsInt();
}

}  // namespace

// ---- parameter descriptions ----

Json ParamDescToJson(const ParamDesc& p) {
  // Always nine elements in a fixed order; the literal is appended as a tenth only when
  // kFlagLiteral is set, which is what ParamDescFromJson expects.
  JsonArray a{Json::Int(static_cast<int>(p.type)),
              Json::Int(p.subtype),
              Json::Int(static_cast<int>(p.direction)),
              Json::Int(p.precision),
              Json::Int(p.scale),
              Json::Str(p.name),
              Json::Int(p.child_position),
              Json::Int(p.size),
              Json::Int(p.flags)};
  if ((p.flags & kFlagLiteral) != 0) a.push_back(Json::Str(p.literal));
  return Json::Arr(std::move(a));
}

ParamDesc ParamDescFromJson(const Json& v) {
  const JsonArray& a = v.AsArray();
  // Elements past the tenth, and a tenth without the literal flag, are ignored.
  if (a.size() < 9) throw ProtocolError("parameter description needs 9 elements");
  ParamDesc p;
  std::int64_t type = GetInt(a[0], "data type");
  std::int64_t direction = GetInt(a[2], "direction");
  // Type and subtype must fit a byte and direction must be 1 to 4 before the casts; precision,
  // scale, child position, size and flags are taken as they are.
  if (type < 0 || type > 255) throw ProtocolError("parameter description: bad data type");
  if (direction < 1 || direction > 4) throw ProtocolError("parameter description: bad direction");
  std::int64_t subtype = GetInt(a[1], "subtype");
  if (subtype < 0 || subtype > 255) throw ProtocolError("parameter description: bad subtype");
  p.type = static_cast<DataType>(type);
  p.subtype = static_cast<int>(subtype);
  p.direction = static_cast<Direction>(direction);
  p.precision = GetInt(a[3], "precision");
  p.scale = GetInt(a[4], "scale");
  if (!a[5].IsString()) throw ProtocolError("parameter description: name must be a string");
  p.name = a[5].AsString();
  p.child_position = GetInt(a[6], "child position");
  p.size = GetInt(a[7], "size");
  p.flags = GetInt(a[8], "flags");
  if ((p.flags & kFlagLiteral) != 0) {
    if (a.size() < 10 || !a[9].IsString())
      throw ProtocolError("parameter description: literal missing");
    p.literal = a[9].AsString();
  }
  return p;
}

Json ParamListToJson(const std::vector<ParamDesc>& params) {
  // The first element is the count, followed by one description per parameter, as in [2, desc,
  // desc].
  JsonArray a{Json::Int(static_cast<std::int64_t>(params.size()))};
  for (const ParamDesc& p : params) a.push_back(ParamDescToJson(p));
  return Json::Arr(std::move(a));
}

std::vector<ParamDesc> ParamListFromJson(const Json& v) {
  const JsonArray& a = v.AsArray();
  if (a.empty()) throw ProtocolError("parameter list needs a count");
  std::int64_t count = GetInt(a[0], "count");
  // The count must equal the number of descriptions exactly; an empty list is [0].
  if (count < 0 || static_cast<std::uint64_t>(count) != a.size() - 1) {
    throw ProtocolError("parameter list count does not match its elements");
  }
  std::vector<ParamDesc> out;
  for (std::size_t i = 1; i < a.size(); ++i) out.push_back(ParamDescFromJson(a[i]));
  return out;
}

// ---- strings ----

std::string EncodeFieldString(UStringView text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (; i < text.size() && text[i] < 0xFF; ++i) PutByte(out, text[i]);
  if (i < text.size()) {
    PutByte(out, 0xFF);
    for (; i < text.size(); ++i) {
      PutByte(out, text[i] >> 8);
      PutByte(out, text[i] & 0xFF);
    }
  }
  return out;
}

UString DecodeFieldString(std::string_view bytes) {
  UString out;
  std::size_t i = 0;
  // An FF byte can only be the switch, since the encoder never writes 0xFF as a one-byte unit.
  for (; i < bytes.size() && static_cast<unsigned char>(bytes[i]) != 0xFF; ++i) {
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]));
  }
  if (i < bytes.size()) {
    ++i;  // the FF switch byte
    // After the switch the bytes must pair up into whole 16-bit units.
    if ((bytes.size() - i) % 2 != 0) throw ProtocolError("string field ends inside a UTF-16 unit");
    for (; i < bytes.size(); i += 2) {
      out += static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                   static_cast<unsigned char>(bytes[i + 1]));
    }
  }
  return out;
}

// ---- writer ----

RowWriter::RowWriter(std::size_t inline_limit)
    : inline_limit_(inline_limit > choice::kMaxInlineField ? choice::kMaxInlineField
                                                           : inline_limit) {
  // The limit is capped at choice::kMaxInlineField and then raised to at least kMaxTiny + 1, which
  // is 32.
  if (inline_limit_ <= kMaxTiny) inline_limit_ = kMaxTiny + 1;
}

void RowWriter::AddNull() {
  PutByte(row_, kNullHeader);
  ++fields_;
}

void RowWriter::AddInt(std::int64_t v) {
  row_ += IntField(v);
  ++fields_;
}

void RowWriter::AddBool(bool v) {
  // A boolean is an empty tiny field whose flag bit holds the value: 60 for true, 20 for false.
  PutByte(row_, v ? (kTinyHeader | kPositiveBit) : kTinyHeader);
  ++fields_;
}

void RowWriter::AddDouble(double v) {
  row_ += RealField(std::bit_cast<std::uint64_t>(v), 8);
  ++fields_;
}

void RowWriter::AddSingle(float v) {
  row_ += RealField(std::bit_cast<std::uint32_t>(v), 4);
  ++fields_;
}

// The header and the inline bytes of a long value.
void RowWriter::AddLongHeader(std::string_view encoded) {
  // Up to inline_limit_ bytes travel in the row. A longer value gets the overflow header, with an
  // inline length equal to the limit.
  const bool overflows = encoded.size() > inline_limit_;
  PutByte(row_, overflows ? kOverflowHeader : kBigHeader);
  const std::size_t inline_bytes = overflows ? inline_limit_ : encoded.size();
  PutU16(row_, inline_bytes);
  row_ += encoded.substr(0, inline_bytes);
}

void RowWriter::AddLong(std::string_view encoded) {
  AddLongHeader(encoded);
  if (encoded.size() > inline_limit_) {
    // The view overload copies only the remainder and records offset 0; fields_ is still the
    // zero-based index of this field because it is incremented afterwards.
    overflows_.push_back(Overflow{fields_, std::string(encoded.substr(inline_limit_)), 0});
  }
  ++fields_;
}

// The moved overload keeps the whole string and records inline_limit_ as the offset where the
// remainder starts, so no copy is made.
void RowWriter::AddLong(std::string&& encoded) {
  AddLongHeader(encoded);
  if (encoded.size() > inline_limit_)
    overflows_.push_back(Overflow{fields_, std::move(encoded), inline_limit_});
  ++fields_;
}

void RowWriter::AddString(UStringView v) {
  std::string encoded = EncodeFieldString(v);
  // Encoded strings of at most 31 bytes go tiny with the flag clear, which DecodeField never takes
  // as Incomplete; longer ones take the long form even when they fit inline.
  if (encoded.size() <= kMaxTiny) {
    PutByte(row_, kTinyHeader | static_cast<unsigned>(encoded.size()));
    row_ += encoded;
    ++fields_;
    return;
  }
  AddLong(std::move(encoded));
}

void RowWriter::AddBlob(std::string_view bytes) {
  // An empty blob is the one-byte tiny field 20. Any other blob, however short, goes through
  // AddLong with a big or overflow header.
  if (bytes.empty()) {
    PutByte(row_, kTinyHeader);
    ++fields_;
    return;
  }
  AddLong(bytes);
}

void RowWriter::AddBlob(std::string&& bytes) {
  if (bytes.empty()) {
    PutByte(row_, kTinyHeader);
    ++fields_;
    return;
  }
  AddLong(std::move(bytes));
}

void RowWriter::AddJson(std::string_view json_text) {
  // The length is written as four bytes, high byte first, so it must fit in 32 bits.
  if (json_text.size() > 0xFFFFFFFFu) throw ProtocolError("JSON field longer than 4 GiB");
  PutByte(row_, kJsonHeader);
  const auto n = static_cast<std::uint64_t>(json_text.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    PutByte(row_, static_cast<unsigned>((n >> shift) & 0xFF));
  row_ += json_text;
  ++fields_;
}

void RowWriter::AddTimestamp(const Timestamp& v) {
  // The inner value is a complete integer field with its own header, optionally followed by four
  // nanosecond bytes, and the outer tiny header counts them all, at most 1 + 8 + 4 = 13. 300 ms
  // without nanoseconds gives 23 61 01 2C.
  std::string inner = IntField(v.milliseconds);
  if (v.nanoseconds) {
    for (int shift = 24; shift >= 0; shift -= 8) PutByte(inner, (*v.nanoseconds >> shift) & 0xFF);
  }
  PutByte(row_, kTinyHeader | static_cast<unsigned>(inner.size()));
  row_ += inner;
  ++fields_;
}

void RowWriter::AddDate(const WireDate& v) {
  // Packs the day into the low five bits, the month into the next four and the year above them,
  // which DecodeField unpacks with shifts of 9 and 5.
  AddInt(static_cast<std::int64_t>(v.year) * 512 + v.month * 32 + v.day);
}

void RowWriter::AddTime(const TimeOfDay& v) { AddInt(v.milliseconds); }

void RowWriter::AddCallback() {
  PutByte(row_, kCallbackHeader);
  ++fields_;
}

void RowWriter::Add(DataType type, const FieldValue& value) {
  // An empty value is written as null for every type, before any type check.
  if (std::holds_alternative<std::monostate>(value)) {
    AddNull();
    return;
  }
  if (IsIntegerType(type)) {
    const auto* v = std::get_if<std::int64_t>(&value);
    if (v == nullptr) Mismatch(type, "a non-integer value");
    CheckRange(type, *v);
    AddInt(*v);
  } else if (type == DataType::kDouble || type == DataType::kSingle) {
    double d = 0;
    if (const auto* dv = std::get_if<double>(&value)) {
      d = *dv;
    } else if (const auto* iv = std::get_if<std::int64_t>(&value)) {
      // An integer value is accepted for a floating-point type and converted to double first.
      d = static_cast<double>(*iv);
    } else {
      Mismatch(type, "a non-numeric value");
    }
    if (type == DataType::kDouble) {
      AddDouble(d);
    } else {
      AddSingle(static_cast<float>(d));
    }
  } else if (type == DataType::kBoolean) {
    const auto* v = std::get_if<bool>(&value);
    if (v == nullptr) Mismatch(type, "a non-boolean value");
    AddBool(*v);
  } else if (IsStringType(type)) {
    const auto* v = std::get_if<UString>(&value);
    if (v == nullptr) Mismatch(type, "a non-string value");
    AddString(*v);
  } else if (IsBlobType(type)) {
    const auto* v = std::get_if<Blob>(&value);
    if (v == nullptr) Mismatch(type, "a non-blob value");
    // The blob is passed as an lvalue, so the view overload copies any overflow remainder.
    AddBlob(v->bytes);
  } else if (type == DataType::kJsonValue) {
    const auto* v = std::get_if<JsonText>(&value);
    if (v == nullptr) Mismatch(type, "a non-JSON value");
    AddJson(v->text);
  } else if (type == DataType::kDateTime || type == DataType::kTimeStamp) {
    const auto* v = std::get_if<Timestamp>(&value);
    if (v == nullptr) Mismatch(type, "a non-timestamp value");
    AddTimestamp(*v);
  } else if (type == DataType::kDate) {
    const auto* v = std::get_if<WireDate>(&value);
    if (v == nullptr) Mismatch(type, "a non-date value");
    AddDate(*v);
  } else if (type == DataType::kTime) {
    const auto* v = std::get_if<TimeOfDay>(&value);
    if (v == nullptr) Mismatch(type, "a non-time value");
    AddTime(*v);
  } else if (type == DataType::kCallback) {
    if (!std::holds_alternative<CallbackPlaceholder>(value)) Mismatch(type, "a non-callback value");
    AddCallback();
  } else {
    // Any type not matched above cannot be encoded.
    throw ProtocolError(TypeText(type) + " cannot travel in a parameter row");
  }
}

// Cuts rest into pieces of piece_size, or of choice::kDefaultBlobPiece when it is 0. Every piece
// but the last has a positive count and the last a negative one, so 10 bytes in pieces of 4 give
// counts 4, 4, -2. Because the loop runs before testing, an empty rest still gives one piece of
// count 0.
std::vector<BinaryBlock> BlobPieces(std::string_view rest, std::size_t piece_size, bool padded) {
  if (piece_size == 0) piece_size = choice::kDefaultBlobPiece;
  std::vector<BinaryBlock> pieces;
  std::size_t pos = 0;
  do {
    std::size_t n = rest.size() - pos < piece_size ? rest.size() - pos : piece_size;
    BinaryBlock b;
    b.payload.assign(rest.substr(pos, n));
    pos += n;
    const auto len = static_cast<std::int64_t>(n);
    b.count = pos < rest.size() ? len : -len;
    b.padded = padded;
    pieces.push_back(std::move(b));
  } while (pos < rest.size());
  return pieces;
}

// ---- reader ----

RawField RowReader::NextRaw() {
  // At least the header byte must remain.
  if (pos_ >= row_.size()) throw ProtocolError("row ends before the expected field");
  const auto header = static_cast<unsigned char>(row_[pos_]);
  // left counts the bytes after the header and is checked before any length is read, so no read
  // passes the end.
  const std::size_t left = row_.size() - pos_ - 1;
  RawField f;
  std::size_t len = 0;
  std::size_t skip = 1;
  // Null is any header with the high bit set, not only 0xC0.
  if ((header & 0x80) != 0) {
    f.form = RawField::Form::kNull;
  } else if ((header & 0x20) != 0) {  // 0x20..0x3F and 0x60..0x7F
    f.form = RawField::Form::kTiny;
    f.flag = (header & kPositiveBit) != 0;
    // Tiny takes its length from the low five bits and its flag from 0x40; for example, 62 is a
    // non-negative field of two bytes.
    len = header & 0x1F;
  } else if (header == kCallbackHeader) {
    f.form = RawField::Form::kCallback;
  } else if (header == kBigHeader || header == kOverflowHeader) {
    f.form = header == kBigHeader ? RawField::Form::kBig : RawField::Form::kOverflow;
    if (left < 2) throw ProtocolError("row ends inside a field header");
    len = (static_cast<std::size_t>(static_cast<unsigned char>(row_[pos_ + 1])) << 8) |
          static_cast<unsigned char>(row_[pos_ + 2]);
    skip = 3;
  } else if (header == kJsonHeader) {
    f.form = RawField::Form::kJson;
    if (left < 4) throw ProtocolError("row ends inside a field header");
    for (std::size_t i = 1; i <= 4; ++i)
      len = (len << 8) | static_cast<unsigned char>(row_[pos_ + i]);
    skip = 5;
  } else {
    throw ProtocolError("unsupported field header " + std::to_string(header) + " at byte " +
                        std::to_string(pos_));
  }
  // The body must lie entirely within the row. pos_ + skip is inside the row here, so the
  // subtraction cannot wrap.
  if (len > row_.size() - pos_ - skip) throw ProtocolError("row ends inside a field");
  f.bytes = row_.substr(pos_ + skip, len);
  // Advances past the header and the body, so successive calls walk the row one field at a time.
  pos_ += skip + len;
  return f;
}

FieldValue RowReader::Next(DataType type) { return DecodeField(type, NextRaw()); }

// Turns the fully assembled bytes of an overflowed string or blob into its value; no other type
// can continue.
FieldValue DecodeCompleted(DataType type, std::string_view encoded) {
  if (IsStringType(type)) return DecodeFieldString(encoded);
  if (IsBlobType(type)) return Blob{std::string(encoded)};
  throw ProtocolError(TypeText(type) + " cannot continue through more_blob");
}

FieldValue DecodeCompleted(DataType type, std::string&& encoded) {
  // A blob takes the moved bytes as they are; a string is decoded from a view of them.
  if (IsBlobType(type)) return Blob{std::move(encoded)};
  return DecodeCompleted(type, std::string_view(encoded));
}

FieldValue DecodeField(DataType type, const RawField& f) {
  using Form = RawField::Form;
  // A null field decodes to an empty value whatever the type.
  if (f.form == Form::kNull) return std::monostate{};
  // Narrow integers are range-checked on the way in as well as on the way out.
  if (IsIntegerType(type)) {
    std::int64_t v = DecodeInt(f);
    CheckRange(type, v);
    return v;
  }
  switch (type) {
    case DataType::kBoolean:
      if (f.form != Form::kTiny) throw ProtocolError("a boolean field must be a tiny field");
      return f.flag;
    case DataType::kDouble:
      return std::bit_cast<double>(RealBits(f, 8));
    case DataType::kSingle:
      // A single is widened to double for the returned value.
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(RealBits(f, 4))));
    case DataType::kJsonValue:
      if (f.form != Form::kJson) throw ProtocolError("a JSON field must have the JSON header");
      return JsonText{std::string(f.bytes)};
    case DataType::kDateTime:
    case DataType::kTimeStamp: {
      if (f.form != Form::kTiny) throw ProtocolError("a timestamp field must be a tiny field");
      std::size_t used = 0;
      Timestamp t;
      t.milliseconds = DecodeInnerInt(f.bytes, &used);
      std::string_view rest = f.bytes.substr(used);
      // After the milliseconds, either nothing or exactly four nanosecond bytes may follow.
      if (rest.size() == 4) {
        std::uint32_t ns = 0;
        for (char c : rest) ns = (ns << 8) | static_cast<unsigned char>(c);
        t.nanoseconds = ns;
      } else if (!rest.empty()) {
        throw ProtocolError("a timestamp field has stray bytes");
      }
      return t;
    }
    case DataType::kDate: {
      std::int64_t v = DecodeInt(f);
      // The range check keeps the shifts on a non-negative value within int.
      if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<int>::max())) {
        throw ProtocolError("date field out of range");
      }
      // The year comes from bits 9 and up, the month from bits 5 to 8 and the day from bits 0 to
      // 4.
      return WireDate{static_cast<int>(v >> 9), static_cast<int>((v >> 5) & 15),
                      static_cast<int>(v & 31)};
    }
    case DataType::kTime:
      return TimeOfDay{DecodeInt(f)};
    case DataType::kCallback:
      if (f.form != Form::kCallback)
        throw ProtocolError("a callback field must be the placeholder");
      return CallbackPlaceholder{};
    default:
      break;
  }
  if (IsStringType(type) || IsBlobType(type)) {
    // The overflow form means more bytes follow, and so does a tiny field with its flag set when
    // choice::kTinyMoreFollowsIsOverflow is set. The inline bytes are then returned as Incomplete
    // for the caller to complete.
    const bool more = f.form == Form::kOverflow ||
                      (choice::kTinyMoreFollowsIsOverflow && f.form == Form::kTiny && f.flag);
    if (more) return Incomplete{std::string(f.bytes)};
    // Null is handled above; JSON and callback forms are rejected for strings and blobs.
    if (f.form != Form::kTiny && f.form != Form::kBig) {
      throw ProtocolError("a string or blob field must be a tiny or big field");
    }
    return DecodeCompleted(type, f.bytes);
  }
  throw ProtocolError(TypeText(type) + " cannot travel in a parameter row");
}

}  // namespace norvane::remote
