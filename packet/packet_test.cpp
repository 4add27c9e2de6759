// Data packets: packets of known bytes, byte for byte, every value encoding both
// ways, long names, malformed packets and writer misuse.
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "packet/fuzz_columns.h"

namespace norvane::packet {
namespace {

// "96 19 E0 BD" -> the bytes. Spaces, newlines and '|' are ignored.
std::string Hex(std::string_view hex) {
  // Pairs hex digits into bytes, high nibble first. `hi` is -1 while no high nibble is pending, so
  // a lone last digit is dropped. Separators are skipped so that the packet constants can be laid
  // out in rows.
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '|') continue;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

// Upper-case hex with one space between bytes. The tests compare ToHex of both sides so that a
// failing EXPECT_EQ prints two readable byte lists instead of raw binary strings.
std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Reads from a heap block of exactly the packet's size, so that AddressSanitizer sees any
// read past the end (a std::string would hide it in its spare capacity).
Packet ReadExact(std::string_view bytes, const std::vector<Column>* columns = nullptr) {
  // An empty packet still gets a one-byte block so that the allocation is never of size zero. The
  // view passed on has the true size 0, so the reader sees no bytes.
  std::unique_ptr<char[]> block(new char[bytes.size() == 0 ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  // The view covers exactly the block. Any read at or past bytes.size() touches memory outside the
  // allocation, where a sanitizer can catch it.
  return ReadPacket(std::string_view(block.get(), bytes.size()), columns);
}

// --- packets of known bytes ---------------------------------------------------------
// A first packet with metadata and two rows of (ID, NAME), the one-row continuation that
// follows it, and a delta with one change of each kind (update, insert, delete).

const char* const kTwoRowsFirstPacket =
    "96 19 E0 BD 01 00 00 00 18 00 00 00 02 00 02 00"
    "00 00 03 00 00 00 65 00 02 49 44 04 00 01 00 04"
    "00 01 00 09 50 52 4F 56 46 4C 41 47 53 01 00 01"
    "80 07 04 4E 41 4D 45 01 00 49 00 00 00 01 00 05"
    "57 49 44 54 48 04 00 01 00 14 00 00 00 01 00 0B"
    "50 52 49 4D 41 52 59 5F 4B 45 59 02 00 82 00 01"
    "00 00 00 01 00 00 00 01 00 00 00 04 43 6F 6C 61"
    "00 04 02 00 00 00";

// A continuation of the first packet: it has no metadata, so it can only be read with
// IdNameColumns passed in.
const char* const kOneRowContinuation =
    "96 19 E0 BD 01 00 00 00 18 00 00 00 02 00 01 00 00 00 00 00 00 00 00 00"
    "| 00 00 03 00 00 00 04 41 67 75 61";

const char* const kDeltaUpdateInsertDelete =
    "96 19 E0 BD 01 00 00 00 18 00 00 00 02 00 04 00"
    "00 00 03 00 00 00 63 00 02 49 44 04 00 01 00 04"
    "00 01 00 09 50 52 4F 56 46 4C 41 47 53 01 00 01"
    "80 07 04 4E 41 4D 45 01 00 49 00 00 00 01 00 05"
    "57 49 44 54 48 02 00 02 00 14 00 01 00 0D 44 41"
    "54 41 53 45 54 5F 44 45 4C 54 41 04 00 02 00 01"
    "00 00 00 01 04 02 00 00 00 08 02 05 46 61 6E 74"
    "61 04 00 03 00 00 00 04 41 67 75 61 02 00 01 00"
    "00 00 04 43 6F 6C 61";

// The columns the two-row first packet and its continuation carry: ID is a required 4-byte integer
// with three provider flags, and NAME is an ANSI string with a 1-byte length prefix.
std::vector<Column> IdNameColumns() {
  return {
      {"ID", TypeWord(kInt, 4), kRequired, {ProviderFlagsAttribute(kInUpdate | kInWhere | kInKey)}},
      {"NAME", TypeWord(kAnsi, 1, kVarying), 0, {IntegerAttribute("WIDTH", 20)}},
  };
}

// Like IdNameColumns, except that NAME's WIDTH attribute is spelled with the type word that the
// delta bytes hold, so that both the writer and the reader can match kDeltaUpdateInsertDelete.
std::vector<Column> DeltaColumns() {
  return {
      {"ID", TypeWord(kInt, 4), kRequired, {ProviderFlagsAttribute(kInUpdate | kInWhere | kInKey)}},
      {"NAME", TypeWord(kAnsi, 1, kVarying), 0, {Attribute{"WIDTH", 0x00020002, std::int64_t{20}}}},
  };
}

// Builds the first packet through the public writer calls and checks every byte against the
// constant. Any change in header, descriptor, attribute or row layout shows up here as a hex diff.
TEST(PacketKnownBytes, FirstPacketWritesByteForByte) {
  // PRIMARY_KEY with 2-byte elements, as these bytes hold it (IntArrayAttribute gives 4).
  PacketWriter w(IdNameColumns(),
                 {Attribute{"PRIMARY_KEY", 0x00820002, std::vector<std::int32_t>{1}}}, true);
  w.BeginRow();
  w.AddInt(1);
  w.AddBytes("Cola");
  w.BeginRow();
  w.AddInt(2);
  w.AddNull();
  // row_count counts the BeginRow calls made so far, including the row still open.
  EXPECT_EQ(w.row_count(), 2u);
  EXPECT_EQ(ToHex(w.Finish()), ToHex(Hex(kTwoRowsFirstPacket)));
}

TEST(PacketKnownBytes, FirstPacketReads) {
  const Packet p = ReadExact(Hex(kTwoRowsFirstPacket));
  EXPECT_EQ(p.major, 1);
  EXPECT_EQ(p.minor, 0);
  EXPECT_EQ(p.properties, 3u);
  EXPECT_TRUE(p.has_metadata);
  EXPECT_EQ(p.columns, IdNameColumns());
  // ID carries an explicit PROVFLAGS attribute worth 7. NAME has none, yet provider_flags()
  // reports update and where, as the column test also shows.
  EXPECT_EQ(p.columns[0].provider_flags(), 7);
  EXPECT_EQ(p.columns[1].provider_flags(), kInUpdate | kInWhere);
  ASSERT_EQ(p.dataset_attributes.size(), 1u);
  const Attribute* pk = p.FindDatasetAttribute("PRIMARY_KEY");
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->type_word, 0x00820002u);
  EXPECT_EQ(std::get<std::vector<std::int32_t>>(pk->value), std::vector<std::int32_t>{1});
  ASSERT_EQ(p.rows.size(), 2u);
  // The second row's NAME was written with AddNull, so it reads back as Null and takes no value
  // bytes.
  EXPECT_EQ(p.rows[0], (Row{kRowOrdinary, {std::int64_t{1}, std::string("Cola")}}));
  EXPECT_EQ(p.rows[1], (Row{kRowOrdinary, {std::int64_t{2}, Null{}}}));
}

// The same columns written without metadata. The dataset attribute given to the writer appears
// nowhere in the bytes, and the reader, which is handed the columns, reports property bits 0 and
// no dataset attributes.
TEST(PacketKnownBytes, ContinuationWritesAndReads) {
  PacketWriter w(IdNameColumns(),
                 {Attribute{"PRIMARY_KEY", 0x00820002, std::vector<std::int32_t>{1}}}, false);
  w.BeginRow();
  w.AddInt(3);
  w.AddBytes("Agua");
  EXPECT_EQ(ToHex(w.Finish()), ToHex(Hex(kOneRowContinuation)));

  const std::vector<Column> columns = IdNameColumns();
  const Packet p = ReadExact(Hex(kOneRowContinuation), &columns);
  EXPECT_FALSE(p.has_metadata);
  EXPECT_EQ(p.properties, 0u);
  EXPECT_EQ(p.columns, columns);
  EXPECT_TRUE(p.dataset_attributes.empty());
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0], (Row{kRowOrdinary, {std::int64_t{3}, std::string("Agua")}}));
}

// Byte 18 is the low byte of the property bits and byte 22 the data offset. Setting bit 2 together
// with offset 24 is the one offset the reader accepts for a packet without metadata.
TEST(PacketKnownBytes, ContinuationWithBits2AndOffset24Reads) {
  std::string bytes = Hex(kOneRowContinuation);
  bytes[18] = 2;
  bytes[22] = 24;
  const std::vector<Column> columns = IdNameColumns();
  const Packet p = ReadExact(bytes, &columns);
  EXPECT_EQ(p.properties, 2u);
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].cells[1], Cell(std::string("Agua")));
}

// A packet that has its own metadata reads from that metadata even when columns are also passed
// in. Here the two agree.
TEST(PacketKnownBytes, FollowUpRepeatingTheMetadataReads) {
  // A follow-up with bits 3 and a valid offset: the metadata again, then the row.
  const std::vector<Column> columns = IdNameColumns();
  PacketWriter w(columns, {}, true);
  w.BeginRow();
  w.AddInt(3);
  w.AddBytes("Agua");
  const Packet p = ReadExact(w.Finish(), &columns);
  EXPECT_TRUE(p.has_metadata);
  EXPECT_EQ(p.columns, columns);
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].cells[0], Cell(std::int64_t{3}));
}

// One row of each status. The modified row leaves ID unchanged. AddCell with an int64 and a string
// must produce the same bytes as AddInt and AddBytes would.
TEST(PacketKnownBytes, DeltaWritesByteForByte) {
  PacketWriter w(DeltaColumns(), {Attribute{"DATASET_DELTA", 0x00020004, std::int64_t{1}}}, true);
  w.BeginRow(kRowOriginal);
  w.AddInt(2);
  w.AddNull();
  w.BeginRow(kRowModified);
  w.AddUnchanged();
  w.AddBytes("Fanta");
  w.BeginRow(kRowInserted);
  w.AddCell(std::int64_t{3});
  w.AddCell(std::string("Agua"));
  w.BeginRow(kRowDeleted);
  w.AddInt(1);
  w.AddBytes("Cola");
  EXPECT_EQ(ToHex(w.Finish()), ToHex(Hex(kDeltaUpdateInsertDelete)));
}

// Reads the delta constant back: the statuses, the Null and Unchanged marks and the DATASET_DELTA
// attribute all survive.
TEST(PacketKnownBytes, DeltaReads) {
  const Packet p = ReadExact(Hex(kDeltaUpdateInsertDelete));
  EXPECT_EQ(p.columns, DeltaColumns());
  const Attribute* delta = p.FindDatasetAttribute("DATASET_DELTA");
  ASSERT_NE(delta, nullptr);
  EXPECT_EQ(delta->type_word, 0x00020004u);
  EXPECT_EQ(delta->value, AttributeValue(std::int64_t{1}));
  const std::vector<Row> expected = {
      {kRowOriginal, {std::int64_t{2}, Null{}}},
      {kRowModified, {Unchanged{}, std::string("Fanta")}},
      {kRowInserted, {std::int64_t{3}, std::string("Agua")}},
      {kRowDeleted, {std::int64_t{1}, std::string("Cola")}},
  };
  EXPECT_EQ(p.rows, expected);
}

// --- value encodings ------------------------------------------------------------

struct ValueCase {
  // Shown in SCOPED_TRACE, so that a failure names its case.
  const char* name;
  Column column;
  Cell value;
  // An empty string means the cell has no value bytes at all, as for Null and Unchanged.
  const char* hex;  // the value's bytes in the row; null: not checked
};

// A one-column helper: the name is always "C" and the flags 0, so only the type word and
// attributes vary between cases.
Column Col(std::uint32_t type_word, std::vector<Attribute> attributes = {}) {
  return Column{"C", type_word, 0, std::move(attributes)};
}

// Copies at most sizeof b.bytes bytes, so a short hex string fills only the leading bytes and the
// rest keep what Bcd starts with.
Bcd BcdBytes(const char* hex) {
  Bcd b;
  const std::string bytes = Hex(hex);
  std::memcpy(b.bytes, bytes.data(), std::min(bytes.size(), sizeof b.bytes));
  return b;
}

// One case per encoding and edge: each integer size at its limits, both BCD spellings, every
// length-prefix size, fixed sizes, empty strings and the three cell markers. Long values carry a
// null hex and are checked only by round trip.
std::vector<ValueCase> ValueCases() {
  const std::uint32_t ansi1 = TypeWord(kAnsi, 1, kVarying), ansi2 = TypeWord(kAnsi, 2, kVarying);
  const std::uint32_t wide1 = TypeWord(kUtf16, 1, kVarying), wide2 = TypeWord(kUtf16, 2, kVarying);
  const std::uint32_t memo = TypeWord(kBytes, 4, kVarying);
  return {
      {"int8 -1", Col(TypeWord(kInt, 1)), std::int64_t{-1}, "FF"},
      {"int8 max", Col(TypeWord(kInt, 1)), std::int64_t{127}, "7F"},
      {"int16 -2", Col(TypeWord(kInt, 2)), std::int64_t{-2}, "FE FF"},
      {"int32 1", Col(TypeWord(kInt, 4)), std::int64_t{1}, "01 00 00 00"},
      {"int32 min", Col(TypeWord(kInt, 4)), std::int64_t{INT32_MIN}, "00 00 00 80"},
      {"int64 min", Col(TypeWord(kInt, 8)), std::int64_t{INT64_MIN}, "00 00 00 00 00 00 00 80"},
      {"uint8 255", Col(TypeWord(kUInt, 1)), std::int64_t{255}, "FF"},
      {"uint16 65535", Col(TypeWord(kUInt, 2)), std::int64_t{65535}, "FF FF"},
      {"uint32 max", Col(TypeWord(kUInt, 4)), std::int64_t{4294967295}, "FF FF FF FF"},
      {"uint64 bit pattern", Col(TypeWord(kUInt, 8)), std::int64_t{-1}, "FF FF FF FF FF FF FF FF"},
      {"bool true", Col(TypeWord(kBool, 2)), true, "FF FF"},
      {"bool false", Col(TypeWord(kBool, 2)), false, "00 00"},
      {"float 1.5", Col(TypeWord(kFloat, 8)), 1.5, "00 00 00 00 00 00 F8 3F"},
      {"money -2.5 unscaled", Col(TypeWord(kFloat, 8), {StringAttribute("SUBTYPE", "Money")}), -2.5,
       "00 00 00 00 00 00 04 C0"},
      {"single 1.0 + filler", Col(TypeWord(kSingle, 4)), 1.0, "00 00 80 3F 00 00 00 00"},
      {"single -0.5", Col(TypeWord(kSingle, 4)), -0.5, "00 00 00 BF 00 00 00 00"},
      {"bcd 1234.56 normalized", Col(TypeWord(kBcd, 12), {IntegerAttribute("WIDTH", 19)}),
       BcdFromDecimal("1234.56"), "06 02 12 34 56 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"bcd 1234.56 padded", Col(TypeWord(kBcd, 12), {IntegerAttribute("WIDTH", 19)}),
       BcdBytes("13 04 00 00 00 00 00 01 23 45 60"),
       "13 04 00 00 00 00 00 01 23 45 60 00 00 00 00 00 00 00"},
      {"bcd -0.5", Col(TypeWord(kBcd, 18)), BcdFromDecimal("-0.5"),
       "01 81 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"fmtbcd 7", Col(TypeWord(kFmtBcd, 18)), BcdFromDecimal("7"),
       "01 00 70 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"date 2024-01-15", Col(TypeWord(kDate, 4)), std::int64_t{738900}, "54 46 0B 00"},
      {"time 10:30", Col(TypeWord(kTime, 4)), std::int64_t{37800000}, "40 C8 40 02"},
      {"timestamp 2024-01-15 10:30", Col(TypeWord(kTimestamp, 8)), 63840997800000.0,
       "00 20 7C FF 11 08 CD 42"},
      {"sql timestamp 2024-01-15 10:30", Col(TypeWord(kSqlTimestamp, 16)),
       SqlTimestamp{2024, 1, 15, 10, 30, 0, 0}, "E8 07 01 00 0F 00 0A 00 1E 00 00 00 00 00 00 00"},
      {"sql timestamp with ms", Col(TypeWord(kSqlTimestamp, 16)),
       SqlTimestamp{-5, 12, 31, 23, 59, 59, 999},
       "FB FF 0C 00 1F 00 17 00 3B 00 3B 00 E7 03 00 00"},
      {"ansi prefix 1", Col(ansi1), std::string("Cola"), "04 43 6F 6C 61"},
      {"ansi empty", Col(ansi1), std::string(), "00"},
      {"ansi one NUL kept", Col(ansi1), std::string(1, '\0'), "01 00"},
      {"ansi prefix 2", Col(ansi2), std::string("ab"), "02 00 61 62"},
      {"ansi 255 bytes, prefix 1", Col(ansi1), std::string(255, 'x'), nullptr},
      {"ansi 300 bytes, prefix 2", Col(ansi2), std::string(300, 'y'), nullptr},
      {"ansi fixed 3", Col(TypeWord(kAnsi, 3)), std::string("abc"), "61 62 63"},
      {"utf16 prefix 1 counts bytes", Col(wide1), std::u16string(u"S\u00E3o"),
       "06 53 00 E3 00 6F 00"},
      {"utf16 empty", Col(wide1), std::u16string(), "00"},
      {"utf16 prefix 2", Col(wide2), std::u16string(u"\u20AC"), "02 00 AC 20"},
      {"var-bytes prefix 1", Col(TypeWord(kBytes, 1, kVarying)), std::string("\x01\x02", 2),
       "02 01 02"},
      {"var-bytes prefix 2", Col(TypeWord(kBytes, 2, kVarying)), std::string("\xFF", 1),
       "01 00 FF"},
      {"blob prefix 4", Col(memo), std::string("\x00\x01\x02", 3), "03 00 00 00 00 01 02"},
      {"blob empty", Col(memo), std::string(), "00 00 00 00"},
      {"blob of 70000 bytes", Col(memo), std::string(70000, '\xAB'), nullptr},
      {"fixed bytes 4", Col(TypeWord(kBytes, 4)), std::string("\x01\x00\x00\x02", 4),
       "01 00 00 02"},
      {"null int", Col(TypeWord(kInt, 4)), Null{}, ""},
      {"null string", Col(ansi1), Null{}, ""},
      {"unchanged bcd", Col(TypeWord(kBcd, 18)), Unchanged{}, ""},
  };
}

// Each case is written as a one-column packet without metadata. After the 24 header bytes come the
// row status byte, then one status-bits byte, then the value, which is why the bits sit at
// kHeaderSize + 1 and the value starts at kHeaderSize + 2.
TEST(PacketValueEncoding, EveryKindWritesItsBytesAndReadsBack) {
  for (const ValueCase& c : ValueCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Column> columns = {c.column};
    PacketWriter w(columns, {}, false);
    w.BeginRow();
    w.AddCell(c.value);
    const std::string bytes = w.Finish();
    ASSERT_GE(bytes.size(), kHeaderSize + 2);
    const unsigned char bits = static_cast<unsigned char>(bytes[kHeaderSize + 1]);
    // With one column the status-bit pair is bits 0 and 1: 1 means Null, 2 means Unchanged, 0
    // means a value follows.
    EXPECT_EQ(bits, std::holds_alternative<Null>(c.value)        ? 1
                    : std::holds_alternative<Unchanged>(c.value) ? 2
                                                                 : 0);
    if (c.hex != nullptr) {
      EXPECT_EQ(ToHex(bytes.substr(kHeaderSize + 2)), ToHex(Hex(c.hex)));
    }
    // Reading needs the columns because this packet has no metadata.
    const Packet p = ReadExact(bytes, &columns);
    ASSERT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.rows[0].cells[0], c.value);
    EXPECT_EQ(MajorVersionFor(columns), c.column.code() > 11 ? 2 : 1);
    // Byte 4 is the low byte of the major version in the header, and it must agree with
    // MajorVersionFor.
    EXPECT_EQ(static_cast<unsigned char>(bytes[4]), MajorVersionFor(columns));
  }
}

// All kinds in one packet with metadata and dataset attributes. The first row has a value in every
// column, the second is all Null, and the third is modified with every third cell Unchanged.
TEST(PacketValueEncoding, AllKindsTogetherWithMetadataRoundTrip) {
  const std::vector<Column> columns = testing::AllKindsColumns();
  std::vector<Row> rows;
  Row full;
  full.status = kRowInserted;
  full.cells = {std::int64_t{-8},
                std::int64_t{-16},
                std::int64_t{32},
                std::int64_t{-64},
                std::int64_t{8},
                std::int64_t{16},
                std::int64_t{32},
                std::int64_t{64},
                true,
                3.25,
                0.75,
                BcdFromDecimal("-12.3456"),
                BcdFromDecimal("1.23456789"),
                std::int64_t{738900},
                std::int64_t{37800000},
                63840997800000.0,
                SqlTimestamp{2024, 1, 15, 10, 30, 0, 0},
                std::string("a"),
                std::string(300, 'b'),
                std::u16string(u"wide"),
                std::u16string(300, u'w'),
                std::string("\x00\xFF", 2),
                std::string(70000, 'm'),
                std::string("abcd"),
                std::string("long")};
  rows.push_back(full);
  Row nulls;
  nulls.cells.assign(columns.size(), Null{});
  rows.push_back(nulls);
  Row mixed = full;
  mixed.status = kRowModified;
  // Marks columns 0, 3, 6 and so on, so that Unchanged falls on several kinds and across
  // status-byte boundaries.
  for (std::size_t i = 0; i < mixed.cells.size(); i += 3) mixed.cells[i] = Unchanged{};
  rows.push_back(mixed);

  PacketWriter w(columns,
                 {IntArrayAttribute("PRIMARY_KEY", {3}), BooleanAttribute("READONLY", true)}, true);
  for (const Row& r : rows) {
    w.BeginRow(r.status);
    for (const Cell& c : r.cells) w.AddCell(c);
  }
  const std::string bytes = w.Finish();
  EXPECT_EQ(bytes[4], 2);  // Single, FMT-BCD and SQL timestamp need major 2
  const Packet p = ReadExact(bytes);
  EXPECT_EQ(p.major, 2);
  EXPECT_EQ(p.rows, rows);
  ASSERT_EQ(p.columns.size(), columns.size());
  for (std::size_t i = 0; i + 1 < columns.size(); ++i) EXPECT_EQ(p.columns[i], columns[i]);
  EXPECT_EQ(p.FindDatasetAttribute("READONLY")->value, AttributeValue(true));
  EXPECT_EQ(p.FindDatasetAttribute("PRIMARY_KEY")->value,
            AttributeValue(std::vector<std::int32_t>{3}));
}

// The last four bytes of the packet are the Single's filler. Overwriting them with non-zero bytes
// must not change the value read.
TEST(PacketValueEncoding, SingleFillerIsIgnoredOnReading) {
  const std::vector<Column> columns = {Col(TypeWord(kSingle, 4))};
  PacketWriter w(columns, {}, false);
  w.BeginRow();
  w.AddDouble(1.0);
  std::string bytes = w.Finish();
  bytes.replace(bytes.size() - 4, 4, "\x12\x34\x56\x78");
  const Packet p = ReadExact(bytes, &columns);
  EXPECT_EQ(p.rows[0].cells[0], Cell(1.0));
}

// The two value bytes hold 1 rather than all ones. The reader treats any non-zero pattern as true.
TEST(PacketValueEncoding, BooleanReadsAnyNonZeroAsTrue) {
  const std::vector<Column> columns = {Col(TypeWord(kBool, 2))};
  const std::string bytes =
      Hex("96 19 E0 BD 01 00 00 00 18 00 00 00 01 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00");
  EXPECT_EQ(ReadExact(bytes, &columns).rows[0].cells[0], Cell(true));
}

// Columns 1 and 3 give 0x04 | 0x80 = 0x84 in the first status byte. Column 6 gives bit 4 of the
// second byte, 0x10, and column 8 bit 1 of the third byte, 0x02. Only the five remaining columns
// add a value byte each.
TEST(PacketValueEncoding, StatusBitsOfManyColumns) {
  // Column i owns byte 1 + i/4, bits 2(i%4) (null) and 2(i%4)+1 (unchanged).
  std::vector<Column> columns(9, Col(TypeWord(kInt, 1)));
  PacketWriter w(columns, {}, false);
  w.BeginRow(kRowModified);
  for (int i = 0; i < 9; ++i) {
    if (i == 1 || i == 6)
      w.AddNull();
    else if (i == 3 || i == 8)
      w.AddUnchanged();
    else
      w.AddInt(i);
  }
  const std::string bytes = w.Finish();
  EXPECT_EQ(ToHex(bytes.substr(kHeaderSize)), ToHex(Hex("08 84 10 02 00 02 04 05 07")));
  // Column 8 is the only column in the third status byte, so this also checks the last, partly
  // used byte.
  EXPECT_EQ(ReadExact(bytes, &columns).rows[0].cells[8], Cell(Unchanged{}));
}

// Each prefix size is tested at its largest value and one past it: 255 for one byte, 65535 for
// two. A UTF-16 prefix counts bytes, so 128 units are 256 bytes, one too many. A fixed size must
// match exactly in both directions.
TEST(PacketValueEncoding, LengthPrefixLimits) {
  const std::vector<Column> one = {Col(TypeWord(kAnsi, 1, kVarying))};
  PacketWriter w1(one, {}, false);
  w1.BeginRow();
  // After the throw the same cell is still open, which shows that a refused value does not advance
  // the writer.
  EXPECT_THROW(w1.AddBytes(std::string(256, 'x')), PacketError);
  w1.AddBytes(std::string(255, 'x'));  // the failed call wrote nothing
  EXPECT_EQ(ReadExact(w1.Finish(), &one).rows[0].cells[0], Cell(std::string(255, 'x')));

  const std::vector<Column> two = {Col(TypeWord(kBytes, 2, kVarying))};
  PacketWriter w2(two, {}, false);
  w2.BeginRow();
  EXPECT_THROW(w2.AddBytes(std::string(65536, 'x')), PacketError);
  w2.AddBytes(std::string(65535, 'x'));
  EXPECT_EQ(ReadExact(w2.Finish(), &two).rows[0].cells[0], Cell(std::string(65535, 'x')));

  const std::vector<Column> wide = {Col(TypeWord(kUtf16, 1, kVarying))};
  PacketWriter w3(wide, {}, false);
  w3.BeginRow();
  EXPECT_THROW(w3.AddUtf16(std::u16string(128, u'x')), PacketError);  // 256 bytes
  w3.AddUtf16(std::u16string(127, u'x'));

  const std::vector<Column> fixed = {Col(TypeWord(kBytes, 4))};
  PacketWriter w4(fixed, {}, false);
  w4.BeginRow();
  EXPECT_THROW(w4.AddBytes("abc"), PacketError);
  EXPECT_THROW(w4.AddBytes("abcde"), PacketError);
}

// A value written in place is the value AddBytes writes, under the same checks; a refused
// one leaves nothing behind.
TEST(PacketValueEncoding, BytesWrittenInPlaceAreTheBytesOfAddBytes) {
  // A varying ANSI column, a 4-byte-prefixed bytes column, a fixed 3-byte column and an integer.
  // The same values go through AddBytes on one writer and through AddBytesInPlace plus a copy on
  // the other.
  const std::vector<Column> columns = {Col(TypeWord(kAnsi, 1, kVarying)),
                                       Col(TypeWord(kBytes, 4, kVarying)), Col(TypeWord(kBytes, 3)),
                                       Col(TypeWord(kInt, 4))};
  PacketWriter copied(columns, {}, false), in_place(columns, {}, false);
  const std::vector<std::string> values = {"Cola", std::string(300, 'm'), "xyz"};
  copied.BeginRow();
  in_place.BeginRow();
  for (const std::string& v : values) {
    copied.AddBytes(v);
    // AddBytesInPlace reserves v.size() bytes, with the prefix written for the varying columns,
    // and returns where the caller must put them.
    char* at = in_place.AddBytesInPlace(v.size());
    std::copy(v.begin(), v.end(), at);
  }
  copied.AddInt(7);
  EXPECT_THROW(in_place.AddBytesInPlace(1), PacketError);  // ID is an integer
  in_place.AddInt(7);
  in_place.BeginRow();
  EXPECT_THROW(in_place.AddBytesInPlace(256), PacketError);  // past the 1-byte prefix
  // Zero-length values are accepted for varying columns.
  in_place.AddBytesInPlace(0);
  in_place.AddBytesInPlace(0);
  EXPECT_THROW(in_place.AddBytesInPlace(2), PacketError);  // fixed size 3
  // The space for the fixed column is handed back filled with zero bytes, which is why the copied
  // writer adds three NULs to match.
  EXPECT_EQ(std::string(in_place.AddBytesInPlace(3), 3), std::string(3, '\0'));
  in_place.AddNull();
  copied.BeginRow();
  copied.AddBytes("");
  copied.AddBytes("");
  copied.AddBytes(std::string(3, '\0'));
  copied.AddNull();
  // Identical packets show that neither the refused in-place calls nor the in-place path leave any
  // stray bytes behind.
  EXPECT_EQ(ToHex(in_place.Finish()), ToHex(copied.Finish()));
}

// A bytes column with the WideText SUBTYPE takes AddUtf16 and stores the units little-endian with
// a byte-count prefix: three units give 6. The reader then returns the raw bytes as a std::string,
// not a u16string.
TEST(PacketValueEncoding, WideMemoTakesUtf16AndReadsAsBytes) {
  const std::vector<Column> columns = {
      Col(TypeWord(kBytes, 4, kVarying), {StringAttribute("SUBTYPE", "WideText")})};
  PacketWriter w(columns, {}, false);
  w.BeginRow();
  w.AddUtf16(u"\u00E9t\u00E9");
  const std::string bytes = w.Finish();
  EXPECT_EQ(ToHex(bytes.substr(kHeaderSize + 2)), "06 00 00 00 E9 00 74 00 E9 00");
  EXPECT_EQ(ReadExact(bytes, &columns).rows[0].cells[0],
            Cell(std::string("\xE9\x00t\x00\xE9\x00", 6)));
}

// The ANSI value's length counts trailing NULs. They are returned as they are, not cut at the
// first NUL.
TEST(PacketValueEncoding, AnsiStringsAreNotStripped) {
  const std::vector<Column> columns = {Col(TypeWord(kAnsi, 1, kVarying))};
  const std::string bytes = Hex(
      "96 19 E0 BD 01 00 00 00 18 00 00 00 01 00 01 00 00 00 00 00 00 00 00 00 00 00 03 61 00 00");
  EXPECT_EQ(ReadExact(bytes, &columns).rows[0].cells[0], Cell(std::string("a\0\0", 3)));
}

// 182 columns cycle through every kind of AllKindsColumns except the last. Each copy gets a
// numbered suffix so that the names stay distinct.
TEST(PacketValueEncoding, LargePacketRoundTrip) {
  // The provider's shape: many rows of 182 columns, every kind of the fixed set repeated.
  const std::vector<Column> kinds = testing::AllKindsColumns();
  std::vector<Column> columns;
  for (int i = 0; i < 182; ++i) {
    Column c = kinds[static_cast<std::size_t>(i) % (kinds.size() - 1)];
    c.name += "_" + std::to_string(i);
    columns.push_back(c);
  }
  std::vector<Cell> values;
  for (const Column& c : columns) {
    switch (c.code()) {
      case kInt:
      case kUInt:
        values.emplace_back(std::int64_t{7});
        break;
      case kBool:
        values.emplace_back(true);
        break;
      case kFloat:
      case kSingle:
        values.emplace_back(2.5);
        break;
      case kBcd:
      case kFmtBcd:
        values.emplace_back(BcdFromDecimal("123.45"));
        break;
      case kDate:
        values.emplace_back(std::int64_t{738900});
        break;
      case kTime:
        values.emplace_back(std::int64_t{1000});
        break;
      case kTimestamp:
        values.emplace_back(63840997800000.0);
        break;
      case kSqlTimestamp:
        values.emplace_back(SqlTimestamp{2024, 1, 15, 10, 30, 0, 0});
        break;
      case kUtf16:
        values.emplace_back(std::u16string(u"texto"));
        break;
      case kBytes:
        // Varying bytes columns get a short blob. The fixed-size one gets exactly four bytes to
        // fit its size.
        values.emplace_back(c.varying() ? std::string("blob") : std::string("abcd"));
        break;
      // The remaining codes here are the ANSI columns, which take a plain string.
      default:
        values.emplace_back(std::string("texto"));
        break;
    }
  }
  constexpr int kRows = 2000;
  const auto start = std::chrono::steady_clock::now();
  PacketWriter w(columns, {}, true);
  for (int r = 0; r < kRows; ++r) {
    w.BeginRow();
    for (std::size_t i = 0; i < values.size(); ++i) {
      // A diagonal Null pattern: in row 5, column 6 is Null because (5 + 6) % 11 == 0, while
      // column 1 keeps its value.
      if ((static_cast<std::size_t>(r) + i) % 11 == 0)
        w.AddNull();
      else
        w.AddCell(values[i]);
    }
  }
  const std::string bytes = w.Finish();
  const auto written = std::chrono::steady_clock::now();
  const Packet p = ReadExact(bytes);
  const auto read = std::chrono::steady_clock::now();
  ASSERT_EQ(p.rows.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(p.rows[5].cells[1], values[1]);
  EXPECT_EQ(p.rows[5].cells[6], Cell(Null{}));
  using ms = std::chrono::milliseconds;
  // Timing is only printed, never asserted, so a slow machine cannot fail the test.
  std::printf("%d rows x 182 columns: %zu bytes, written in %lld ms, read in %lld ms\n", kRows,
              bytes.size(),
              static_cast<long long>(std::chrono::duration_cast<ms>(written - start).count()),
              static_cast<long long>(std::chrono::duration_cast<ms>(read - written).count()));
}

// --- BCD -------------------------------------------------------------------------

TEST(PacketBcdText, NormalizedFormDropsPaddingAndSign) {
  // The normalized encoding of 1234.56 as the writer and BcdFromDecimal produce it.
  EXPECT_EQ(
      ToHex(std::string_view(reinterpret_cast<const char*>(BcdFromDecimal("1234.56").bytes), 18)),
      "06 02 12 34 56 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // Trailing zeros after the point, leading zeros and a plus sign are all dropped before encoding,
  // so these spellings give the same bytes.
  EXPECT_EQ(BcdFromDecimal("1234.5600"), BcdFromDecimal("1234.56"));
  EXPECT_EQ(BcdFromDecimal("001234.56"), BcdFromDecimal("1234.56"));
  EXPECT_EQ(BcdFromDecimal("+1234.56"), BcdFromDecimal("1234.56"));
}

// BcdToDecimal prints the scale stored in the bytes. A padded spelling therefore keeps its
// trailing zeros, and a negative zero prints without its sign.
TEST(PacketBcdText, ReadsNormalizedAndPaddedSpellings) {
  EXPECT_EQ(BcdToDecimal(BcdBytes("06 02 12 34 56")), "1234.56");
  EXPECT_EQ(BcdToDecimal(BcdBytes("13 04 00 00 00 00 00 01 23 45 60")), "1234.5600");
  EXPECT_EQ(BcdToDecimal(BcdBytes("13 84 00 00 00 00 00 01 23 45 60")), "-1234.5600");
  EXPECT_EQ(BcdToDecimal(BcdBytes("13 04 00 00 00 00 00 00 00 05 00")), "0.5000");
  EXPECT_EQ(BcdToDecimal(BcdBytes("13 84 00 00 00 00 00 00 00 05 00")), "-0.5000");
  EXPECT_EQ(BcdToDecimal(BcdBytes("02 00 07")), "7");
  EXPECT_EQ(BcdToDecimal(BcdBytes("01 03 50")), "0.005");  // scale above precision
  EXPECT_EQ(BcdToDecimal(BcdBytes("00 00")), "0");
  EXPECT_EQ(BcdToDecimal(BcdBytes("03 82 00 00")), "0.00");  // no negative zero
}

// Each text is encoded with a maximum scale and then printed. Digits beyond max_scale are rounded
// half away from zero, and the result is normalized again. For example, 9.99995 at scale 4 rounds
// to 10.0000 and prints as "10", and 2.5 at scale 0 gives "3".
TEST(PacketBcdText, RoundTripTable) {
  struct Case {
    const char* text;
    int max_scale;
    const char* bytes;  // precision, sign/scale, digits
    const char* back;
  };
  const Case cases[] = {
      {"0", 4, "01 00 00", "0"},
      {"-0", 4, "01 00 00", "0"},
      {"0.000", 4, "01 00 00", "0"},
      {".5", 4, "01 01 50", "0.5"},
      {"5.", 4, "01 00 50", "5"},
      {"-1234.5600", 4, "06 82 12 34 56", "-1234.56"},
      {"0.05", 4, "02 02 05", "0.05"},
      {"-0.0001", 4, "04 84 00 01", "-0.0001"},
      {"1.23456", 4, "05 04 12 34 60", "1.2346"},  // rounded half away from zero
      {"-1.23455", 4, "05 84 12 34 60", "-1.2346"},
      {"1.23454", 4, "05 04 12 34 50", "1.2345"},
      {"9.99995", 4, "02 00 10", "10"},
      {"0.99995", 4, "01 00 10", "1"},
      {"-0.00004", 4, "01 00 00", "0"},
      {"0.00005", 4, "04 04 00 01", "0.0001"},
      {"2.5", 0, "01 00 30", "3"},
      {"1000", 4, "04 00 10 00", "1000"},
      {"12345678901234567890123456789012", 4,
       "20 00 12 34 56 78 90 12 34 56 78 90 12 34 56 78 90 12", "12345678901234567890123456789012"},
      {"0.12345678901234567890123456789012", 32,
       "20 20 12 34 56 78 90 12 34 56 78 90 12 34 56 78 90 12",
       "0.12345678901234567890123456789012"},
  };
  // Both directions are checked per case: the exact bytes, and the text they print back as.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Bcd b = BcdFromDecimal(c.text, c.max_scale);
    EXPECT_EQ(b, BcdBytes(c.bytes));
    EXPECT_EQ(BcdToDecimal(b), c.back);
  }
}

// A sign, digits and at most one point are all that is accepted. Exponents, separators, spaces,
// hex and more than 32 digits, before or after rounding, are refused.
TEST(PacketBcdText, RefusesWhatIsNoDecimalNumber) {
  for (const char* text :
       {"", "-", "+", ".", "1e5", "1.2.3", " 1", "1 ", "abc", "1,5", "--1", "0x10",
        "123456789012345678901234567890123", "1234567890123456789012345678901.25"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(BcdFromDecimal(text), PacketError);
  }
  EXPECT_THROW(BcdFromDecimal("99999999999999999999999999999999.99995", 4),
               PacketError);  // 33 digits after rounding
  // A negative maximum scale is refused.
  EXPECT_THROW(BcdFromDecimal("1", -1), PacketError);
  EXPECT_THROW(BcdToDecimal(BcdBytes("21 00")), PacketError);     // precision 33
  EXPECT_THROW(BcdToDecimal(BcdBytes("02 00 1A")), PacketError);  // nibble A
  EXPECT_THROW(BcdToDecimal(BcdBytes("01 40 10")), PacketError);  // special bit
  // Only the first precision nibbles are checked for validity. The trailing A lies past precision
  // 1 and is ignored.
  EXPECT_EQ(BcdToDecimal(BcdBytes("01 00 1A")), "1");             // nibbles after P do not count
}

// --- dates and times -------------------------------------------------------------

TEST(PacketDateTime, OneMomentInEveryForm) {
  // From the value 45306.4375: the day number is the integral day plus kDayNumberOffset, and the
  // timestamp is day number × 86 400 000 + ms of the day, so 738900 × 86400000 + 0.4375 × 86400000
  // = 63 840 960 000 000 + 37 800 000.
  const double t = 45306.4375;  // 2024-01-15 10:30:00
  EXPECT_EQ(DayNumberFromDateTime(t), 738900);
  EXPECT_EQ(TimestampFromDateTime(t), 63840997800000.0);
  EXPECT_EQ(DateTimeFromTimestamp(63840997800000.0), t);
  EXPECT_EQ(DateTimeFromDayNumber(738900), 45306.0);
  // From Unix time: + 62 135 683 200 000.
  EXPECT_EQ(TimestampFromDateTime(t), 1705314600000.0 + 62135683200000.0);
}

// A negative value keeps its day in the integral part and a positive time in the fraction. So
// -1.25 is day offset - 1 plus a quarter day, which is 6 hours.
TEST(PacketDateTime, NegativeValuesHaveAPositiveFraction) {
  // -1.25 is 1899-12-29 06:00.
  EXPECT_EQ(DayNumberFromDateTime(-1.25), kDayNumberOffset - 1);
  EXPECT_EQ(TimestampFromDateTime(-1.25), (kDayNumberOffset - 1) * 86400000.0 + 6 * 3600000.0);
  EXPECT_EQ(DateTimeFromTimestamp((kDayNumberOffset - 1) * 86400000.0 + 6 * 3600000.0), -1.25);
  EXPECT_EQ(DateTimeFromTimestamp((kDayNumberOffset - 2) * 86400000.0), -2.0);
  EXPECT_EQ(DateTimeFromDayNumber(kDayNumberOffset - 1), -1.0);
  // -0.5 truncates to day 0: 1899-12-30 12:00.
  EXPECT_EQ(TimestampFromDateTime(-0.5), kDayNumberOffset * 86400000.0 + 12 * 3600000.0);
  // Value 0 is day kDayNumberOffset, which ties the two day counts together.
  EXPECT_EQ(DayNumberFromDateTime(0.0), kDayNumberOffset);
  EXPECT_EQ(DayNumberFromDateTime(-693593.0), 1);  // 0001-01-01
}

// Conversions round to whole milliseconds. A fraction under half a millisecond disappears, and a
// value a hair before midnight becomes the next day's midnight.
TEST(PacketDateTime, RoundsToTheMillisecond) {
  const double almost = 45306.0 + 0.4999999 / 86400000.0 + 0.4375;
  EXPECT_EQ(TimestampFromDateTime(almost), 63840997800000.0);
  // Just before midnight rounds up to the next day's midnight.
  EXPECT_EQ(TimestampFromDateTime(45306.99999999999), 738901 * 86400000.0);
  // The last millisecond of a day converts back to a fraction just below 1.
  EXPECT_EQ(DateTimeFromTimestamp(738901 * 86400000.0 - 1), 45306.0 + 86399999.0 / 86400000.0);
}

// NaN, infinities and values whose day number would overflow throw instead of producing a day
// count.
TEST(PacketDateTime, RefusesValuesOutOfRange) {
  EXPECT_THROW(DayNumberFromDateTime(std::numeric_limits<double>::quiet_NaN()), PacketError);
  EXPECT_THROW(TimestampFromDateTime(std::numeric_limits<double>::infinity()), PacketError);
  EXPECT_THROW(DayNumberFromDateTime(1e300), PacketError);
  EXPECT_THROW(DateTimeFromTimestamp(std::numeric_limits<double>::quiet_NaN()), PacketError);
}

// --- attributes --------------------------------------------------------------------

TEST(PacketAttributes, EveryFormRoundTrips) {
  // One list is used both as column attributes and as dataset attributes, so every form is checked
  // in both places. It covers strings (round-trip flag, empty, long), signed and unsigned integers
  // of each size, a double, bools, int arrays of 2- and 4-byte elements, and bytes.
  const std::vector<Attribute> attributes = {
      StringAttribute("ORIGIN", "ITEMS.QTY", true),
      StringAttribute("EMPTY", ""),
      IntegerAttribute("WIDTH", -20),
      BooleanAttribute("READONLY", true),
      BooleanAttribute("DISABLE_EDITS", false),
      IntArrayAttribute("PRIMARY_KEY", {1, 2, -1}),
      ProviderFlagsAttribute(kInUpdate | kInKey),
      {"SMALL", 0x00010002, std::int64_t{-300}},
      {"BYTE", 0x00010001, std::int64_t{-1}},
      {"U16", 0x00020002, std::int64_t{65535}},
      {"U64", 0x00020008, std::int64_t{-1}},
      {"I64", 0x00010008, std::int64_t{INT64_MIN}},
      {"MAXVALUE", 0x00040008, 1234.5},
      {"LCID", 0x80010004, std::int64_t{1046}},
      {"ORDER2", 0x00820002, std::vector<std::int32_t>{1, 0x8002}},
      {"ORDER2S", 0x00810002, std::vector<std::int32_t>{-1, 5}},
      {"BYTES", 0x004B0001, std::string("\x00\x01", 2)},
      {"LONGSTRING", 0x00490004, std::string(20000, 's')},
  };
  const std::vector<Column> columns = {{"C", TypeWord(kInt, 4), 0, attributes}};
  // The packet has metadata and no rows, so only the descriptors and attributes are under test.
  PacketWriter w(columns, attributes, true);
  const Packet p = ReadExact(w.Finish());
  EXPECT_EQ(p.columns, columns);
  EXPECT_EQ(p.dataset_attributes, attributes);
}

TEST(PacketAttributes, BytesOfTheProvidersForms) {
  // Skips the header plus 12 bytes: column C's descriptor (1 length + 1 name + 4 type word + 2
  // flags + 2 attribute count = 10) and the 2-byte dataset attribute count. What remains is the
  // single attribute.
  auto bytes = [](const Attribute& a) {
    PacketWriter w({{"C", TypeWord(kInt, 4), 0, {}}}, {a}, true);
    const std::string packet = w.Finish();
    return ToHex(
        std::string_view(packet).substr(kHeaderSize + 12));  // after column "C" and the count
  };
  // The first pair is a string with its NUL counted. The second differs only in the round-trip
  // flag of the type word.
  EXPECT_EQ(bytes(StringAttribute("S", "ab")), "01 53 02 00 49 00 03 00 61 62 00");
  EXPECT_EQ(bytes(StringAttribute("S", "ab", true)), "01 53 02 00 49 80 03 00 61 62 00");
  EXPECT_EQ(bytes(IntegerAttribute("I", 20)), "01 49 04 00 01 00 14 00 00 00");
  EXPECT_EQ(bytes(BooleanAttribute("B", true)), "01 42 02 00 03 00 FF FF");
  EXPECT_EQ(bytes(IntArrayAttribute("A", {1, 2})),
            "01 41 04 00 82 00 02 00 00 00 01 00 00 00 02 00 00 00");
  EXPECT_EQ(bytes({"D", 0x00040008, 1.0}), "01 44 08 00 04 00 00 00 00 00 00 00 F0 3F");
  EXPECT_EQ(bytes(ProviderFlagsAttribute(7)), "09 50 52 4F 56 46 4C 41 47 53 01 00 01 80 07");
}

// A string attribute whose stored length does not include a trailing NUL is still read as the
// given bytes.
TEST(PacketAttributes, StringWithoutItsNulReadsAsIs) {
  const std::string bytes =
      Hex("96 19 E0 BD 01 00 00 00 18 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00"
          "01 00 01 53 02 00 49 00 02 00 61 62");
  EXPECT_EQ(ReadExact(bytes).dataset_attributes[0].value, AttributeValue(std::string("ab")));
}

// Each attribute must be refused both as a dataset attribute and as a column attribute, and in
// both cases already when the writer is constructed, before any row.
TEST(PacketAttributes, WriterRefusesValuesThatDoNotFitTheirTypeWord) {
  const std::vector<Attribute> bad = {
      {"S", 0x00490002, std::int64_t{1}},                    // string form, integer value
      {"I", 0x00010004, std::string("x")},                   // integer form, string value
      {"I1", 0x00010001, std::int64_t{200}},                 // does not fit 1 signed byte
      {"U2", 0x00020002, std::int64_t{-1}},                  // negative unsigned
      {"A", 0x00820002, std::vector<std::int32_t>{70000}},   // 2-byte element too large
      {"A8", 0x00820008, std::vector<std::int32_t>{1}},      // 8-byte elements
      {"D", 0x00060004, std::int64_t{1}},                    // date form
      {"", 0x00010004, std::int64_t{1}},                     // empty name
      {std::string(256, 'n'), 0x00010004, std::int64_t{1}},  // name too long
      {"VA", 0x00C90002, std::string("x")},                  // varying and array
      {"S1", 0x00490001, std::string(255, 'x')},             // 255 + NUL > prefix 1
      {"C", 0x01010004, std::int64_t{1}},                    // composite flag
  };
  for (const Attribute& a : bad) {
    SCOPED_TRACE(a.name);
    // The temporary writer is built only for its constructor's check.
    EXPECT_THROW(PacketWriter({{"C", TypeWord(kInt, 4), 0, {}}}, {a}, true), PacketError);
    EXPECT_THROW(PacketWriter({{"C", TypeWord(kInt, 4), 0, {a}}}, {}, true), PacketError);
  }
}

// --- columns ----------------------------------------------------------------------

TEST(PacketColumns, FindAndProviderFlags) {
  const std::vector<Column> columns = IdNameColumns();
  EXPECT_EQ(columns[0].Find("PROVFLAGS")->value, AttributeValue(std::int64_t{7}));
  // Attribute lookup is case-sensitive.
  EXPECT_EQ(columns[0].Find("provflags"), nullptr);  // exact names
  EXPECT_EQ(columns[1].Find("PROVFLAGS"), nullptr);
  EXPECT_EQ(columns[0].provider_flags(), kInUpdate | kInWhere | kInKey);
  EXPECT_EQ(columns[1].provider_flags(), kInUpdate | kInWhere);
  EXPECT_EQ(columns[1].code(), kAnsi);
  EXPECT_EQ(columns[1].size(), 1u);
  EXPECT_TRUE(columns[1].varying());
}

// A column list needing none of the newer kinds, including an empty one, stays at major version 1.
TEST(PacketColumns, MajorVersion) {
  EXPECT_EQ(MajorVersionFor(IdNameColumns()), 1);
  EXPECT_EQ(MajorVersionFor({Col(TypeWord(kBytes, 4, kVarying))}), 1);
  EXPECT_EQ(MajorVersionFor({Col(TypeWord(kSingle, 4))}), 2);
  EXPECT_EQ(MajorVersionFor({Col(TypeWord(kFmtBcd, 18))}), 2);
  EXPECT_EQ(MajorVersionFor({Col(TypeWord(kSqlTimestamp, 16))}), 2);
  EXPECT_EQ(MajorVersionFor({}), 1);
}

// A descriptor name holds 31 bytes at most. A longer name is cut there and travels whole in a
// FIELDNAME attribute placed first. At exactly 31 nothing is added, at 32 FIELDNAME appears.
TEST(PacketColumns, LongNamesTravelInFieldname) {
  const std::string name40 = "A_COLUMN_NAME_OF_FORTY_BYTES_LONG_XXXXXX";
  ASSERT_EQ(name40.size(), 40u);
  const std::vector<Column> columns = {
      {name40, TypeWord(kInt, 4), 0, {IntegerAttribute("X", 1)}},
      {std::string(31, 'b'), TypeWord(kInt, 4), 0, {}},
      {std::string(32, 'c'), TypeWord(kInt, 4), 0, {}},
  };
  PacketWriter w(columns, {}, true);
  w.BeginRow();
  w.AddInt(1);
  w.AddInt(2);
  w.AddInt(3);
  const std::string bytes = w.Finish();
  // The first descriptor: 31 bytes of the name, the type word, flags, two attributes, the
  // first of them FIELDNAME (string, roundtrip) with the whole name.
  const std::string expect_start = std::string(1, '\x1F') + name40.substr(0, 31) +
                                   Hex("04 00 01 00 00 00 02 00 09") + "FIELDNAME" +
                                   Hex("02 00 49 80 29 00") + name40 + std::string(1, '\0');
  // Only the first descriptor is compared byte for byte. The other two are checked through the
  // reader.
  EXPECT_EQ(ToHex(bytes.substr(kHeaderSize, expect_start.size())), ToHex(expect_start));

  const Packet p = ReadExact(bytes);
  ASSERT_EQ(p.columns.size(), 3u);
  EXPECT_EQ(p.columns[0].name, name40);
  ASSERT_EQ(p.columns[0].attributes.size(), 2u);
  // The reader restores the full name and still keeps FIELDNAME in the attribute list, ahead of
  // the column's own attributes.
  EXPECT_EQ(p.columns[0].attributes[0], StringAttribute("FIELDNAME", name40, true));
  EXPECT_EQ(p.columns[0].attributes[1], IntegerAttribute("X", 1));
  EXPECT_EQ(p.columns[1], columns[1]);  // 31 bytes: no FIELDNAME
  EXPECT_EQ(p.columns[2].name, std::string(32, 'c'));
  EXPECT_NE(p.columns[2].Find("FIELDNAME"), nullptr);

  // Written again (as an error packet carries a delta's columns): FIELDNAME is not doubled.
  PacketWriter again(p.columns, {}, true);
  again.BeginRow();
  again.AddInt(1);
  again.AddInt(2);
  again.AddInt(3);
  // A packet written from columns that already carry FIELDNAME must be byte-identical to the first
  // one. That holds only if the writer reuses a matching FIELDNAME instead of adding a second.
  EXPECT_EQ(ToHex(again.Finish()), ToHex(bytes));

  // A FIELDNAME that is not the column's name is refused.
  std::vector<Column> wrong = {
      {name40, TypeWord(kInt, 4), 0, {StringAttribute("FIELDNAME", "OTHER", true)}}};
  EXPECT_THROW(PacketWriter(wrong, {}, true), PacketError);
}

// ErrorPacketColumns puts six error columns in front of the delta's columns. The copied columns
// lose the required and read-only flags but keep hidden and their attributes.
TEST(PacketColumns, ErrorPacketColumns) {
  std::vector<Column> delta = DeltaColumns();
  delta[1].flags = kReadOnly | kHidden;
  const std::vector<Column> columns = ErrorPacketColumns(delta);
  ASSERT_EQ(columns.size(), 8u);
  const char* names[] = {"ERROR_RECORDNO",
                         "ERROR_RESPONSE",
                         "ERROR_MESSAGE",
                         "ERROR_CONTEXT",
                         "ERROR_CATEGORY",
                         "ERROR_CODE",
                         "ID",
                         "NAME"};
  for (std::size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(columns[i].name, names[i]);
  EXPECT_EQ(columns[0].type_word, 0x00020004u);
  EXPECT_EQ(columns[1].type_word, 0x00020004u);
  EXPECT_EQ(columns[2].type_word, 0x00490002u);
  EXPECT_EQ(columns[2].Find("WIDTH")->value, AttributeValue(std::int64_t{255}));
  EXPECT_EQ(columns[3].type_word, 0x00490001u);
  EXPECT_EQ(columns[3].Find("WIDTH")->value, AttributeValue(std::int64_t{127}));
  EXPECT_EQ(columns[4].type_word, 0x00020004u);
  EXPECT_EQ(columns[5].type_word, 0x00020004u);
  EXPECT_EQ(columns[6].flags, 0);        // required cleared
  EXPECT_EQ(columns[7].flags, kHidden);  // read-only cleared
  EXPECT_EQ(columns[6].attributes, delta[0].attributes);

  // A full error row: record number, response, message, empty context, category, code, and the
  // delta's two columns left Unchanged.
  PacketWriter w(columns, {}, true);
  w.BeginRow();
  for (const Cell& c :
       std::vector<Cell>{std::int64_t{2}, std::int64_t{kErrorResponseSkip},
                         std::string("Record not found or changed by another user"), std::string(),
                         std::int64_t{1}, std::int64_t{0}, Unchanged{}, Unchanged{}})
    w.AddCell(c);
  const Packet p = ReadExact(w.Finish());
  EXPECT_EQ(p.columns, columns);
  EXPECT_EQ(p.rows[0].cells[2], Cell(std::string("Record not found or changed by another user")));
}

// --- malformed packets ---------------------------------------------------------------

struct BadCase {
  const char* name;
  std::string bytes;
  const char* message;  // a part of what()
  bool with_columns = false;
};

// Overwrites with.size() bytes starting at `at`. The packet keeps its length as long as the
// replacement fits inside it.
std::string Patched(std::string bytes, std::size_t at, std::string_view with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

// Each malformed packet must throw PacketError whose message starts with "data packet: " and
// contains the given fragment. The patch offsets follow the header layout: 4 major, 6 minor, 8
// header size, 12 column count, 14 row count, 18 property bits, 22 data offset, and 0x18 is the
// first column's name length.
TEST(PacketMalformed, EveryBadPacketIsRefusedWithAClearMessage) {
  const std::string good = Hex(kTwoRowsFirstPacket);
  const std::string cont = Hex(kOneRowContinuation);
  const std::vector<BadCase> cases = {
      {"empty", "", "24 header bytes"},
      {"truncated header", good.substr(0, 10), "24 header bytes"},
      {"bad magic", Patched(good, 0, Hex("96 19 E0 BE")), "magic number at byte 0"},
      {"xml instead", "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET/>", "magic"},
      {"major version 4", Patched(good, 4, Hex("04 00")), "4.0 is above 3.3"},
      {"minor version 4", Patched(good, 6, Hex("04 00")), "1.4 is above 3.3"},
      {"header size 25", Patched(good, 8, Hex("19")), "header size"},
      {"unknown property bit", Patched(good, 18, Hex("07")), "bits this codec does not know"},
      {"metadata without offset and rows", Patched(Patched(good, 18, Hex("01")), 22, Hex("00")),
       "without a valid data offset"},
      {"offset without bit 2", Patched(cont, 22, Hex("18")), "without property bit 2"},
      {"data offset not at the rows", Patched(good, 22, Hex("64")), "not where the metadata ends"},
      {"follow-up offset not 24", Patched(Patched(cont, 18, Hex("02")), 22, Hex("19")), "is not 24",
       true},
      {"follow-up without columns", cont, "needs the columns"},
      {"follow-up with another column count", Patched(cont, 12, Hex("03")), "column count", true},
      {"truncated metadata", good.substr(0, 0x30), "PROVFLAGS"},
      {"zero-length name", Patched(good, 0x18, Hex("00")), "name of length 0"},
      {"zero-length attribute name", Patched(good, 0x23, Hex("00")), "name of length 0"},
      {"unknown attribute form (fixed string)", Patched(good, 0x2D, Hex("01 00 09 00")),
       "not an attribute form"},
      {"unknown attribute form (varying and array)", Patched(good, 0x5B, Hex("02 00 C2 00")),
       "not an attribute form"},
      {"array count past the end", Patched(good, 0x5F, Hex("FF FF FF 7F")), "runs past the end"},
      {"attribute count past the end", Patched(good, 0x21, Hex("FF FF")), "byte"},
      {"column type that cannot be sized", Patched(good, 0x1B, Hex("04 00 0C 00")),
       "no row encoding"},
      {"integer of 3 bytes", Patched(good, 0x1B, Hex("03 00 01 00")), "1, 2, 4 or 8 bytes"},
      {"nested table column", Patched(good, 0x1B, Hex("04 00 0E 04")), "not supported"},
      {"truncated row", good.substr(0, good.size() - 2), "runs past the end"},
      {"row string longer than the packet", Patched(good, 0x6B, Hex("FF")),
       "length 255 runs past the end"},
      {"row string taking the next row's bytes", Patched(good, 0x6B, Hex("05")),
       "bytes after the last of 2 rows"},
      {"one row more than there is", Patched(good, 14, Hex("03")), "row 3"},
      {"row count 2^32-1", Patched(good, 14, Hex("FF FF FF FF")), "row 3"},
      {"one row fewer than there is", Patched(good, 14, Hex("01")),
       "bytes after the last of 1 rows"},
      {"trailing byte", good + std::string(1, '\0'), "1 bytes after the last"},
      {"null and unchanged both set", Patched(good, 0x71, Hex("0C")),
       "both the NULL and the UNCHANGED"},
      {"spare status bits", Patched(good, 0x71, Hex("14")), "spare status bits"},
      {"odd UTF-16 byte count", Patched(Patched(good, 0x39, Hex("4A")), 0x6B, Hex("03")),
       "odd byte count"},
  };
  const std::vector<Column> columns = IdNameColumns();
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)ReadExact(c.bytes, c.with_columns ? &columns : nullptr);
      ADD_FAILURE() << "read without error";
    } catch (const PacketError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // rfind at position 0 checks for a prefix: the fragment test alone would pass a message that
      // merely contains the text somewhere.
      EXPECT_EQ(std::string(e.what()).rfind("data packet: ", 0), 0u) << e.what();
    }
  }
}

// Every strict prefix of each known packet must throw, from the empty string up to one byte short.
// The columns are passed so that the continuation's cuts reach the row reader instead of failing
// for lack of columns.
TEST(PacketMalformed, EveryCutOfTheKnownPacketsIsRefused) {
  const std::vector<Column> columns = IdNameColumns();
  for (const char* hex : {kTwoRowsFirstPacket, kDeltaUpdateInsertDelete, kOneRowContinuation}) {
    const std::string bytes = Hex(hex);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_THROW((void)ReadExact(bytes.substr(0, n), &columns), PacketError);
    }
  }
}

// Ten byte values at every position of the three packets. Only PacketError is caught, so any other
// exception, or a crash, fails the test.
TEST(PacketMalformed, EverySingleByteChangeEitherReadsOrThrowsPacketError) {
  // Not a proof, but with AddressSanitizer it shows that no change leads past the bytes.
  const std::vector<Column> columns = IdNameColumns();
  for (const char* hex : {kTwoRowsFirstPacket, kDeltaUpdateInsertDelete, kOneRowContinuation}) {
    const std::string bytes = Hex(hex);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      for (int v : {0x00, 0x01, 0x02, 0x03, 0x04, 0x09, 0x20, 0x7F, 0x80, 0xFF}) {
        std::string changed = bytes;
        changed[i] = static_cast<char>(v);
        try {
          (void)ReadExact(changed, &columns);
        } catch (const PacketError&) {
        }
      }
    }
  }
}

// The first packet cut after its metadata, with row count 0, property bits 1 (metadata only) and
// offset 0. The reader accepts this because metadata without an offset is allowed when there are
// no rows.
TEST(PacketMalformed, MetadataOnlyPacketWithBits1AndNoRowsReads) {
  std::string bytes = Hex(kTwoRowsFirstPacket).substr(0, 0x65);
  bytes = Patched(Patched(Patched(bytes, 14, Hex("00")), 18, Hex("01")), 22, Hex("00 00"));
  const Packet p = ReadExact(bytes);
  EXPECT_TRUE(p.has_metadata);
  EXPECT_TRUE(p.rows.empty());
  EXPECT_EQ(p.columns, IdNameColumns());
}

// --- writer misuse --------------------------------------------------------------------

TEST(PacketWriterMisuse, WrongKindsAndCountsThrow) {
  const std::vector<Column> columns = IdNameColumns();
  {
    PacketWriter w(columns, {}, true);
    w.BeginRow();
    EXPECT_THROW(w.AddBytes("1"), PacketError);  // ID is an integer
    EXPECT_THROW(w.AddDouble(1.0), PacketError);
    EXPECT_THROW(w.AddBool(true), PacketError);
    EXPECT_THROW(w.AddDayNumber(1), PacketError);
    EXPECT_THROW(w.AddTimeMs(1), PacketError);
    EXPECT_THROW(w.AddTimestamp(1), PacketError);
    EXPECT_THROW(w.AddBcd(BcdFromDecimal("1")), PacketError);
    EXPECT_THROW(w.AddSqlTimestamp({}), PacketError);
    EXPECT_THROW(w.AddUtf16(u"x"), PacketError);
    EXPECT_THROW(w.AddCell(Cell(std::u16string(u"x"))), PacketError);
    // 2^31 is one past the largest 4-byte signed value.
    EXPECT_THROW(w.AddInt(std::int64_t{1} << 31), PacketError);  // does not fit 4 bytes
    w.AddInt(1);
    EXPECT_THROW(w.AddInt(2), PacketError);   // NAME is a string
    EXPECT_THROW(w.BeginRow(), PacketError);  // the row lacks NAME
    EXPECT_THROW(w.Finish(), PacketError);
    w.AddBytes("x");
    EXPECT_THROW(w.AddBytes("y"), PacketError);  // a third value
    EXPECT_THROW(w.AddNull(), PacketError);
    const std::string bytes = w.Finish();
    EXPECT_EQ(ReadExact(bytes).rows.size(), 1u);  // the refused calls left no bytes
    EXPECT_THROW(w.Finish(), PacketError);
    EXPECT_THROW(w.BeginRow(), PacketError);
    EXPECT_THROW(w.AddInt(1), PacketError);
  }
  {
    PacketWriter w(columns, {}, false);
    EXPECT_THROW(w.AddInt(1), PacketError);  // before BeginRow
  }
  {
    // A BCD column whose WIDTH is 5. A value of precision 6 is too wide, precision 0 is empty, and
    // a nibble above 9 is no digit.
    std::vector<Column> bcd = {{"V", TypeWord(kBcd, 6), 0, {IntegerAttribute("WIDTH", 5)}}};
    PacketWriter w(bcd, {}, false);
    w.BeginRow();
    EXPECT_THROW(w.AddBcd(BcdFromDecimal("123.456")), PacketError);  // precision 6 > WIDTH 5
    EXPECT_THROW(w.AddBcd(Bcd{}), PacketError);                      // precision 0
    EXPECT_THROW(w.AddBcd(BcdBytes("02 00 1A")), PacketError);       // nibble A
    w.AddBcd(BcdFromDecimal("123.45"));
  }
  {
    // Range checks per column: int8 takes -128 to 127, uint16 takes 0 to 65535, a 4-byte date
    // refuses 2^40, and a Single refuses a finite value beyond float range while infinity passes.
    std::vector<Column> ints = {{"A", TypeWord(kInt, 1), 0, {}},
                                {"B", TypeWord(kUInt, 2), 0, {}},
                                {"D", TypeWord(kDate, 4), 0, {}},
                                {"S", TypeWord(kSingle, 4), 0, {}}};
    PacketWriter w(ints, {}, false);
    w.BeginRow();
    EXPECT_THROW(w.AddInt(128), PacketError);
    EXPECT_THROW(w.AddInt(-129), PacketError);
    w.AddInt(-128);
    EXPECT_THROW(w.AddInt(-1), PacketError);
    EXPECT_THROW(w.AddInt(65536), PacketError);
    w.AddInt(65535);
    EXPECT_THROW(w.AddCell(Cell(std::int64_t{1} << 40)), PacketError);
    w.AddCell(Cell(std::int64_t{738900}));
    EXPECT_THROW(w.AddDouble(1e300), PacketError);  // beyond a Single
    w.AddDouble(std::numeric_limits<double>::infinity());
  }
  // Columns the writer cannot size, and empty names.
  for (const Column& c :
       {Column{"X", TypeWord(kAdt, 2), 0, {}}, Column{"X", TypeWord(kInt, 3), 0, {}},
        Column{"X", TypeWord(kAnsi, 3, kVarying), 0, {}}, Column{"X", TypeWord(kUnknown, 0), 0, {}},
        Column{"X", TypeWord(kUtf16, 3), 0, {}}, Column{"", TypeWord(kInt, 4), 0, {}},
        Column{"X", TypeWord(kSqlTimestampOffset, 20), 0, {}}}) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.type_word));
    EXPECT_THROW(PacketWriter({c}, {}, true), PacketError);
  }
}

// 100 columns with a 700-byte ORIGIN each put about 70 000 bytes of metadata before the rows, past
// the 65 535 that the 2-byte data offset can hold. Without metadata only the 24-byte header is
// written.
TEST(PacketWriterMisuse, MetadataBeyondTheDataOffsetThrows) {
  std::vector<Column> columns;
  for (int i = 0; i < 100; ++i)
    columns.push_back({"C" + std::to_string(i),
                       TypeWord(kInt, 4),
                       0,
                       {StringAttribute("ORIGIN", std::string(700, 'o'))}});
  EXPECT_THROW(PacketWriter(columns, {}, true), PacketError);
  PacketWriter follow_up(columns, {}, false);  // no metadata: fine
  EXPECT_EQ(follow_up.size(), kHeaderSize);
}

// With no columns a row has no status-bit bytes and no values, so each row is just its status
// byte.
TEST(PacketWriterMisuse, NoColumnsMeansEmptyRows) {
  PacketWriter w({}, {}, true);
  w.BeginRow();
  w.BeginRow(kRowInserted);
  const Packet p = ReadExact(w.Finish());
  ASSERT_EQ(p.rows.size(), 2u);
  EXPECT_EQ(p.rows[1].status, kRowInserted);
}

// --- the fuzz target's seeds ---------------------------------------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "(no file " + path + ")";
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// One row with a value in every column, then a modified row alternating Null and Unchanged. The
// result seeds the fuzz corpus in its first-packet and follow-up forms.
std::string AllKindsPacket(bool with_metadata) {
  const std::vector<Column> columns = testing::AllKindsColumns();
  PacketWriter w(columns, {}, with_metadata);
  w.BeginRow();
  for (const Cell& c : std::vector<Cell>{std::int64_t{-1},
                                         std::int64_t{-2},
                                         std::int64_t{3},
                                         std::int64_t{-4},
                                         std::int64_t{5},
                                         std::int64_t{6},
                                         std::int64_t{7},
                                         std::int64_t{8},
                                         true,
                                         1.5,
                                         2.5,
                                         BcdFromDecimal("-1.5"),
                                         BcdFromDecimal("12.125"),
                                         std::int64_t{738900},
                                         std::int64_t{37800000},
                                         63840997800000.0,
                                         SqlTimestamp{2024, 1, 15, 10, 30, 0, 0},
                                         std::string("ab"),
                                         std::string("cd"),
                                         std::u16string(u"e"),
                                         std::u16string(u"f"),
                                         std::string("\x01", 1),
                                         std::string("memo"),
                                         std::string("abcd"),
                                         std::string("x")})
    w.AddCell(c);
  w.BeginRow(kRowModified);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i % 2 == 0)
      w.AddNull();
    else
      w.AddUnchanged();
  }
  return w.Finish();
}

// The checked-in seeds must equal what the current code produces, so that a change in the writer
// or the column set shows up here as a diff.
TEST(PacketFuzzSeeds, TheCorpusHoldsTheKnownPacketsAndAllKinds) {
  const std::string dir = NORVANE_PACKET_CORPUS_DIR;
  EXPECT_EQ(ToHex(ReadFile(dir + "/two_rows_first_packet")), ToHex(Hex(kTwoRowsFirstPacket)));
  EXPECT_EQ(ToHex(ReadFile(dir + "/one_row_continuation")), ToHex(Hex(kOneRowContinuation)));
  EXPECT_EQ(ToHex(ReadFile(dir + "/delta_update_insert_delete")),
            ToHex(Hex(kDeltaUpdateInsertDelete)));
  EXPECT_EQ(ToHex(ReadFile(dir + "/all_kinds_first_packet")), ToHex(AllKindsPacket(true)));
  EXPECT_EQ(ToHex(ReadFile(dir + "/all_kinds_follow_up")), ToHex(AllKindsPacket(false)));
  // Written by NORVANE_PACKET_WRITE_SEEDS=1 (once, when the set of columns changes).
  if (std::getenv("NORVANE_PACKET_WRITE_SEEDS") != nullptr) {
    // Each std::ofstream is a temporary, closed at the end of its statement.
    std::ofstream(dir + "/two_rows_first_packet", std::ios::binary) << Hex(kTwoRowsFirstPacket);
    std::ofstream(dir + "/one_row_continuation", std::ios::binary) << Hex(kOneRowContinuation);
    std::ofstream(dir + "/delta_update_insert_delete", std::ios::binary)
        << Hex(kDeltaUpdateInsertDelete);
    std::ofstream(dir + "/all_kinds_first_packet", std::ios::binary) << AllKindsPacket(true);
    std::ofstream(dir + "/all_kinds_follow_up", std::ios::binary) << AllKindsPacket(false);
  }
}

}  // namespace
}  // namespace norvane::packet
