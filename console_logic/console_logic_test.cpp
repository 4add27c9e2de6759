/*
 * Tests the console's logic without its window: how panes show and read back line ends, the
 * settings files in a temporary folder, the start/stop switch driving a real host container, and
 * the order viewer's lines. Settings tests get a fresh folder per test, so no file from one test
 * is seen by the next. The host tests hand the switch its container in SetUp, before any Start.
 * TearDown stops a server a test left listening. Order cases build request text with Item and the
 * expected lines with ItemLines. They then compare the whole listing, including an error raised
 * part-way, against header, intro and item lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console_logic/console_files.h"
#include "console_logic/console_texts.h"
#include "console_logic/host_switch.h"
#include "console_logic/order_view.h"
#include "console_logic/pane_text.h"
#include "console_seam/recording_console.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "rtl/sysutils.h"
#include "test_support/error_of.h"
#include "test_support/held_port.h"
#include "test_support/temp_folder.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using test_support::ErrorOf;

// Reads the file as raw bytes, so the marker's CR LF is compared exactly as written, with no
// line-end translation.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary, so the cases' "\r\n" reach the file unchanged; the temporary stream is closed at the end
// of the statement, before ReadPortFile opens the file.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// ---------------------------------------------------------------------------------------
// Panes

TEST(PaneTextTest, LineEndsShownAndReadBack) {
  // One text, the lines PaneLines shows for it, and what PaneReadBack gives from those shown
  // lines.
  struct Case {
    const char* name;
    UString text;
    UString shown;      // PaneLines
    UString read_back;  // PaneReadBack of what is shown
  };
  // A CR swallows only an LF right after it: "a\r\r\nb" gives '\n' for the first CR, then '\n' for
  // the second CR with its LF skipped, so "a\n\nb". Each '\n' then reads back as CR LF. U+2028 and
  // U+2029 pass PaneLines unchanged but read back as CR LF, and U+00A0 as a plain space.
  const Case cases[] = {
      {"CR LF", u"a\r\nb", u"a\nb", u"a\r\nb"},
      {"lone CR and lone LF", u"a\rb\nc", u"a\nb\nc", u"a\r\nb\r\nc"},
      {"LF CR is two line ends", u"a\n\rb", u"a\n\nb", u"a\r\n\r\nb"},
      {"CR CR LF", u"a\r\r\nb", u"a\n\nb", u"a\r\n\r\nb"},
      {"trailing CR", u"a\r", u"a\n", u"a\r\n"},
      {"separators and no-break space", u"a\u2028b\u2029c\u00A0d", u"a\u2028b\u2029c\u00A0d",
       u"a\r\nb\r\nc d"},
      {"empty", u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PaneLines(c.text), c.shown);
    EXPECT_EQ(PaneReadBack(PaneLines(c.text)), c.read_back);
  }
}

// ---------------------------------------------------------------------------------------
// Settings files

class ConsoleFilesTest : public ::testing::Test {
 protected:
  // Declared before dir_, which is built from it; members are initialised in declaration order.
  test_support::TempFolder folder_{"norvane-console-files"};
  std::string dir_ = folder_.path().string();
};

TEST_F(ConsoleFilesTest, PortFile) {
  // Checked before the loop writes any Porta.txt, since each case leaves the file behind.
  EXPECT_EQ(ReadPortFile(dir_), std::nullopt) << "no Porta.txt";
  struct Case {
    const char* bytes;
    UString port_text;
  };
  // Spaces and blank lines around the port are dropped, but two lines stay two, joined by CR LF;
  // PortText shows PortToListen refusing that text. An empty file gives empty text, not nullopt.
  const Case cases[] = {
      {"4711", u"4711"},
      {"  4711 \r\n", u"4711"},
      {"\r\n4711\r\n\r\n", u"4711"},
      {"47\n11", u"47\r\n11"},  // two lines stay two: the start refuses them
      {"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Every case overwrites the same Porta.txt.
    WriteBytes(dir_ + "/Porta.txt", c.bytes);
    EXPECT_EQ(ReadPortFile(dir_), std::optional<UString>(c.port_text));
  }
}

// For each of the five options: the path is the folder joined with OptionMarkerFile, ticking
// writes the marker, ticking again leaves the same bytes, unticking removes it, and unticking with
// no file does not raise.
TEST_F(ConsoleFilesTest, OptionsAreMarkerFiles) {
  const ConsoleOption options[] = {ConsoleOption::CHPre, ConsoleOption::CHEstoque,
                                   ConsoleOption::CHFat, ConsoleOption::CHMesa,
                                   ConsoleOption::ChNomeDupl};
  for (const ConsoleOption option : options) {
    SCOPED_TRACE(OptionMarkerFile(option));
    const std::string path = (fs::path(dir_) / OptionMarkerFile(option)).string();
    EXPECT_EQ(OptionMarkerPath(dir_, option), path);
    EXPECT_FALSE(OptionMarkerExists(dir_, option));
    SaveOption(dir_, option, true);
    EXPECT_TRUE(OptionMarkerExists(dir_, option));
    // The marker holds kOptionMarkerText followed by CR LF.
    EXPECT_EQ(Bytes(path), "MemoSalvar\r\n");
    SaveOption(dir_, option, true);  // ticked again: the same file
    EXPECT_EQ(Bytes(path), "MemoSalvar\r\n");
    SaveOption(dir_, option, false);
    EXPECT_FALSE(OptionMarkerExists(dir_, option));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NO_THROW(SaveOption(dir_, option, false)) << "no file to remove is no error";
  }
  // Each option has its own file.
  SaveOption(dir_, ConsoleOption::CHFat, true);
  // The loop removed every marker, so only CHFat's file exists here.
  EXPECT_TRUE(OptionMarkerExists(dir_, ConsoleOption::CHFat));
  EXPECT_FALSE(OptionMarkerExists(dir_, ConsoleOption::CHMesa));
}

// A folder that does not exist: writing the marker raises, while removing a marker that cannot be
// there is silent. ErrorOf gives "<no error>" when nothing was raised.
TEST_F(ConsoleFilesTest, MarkerThatCannotBeWrittenRaises) {
  const std::string missing = dir_ + "/no-such-folder";
  EXPECT_NE(ErrorOf([&] { SaveOption(missing, ConsoleOption::CHPre, true); }), "<no error>");
  EXPECT_FALSE(OptionMarkerExists(missing, ConsoleOption::CHPre));
  EXPECT_NO_THROW(SaveOption(missing, ConsoleOption::CHPre, false));
}

// ---------------------------------------------------------------------------------------
// Start and stop

TEST(HostSwitchTest, PortText) {
  // The range's top end is accepted.
  EXPECT_EQ(PortToListen(u"211"), 211);
  EXPECT_EQ(PortToListen(u"65535"), 65535);
  struct Case {
    UString text;
    std::string error;
  };
  // Text that is not a number fails in the integer conversion, with its own message. A number
  // outside 1 to 65535, 0 and -1 included, fails the range check instead.
  const Case cases[] = {
      {u"", "'' is not a valid integer value"},
      {u"21a", "'21a' is not a valid integer value"},
      {u"47\r\n11", "'47\r\n11' is not a valid integer value"},
      {u"0", PortOutsideRangeMessage(0)},
      {u"65536", PortOutsideRangeMessage(65536)},
      {u"-1", PortOutsideRangeMessage(-1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { PortToListen(c.text); }), c.error);
  }
}

// Builds a real container over the temporary folder and a recording console, and hands it to the
// switch before any test calls Start.
class HostSwitchHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerSettings settings;
    settings.user = "operator";
    settings.password_hash = "configured";
    container_ = std::make_unique<TServerContainer1>(
        HostOptions{folder_.path().string(), &console_, settings});
    switch_.SetContainer(container_.get());
  }
  void TearDown() override {
    // StartsOnThePortTypedAndStops ends with the server started, so it is stopped here, before the
    // container is destroyed.
    if (container_->DSServer1.Started()) container_->DSServer1.Stop();
  }

  // Members are destroyed in reverse order: the switch, then the container, then the console and
  // folder the container was given.
  test_support::TempFolder folder_{"norvane-host-switch"};
  RecordingConsole console_;
  std::unique_ptr<TServerContainer1> container_;
  HostSwitch switch_;
};

// A switch that was never given a container: Start and Stop raise, and the caption stays the
// start's.
TEST(HostSwitchTest, NoHost) {
  HostSwitch none;
  EXPECT_FALSE(none.Running());
  EXPECT_EQ(UString(none.Caption()), u"Iniciar");
  EXPECT_EQ(ErrorOf([&] { none.Start(u"211"); }), "The remote-call host is not created");
  EXPECT_EQ(ErrorOf([&] { none.Stop(); }), "The remote-call host is not created");
  // The port is checked first.
  EXPECT_EQ(ErrorOf([&] { none.Start(u"x"); }), "'x' is not a valid integer value");
  EXPECT_FALSE(none.Running());
}

TEST_F(HostSwitchHostTest, StartsOnThePortTypedAndStops) {
  // 0 means no free port was found; the ASSERT ends the test there.
  const std::uint16_t port = test_support::UnusedPortBelowEphemeralRange();
  ASSERT_NE(port, 0);
  switch_.Start(IntToStr(port));
  EXPECT_TRUE(switch_.Running());
  EXPECT_TRUE(container_->DSServer1.Started());
  EXPECT_EQ(container_->DSTCPServerTransport1.Port, port);
  EXPECT_EQ(UString(switch_.Caption()), console_texts::kStop);
  switch_.Stop();
  EXPECT_FALSE(switch_.Running());
  EXPECT_FALSE(container_->DSServer1.Started());
  EXPECT_EQ(UString(switch_.Caption()), console_texts::kStart);
  // And again, as the button allows.
  switch_.Start(IntToStr(port));
  EXPECT_TRUE(switch_.Running());
}

TEST_F(HostSwitchHostTest, RefusedStartLeavesTheStartOffered) {
  // HeldPort keeps its port taken while it lives, so the host's start raises. running_ is never
  // assigned, and the caption still offers the start.
  test_support::HeldPort taken;
  ASSERT_NE(taken.port(), 0);
  EXPECT_NE(ErrorOf([&] { switch_.Start(IntToStr(taken.port())); }), "<no error>");
  EXPECT_FALSE(switch_.Running());
  EXPECT_EQ(UString(switch_.Caption()), u"Iniciar");
  // The range check raises before the container is touched, so the server stays stopped.
  EXPECT_EQ(ErrorOf([&] { switch_.Start(u"0"); }), PortOutsideRangeMessage(0));
  EXPECT_FALSE(container_->DSServer1.Started());
}

// ---------------------------------------------------------------------------------------
// Order viewer

UString Item(int d, const UString& sale_id, const UString& code, const UString& desc) {
  // One item in the request's layout, the item number d spliced after each key. Item(1, "157",
  // "1", "Pao") starts {"IDVenda:""1157","CodigoVenda:1"1",... OrderListing searches for these
  // markers with the same digits.
  const UString n = IntToStr(d);
  return u"{\"IDVenda:\"\"" + n + sale_id + u"\",\"CodigoVenda:" + n + u"\"" + code +
         u"\",\"Descricao:" + n + u"\"" + desc + u"\",\"Quant:" + n + u"\"2\",\"ValorUnit" + n +
         u"\":5,00\",\"ValorTotal" + n + u"\":10,00\",\"Data:\"" + n + u"\"15/01/2024\"}";
}

// The six lines the viewer shows for an item; quantity and money are fixed because Item always
// writes 2, 5,00 and 10,00.
std::vector<UString> ItemLines(const UString& id, const UString& code, const UString& desc) {
  return {u"ID Venda: " + id, u"Código Produto: " + code, u"Descrição Produto: " + desc,
          u"Quantidade: 2",   u"Valor Unitário: 5,00",    u"Valor Total: 10,00"};
}

// The header fields in the order OrderHeaderLines reads them, each field's end marker being the
// next field's key; the date's slashes are escaped, and the header lines show them unescaped.
const UString kOrder =
    u"{\"data\":\"15\\/01\\/2024\",\"cliente\":\"ANA PAULA\",\"iDCliente\":\"3\","
    u"\"endereco\":\"RUA A\",\"vendedor\":\"JOAO\",\"desconto\":\"0\",\"valorTotal\":\"25,50\","
    u"\"formaPGTO\":\"PIX\",\"parcelas\":\"1\",\"observacao\":\"sem cebola\",\"mesa\":\"07\"}";

const std::vector<UString> kHeaderLines = {
    u"Data: 15/01/2024", u"Cliente: ANA PAULA", u"IDCliente: 3",
    u"Vendedor: JOAO",   u"Desconto: 0",        u"Valor Total: 25,50",
    u"Forma PGTO.: PIX", u"Parcelas: 1",        u"Observações: sem cebola",
    u"Mesa: 07"};

// The lines made before any raise, and that raise's message or "<no error>".
struct Viewed {
  std::vector<UString> lines;
  std::string error;
};

// Collects every line OrderListing hands out, then records the error, so a case checks the lines
// made before a failure as well as the failure.
Viewed List(const UString& order) {
  Viewed v;
  v.error = ErrorOf([&] { OrderListing(order, [&](const UString& l) { v.lines.push_back(l); }); });
  return v;
}

std::vector<UString> Concat(std::vector<std::vector<UString>> parts) {
  std::vector<UString> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(OrderViewTest, Header) {
  std::vector<UString> lines;
  OrderHeaderLines(kOrder, [&](const UString& l) { lines.push_back(l); });
  EXPECT_EQ(lines, kHeaderLines);
  lines.clear();
  // Empty text: every header field comes out empty and nothing raises.
  OrderHeaderLines(u"", [&](const UString& l) { lines.push_back(l); });
  EXPECT_EQ(lines, (std::vector<UString>{u"Data: ", u"Cliente: ", u"IDCliente: ", u"Vendedor: ",
                                         u"Desconto: ", u"Valor Total: ", u"Forma PGTO.: ",
                                         u"Parcelas: ", u"Observações: ", u"Mesa: "}));
}

TEST(OrderViewTest, Listing) {
  // The fixed internal sale code follows the header in every listing.
  const std::vector<UString> intro = {u"Código da venda interna: 999999"};
  struct Case {
    const char* name;
    UString order;
    std::vector<UString> after_header;  // the lines after the header
    std::string error;
  };
  std::vector<UString> eleven_lines = {u"Quantidade Produtos: 11"};
  UString eleven = kOrder + u"QtdTot:11";
  for (int i = 1; i <= 11; ++i) {
    const UString n = IntToStr(i);
    // Item 9's sale id has leading zeros. Items 10 and 11 show it as converted to a number and
    // back, "42", while item 9 shows the text "0042".
    const UString id = i == 9 ? UString(u"0042") : IntToStr(100 + i);
    eleven += Item(i, id, n, u"P" + n);
    // From the tenth item on, the ninth's sale id, as a number.
    for (const UString& l : ItemLines(i >= 10 ? UString(u"42") : id, n, u"P" + n)) {
      eleven_lines.push_back(l);
    }
  }
  // The count text is shown untrimmed, "Quantidade Produtos:  1 ", but trimmed before conversion.
  // "QtdTot:0" needs the following {"IDVenda as its end marker. Without QtdTot, or with item 2
  // absent, the empty text raises. A non-numeric sale id raises before that item's ID line.
  const Case cases[] = {
      {"two items",
       kOrder + u"QtdTot:2" + Item(1, u"157", u"1", u"Pao") + Item(2, u"257", u"3", u"Bolo"),
       Concat({{u"Quantidade Produtos: 2"},
               ItemLines(u"157", u"1", u"Pao"),
               ItemLines(u"257", u"3", u"Bolo")}),
       "<no error>"},
      {"count with spaces", kOrder + u"QtdTot: 1 " + Item(1, u"157", u"1", u"Pao"),
       Concat({{u"Quantidade Produtos:  1 "}, ItemLines(u"157", u"1", u"Pao")}), "<no error>"},
      {"count 0", kOrder + u"QtdTot:0{\"IDVenda", {u"Quantidade Produtos: 0"}, "<no error>"},
      {"eleven items", eleven, eleven_lines, "<no error>"},
      {"no items: stops at the count",
       kOrder,
       {u"Quantidade Produtos: "},
       "'' is not a valid integer value"},
      {"item 2 of 3 missing: stops before its lines",
       kOrder + u"QtdTot:3" + Item(1, u"157", u"1", u"Pao"),
       Concat({{u"Quantidade Produtos: 3"}, ItemLines(u"157", u"1", u"Pao")}),
       "'' is not a valid integer value"},
      {"sale id not a number",
       kOrder + u"QtdTot:1" + Item(1, u"A1", u"1", u"P"),
       {u"Quantidade Produtos: 1"},
       "'A1' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Viewed v = List(c.order);
    // Every case starts with the ten header lines and the intro line.
    EXPECT_EQ(v.lines, Concat({kHeaderLines, intro, c.after_header}));
    EXPECT_EQ(v.error, c.error);
  }
}

}  // namespace
}  // namespace norvane
