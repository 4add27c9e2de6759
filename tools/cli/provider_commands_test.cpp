#include "tools/cli/provider_commands.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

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
  p.rows.push_back({0,
                    {std::int64_t{7},
                     std::string("Caf\xE9 \"forte\", \x80"
                                 "2\0",
                                 17),
                     2.5, packet::BcdFromDecimal("1234.5600", 4), 63840997800000.0,
                     std::string("\x00\xFF\x10", 3), std::string("linha 1\r\nlinha 2"),
                     std::u16string(u"<a>\u20AC</a>"), static_cast<double>(15.9f)}});
  p.rows.push_back({0, std::vector<packet::Cell>(9, packet::Null{})});
  EXPECT_EQ(CsvRows(p, true),
            "Codigo,\"Nome, curto\",Preco,Custo,Data,Foto,Obs,Xml,Peso\r\n"
            "7,\"Café \"\"forte\"\", €2\",2.5,1234.56,2024-01-15T10:30:00.000,AP8Q,"
            "\"linha 1\r\nlinha 2\",<a>€</a>,15.9\r\n"
            ",,,,,,,,\r\n");
  EXPECT_EQ(CsvRows(p, false).substr(0, 2), "7,") << "no header for a follow-up packet";
}

}  // namespace
}  // namespace norvane
