// Binary row fields: every field encoding, both directions, and bad rows.
#include "remote/row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "remote/protocol_error.h"
#include "remote/test_bytes.h"

namespace norvane::remote {
namespace {

using testing::Hex;
using testing::ToHex;

// One row of the round-trip table: the value is encoded under `type` and must give exactly `hex`,
// and decoding `hex` must give the value back.
struct FieldCase {
  const char* name;
  DataType type;
  FieldValue value;
  std::string hex;
};

// Integers keep only the bytes needed for their magnitude, and the header bit 0x40 marks a
// non-negative value. So 300 becomes 62 01 2C (0x012C), and -300 keeps the same bytes under header
// 22. Time 10:30 is 10.5 × 3,600,000 = 37,800,000 = 0x0240C840. A datetime wraps an integer field
// inside a tiny field, and the four bytes after it hold the nanoseconds.
const std::vector<FieldCase> kFields = {
    {"int 0", DataType::kInteger, std::int64_t{0}, "60"},
    {"int 1", DataType::kInteger, std::int64_t{1}, "61 01"},
    {"int 300", DataType::kInteger, std::int64_t{300}, "62 01 2C"},
    {"int -1", DataType::kInteger, std::int64_t{-1}, "21 01"},
    {"int -300", DataType::kInteger, std::int64_t{-300}, "22 01 2C"},
    {"int max", DataType::kInteger, std::int64_t{2147483647}, "64 7F FF FF FF"},
    {"int min", DataType::kInteger, std::int64_t{-2147483648LL}, "24 80 00 00 00"},
    {"int64 2^32", DataType::kInt64, std::int64_t{4294967296LL}, "65 01 00 00 00 00"},
    {"int64 min", DataType::kInt64, INT64_MIN, "28 80 00 00 00 00 00 00 00"},
    {"smallint -5", DataType::kSmallInt, std::int64_t{-5}, "21 05"},
    {"double 0.0", DataType::kDouble, 0.0, "60"},
    {"double -0.0", DataType::kDouble, -0.0, "21 80"},
    {"double 1.0", DataType::kDouble, 1.0, "62 3F F0"},
    {"double 1.5", DataType::kDouble, 1.5, "62 3F F8"},
    {"double 100.0", DataType::kDouble, 100.0, "62 40 59"},
    {"double -2.5", DataType::kDouble, -2.5, "22 C0 04"},
    {"double 0.1", DataType::kDouble, 0.1, "68 3F B9 99 99 99 99 99 9A"},
    {"double -1234.5678", DataType::kDouble, -1234.5678, "28 C0 93 4A 45 6D 5C FA AD"},
    {"single 1.0", DataType::kSingle, 1.0, "62 3F 80"},
    {"single -2.5", DataType::kSingle, -2.5, "22 C0 20"},
    {"true", DataType::kBoolean, true, "60"},
    {"false", DataType::kBoolean, false, "20"},
    {"empty string", DataType::kString, UString(), "20"},
    {"abc", DataType::kString, UString(u"abc"), "23 61 62 63"},
    {"Sao", DataType::kString, UString(u"S\u00E3o"), "23 53 E3 6F"},
    {"y-diaeresis switches", DataType::kString, UString(u"\u00FF"), "23 FF 00 FF"},
    {"a euro", DataType::kString, UString(u"a\u20AC"), "24 61 FF 20 AC"},
    {"BCD as text", DataType::kBcd, UString(u"12.50"), "25 31 32 2E 35 30"},
    {"null string", DataType::kString, std::monostate{}, "C0"},
    {"null int", DataType::kInteger, std::monostate{}, "C0"},
    {"blob 3 bytes", DataType::kBlob, Blob{"\x01\x02\x03"}, "10 00 03 01 02 03"},
    {"blob empty", DataType::kBlob, Blob{""}, "20"},
    {"olevariant bytes", DataType::kOleVariant, Blob{std::string("\x02\x00", 2)}, "10 00 02 02 00"},
    {"json", DataType::kJsonValue, JsonText{"{\"a\":1}"}, "40 00 00 00 07 7B 22 61 22 3A 31 7D"},
    {"datetime 2024-01-15 10:30", DataType::kDateTime, Timestamp{1705314600000LL, std::nullopt},
     "27 66 01 8D 0C AB C4 40"},
    {"timestamp with nanoseconds", DataType::kTimeStamp, Timestamp{1, 5u}, "26 61 01 00 00 00 05"},
    {"date 2024-01-15", DataType::kDate, WireDate{2024, 1, 15}, "63 0F D0 2F"},
    {"time 10:30", DataType::kTime, TimeOfDay{37800000}, "64 02 40 C8 40"},
    {"callback", DataType::kCallback, CallbackPlaceholder{}, "02"},
};

// Each case gets a fresh writer, so the expected hex is exactly one field with nothing before it.
TEST(RowField, EncodeTable) {
  for (const auto& c : kFields) {
    RowWriter w;
    w.Add(c.type, c.value);
    EXPECT_EQ(ToHex(w.bytes()), ToHex(Hex(c.hex))) << c.name;
  }
}

// AtEnd after a single Next shows that the decoder used up the whole encoding and left no stray
// bytes.
TEST(RowField, DecodeTable) {
  for (const auto& c : kFields) {
    RowReader r(Hex(c.hex));
    FieldValue v = r.Next(c.type);
    EXPECT_TRUE(r.AtEnd()) << c.name;
    // Doubles are checked apart from the rest because -0.0 == 0.0 under ==, so variant equality
    // alone would accept the "double -0.0" case decoded as +0.0. The signbit check catches that.
    if (const auto* d = std::get_if<double>(&v)) {
      const double want = std::get<double>(c.value);
      EXPECT_EQ(*d, want) << c.name;
      EXPECT_EQ(std::signbit(*d), std::signbit(want)) << c.name;
    } else {
      EXPECT_TRUE(v == c.value) << c.name;
    }
  }
}

// Forty bytes is more than the 31-byte tiny limit, so the string takes the 10 hh ll header, here
// with length 0x0028.
TEST(RowField, FortyCharacterStringUsesTheBigHeader) {
  const UString s(40, u'x');
  RowWriter w;
  w.AddString(s);
  EXPECT_EQ(w.bytes(), Hex("10 00 28") + std::string(40, 'x'));
  RowReader r(w.bytes());
  EXPECT_EQ(std::get<UString>(r.Next(DataType::kString)), s);
}

// 'abc' and a null go out as a request row, and the reply row holds a null and the reversed
// string. Fields come back in row order, so each Next must be given the type of its own position.
TEST(Row, WorkedReverseStringRows) {
  RowWriter request;
  request.Add(DataType::kString, UString(u"abc"));
  request.Add(DataType::kString, std::monostate{});
  EXPECT_EQ(request.bytes(), Hex("23 61 62 63 C0"));
  EXPECT_EQ(request.field_count(), 2u);

  // A null field (C0) decodes to monostate under a String type.
  RowReader reply(Hex("C0 23 63 62 61"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(reply.Next(DataType::kString)));
  EXPECT_EQ(std::get<UString>(reply.Next(DataType::kString)), u"cba");
  EXPECT_TRUE(reply.AtEnd());
}

// The string encodes to 70,000 one-byte characters, then FF, then 20 AC: 70,003 bytes in all. With
// the default inline limit of 65,535, the rest holds 70,003 - 65,535 = 4,468 bytes.
TEST(Row, OverflowingStringSplitsIntoInlinePartAndPiecesThatRoundTrip) {
  UString text(70000, u'a');
  text += u"\u20AC";  // switches to UTF-16 at the end: 70000 + 1 + 2 bytes
  RowWriter w;
  w.AddInt(7);
  w.AddString(text);
  ASSERT_EQ(w.overflows().size(), 1u);
  EXPECT_EQ(w.overflows()[0].ordinal, 1u);
  // Offset 2 skips the integer field 61 07. The overflow header 50 FF FF carries the inline length
  // 65,535.
  EXPECT_EQ(w.bytes().substr(2, 3), Hex("50 FF FF"));
  EXPECT_EQ(w.overflows()[0].rest().size(), 70003u - 65535u);

  // The reader only sees the inline head, so the second field decodes as Incomplete and the row
  // still ends cleanly.
  RowReader r(w.bytes());
  EXPECT_EQ(std::get<std::int64_t>(r.Next(DataType::kInteger)), 7);
  FieldValue v = r.Next(DataType::kString);
  ASSERT_TRUE(std::holds_alternative<Incomplete>(v));
  EXPECT_TRUE(r.AtEnd());

  // Pieces split a UTF-16 unit on purpose (odd piece size); the last one is <= 0.
  std::vector<BinaryBlock> pieces = BlobPieces(w.overflows()[0].rest(), 1001);
  ASSERT_GT(pieces.size(), 1u);
  // The reassembled encoding is the inline head followed by each piece's payload in order.
  std::string all = std::get<Incomplete>(v).head;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Every piece but the last has a positive count, and the last one's count is zero or negative.
    EXPECT_EQ(pieces[i].count > 0, i + 1 < pieces.size()) << i;
    all += pieces[i].payload;
  }
  EXPECT_EQ(std::get<UString>(DecodeCompleted(DataType::kString, all)), text);
  // The rvalue overload of DecodeCompleted must give the same string as the view overload.
  EXPECT_EQ(std::get<UString>(DecodeCompleted(DataType::kString, std::string(all))), text);
  // A blob's bytes taken over are the blob.
  EXPECT_EQ(std::get<Blob>(DecodeCompleted(DataType::kOleVariant, std::string(all))).bytes, all);
  EXPECT_EQ(std::get<Blob>(DecodeCompleted(DataType::kBlob, std::string(all))).bytes, all);
  // Only string and blob types can be completed, so an Integer type throws.
  EXPECT_THROW(DecodeCompleted(DataType::kInteger, std::string(all)), ProtocolError);
}

// A limit of 100 overflows a 150-byte blob: the header 50 00 64 carries the 100 inline bytes, and
// 50 bytes stay in the rest.
TEST(Row, SmallInlineLimitOverflowsBlobsToo) {
  RowWriter w(100);
  w.AddBlob(std::string(150, 'b'));
  EXPECT_EQ(w.bytes().substr(0, 3), Hex("50 00 64"));
  EXPECT_EQ(w.overflows().at(0).rest(), std::string(50, 'b'));
  // An empty rest still gives one piece, the final one, with count 0.
  EXPECT_EQ(BlobPieces("", 10).size(), 1u);
  EXPECT_EQ(BlobPieces("", 10)[0].count, 0);
}

// A blob handed over whole (a data packet) gives the same row and the same rest as one
// that is copied, around the inline limit and for the empty blob.
TEST(Row, BlobTakenOverWritesWhatACopiedBlobWrites) {
  // The sizes cover the edges. 0 and 1 are tiny. 31 is the last tiny size, and 32 is the first big
  // one. 100 is the largest that fits inline, 101 is the first that overflows, and 5,000 overflows
  // far past the limit.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32},
                                 std::size_t{100}, std::size_t{101}, std::size_t{5000}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The pattern i*7+3 makes the bytes differ from one another, so a misplaced or dropped byte
    // changes the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    RowWriter copied(100), taken(100);
    // A leading null makes the blob field ordinal 1, which lets the test check the ordinal.
    copied.AddNull();
    copied.AddBlob(std::string_view(bytes));
    taken.AddNull();
    taken.AddBlob(std::string(bytes));
    EXPECT_EQ(taken.bytes(), copied.bytes());
    EXPECT_EQ(taken.field_count(), 2u);
    ASSERT_EQ(taken.overflows().size(), copied.overflows().size());
    ASSERT_EQ(taken.overflows().size(), size > 100 ? 1u : 0u);
    if (size <= 100) continue;
    EXPECT_EQ(taken.overflows()[0].ordinal, 1u);
    EXPECT_EQ(taken.overflows()[0].rest(), copied.overflows()[0].rest());
    // Offset 4 skips the C0 null and the 3-byte overflow header. The inline part plus the rest
    // must equal the original bytes.
    EXPECT_EQ(std::string(taken.bytes().substr(4)) + std::string(taken.overflows()[0].rest()),
              bytes);
    // After TakeOverflows, the handed vector owns the overflow and the writer's own list is empty.
    const std::vector<RowWriter::Overflow> handed = taken.TakeOverflows();
    EXPECT_EQ(handed.at(0).rest(), std::string_view(bytes).substr(100));
    EXPECT_TRUE(taken.overflows().empty());
  }
}

// Decoding accepts an overflow header that carries only a few inline bytes, and gives them back as
// the Incomplete head.
TEST(Row, DecodeAcceptsOverflowHeaderInput) {
  RowReader r(Hex("50 00 02 61 62"));
  EXPECT_EQ(std::get<Incomplete>(r.Next(DataType::kString)).head, "ab");
  RowReader blob(Hex("50 00 01 FF"));
  EXPECT_EQ(std::get<Incomplete>(blob.Next(DataType::kBlob)).head, "\xFF");
}

// Each case must throw ProtocolError. Truncated lengths, unknown headers and values that do not
// fit the type must never read past the row or wrap around.
TEST(Row, BadRowsThrow) {
  struct Case {
    const char* name;
    DataType type;
    std::string hex;
  };
  // Two cases need a note. Eight bytes 80 00… with the non-negative flag would be 2^63, one past
  // INT64_MAX, although the same bytes with the flag clear decode to INT64_MIN. 22 FF 00 switches
  // to UTF-16 and then ends halfway through a unit.
  const std::vector<Case> cases = {
      {"empty row", DataType::kString, ""},
      {"tiny truncated", DataType::kString, "23 61 62"},
      {"big header truncated", DataType::kString, "10 00"},
      {"big body truncated", DataType::kBlob, "10 00 05 01"},
      {"json length truncated", DataType::kJsonValue, "40 00 00 00"},
      {"json body truncated", DataType::kJsonValue, "40 FF FF FF FF 7B"},
      {"unknown header", DataType::kString, "08 00"},
      {"zero-terminated string header", DataType::kString, "00"},
      {"int of 9 bytes", DataType::kInt64, "69 01 02 03 04 05 06 07 08 09"},
      {"int64 positive overflow", DataType::kInt64, "68 80 00 00 00 00 00 00 00"},
      {"Integer out of Int32", DataType::kInteger, "65 01 00 00 00 00"},
      {"double of 9 bytes", DataType::kDouble, "69 01 02 03 04 05 06 07 08 09"},
      {"string ends inside a unit", DataType::kString, "22 FF 00"},
      {"json type with string header", DataType::kJsonValue, "23 61 62 63"},
      {"timestamp with stray bytes", DataType::kDateTime, "23 61 01 00"},
      {"table type in a row", DataType::kTable, "60"},
  };
  for (const auto& c : cases) {
    RowReader r(Hex(c.hex));
    EXPECT_THROW((void)r.Next(c.type), ProtocolError) << c.name;
  }
}

// Each Add here throws: a kind that does not match the type, an integer of 2^40 for Integer, 256
// for Byte, and a Table type.
TEST(Row, EncodeRefusesValuesThatDoNotFitTheType) {
  RowWriter w;
  EXPECT_THROW(w.Add(DataType::kString, std::int64_t{1}), ProtocolError);
  EXPECT_THROW(w.Add(DataType::kInteger, std::int64_t{1} << 40), ProtocolError);
  EXPECT_THROW(w.Add(DataType::kByte, std::int64_t{256}), ProtocolError);
  EXPECT_THROW(w.Add(DataType::kTable, Blob{}), ProtocolError);
  // Failed Adds write no partial bytes into the row.
  EXPECT_TRUE(w.bytes().empty());
}

// The list is written as a count followed by one array per parameter. The tenth element, the
// literal, appears only on the entry that has flag 512.
TEST(ParamDesc, PreparedParameterListRoundTrips) {
  std::vector<ParamDesc> params = {
      {DataType::kString, 0, Direction::kIn, 0, 0, u"Value", 0, 0, 0, u""},
      {DataType::kJsonValue, kSubtypeUserObjectJson, Direction::kIn, 0, 0, u"Sender", 0, 0, 0, u""},
      {DataType::kBlob, 0, Direction::kInOut, 0, 0, u"OwnerData", 0, 0, kFlagValueClass, u""},
      {DataType::kString, 0, Direction::kReturn, 0, 0, u"ReturnParameter", 0, 0, kFlagLiteral,
       u"lit"},
  };
  Json j = ParamListToJson(params);
  EXPECT_EQ(WriteJson(j),
            R"([4,[26,0,1,0,0,"Value",0,0,0],[37,40,1,0,0,"Sender",0,0,0],)"
            R"([33,0,3,0,0,"OwnerData",0,0,256],[26,0,4,0,0,"ReturnParameter",0,0,512,"lit"]])");
  EXPECT_EQ(ParamListFromJson(j), params);
  // A count that disagrees with the number of descriptions throws, and so does a direction outside
  // 1–4 or a name that is not a string.
  EXPECT_THROW(ParamListFromJson(ParseJson(R"([2,[26,0,1,0,0,"Value",0,0,0]])")), ProtocolError);
  EXPECT_THROW(ParamDescFromJson(ParseJson(R"([26,0,9,0,0,"Value",0,0,0])")), ProtocolError);
  EXPECT_THROW(ParamDescFromJson(ParseJson(R"([26,0,1,0,0,5,0,0,0])")), ProtocolError);
}

}  // namespace
}  // namespace norvane::remote
