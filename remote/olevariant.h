// Variant streams: the bytes inside OleVariant (type 35) and some blob (type 33)
// fields. A null variant is the null field itself, not a stream.
//
//   03 + Int64 LE byte count + bytes              a byte array (a data packet)
//   02 + Int32 LE variant type + value            any other variant
//
// Values are little-endian: SmallInt 2 bytes, Integer 4, Single 4, Double 8, Currency 8
// (the value times 10,000), Date 8 (a TDateTime), OLE string (Int32 LE character count
// + UTF-16LE), Boolean 2 (FFFF true), ShortInt 1, Byte 1, Word 2, LongWord 4, Int64 8.
// Arrays (type | 0x2000): Int32 dimension count, the low bounds, the high bounds;
// then for scalar elements an Int32 byte count and the raw elements, for variant
// elements (0x200C) each element in the variant form without the 02 header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtl/ustring.h"

namespace norvane::remote {

enum VarType : std::uint16_t {
  kVarEmpty = 0,
  kVarNull = 1,
  kVarSmallInt = 2,
  kVarInteger = 3,
  kVarSingle = 4,
  kVarDouble = 5,
  kVarCurrency = 6,
  kVarDate = 7,
  kVarOleStr = 8,
  kVarBoolean = 11,
  kVarVariant = 12,
  kVarShortInt = 16,
  kVarByte = 17,
  kVarWord = 18,
  kVarLongWord = 19,
  kVarInt64 = 20,
  kVarArray = 0x2000,
};

struct OleVariant {
  std::uint16_t type = kVarEmpty;
  // SmallInt, Integer, ShortInt, Byte, Word, LongWord, Int64; Boolean as 0/1;
  // Currency as its raw value (times 10,000).
  std::int64_t integer = 0;
  double real = 0;  // Single, Double, Date
  UString text;     // OLE string
  // Arrays: (low, high) per dimension; the elements of a variant array, or the raw
  // little-endian elements of a scalar array.
  std::vector<std::pair<std::int32_t, std::int32_t>> bounds;
  std::vector<OleVariant> elements;
  std::string raw_elements;

  static OleVariant Int(std::int64_t v, std::uint16_t type = kVarInteger);
  static OleVariant Real(double v, std::uint16_t type = kVarDouble);
  static OleVariant String(UString v);
  static OleVariant Boolean(bool v);

  friend bool operator==(const OleVariant&, const OleVariant&) = default;
};

// What a variant stream holds: a data packet (byte array) or another variant.
struct VariantStream {
  bool is_packet = false;
  std::string packet;  // when is_packet
  OleVariant value;    // otherwise
};

std::string EncodePacketStream(std::string_view packet);
// The same, turning the packet's own string into the stream (the header goes in front of
// the bytes where they are; no second packet-sized string).
std::string EncodePacketStream(std::string&& packet);
std::string EncodeVariantStream(const OleVariant& value);
// Throws ProtocolError on a truncated or unknown stream. Trailing bytes are ignored.
VariantStream DecodeVariantStream(std::string_view bytes);
// The same, taking the stream over: a data packet is the stream's own string with the
// header taken off, not a copy.
VariantStream DecodeVariantStream(std::string&& bytes);

}  // namespace norvane::remote
