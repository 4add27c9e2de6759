// JSON forms of packets: every value kind out to JSON and back into a delta, the columns'
// descriptions, the rows a changes document becomes, bad documents and the error answer.
#include "provider/packet_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"
#include "packet/packet.h"
#include "rtl/datetime.h"

namespace norvane::provider {
namespace {

using packet::Attribute;
using packet::Cell;
using packet::Column;
using packet::IntegerAttribute;
using packet::StringAttribute;
using packet::TypeWord;

// Builds a column from its four parts in the order the aggregate takes them (name, type word,
// flags, attributes). Flags default to none, so a column is optional unless a test passes
// kRequired.
Column Col(std::string name, std::uint32_t type_word, std::vector<Attribute> attributes = {},
           std::uint16_t flags = 0) {
  return Column{std::move(name), type_word, flags, std::move(attributes)};
}

// Every single-value case uses a column named "C", so each changes document can always name "C".
// SUBTYPE is added only when given, which is how a byte column becomes a memo, a wide memo or a
// blob.
Column Of(std::uint32_t type_word, const char* subtype = nullptr) {
  std::vector<Attribute> attributes;
  if (subtype != nullptr) attributes.push_back(StringAttribute("SUBTYPE", subtype));
  return Col("C", type_word, std::move(attributes));
}

// Sets has_metadata so the packet carries its column descriptions. The single row is ordinary, the
// status a fetched row has. The cells are not checked against the columns, and the ErrorsToJson
// test passes none at all.
packet::Packet OneRow(std::vector<Column> columns, std::vector<Cell> cells) {
  packet::Packet p;
  p.has_metadata = true;
  p.columns = std::move(columns);
  p.rows.push_back({packet::kRowOrdinary, std::move(cells)});
  return p;
}

// Goes through EncodeDateTime and the packet's own conversion, so expected cells follow the same
// rules as the code under test instead of spelling out raw numbers.
double Timestamp(int y, int mo, int d, int h, int mi, int s, int ms) {
  return packet::TimestampFromDateTime(EncodeDateTime({y, mo, d, h, mi, s, ms}).value);
}
// Same as Timestamp, with the time of day at zero, giving the day number a date column stores.
std::int64_t DayNumber(int y, int mo, int d) {
  return packet::DayNumberFromDateTime(EncodeDateTime({y, mo, d, 0, 0, 0, 0}).value);
}

// The JSON text of the single value of a one-row packet.
std::string ValueJson(const packet::Packet& p) {
  // Parses the whole document and writes back only rows[0][0], so the expected texts below are
  // compared after one parse and write of that value.
  const json::Value doc = json::Parse(PacketToJson(p));
  return json::Write(doc.Find("rows")->items.at(0).items.at(0));
}

// One value kind: a column, a cell of it, and the JSON text it must produce. A null json means
// only the round trip back into a delta is checked.
struct ValueCase {
  const char* name;
  Column column;
  Cell value;
  const char* json;  // the value's JSON form
};

std::vector<ValueCase> ValueCases() {
  const std::uint32_t int4 = TypeWord(packet::kInt, 4);
  const std::uint32_t ansi1 = TypeWord(packet::kAnsi, 1, packet::kVarying);
  const std::uint32_t bytes4 = TypeWord(packet::kBytes, 4, packet::kVarying);
  // The fields run from the year down to the last one, which holds milliseconds: 7 shows as ".007"
  // in the expected text.
  packet::SqlTimestamp sql{2023, 12, 31, 23, 59, 58, 7};
  return {
      {"integer", Of(int4, "Autoinc"), std::int64_t{7}, "7"},
      {"int8 -1", Of(TypeWord(packet::kInt, 1)), std::int64_t{-1}, "-1"},
      {"int64 min", Of(TypeWord(packet::kInt, 8)), std::numeric_limits<std::int64_t>::min(),
       "-9223372036854775808"},
      {"uint8 255", Of(TypeWord(packet::kUInt, 1)), std::int64_t{255}, "255"},
      {"uint64 max", Of(TypeWord(packet::kUInt, 8)), std::int64_t{-1}, "18446744073709551615"},
      {"boolean true", Of(TypeWord(packet::kBool, 2)), true, "true"},
      {"boolean false", Of(TypeWord(packet::kBool, 2)), false, "false"},
      {"float", Of(TypeWord(packet::kFloat, 8)), 0.1, "0.1"},
      {"float infinity", Of(TypeWord(packet::kFloat, 8)), -std::numeric_limits<double>::infinity(),
       "\"-Infinity\""},
      {"currency", Of(TypeWord(packet::kFloat, 8), "Money"), -2.5, "-2.5"},
      {"single", Of(TypeWord(packet::kSingle, 4)), static_cast<double>(1.1f), "1.1"},
      {"bcd",
       Col("C", TypeWord(packet::kBcd, 12),
           {IntegerAttribute("WIDTH", 19), IntegerAttribute("DECIMALS", 4)}),
       packet::BcdFromDecimal("1234.56"), "\"1234.56\""},
      {"bcd negative", Of(TypeWord(packet::kBcd, 18)), packet::BcdFromDecimal("-0.5"), "\"-0.5\""},
      {"fmtbcd", Of(TypeWord(packet::kFmtBcd, 18)), packet::BcdFromDecimal("7"), "\"7\""},
      {"date", Of(TypeWord(packet::kDate, 4)), DayNumber(2024, 2, 29), "\"2024-02-29\""},
      {"date first", Of(TypeWord(packet::kDate, 4)), std::int64_t{1}, "\"0001-01-01\""},
      {"date last", Of(TypeWord(packet::kDate, 4)), DayNumber(9999, 12, 31), "\"9999-12-31\""},
      {"time", Of(TypeWord(packet::kTime, 4)), std::int64_t{((10 * 60 + 30) * 60 + 5) * 1000 + 250},
       "\"10:30:05.250\""},
      {"datetime", Of(TypeWord(packet::kTimestamp, 8)), Timestamp(2024, 1, 15, 10, 30, 0, 250),
       "\"2024-01-15T10:30:00.250\""},
      {"datetime day zero", Of(TypeWord(packet::kTimestamp, 8)),
       Timestamp(1899, 12, 30, 0, 0, 0, 0), "\"1899-12-30T00:00:00.000\""},
      {"sqltimestamp", Of(TypeWord(packet::kSqlTimestamp, 16)), sql, "\"2023-12-31T23:59:58.007\""},
      {"string in the code page", Of(ansi1), std::string("Caf\xE9 \x80 \x93ok\x94"),
       "\"Caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cok\xE2\x80\x9D\""},
      {"string escapes", Of(ansi1), std::string("a\"b\\c\nd\x01"), R"("a\"b\\c\nd\u0001")"},
      {"string empty", Of(ansi1), std::string(), "\"\""},
      {"string two-byte prefix", Of(TypeWord(packet::kAnsi, 2, packet::kVarying)),
       std::string(300, 'x'), nullptr},
      {"widestring", Of(TypeWord(packet::kUtf16, 2, packet::kVarying)),
       std::u16string(u"a\u00E7\u00E3o \U0001F600"), "\"a\xC3\xA7\xC3\xA3o \xF0\x9F\x98\x80\""},
      {"memo", Of(bytes4, "Text"), std::string("linha 1\r\nlinha 2 \xE7"),
       "\"linha 1\\r\\nlinha 2 \xC3\xA7\""},
      {"widememo", Of(bytes4, "WideText"), std::string("\xFC\x00\xAC\x20", 4),
       "\"\xC3\xBC\xE2\x82\xAC\""},
      {"blob", Of(bytes4, "Binary"), std::string("\x00\xFF\x10", 3), "\"AP8Q\""},
      {"blob one byte", Of(bytes4, "Graphics"), std::string("\xFB"), "\"+w==\""},
      {"blob two bytes", Of(bytes4, "Binary"), std::string("\xFB\xFF"), "\"+/8=\""},
      {"blob empty", Of(bytes4, "Binary"), std::string(), "\"\""},
      {"bytes", Of(TypeWord(packet::kBytes, 2, packet::kVarying)), std::string("Man"), "\"TWFu\""},
      {"null", Of(int4), packet::Null{}, "null"},
  };
}

// The JSON form must lose nothing. Each value goes out, its text is sent back as an insert, and
// the delta's cell must equal the original. For example, a single 1.1f printed as "1.1" has to
// come back as the same widened double.
TEST(PacketJson, EveryValueKindGoesOutAndComesBackIntoADelta) {
  for (const ValueCase& c : ValueCases()) {
    SCOPED_TRACE(c.name);
    const std::string json = ValueJson(OneRow({c.column}, {c.value}));
    // Cases without an expected text, such as the 300-character string, still take the round trip
    // below.
    if (c.json != nullptr) {
      EXPECT_EQ(json, c.json);
    }
    // The value as fetched, inserted again: the delta carries the very same cell.
    const std::string delta =
        DeltaFromJson(R"({"changes":[{"insert":{"C":)" + json + "}}]}", {c.column});
    // The delta is a binary packet, so it is read back to compare cells. A delta of one insert has
    // exactly one row.
    const packet::Packet back = packet::ReadPacket(delta);
    ASSERT_EQ(back.rows.size(), 1u);
    EXPECT_EQ(back.rows[0].status, packet::kRowInserted);
    EXPECT_EQ(back.rows[0].cells.at(0), c.value);
  }
}

// NaN is tested on its own because NaN never equals itself, so the cell comparison in the
// round-trip test would fail for it.
TEST(PacketJson, NotANumberGoesOutAsTextAndComesBack) {
  const Column c = Of(TypeWord(packet::kFloat, 8));
  const std::string json = ValueJson(OneRow({c}, {std::numeric_limits<double>::quiet_NaN()}));
  EXPECT_EQ(json, "\"NaN\"");
  const packet::Packet back =
      packet::ReadPacket(DeltaFromJson(R"({"changes":[{"insert":{"C":"NaN"}}]})", {c}));
  // std::get throws if the cell came back as anything other than a double, which fails the test as
  // well.
  EXPECT_TRUE(std::isnan(std::get<double>(back.rows[0].cells[0])));
}

TEST(PacketJson, OtherSpellingsOfValuesAreAccepted) {
  struct Case {
    Column column;
    const char* json;
    Cell expected;
  } cases[] = {
      {Of(TypeWord(packet::kTimestamp, 8)), "\"2024-01-15 10:30\"",
       Timestamp(2024, 1, 15, 10, 30, 0, 0)},
      {Of(TypeWord(packet::kTimestamp, 8)), "\"2024-01-15T10:30:09\"",
       Timestamp(2024, 1, 15, 10, 30, 9, 0)},
      {Of(TypeWord(packet::kTimestamp, 8)), "\"2024-01-15\"", Timestamp(2024, 1, 15, 0, 0, 0, 0)},
      {Col("C", TypeWord(packet::kBcd, 12), {IntegerAttribute("DECIMALS", 2)}), "12.345",
       packet::BcdFromDecimal("12.35")},
      {Of(TypeWord(packet::kFloat, 8)), "-1.5e3", -1500.0},
      {Of(TypeWord(packet::kAnsi, 1, packet::kVarying)), "\"\\u00e7\\ud83d\\ude00\"",
       std::string("\xE7??")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The document names the column "c" in lower case, so every case also checks that names
    // compare without regard to case.
    const packet::Packet back = packet::ReadPacket(
        DeltaFromJson(std::string(R"({"changes":[{"insert":{"c":)") + c.json + "}}]}", {c.column}));
    EXPECT_EQ(back.rows.at(0).cells.at(0), c.expected);
  }
}

// The whole text is compared, which fixes the key order within a column: name, type, subtype,
// width, decimals, required. The kRequired flag becomes "required":true, and SUBTYPE Money turns a
// float into "currency". The BCD value prints with its own scale, "-3.25", not padded to the
// column's four decimals.
TEST(PacketJson, ColumnsAreDescribedByTypeAndAttributes) {
  const packet::Packet p = OneRow(
      {Col("Codigo", TypeWord(packet::kInt, 4), {StringAttribute("SUBTYPE", "Autoinc")}),
       Col("Descricao", TypeWord(packet::kAnsi, 1, packet::kVarying),
           {IntegerAttribute("WIDTH", 60)}, packet::kRequired),
       Col("Preco", TypeWord(packet::kFloat, 8), {StringAttribute("SUBTYPE", "Money")}),
       Col("Saldo", TypeWord(packet::kBcd, 12),
           {IntegerAttribute("WIDTH", 19), IntegerAttribute("DECIMALS", 4)}),
       Col("Xml", TypeWord(packet::kBytes, 4, packet::kVarying),
           {StringAttribute("SUBTYPE", "WideText")})},
      {std::int64_t{1}, std::string("Cola"), 5.5, packet::BcdFromDecimal("-3.25"), packet::Null{}});
  EXPECT_EQ(PacketToJson(p),
            R"({"columns":[{"name":"Codigo","type":"integer","subtype":"Autoinc"},)"
            R"({"name":"Descricao","type":"string","width":60,"required":true},)"
            R"({"name":"Preco","type":"currency","subtype":"Money"},)"
            R"({"name":"Saldo","type":"bcd","width":19,"decimals":4},)"
            R"({"name":"Xml","type":"widememo","subtype":"WideText"}],)"
            R"("rows":[[1,"Cola",5.5,"-3.25",null]]})");
}

// Each cell lies just outside what the text forms can hold. Day number 0 is one before
// "0001-01-01", which is day 1. A negative or infinite date-time is refused. 86,400,000 ms is a
// full day, one past the last millisecond of the day. 2023 has no February 29.
TEST(PacketJson, ValuesWithoutAJsonFormAreRefused) {
  const std::pair<Column, Cell> cases[] = {
      {Of(TypeWord(packet::kDate, 4)), std::int64_t{0}},
      {Of(TypeWord(packet::kTimestamp, 8)), -1.0},
      {Of(TypeWord(packet::kTimestamp, 8)), std::numeric_limits<double>::infinity()},
      {Of(TypeWord(packet::kTime, 4)), std::int64_t{86'400'000}},
      {Of(TypeWord(packet::kSqlTimestamp, 16)), packet::SqlTimestamp{2023, 2, 29, 0, 0, 0, 0}},
  };
  for (const auto& [column, cell] : cases) {
    // The type word is streamed so a failing case can be told apart, since every column here is
    // named "C".
    EXPECT_THROW(PacketToJson(OneRow({column}, {cell})), packet::PacketError) << column.type_word;
  }
}

// ----- changes documents ---------------------------------------------------------------

std::vector<Column> ProductColumns() {
  // The columns as a fetch would describe them: a 32-bit autoinc key, ANSI text of width 30, a
  // float, a date-time and a binary blob. The changes tests resolve names against this list.
  return {
      Col("Codigo", TypeWord(packet::kInt, 4), {StringAttribute("SUBTYPE", "Autoinc")}),
      Col("Nome", TypeWord(packet::kAnsi, 1, packet::kVarying), {IntegerAttribute("WIDTH", 30)}),
      Col("Preco", TypeWord(packet::kFloat, 8)), Col("Validade", TypeWord(packet::kTimestamp, 8)),
      Col("Foto", TypeWord(packet::kBytes, 4, packet::kVarying),
          {StringAttribute("SUBTYPE", "Binary")})};
}

// An update becomes two rows, the original and then the modified one, and what "old" or "new"
// leaves out is Unchanged. A delete also leaves omitted columns Unchanged, while an insert makes
// them Null. The lower-case "nome" in "new" still lands in Nome's cell.
TEST(PacketJson, ChangesBecomeTheRowsAClientWouldSend) {
  const std::vector<Column> columns = ProductColumns();
  const std::string delta = DeltaFromJson(R"({"changes":[
      {"update":{"old":{"Codigo":1,"Nome":"Cola","Preco":null},"new":{"nome":"Fanta","Preco":4.5}}},
      {"delete":{"Codigo":2,"Nome":"Agua"}},
      {"insert":{"Nome":"Suco","Validade":"2024-03-01T08:00:00.000"}}]})",
                                          columns);
  const packet::Packet p = packet::ReadPacket(delta);
  EXPECT_TRUE(p.has_metadata);
  // The delta carries the given columns exactly, attributes included, so the provider can match
  // them against its own.
  EXPECT_EQ(p.columns, columns);
  const Attribute* marker = p.FindDatasetAttribute("DATASET_DELTA");
  ASSERT_NE(marker, nullptr);
  // The marker must be the very attribute the binary tests write by hand in their Delta helper, so
  // both kinds of client produce the same delta.
  EXPECT_EQ(*marker, (Attribute{"DATASET_DELTA", 0x00020004, std::int64_t{1}}));
  const packet::Unchanged u;
  const packet::Null null;
  const std::vector<packet::Row> expected = {
      {packet::kRowOriginal, {std::int64_t{1}, std::string("Cola"), null, u, u}},
      {packet::kRowModified, {u, std::string("Fanta"), 4.5, u, u}},
      {packet::kRowDeleted, {std::int64_t{2}, std::string("Agua"), u, u, u}},
      {packet::kRowInserted,
       {null, std::string("Suco"), null, Timestamp(2024, 3, 1, 8, 0, 0, 0), null}},
  };
  EXPECT_EQ(p.rows, expected);
}

// Surrounding white space is accepted. An empty list still yields a delta with metadata and the
// DATASET_DELTA marker, just without rows.
TEST(PacketJson, AnEmptyChangesListIsADeltaWithoutRows) {
  const packet::Packet p =
      packet::ReadPacket(DeltaFromJson(R"( {"changes":[]} )", ProductColumns()));
  EXPECT_TRUE(p.rows.empty());
  EXPECT_NE(p.FindDatasetAttribute("DATASET_DELTA"), nullptr);
}

// Each message is matched as a fragment. Byte offsets count from 0: `{"changes":[` is 12 bytes
// long, so running out of text is reported at byte 12. 3000000000 is above the 32-bit maximum of
// 2147483647. "AP8" is refused because its length is not a multiple of 4. The duplicate-column
// error names the second spelling, "codigo". A change's number counts from 1, so the faulty delete
// is "change 2". After the leading 0 of "01" the parser wants the object to close.
TEST(PacketJson, BadDocumentsAreRefusedNamingTheChangeAndColumn) {
  const struct {
    const char* json;
    const char* message;  // part of the error text
  } cases[] = {
      {"not json", "malformed JSON at byte 0"},
      {R"({"changes":[)", "malformed JSON at byte 12: unexpected end of text"},
      {"[]", "a changes document is an object"},
      {R"({"changes":{}})", "\"changes\" is an array"},
      {R"({"change":[]})", "no member \"change\""},
      {R"({"changes":[],"changes":[]})", "\"changes\" is given twice"},
      {R"({"changes":[{"upsert":{}}]})", "change 1: \"upsert\" is not insert, update or delete"},
      {R"({"changes":[{"insert":{},"delete":{}}]})",
       "change 1: a change is an object with one member"},
      {R"({"changes":[{"insert":[1]}]})", "change 1 (insert): expected an object of column values"},
      {R"({"changes":[{"insert":{"Nope":1}}]})",
       "change 1 (insert), column \"Nope\": no such column"},
      {R"({"changes":[{"insert":{"Codigo":"1"}}]})",
       "change 1 (insert), column \"Codigo\": expected a whole number, got a string"},
      {R"({"changes":[{"insert":{"Codigo":1.5}}]})",
       "column \"Codigo\": 1.5 is not a whole number of 32 bits"},
      {R"({"changes":[{"insert":{"Codigo":3000000000}}]})",
       "3000000000 is not a whole number of 32 bits"},
      {R"({"changes":[{"insert":{"Codigo":1,"codigo":2}}]})",
       "column \"codigo\": the column is given twice"},
      {R"({"changes":[{"insert":{}},{"delete":{"Nome":5}}]})",
       "change 2 (delete), column \"Nome\": expected a string, got a number"},
      {R"({"changes":[{"insert":{"Preco":"1,5"}}]})",
       "column \"Preco\": expected a number, got a string"},
      {R"({"changes":[{"insert":{"Preco":1e999}}]})",
       "column \"Preco\": 1e999 does not fit a float"},
      {R"({"changes":[{"insert":{"Validade":"2024-02-30T00:00:00.000"}}]})",
       "column \"Validade\": \"2024-02-30T00:00:00.000\" is not a valid date and time"},
      {R"({"changes":[{"insert":{"Validade":"2024-01-01T24:00"}}]})",
       "is not a valid date and time"},
      {R"({"changes":[{"insert":{"Validade":45000}}]})",
       "expected a date and time string, got a number"},
      {R"({"changes":[{"insert":{"Foto":"@@@@"}}]})", "column \"Foto\": the text is not base64"},
      {R"({"changes":[{"insert":{"Foto":"AP8"}}]})", "column \"Foto\": the text is not base64"},
      {R"({"changes":[{"update":{"old":{"Codigo":1}}}]})",
       "change 1 (update): an update needs \"old\" and \"new\""},
      {R"({"changes":[{"update":{"old":{},"new":{},"extra":{}}}]})", "not \"extra\""},
      {R"({"changes":[{"update":{"old":{},"new":{"Nome":"Tudo isto passa de trinta letras de largura e mais"}}}]})",
       nullptr},
      {"{\"changes\":[{\"insert\":{\"Nome\":\"\xC3\x28\"}}]}", "invalid UTF-8"},
      {R"({"changes":[{"insert":{"Nome":"\udc00"}}]})", "unpaired surrogate"},
      {R"({"changes":[{"insert":{"Nome":"a\qb"}}]})", "unknown escape"},
      {"{\"changes\":[{\"insert\":{\"Nome\":\"a\tb\"}}]}", "a control character inside a string"},
      {R"({"changes":[{"insert":{"Nome":01}}]})", "expected '}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The one case without a message is a 51-character name for the width-30 Nome column. It must
    // be accepted, because WIDTH is not enforced here.
    if (c.message == nullptr) {
      // Width is the database's business: a long text still makes a delta.
      EXPECT_NO_THROW(DeltaFromJson(c.json, ProductColumns()));
      continue;
    }
    // Only json::FormError is caught. Any other exception leaves the loop and fails the test, so
    // each refusal is also checked for its type.
    try {
      DeltaFromJson(c.json, ProductColumns());
      ADD_FAILURE() << "accepted";
    } catch (const json::FormError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Each value is one step past its column's range. 128 is past int8, -32769 past int16, 256 past
// uint8, and -1 is below any unsigned column. 2^63 is past int64, and 1e39 is above the largest
// single (about 3.4e38). A boolean takes only true or false, not 1. A date column refuses a time
// part, and minute 60 is invalid. The 300-character text is refused by a one-byte ANSI column,
// although ValueCases sends it through a two-byte one and the width case above passes 51
// characters, so the limit follows the type word's size and not WIDTH.
TEST(PacketJson, ValuesOutOfAColumnsRangeAreRefused) {
  const struct {
    Column column;
    std::string json;
  } cases[] = {
      {Of(TypeWord(packet::kInt, 1)), "128"},
      {Of(TypeWord(packet::kInt, 2)), "-32769"},
      {Of(TypeWord(packet::kUInt, 1)), "256"},
      {Of(TypeWord(packet::kUInt, 4)), "-1"},
      {Of(TypeWord(packet::kInt, 8)), "9223372036854775808"},
      {Of(TypeWord(packet::kSingle, 4)), "1e39"},
      {Of(TypeWord(packet::kBool, 2)), "1"},
      {Of(TypeWord(packet::kBcd, 18)), "\"1.2.3\""},
      {Of(TypeWord(packet::kBcd, 18)), "\"123456789012345678901234567890123\""},
      {Of(TypeWord(packet::kDate, 4)), "\"2024-01-01T00:00\""},
      {Of(TypeWord(packet::kTime, 4)), "\"12:60\""},
      {Of(TypeWord(packet::kAnsi, 1, packet::kVarying)), "\"" + std::string(300, 'x') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Every case inserts into a column named "C", so every failure comes from the value and never
    // from the name.
    EXPECT_THROW(DeltaFromJson(R"({"changes":[{"insert":{"C":)" + c.json + "}}]}", {c.column}),
                 json::FormError);
  }
}

// ----- the answer to a delta -----------------------------------------------------------

TEST(PacketJson, ErrorsListEveryFailedRecordWithItsMessage) {
  // ErrorPacketColumns puts six fixed error columns before the data columns. The row lambda below
  // fills exactly those six and pads the rest.
  packet::Packet errors;
  errors.has_metadata = true;
  errors.columns = packet::ErrorPacketColumns(ProductColumns());
  // Cell 0 is the record number and cell 2 the message, the two that ErrorsToJson reads. The
  // response code and the other three cells only fill their columns.
  const auto row = [](std::int64_t record, std::string message) {
    std::vector<Cell> cells = {record,
                               std::int64_t{packet::kErrorResponseSkip},
                               std::move(message),
                               std::string(),
                               std::int64_t{1},
                               std::int64_t{0}};
    // One Unchanged cell for each of the five data columns, so every row is as wide as the error
    // packet's columns.
    cells.resize(cells.size() + ProductColumns().size(), packet::Unchanged{});
    return packet::Row{packet::kRowOrdinary, std::move(cells)};
  };
  // The second message is in the code page and holds quotes. It must come out as UTF-8 with the
  // quotes escaped.
  errors.rows = {row(2, "Record not found or changed by another user"),
                 row(5, "N\xE3o \"gravado\"")};
  // errorCount comes from the argument, not from counting the rows.
  EXPECT_EQ(
      ErrorsToJson(errors, 2),
      R"({"errorCount":2,"errors":[{"recordNo":2,"message":"Record not found or changed by another user"},)"
      "{\"recordNo\":5,\"message\":\"N\xC3\xA3o \\\"gravado\\\"\"}]}");

  // Only the columns are needed. With no rows, "errors" is an empty array and has_metadata stays
  // false.
  packet::Packet none;
  none.columns = errors.columns;
  EXPECT_EQ(ErrorsToJson(none, 0), R"({"errorCount":0,"errors":[]})");

  // The product columns have neither ERROR_RECORDNO nor ERROR_MESSAGE. The packet is refused even
  // though its one row has no cells.
  packet::Packet not_errors = OneRow(ProductColumns(), {});
  EXPECT_THROW(ErrorsToJson(not_errors, 1), packet::PacketError);
}

}  // namespace
}  // namespace norvane::provider
