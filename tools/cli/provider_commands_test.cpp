/*
 * Checks CsvRows output byte for byte. The first test puts one value of each kind into a
 * nine-column packet, adds a row of nulls, and compares the whole CSV including the header. The
 * second builds a one-column, headerless packet per case and names the failing case in the
 * message. Col builds the columns from a name, a type word and an optional SUBTYPE.
 */
#include "tools/cli/provider_commands.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// A SUBTYPE attribute is added only when given, so passing nullptr exercises the missing-subtype
// path.
packet::Column Col(const char* name, uint32_t type_word, const char* subtype = nullptr) {
  packet::Column c;
  c.name = name;
  c.type_word = type_word;
  if (subtype != nullptr) c.attributes.push_back(packet::StringAttribute("SUBTYPE", subtype));
  return c;
}

TEST(CsvRowsTest, ValuesOfEveryKindAndQuoting) {
  packet::Packet p;
  p.columns = {Col("Codigo", 0x00010004, "Autoinc"),
               Col("Nome, curto", 0x00490001),
               Col("Preco", 0x00040008, "Money"),
               Col("Custo", 0x0005000C),
               Col("Data", 0x00080008),
               Col("Foto", 0x004B0004, "Binary"),
               Col("Obs", 0x004B0004, "Text"),
               Col("Xml", 0x004B0004, "WideText"),
               Col("Peso", 0x001B0004)};
  // The literal is split so that "\x80" is not read together with the following '2' as a longer
  // hex escape; the length 17 keeps the trailing NUL, which CsvRows must drop.
  p.rows.push_back({0,
                    {std::int64_t{7},
                     std::string("Caf\xE9 \"forte\", \x80"
                                 "2\0",
                                 17),
                     2.5, packet::BcdFromDecimal("1234.5600", 4), 63840997800000.0,
                     std::string("\x00\xFF\x10", 3), std::string("linha 1\r\nlinha 2"),
                     std::u16string(u"<a>\u20AC</a>"), static_cast<double>(15.9f)}});
  // Nine nulls give eight commas and nothing else.
  p.rows.push_back({0, std::vector<packet::Cell>(9, packet::Null{})});
  // The Foto bytes 00 FF 10 form one 24-bit group whose 6-bit parts 0, 15, 60 and 16 give "AP8Q".
  // The name field is quoted for its comma and quotes, and the quotes inside are doubled.
  EXPECT_EQ(CsvRows(p, true),
            "Codigo,\"Nome, curto\",Preco,Custo,Data,Foto,Obs,Xml,Peso\r\n"
            "7,\"Café \"\"forte\"\", €2\",2.5,1234.56,2024-01-15T10:30:00.000,AP8Q,"
            "\"linha 1\r\nlinha 2\",<a>€</a>,15.9\r\n"
            ",,,,,,,,\r\n");
  // With header false, the output starts directly with the first data row.
  EXPECT_EQ(CsvRows(p, false).substr(0, 2), "7,") << "no header for a follow-up packet";
}

// One field of each kind of value, written alone on its line: numbers in their shortest form
// that reads back the same, texts in UTF-8 and quoted where they hold a separator.
TEST(CsvRowsTest, TrickyValuesOneByOne) {
  constexpr uint32_t kFloat = 0x00040008, kSingle = 0x001B0004, kAnsi = 0x00490014,
                     kDate = 0x00060004, kStamp = 0x00080008, kBool = 0x00030002,
                     kSqlStamp = 0x00110010, kWide = 0x004A0028, kBlob = 0x004B0004;
  // Each case gives a label for the failure message, the column type word, the cell, the expected
  // field and an optional subtype. Single values are stored widened to double as the packet holds
  // them, and 16777217.0f has already rounded to 16777216 as a float.
  struct Case {
    const char* row;
    uint32_t type;
    packet::Cell cell;
    std::string field;
    const char* subtype = nullptr;
  } cases[] = {
      {"large double", kFloat, 1e20, "1e+20"},
      {"whole double", kFloat, 100.0, "1e+02"},
      {"small double", kFloat, 0.0001, "0.0001"},
      {"smaller double", kFloat, 1e-05, "1e-05"},
      {"tenths that do not add up", kFloat, 0.1 + 0.2, "0.30000000000000004"},
      {"a third", kFloat, 1.0 / 3, "0.3333333333333333"},
      {"seventeen digits", kFloat, 123456789012345678.0, "1.2345678901234568e+17"},
      {"negative zero", kFloat, -0.0, "-0"},
      {"least double", kFloat, 5e-324, "5e-324"},
      {"largest double", kFloat, 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"negative fraction", kFloat, -1.5e-7, "-1.5e-07"},
      {"money as a double", kFloat, 6.5 * 0.45, "2.9250000000000003"},
      {"single tenth", kSingle, double{0.1f}, "0.1"},
      {"single 15.9", kSingle, double{15.9f}, "15.9"},
      {"single beyond 2^24", kSingle, double{16777217.0f}, "16777216"},
      {"large single", kSingle, double{1e10f}, "1e+10"},
      {"largest single", kSingle, double{3.4028234663852886e38}, "3.4028235e+38"},
      {"least single", kSingle, double{1e-45f}, "1e-45"},
      {"negative single", kSingle, double{-2.5f}, "-2.5"},
      {"empty text", kAnsi, std::string(), ""},
      {"null", kAnsi, packet::Null{}, ""},
      {"semicolon needs no quotes", kAnsi, std::string("a;b"), "a;b"},
      {"comma", kAnsi, std::string("a,b"), "\"a,b\""},
      {"quotes", kAnsi, std::string("say \"hi\""), "\"say \"\"hi\"\"\""},
      {"lone CR", kAnsi, std::string("cr\ronly"), "\"cr\ronly\""},
      {"lone LF", kAnsi, std::string("lf\nonly"), "\"lf\nonly\""},
      {"trailing NULs dropped", kAnsi, std::string("abc\0\0", 5), "abc"},
      {"Windows-1252 high bytes", kAnsi, std::string("\x80\x81\x8D\x9F\xA0\xE7\xFF"),
       "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC5\xB8\xC2\xA0\xC3\xA7\xC3\xBF"},
      {"spaces kept", kAnsi, std::string("  padded  "), "  padded  "},
      {"wide text with a comma", kWide, std::u16string(u"\u20AC,x"), "\"\xE2\x82\xAC,x\""},
      {"date", kDate, std::int64_t{738900}, "2024-01-15"},
      {"time stamp", kStamp, 63840997800250.0, "2024-01-15T10:30:00.250"},
      {"true", kBool, true, "true"},
      {"false", kBool, false, "false"},
      {"SQL time stamp", kSqlStamp, packet::SqlTimestamp{2024, 2, 29, 23, 59, 58, 7},
       "2024-02-29T23:59:58.007"},
      {"one byte of binary", kBlob, std::string("\xFF", 1), "/w==", "Binary"},
      {"two bytes of binary", kBlob, std::string("\x00\x10", 2), "ABA=", "Binary"},
      {"text memo", kBlob, std::string("m\xE9mo, x"), "\"m\xC3\xA9mo, x\"", "Text"},
  };
  // Each case gets a fresh one-column packet and no header, so the whole output is the field
  // followed by CR LF.
  for (const Case& c : cases) {
    packet::Packet p;
    p.columns = {Col("V", c.type, c.subtype)};
    p.rows.push_back({0, {c.cell}});
    EXPECT_EQ(CsvRows(p, false), c.field + "\r\n") << "row: " << c.row;
  }
}

}  // namespace
}  // namespace norvane
