// Variant streams inside OleVariant and blob fields.
#include "remote/olevariant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/protocol_error.h"
#include "remote/test_bytes.h"

namespace norvane::remote {
namespace {

using testing::Hex;
using testing::ToHex;

// Each value is encoded and compared byte for byte, then decoded with "trailing" appended and
// compared through the defaulted ==, which shows that decoding stops at the value's end.
TEST(OleVariant, ByteExactTable) {
  // One dimension from 0 to 1 gives two elements, each written as a body without the 02 form byte.
  OleVariant array;
  array.type = kVarArray | kVarVariant;
  array.bounds = {{0, 1}};
  array.elements = {OleVariant::Int(5), OleVariant::String(u"ab")};
  // Bounds 0..2 and three raw bytes. EncodeBody writes the raw bytes after their count without
  // checking them against the bounds.
  OleVariant bytes;
  bytes.type = kVarArray | kVarByte;
  bytes.bounds = {{0, 2}};
  bytes.raw_elements = "xyz";
  struct Case {
    const char* name;
    OleVariant value;
    std::string hex;
  };
  // The null case uses integer 0 because DecodeBody leaves `integer` at 0 for Null; any other
  // value would make == fail on the way back.
  const std::vector<Case> cases = {
      {"unassigned", OleVariant{}, "02 00 00 00 00"},
      {"integer 5", OleVariant::Int(5), "02 03 00 00 00 05 00 00 00"},
      {"string ab", OleVariant::String(u"ab"), "02 08 00 00 00 02 00 00 00 61 00 62 00"},
      {"null", OleVariant::Int(0, kVarNull), "02 01 00 00 00"},
      {"smallint -2", OleVariant::Int(-2, kVarSmallInt), "02 02 00 00 00 FE FF"},
      {"boolean true", OleVariant::Boolean(true), "02 0B 00 00 00 FF FF"},
      {"double 1.0", OleVariant::Real(1.0), "02 05 00 00 00 00 00 00 00 00 00 F0 3F"},
      {"int64 2^32", OleVariant::Int(4294967296LL, kVarInt64),
       "02 14 00 00 00 00 00 00 00 01 00 00 00"},
      {"variant array", array,
       "02 0C 20 00 00 01 00 00 00 00 00 00 00 01 00 00 00"
       " 03 00 00 00 05 00 00 00 08 00 00 00 02 00 00 00 61 00 62 00"},
      {"byte array", bytes,
       "02 11 20 00 00 01 00 00 00 00 00 00 00 02 00 00 00 03 00 00 00 78 79 7A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(EncodeVariantStream(c.value)), ToHex(Hex(c.hex))) << c.name;
    VariantStream back = DecodeVariantStream(Hex(c.hex) + "trailing");
    EXPECT_FALSE(back.is_packet) << c.name;
    EXPECT_EQ(back.value, c.value) << c.name;
  }
}

// 4 + 300 = 304 bytes, which is 0x130, so the size field starts with 30 01.
TEST(OleVariant, DataPacketForm) {
  const std::string packet = "\x96\x19\xE0\xBD" + std::string(300, 'p');
  const std::string stream = EncodePacketStream(packet);
  EXPECT_EQ(stream.substr(0, 9), Hex("03 30 01 00 00 00 00 00 00"));
  VariantStream back = DecodeVariantStream(stream);
  ASSERT_TRUE(back.is_packet);
  EXPECT_EQ(back.packet, packet);
  // The packet's own string made into the stream: the same bytes, for packets with and
  // without spare room behind them.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{70000}}) {
    const std::string p(size, 'q');
    std::string fitted = p;
    // Asks to drop spare capacity, so the header insert in EncodePacketStream(std::string&&) has
    // to reallocate. The loop compares that path with the view path, including size 0.
    fitted.shrink_to_fit();
    EXPECT_EQ(EncodePacketStream(std::move(fitted)), EncodePacketStream(std::string_view(p)))
        << size;
  }
  // A copy with its usual capacity gives the same stream as the view overload.
  EXPECT_EQ(EncodePacketStream(std::string(packet)), stream);
}

// A stream taken over reads as the same stream read in place: the packet without its
// header and without trailing bytes, other variants as they are; a cut stream throws.
TEST(OleVariant, StreamTakenOverReadsAsTheSameStream) {
  // The 70000-byte packet goes past 16-bit sizes, so the 8-byte size field carries more than two
  // significant bytes.
  const std::string packet = "\x96\x19\xE0\xBD" + std::string(70000, 'p');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"packet", EncodePacketStream(packet)},
      {"packet with trailing bytes", EncodePacketStream(packet) + "trailing"},
      {"empty packet", EncodePacketStream(std::string_view())},
      {"string variant", EncodeVariantStream(OleVariant::String(u"ab"))},
      {"empty form", Hex("01")},
  };
  for (const auto& [name, stream] : cases) {
    SCOPED_TRACE(name);
    const VariantStream viewed = DecodeVariantStream(std::string_view(stream));
    // A copy is passed so that the rvalue overload takes it over while `stream` stays intact for
    // the next case.
    const VariantStream taken = DecodeVariantStream(std::string(stream));
    EXPECT_EQ(taken.is_packet, viewed.is_packet);
    EXPECT_EQ(taken.packet, viewed.packet);
    EXPECT_EQ(taken.value, viewed.value);
  }
  // resize in the rvalue overload cuts the trailing "x" off, so the packet equals the original.
  EXPECT_EQ(DecodeVariantStream(EncodePacketStream(packet) + "x").packet, packet);
  std::string cut = EncodePacketStream(packet);
  // One byte short: Bytes throws before any erase touches the string.
  cut.pop_back();
  EXPECT_THROW(DecodeVariantStream(std::move(cut)), ProtocolError);
  // An empty string goes to the view overload, which throws for an empty stream.
  EXPECT_THROW(DecodeVariantStream(std::string()), ProtocolError);
}

TEST(OleVariant, EmptyFormReadsAsUnassigned) {
  // Form 01 yields a default OleVariant, which is type kVarEmpty with every other field at its
  // default.
  VariantStream v = DecodeVariantStream(Hex("01"));
  EXPECT_FALSE(v.is_packet);
  EXPECT_EQ(v.value.type, kVarEmpty);
}

TEST(OleVariant, BadStreamsThrow) {
  // Each stream stops at a different check: Need for the packet count, n > left()/2 for the
  // string, LE for the short integer, ScalarWidth 0 for type 14, the count bound for an array of
  // 2^31 elements with no bytes left, and dims == 0 for the last case.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"unknown form", "04 00 00 00 00"},
      {"packet count beyond bytes", "03 FF FF FF FF FF FF FF 7F 00"},
      {"string count beyond bytes", "02 08 00 00 00 FF FF FF 7F 61 00"},
      {"truncated integer", "02 03 00 00 00 05 00"},
      {"unknown type", "02 0E 00 00 00"},
      {"array larger than stream", "02 0C 20 00 00 01 00 00 00 00 00 00 00 FF FF FF 7F"},
      {"array without dimensions", "02 0C 20 00 00 00 00 00 00"},
  };
  for (const auto& [name, hex] : cases)
    EXPECT_THROW(DecodeVariantStream(Hex(hex)), ProtocolError) << name;
}

}  // namespace
}  // namespace norvane::remote
