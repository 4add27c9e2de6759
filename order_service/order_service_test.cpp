// Scenario tests of ReverseString on a real database made from the schema, on the native
// SQLite backend and on ODBC through the SQLite3 driver. Each scenario seeds only the rows
// it needs and reads back what was written with sqlite3 directly.
#include <atomic>
#include <thread>

#include "database/connection_settings.h"
#include "order_service/test_support.h"
#include "packet/packet.h"
#include "test_support/failing_backend.h"

namespace norvane {
namespace {

using testing_support::Answered;
using testing_support::Backend;
using testing_support::LogLines;
using testing_support::OrderFixture;
using testing_support::OrderItem;
using testing_support::OrderText;

// Text that the table commands append after "\r\r" when they find no open sale for the table. The
// close and change table tests compare answers that end in "\r\r" against it.
constexpr char kNotFound[] =
    "Não encontrado... tente colocar um 0 (zero) na frente do número se for de 1 a 9!";

// Runs every scenario once for each backend passed in by the instantiation at the end. The helpers
// build expected log lines and read single columns of the written sale back through the fixture's
// own SQL.
class OrderTest : public OrderFixture {
 protected:
  // The header lines of the default order of OrderText with the given table and client.
  static std::vector<std::string> HeaderLines(const OrderText& o) {
    // The date line is fixed at 15/01/2024 and never taken from o.data, so a test that changes the
    // date cannot use this helper for its log.
    return {
        "Data: 15/01/2024",        "Cliente: " + o.cliente,         "IDCliente: " + o.id_cliente,
        "Vendedor: " + o.vendedor, "Desconto: " + o.desconto,       "Valor Total: " + o.valor_total,
        "Forma PGTO.: " + o.forma, "Parcelas: " + o.parcelas,       "Observações: " + o.observacao,
        "Filial: " + o.filial,     "Quem Atende: " + o.quem_atende, "Mesa: " + o.mesa};
  }
  // The sale id is passed apart from the item because the log can show an id other than the one
  // sent. In the twelve-item test, items 10 to 12 are logged as "559" whatever they carried.
  static std::vector<std::string> ItemLines(const std::string& id, const OrderItem& item) {
    return {"ID Venda: " + id,
            "Código Produto: " + item.code,
            "Descrição Produto: " + item.description,
            "Quantidade: " + item.quantity,
            "Valor Unitário: " + item.unit_price,
            "Valor Total: " + item.line_total};
  }
  // The newest sale, provided that codes grow with each insert. Scenarios that write one sale per
  // case read it back through this.
  std::string LastSale() { return Value("SELECT MAX(Codigo) FROM Venda"); }
  std::string SaleColumn(const std::string& column, const std::string& codigo) {
    // The column is pasted into the statement as an expression, so callers can pass datetime(...),
    // date(...) or direct_.DateText(...) as well as plain names. Going by the expectations, a null
    // reads back as "<null>".
    return Value("SELECT " + column + " FROM Venda WHERE Codigo = " + codigo);
  }
  // For the cases that read the file back with the test's own SQLite between two orders
  // the driver writes: why they cannot run here (wine), or empty.
  std::string ReadsBackBetweenDriverWrites() const {
    // A non-empty text is the reason to skip; cases that read the file between two driver writes
    // start with this check.
    return test_support::MixedSqliteUnderWine(GetParam());
  }
  void AddStandardForms() {
    // Three stored payment forms, giving three payment rows for a new sale when forms exist. Only
    // the third has ECF "Sim", so the payment test can tell a stored form's Tipo and ECF from the
    // defaults of an unmatched form.
    AddForm("CARTAO", "PRAZO", "Nao");
    AddForm("DINHEIRO", "VISTA", "Nao");
    AddForm("PIX", "VISTA", "Sim");
  }
};

// ----- the main road ---------------------------------------------------------------------

TEST_P(OrderTest, OrderWithoutTableWritesSaleItemAndPayments) {
  // The client's ID is kept because the sale's CodCli must equal it when the client is found by
  // name.
  const int64_t client = AddClient("ANA MARIA");
  AddSeller("JOAO", 5);
  AddStandardForms();
  // The item sends the code with a letter in front. The stored CodigoProduto is still the bare
  // product id, because the product is found. An unknown code with letters is stored as sent.
  const int64_t product = AddProduct("X-BURGUER DA CASA");
  OrderText o;
  o.valor_total = "21,00";
  // Item fields in the order ItemLines logs them: sale id, product code, description, quantity,
  // unit price, line total, with comma decimals.
  o.items = {{"555", "P" + std::to_string(product), "X-BURGUER", "2", "10,50", "21,00"}};

  const std::string answer = Call(o);

  std::vector<std::string> lines = HeaderLines(o);
  // The new sale's internal code is 1 because Venda starts empty.
  lines.push_back("Código da venda interna: 1");
  lines.push_back("Quantidade Produtos: 1");
  for (const auto& l : ItemLines("555", o.items[0])) lines.push_back(l);
  // The answer is the log pane's text with the success wrapping. The deadlock test shows that this
  // wrapping is the log followed by "\r\rEnviado com sucesso!".
  EXPECT_EQ(answer, Answered(LogLines(lines)));
  EXPECT_EQ(Utf8(console_.LogPane()), LogLines(lines));
  EXPECT_EQ(Utf8(console_.RequestPane()), o.Utf8Text());
  // LbNome shows "1" when this call inserted the sale; a call that reuses an open table sale shows
  // "0".
  EXPECT_EQ(console_.Label(ConsoleLabel::LbNome), u"1");
  // Label2 reads "K = 1" only when the order's form matched a stored form. The payment test shows
  // it empty otherwise.
  EXPECT_EQ(console_.Label(ConsoleLabel::Label2), u"K = 1");

  ASSERT_EQ(Count("Venda"), 1);
  // TotalGeral 21 comes from "21,00". Data is the text's date, 2024-01-15. DataEntrega is the
  // clock's day, 2024-01-20, and DataRecolha is five days later. PrevisaoSaida is HoraEntrada plus
  // 40 minutes: 14:05:09 becomes 14:45:09. Mesa, Valor5 and Status2 stay null because no table was
  // sent.
  const std::vector<std::pair<std::string, std::string>> sale = {
      {"Status", "NÃO LIBERADO"},
      {"Cliente", "ANA MARIA"},
      {"CodCli", std::to_string(client)},
      {"FoneCliente", "1433"},
      {"Tipo", "VIP"},
      {"FaxCliente", "FAX1"},
      {"Vendedor", "JOAO"},
      {"ComissaoVendedor", "5"},
      {"TotalGeral", "21"},
      {"DescontoReal", "0"},
      {"Observacao", "SEM CEBOLA"},
      {"Filial", "MATRIZ"},
      {"QuemAtende", "MARIA"},
      {"CFOP", "5102"},
      {"CFOP1", "Venda"},
      {"ComercialLiberado", "Sim"},
      {"FinanceiroLiberado", "Sim"},
      {"FormaPGTO", "PIX"},
      {direct_.DateText("Data"), "2024-01-15"},
      {"datetime(DataEntrega)", "2024-01-20 00:00:00"},
      {"datetime(DataRecolha)", "2024-01-25 00:00:00"},
      {"HoraEntrada", "14:05:09"},
      {"PrevisaoSaida", "14:45:09"},
      {"Mesa", "<null>"},
      {"Valor5", "<null>"},
      {"Status2", "<null>"},
  };
  for (const auto& [column, expected] : sale) {
    EXPECT_EQ(SaleColumn(column, "1"), expected) << column;
  }

  // Item columns as stored: ValorUnit 10.5 from "10,50", and Descricao from the product rather
  // than the text. Estoque is null because stock is not deducted, and the item's Data is the
  // clock's day.
  const auto items = Rows(
      "SELECT CodigoVenda, CodigoProduto, Descricao, UN, Local, CFOP1, Campo, SitTribut, Termo, "
      "ValorUnit, Quant, ValorTotal, PesoSacas, Estoque, " +
      direct_.DateText("Data") + " FROM Vendadados");
  ASSERT_EQ(items.size(), 1u);
  const testing_support::Row expected_item = {"1",
                                              std::to_string(product),
                                              "X-BURGUER DA CASA",
                                              "UN",
                                              "P1",
                                              "FORNECEDOR A",
                                              "COZINHA",
                                              "7891000000017",
                                              "7891000000017",
                                              "10.5",
                                              "2",
                                              "21",
                                              "1",
                                              std::nullopt,
                                              "2024-01-20"};
  EXPECT_EQ(items[0], expected_item);
  // CHEstoque is not ticked, so the product's central stock stays at its seeded 10.
  EXPECT_EQ(Number("SELECT QuantCD FROM Cad_Prod"), 10) << "stock is deducted only when ticked";
  // One payment row for each of the three stored forms.
  EXPECT_EQ(Count("pagamentos WHERE NumVenda = 1"), 3);
  EXPECT_EQ(Count("Cli_fornec"), 1) << "a found client is not registered again";
}

// The clock is set to 23:50, so the 40-minute forecast wraps past midnight to 00:30:00.
TEST_P(OrderTest, AnOrderAt2350IsExpectedBack0030AndABadDateMeansNow) {
  SetTime(23, 50, 0);
  AddClient("ANA");
  OrderText o;
  // Day 32 of month 13 is not a date, so the sale's Data falls back to the clock: 2024-01-20
  // 23:50:00. The slashes are escaped as JSON sends them.
  o.data = "32\\/13\\/2024";
  o.items = {{"1", "9", "CAFE", "1", "5,00", "5,00"}};
  Call(o);
  const std::string sale = LastSale();
  EXPECT_EQ(SaleColumn("HoraEntrada", sale), "23:50:00");
  EXPECT_EQ(SaleColumn("PrevisaoSaida", sale), "00:30:00");
  EXPECT_EQ(SaleColumn("datetime(Data)", sale), "2024-01-20 23:50:00");
}

// ----- options -> statuses and client columns ------------------------------------------

struct OptionCase {
  const char* name;
  bool pre, fat, mesa_name;
  const char* mesa;
  const char* status;
  const char* want_status;
  const char* want_cliente;
  bool want_codcli_is_idclien;
};

TEST_P(OrderTest, OptionsDecideStatusAndClientColumns) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  const int64_t client = AddClient("ANA MARIA");
  // Invoicing without a table writes CONSUMIDOR and keeps NFCE OFFLINE or NFCE ENVIADA; any other
  // status becomes Faturada, even with pre-sale ticked. With a table, Status is Aberta whatever
  // the options, and Cliente is the short name in place of the stored "ANA MARIA". With CHMesa
  // ticked, CodCli takes the sent IDCliente, 77, and FoneCliente stays null.
  const OptionCase cases[] = {
      {"none", false, false, false, "", "", "NÃO LIBERADO", "ANA MARIA", false},
      {"pre-sale", true, false, false, "", "", "Rascunho", "ANA MARIA", false},
      {"invoiced NFCE OFFLINE", false, true, false, "", "NFCE OFFLINE", "NFCE OFFLINE",
       "CONSUMIDOR", false},
      {"invoiced NFCE ENVIADA", false, true, false, "", "NFCE ENVIADA", "NFCE ENVIADA",
       "CONSUMIDOR", false},
      {"invoiced other status", false, true, false, "", "X", "Faturada", "CONSUMIDOR", false},
      {"invoiced wins over pre-sale", true, true, false, "", "", "Faturada", "CONSUMIDOR", false},
      {"name on table", false, false, true, "", "", "NÃO LIBERADO", "ANA MARIA", true},
      {"table, invoiced", false, true, false, "12", "NFCE OFFLINE", "Aberta", "ANA", false},
      {"table 07", false, false, false, "07", "", "Aberta", "ANA", false},
      {"table, name on table", false, false, true, "15", "", "Aberta", "ANA", true},
  };
  // The tables are 12, 07 and 15 and the other cases send none, so every case opens a sale of its
  // own. The final count checks this.
  for (const OptionCase& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case sets all three boxes, so no option carries over from the previous case.
    Tick(ConsoleOption::CHPre, k.pre);
    Tick(ConsoleOption::CHFat, k.fat);
    Tick(ConsoleOption::CHMesa, k.mesa_name);
    OrderText o;
    o.mesa = k.mesa;
    o.status = k.status;
    o.id_cliente = "77";
    o.items = {{"1", "9", "CAFE", "1", "5,00", "5,00"}};
    Call(o);
    const std::string sale = LastSale();
    EXPECT_EQ(SaleColumn("Status", sale), k.want_status);
    EXPECT_EQ(SaleColumn("Cliente", sale), k.want_cliente);
    EXPECT_EQ(SaleColumn("CodCli", sale), k.want_codcli_is_idclien ? "77" : std::to_string(client));
    EXPECT_EQ(SaleColumn("FoneCliente", sale), k.want_codcli_is_idclien ? "<null>" : "1433");
    // Without a table there is no fix-up, so Mesa and Status2 stay null.
    if (std::string(k.mesa).empty()) {
      EXPECT_EQ(SaleColumn("Mesa", sale), "<null>");
      EXPECT_EQ(SaleColumn("Status2", sale), "<null>") << "no fix-up without a table";
    } else {
      EXPECT_EQ(SaleColumn("Mesa", sale), k.mesa);
      // Valor5 holds the table as a number, so "07" is stored as 7.
      EXPECT_EQ(Number("SELECT Valor5 FROM Venda WHERE Codigo = " + sale), std::stod(k.mesa));
      EXPECT_EQ(SaleColumn("Status2", sale), "Remoto");
    }
  }
  EXPECT_EQ(Count("Venda"), static_cast<long>(std::size(cases)));
}

// With CHFat ticked, Label4 shows the order's branch. An empty form is stored on the sale as
// MULTIPLO.
TEST_P(OrderTest, InvoicedOrderShowsBranchAndEmptyFormIsMultiplo) {
  AddClient("ANA");
  Tick(ConsoleOption::CHFat);
  OrderText o;
  o.forma = "";
  o.filial = "LOJA 2";
  Call(o);
  EXPECT_EQ(SaleColumn("FormaPGTO", LastSale()), "MULTIPLO");
  EXPECT_EQ(console_.Label(ConsoleLabel::Label4), u"LOJA 2");
}

// ----- tables ------------------------------------------------------------------------------

TEST_P(OrderTest, SecondOrderForAnOpenTableAddsItemsToItsSale) {
  // Both orders go to table 12, so the second must find the first one's sale still open and add to
  // it.
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  AddClient("ANA");
  AddStandardForms();
  OrderText first;
  first.mesa = "12";
  first.items = {{"1", "9", "CAFE", "1", "5,00", "5,00"}};
  Call(first);
  ASSERT_EQ(Count("Venda"), 1);
  const std::string sale = LastSale();
  EXPECT_EQ(Count("pagamentos"), 3);

  OrderText second = first;
  second.cliente = "BIA";  // another name: without ChNomeDupl the table's sale is reused
  second.forma = "OUTRA";
  second.items = {{"2", "9", "SUCO", "2", "7,00", "14,00"}, {"2", "9", "PAO", "1", "1,00", "1,00"}};
  const std::string answer = Call(second);

  // The answer names the reused sale's code, not a new one.
  EXPECT_NE(answer.find("Código da venda interna: " + sale + "\r\n"), std::string::npos) << answer;
  // "0" because this call inserted no sale.
  EXPECT_EQ(console_.Label(ConsoleLabel::LbNome), u"0");
  EXPECT_EQ(Count("Venda"), 1);
  // One item from the first order and two from the second.
  EXPECT_EQ(Count("Vendadados WHERE CodigoVenda = " + sale), 3);
  EXPECT_EQ(Count("pagamentos"), 3) << "an order added to an open sale writes no payments";
  EXPECT_EQ(SaleColumn("Cliente", sale), "ANA") << "a reused sale keeps its client";
  EXPECT_EQ(SaleColumn("Status2", sale), "Remoto");
}

// A sale stored straight into Venda with its table text, table value and statuses, the table the
// order sends, and whether the order's item must land on that sale.
struct OpenSaleCase {
  const char* name;
  const char* stored_mesa;
  double stored_valor5;
  const char* stored_status;
  const char* stored_status2;
  const char* order_mesa;
  bool reused;
};

TEST_P(OrderTest, OpenSaleOfTheTableIsFoundByTextOrNumber) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  AddClient("ANA");
  // The sent table is read as a number, and that number's text is compared with Mesa while its
  // value is compared with Valor5. "07" becomes 7: it matches Mesa "7" by text, and matches Mesa
  // "07" with Valor5 7 by value. Sent "9" finds Valor5 9. Statuses Aberta and Enviada are open,
  // including with Status2 "Remoto - Fechar"; Fechada is not.
  const OpenSaleCase cases[] = {
      {"by mesa 7", "7", 70, "Aberta", "Remoto", "07", true},
      {"by valor5 7", "07", 7, "Aberta", "Remoto", "07", true},
      {"sent status", "09", 9, "Enviada", "Remoto", "9", true},
      {"closing requested", "11", 11, "Aberta", "Remoto - Fechar", "11", true},
      {"closed sale", "05", 5, "Fechada", "Remoto", "05", false},
  };
  for (const OpenSaleCase& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t stored = InsertRow(
        std::string("INSERT INTO Venda (Cliente, Status, Status2, Mesa, Valor5) VALUES ('OLGA','") +
        k.stored_status + "','" + k.stored_status2 + "','" + k.stored_mesa + "'," +
        std::to_string(k.stored_valor5) + ")");
    OrderText o;
    o.mesa = k.order_mesa;
    o.items = {{"1", "9", k.name, "1", "5,00", "5,00"}};
    Call(o);
    const std::string item_sale =
        Value(std::string("SELECT CodigoVenda FROM Vendadados WHERE Descricao = '") + k.name + "'");
    // A reused sale keeps its stored client, gets Status2 Remoto from the fix-up, and gets no
    // payment rows.
    if (k.reused) {
      EXPECT_EQ(item_sale, std::to_string(stored));
      EXPECT_EQ(SaleColumn("Status2", item_sale), "Remoto");
      EXPECT_EQ(SaleColumn("Cliente", item_sale), "OLGA");
      EXPECT_EQ(Count("pagamentos WHERE NumVenda = " + item_sale), 0);
    } else {
      EXPECT_NE(item_sale, std::to_string(stored));
      EXPECT_EQ(SaleColumn("Status", item_sale), "Aberta");
      EXPECT_EQ(SaleColumn("Cliente", item_sale), "ANA");
    }
    // The stored sale's other columns never change.
    EXPECT_EQ(SaleColumn("Status", std::to_string(stored)), k.stored_status);
    EXPECT_EQ(SaleColumn("Mesa", std::to_string(stored)), k.stored_mesa);
    // Its table no longer matters for the next case.
    Sql("UPDATE Venda SET Status = 'Fechada' WHERE Mesa <> '' OR Valor5 IS NOT NULL");
  }
}

// A counter sale ("Balcão" in status2) is never a table's open sale, whatever its table.
TEST_P(OrderTest, CounterSaleIsNotTheTablesOpenSale) {
  AddClient("ANA");
  // An open sale of table 06 is marked as a counter sale, so the order for table 06 must open a
  // second sale and leave this one untouched.
  const int64_t counter = AddOpenSale("06", 6, "OLGA");
  Sql("UPDATE Venda SET Status2 = 'Balcão'");
  OrderText o;
  o.mesa = "06";
  Call(o);
  ASSERT_EQ(Count("Venda"), 2);
  EXPECT_EQ(Count("Vendadados WHERE CodigoVenda = " + std::to_string(counter)), 0);
  EXPECT_EQ(Value("SELECT Status2 || '|' || Cliente FROM Venda WHERE Codigo = " +
                  std::to_string(counter)),
            "Balcão|OLGA");
}

// Of several open sales of the order's table, the one with the table number as text wins over
// one holding it only as a value; among those alike, the first by value (Valor5), and of equal
// values the first the open-sales list holds.
TEST_P(OrderTest, WhichOpenSaleWinsWhenSeveralMatch) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  AddClient("ANA");
  struct Stored {
    const char* cliente;
    const char* mesa;
    double valor5;
    const char* status;
  };
  struct Case {
    const char* name;
    std::vector<Stored> stored;
    const char* order_mesa;
    const char* winner;  // the client of the sale that gets the item; ANA: a new sale
  };
  const Case cases[] = {
      {"text before value",
       {{"BYVALUE", "07", 7, "Aberta"}, {"BYTEXT", "7", 70, "Aberta"}},
       "07",
       "BYTEXT"},
      {"lowest value of the text matches",
       {{"HIGH", "7", 70, "Aberta"}, {"LOW", "7", 17, "Enviada"}, {"OTHER", "8", 1, "Aberta"}},
       "7",
       "LOW"},
      {"equal values", {{"FIRST", "7", 7, "Aberta"}, {"SECOND", "7", 7, "Aberta"}}, "7", "FIRST"},
      {"value when no text matches",
       {{"TEXT9", "9", 9, "Aberta"},
        {"SEVEN", "SETE", 7, "Aberta"},
        {"SEVEN2", "VII", 7, "Aberta"}},
       "07",
       "SEVEN"},
      {"closed and counter sales are none", {{"CLOSED", "7", 7, "Fechada"}}, "7", "ANA"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from an empty Venda, so only its own stored sales compete.
    Sql("DELETE FROM Venda");
    for (const Stored& st : k.stored) {
      InsertRow(
          std::string("INSERT INTO Venda (Cliente, Status, Status2, Mesa, Valor5) VALUES ('") +
          st.cliente + "', '" + st.status + "', 'Remoto', '" + st.mesa + "', " +
          std::to_string(st.valor5) + ")");
    }
    OrderText o;
    o.mesa = k.order_mesa;
    o.items = {{"1", "9", k.name, "1", "5,00", "5,00"}};
    Call(o);
    // The winner is read back by joining the item, known by its description (the case name), to
    // the sale that holds it.
    EXPECT_EQ(Value(std::string("SELECT v.Cliente FROM Venda v JOIN Vendadados d ON d.CodigoVenda "
                                "= v.Codigo WHERE d.Descricao = '") +
                    k.name + "'"),
              k.winner);
  }
}

// After an order, the sales provider sends the open-sales list the order searched, from the
// sale it found (from the first when it found none): the sales that were open then, in their
// order, with the values they held before the order changed them.
TEST_P(OrderTest, TheSalesProviderSendsTheListTheOrderSearched) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  AddClient("ANA");
  // A and B are open local sales, C is open through Enviada, D is closed and E is a counter sale.
  // The open-sales list therefore holds A, B and C only.
  for (const char* row :
       {"('A', 'Aberta', 'Local', '3', 3)", "('B', 'Aberta', 'Local', '5', 5)",
        "('C', 'Enviada', 'Remoto', '8', 8)", "('D', 'Fechada', 'Remoto', '4', 4)",
        "('E', 'Aberta', 'Balcão', '6', 6)"}) {
    Sql(std::string("INSERT INTO Venda (Cliente, Status, Status2, Mesa, Valor5) VALUES ") + row);
  }
  // Each sale sent as client:status2, one after the other.
  auto sent = [&](int32_t options) {
    // Fetches every record of dspVenda with metadata; options adds grReset when the list must
    // start again from the first sale.
    const provider::FetchResult r =
        Session().AS_GetRecords(u"dspVenda", -1, options | provider::grMetaData, u"");
    EXPECT_TRUE(r.packet.has_value());
    if (!r.packet) return std::string("<no packet>");
    const packet::Packet p = packet::ReadPacket(*r.packet, nullptr);
    size_t cliente = 0, status2 = 0;
    // Finds the two columns by name in the packet; a row cell that is not a string prints as
    // "<null>".
    for (size_t i = 0; i < p.columns.size(); ++i) {
      if (p.columns[i].name == "Cliente") cliente = i;
      if (p.columns[i].name == "Status2") status2 = i;
    }
    auto text = [](const packet::Cell& cell) {
      const auto* s = std::get_if<std::string>(&cell);
      return s != nullptr ? *s : std::string("<null>");
    };
    std::string out;
    for (const packet::Row& row : p.rows) {
      out += text(row.cells[cliente]) + ":" + text(row.cells[status2]) + " ";
    }
    return out;
  };
  struct Case {
    const char* name;
    const char* mesa;
    const char* from_found;  // sent after the order
    const char* from_first;  // sent again from the first sale
  };
  // Case one: table "05" becomes 5, whose text matches B's Mesa "5". Sending starts at B with the
  // values read before B became Remoto. Case two: the list is read again, B now shows Remoto, and
  // no sale matches 9. Case three has no table. Its list also holds the table 9 sale made in case
  // two, which was open by then.
  const Case cases[] = {
      // Table 5's sale is reused and its status2 becomes Remoto: the list holds it as read.
      {"reused sale", "05", "B:Local C:Remoto ", "A:Local B:Local C:Remoto "},
      // The new sale of table 9 was not open when the list was read.
      {"new table sale", "9", "A:Local B:Remoto C:Remoto ", "A:Local B:Remoto C:Remoto "},
      {"counter sale", "", "A:Local B:Remoto C:Remoto ANA:Remoto ",
       "A:Local B:Remoto C:Remoto ANA:Remoto "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OrderText o;
    o.mesa = k.mesa;
    o.items = {{"1", "9", k.name, "1", "5,00", "5,00"}};
    const std::string answer = Call(o);
    ASSERT_NE(answer.find("Enviado com sucesso!"), std::string::npos) << answer;
    // The first fetch starts at the found sale, the second finds nothing left, and a reset starts
    // again from the first sale.
    EXPECT_EQ(sent(0), k.from_found);
    EXPECT_EQ(sent(0), "") << "the list was sent to its end";
    EXPECT_EQ(sent(provider::grReset), k.from_first);
  }
  EXPECT_EQ(Value("SELECT Status2 FROM Venda WHERE Cliente = 'B'"), "Remoto");
}

TEST_P(OrderTest, DuplicateNamesOptionOpensOneSalePerClientName) {
  // ChNomeDupl is ticked, so an open table sale is shared only by orders sending the same client
  // name.
  Tick(ConsoleOption::ChNomeDupl);
  OrderText ana;
  ana.mesa = "12";
  ana.cliente = "ANA";
  ana.items = {{"1", "9", "CAFE ANA", "1", "5,00", "5,00"}};
  OrderText bia = ana;
  bia.cliente = "BIA";
  bia.items[0].description = "CAFE BIA";
  OrderText ana_again = ana;
  ana_again.items[0].description = "SUCO ANA";

  Call(ana);
  Call(bia);
  Call(ana_again);

  // Three orders to table 12 leave two open sales: one per name.
  ASSERT_EQ(Count("Venda WHERE Status = 'Aberta' AND Valor5 = 12"), 2);
  const std::string ana_sale = Value("SELECT Codigo FROM Venda WHERE Cliente = 'ANA'");
  const std::string bia_sale = Value("SELECT Codigo FROM Venda WHERE Cliente = 'BIA'");
  // The first name's sale holds its first item and the item of its second order; the other name's
  // sale holds one item.
  EXPECT_EQ(Count("Vendadados WHERE CodigoVenda = " + ana_sale), 2);
  EXPECT_EQ(Count("Vendadados WHERE CodigoVenda = " + bia_sale), 1);
  EXPECT_EQ(Value("SELECT CodigoVenda FROM Vendadados WHERE Descricao = 'SUCO ANA'"), ana_sale);
  // No forms are stored here, so the one new sale of that name gets a single payment row, and the
  // reuse adds none.
  EXPECT_EQ(Count("pagamentos WHERE NumVenda = " + ana_sale), 1) << "only the new sale pays";
}

// ----- items -------------------------------------------------------------------------------

TEST_P(OrderTest, TwelveItemsUseBothItemVariants) {
  AddClient("ANA");
  OrderText o;
  o.items.clear();
  for (int i = 1; i <= 12; ++i) {
    // Item 9 sends id "0559" and the rest "555". Items 10 to 12 send a wrong line total of 999,00
    // so the test can show that those items compute the total instead.
    OrderItem item{i == 9 ? "0559" : "555",
                   "90" + std::to_string(i),
                   "ITEM " + std::to_string(i),
                   "2",
                   "3,50",
                   i >= 10 ? "999,00" : "7,00"};
    o.items.push_back(item);
  }
  const std::string answer = Call(o);

  std::vector<std::string> lines = HeaderLines(o);
  lines.push_back("Código da venda interna: 1");
  lines.push_back("Quantidade Produtos: 12");
  for (int i = 1; i <= 12; ++i) {
    const auto& item = o.items[static_cast<size_t>(i - 1)];
    // Items 1 to 9 log the id as sent, "0559" for item 9 included; items 10 to 12 log "559".
    for (const auto& l : ItemLines(i >= 10 ? "559" : item.sale_id, item)) lines.push_back(l);
  }
  EXPECT_EQ(answer, Answered(LogLines(lines)));

  const auto rows = Rows(
      "SELECT Descricao, CodigoProduto, Quant, ValorUnit, ValorTotal FROM Vendadados "
      "ORDER BY CodigoItem");
  ASSERT_EQ(rows.size(), 12u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(rows[i][0], "ITEM " + std::to_string(i + 1));
    // No product exists with codes 901 to 912, so each row keeps the code the text sent.
    EXPECT_EQ(rows[i][1], "90" + std::to_string(i + 1)) << "no product: the code as sent";
    EXPECT_EQ(rows[i][2], "2");
    EXPECT_EQ(rows[i][3], "3.5");
    // 2 × 3.50 = 7, which is also what items 1 to 9 sent, so all twelve rows hold 7.
    EXPECT_EQ(rows[i][4], "7") << "items from 10 on are quantity times unit price";
  }
}

TEST_P(OrderTest, ItemWithBadNumberLowItemKeepsRowHighItemDropsIt) {
  // Items before 10 take one path and items from 10 on another. Bad numbers in each show how the
  // two paths differ.
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  AddClient("ANA");
  OrderText o;
  o.items.clear();
  for (int i = 1; i <= 12; ++i) {
    o.items.push_back({"555", "9", "ITEM " + std::to_string(i), "2", "3,50", "7,00"});
  }
  // Unit price "abc" on item 5 (index 4) and item 10 (index 9); quantity "dois" on item 12, the
  // last.
  o.items[4].unit_price = "abc";  // item 5
  o.items[9].unit_price = "abc";  // item 10
  o.items[11].quantity = "dois";  // item 12, the last one
  const std::string answer = Call(o);
  // A bad item number fails only that item: the answer carries no FALHA and the other items are
  // stored.
  EXPECT_EQ(answer.find("FALHA"), std::string::npos) << "items fail on their own";

  // Item 5: the row is stored with its description; from the unit price on nothing is set.
  const auto five = Rows(
      "SELECT CodigoProduto, ValorUnit, Quant, ValorTotal, PesoSacas "
      "FROM Vendadados WHERE Descricao = 'ITEM 5'");
  ASSERT_EQ(five.size(), 1u);
  // Item 5's row exists with its product code 9, and everything from the unit price on is null.
  const testing_support::Row unset = {"9", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(five[0], unset);
  // Items 10 and 12: no row, and no half-filled row stored by a later append.
  EXPECT_EQ(Count("Vendadados"), 10);
  EXPECT_EQ(Count("Vendadados WHERE Descricao IS NULL OR Descricao IN ('ITEM 10','ITEM 12')"), 0);
  // Item 11, between the two dropped items, is stored whole: 2 × 3.50 = 7.
  EXPECT_EQ(Count("Vendadados WHERE Descricao = 'ITEM 11' AND ValorTotal = 7"), 1);

  // The next call on the same session stores nothing of item 12 either.
  OrderText next;
  next.items = {{"1", "9", "NEXT", "1", "1,00", "1,00"}};
  Call(next);
  // 10 rows plus the next order's one makes 11, and none is nameless, so nothing of item 12
  // survived into this session's next call.
  EXPECT_EQ(Count("Vendadados"), 11);
  EXPECT_EQ(Count("Vendadados WHERE Descricao IS NULL"), 0);
}

TEST_P(OrderTest, ItemCountVariants) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  AddClient("ANA");
  struct CountCase {
    const char* count;
    long rows;
  } cases[] = {{" 2 ", 2}, {"0", 1}, {"-1", 0}, {"2000000000", 2}};
  for (const CountCase& k : cases) {
    SCOPED_TRACE(k.count);
    OrderText o;
    o.count = k.count;
    o.items = {{"1", "9", "A", "1", "1,00", "1,00"}, {"1", "9", "B", "1", "1,00", "1,00"}};
    const std::string answer = Call(o);
    EXPECT_NE(answer.find("\r\nQuantidade Produtos: " + std::string(k.count) + "\r\n"),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("FALHA"), std::string::npos);
    EXPECT_EQ(Count("Vendadados WHERE CodigoVenda = " + LastSale()), k.rows);
  }
}

TEST_P(OrderTest, CountThatIsNotANumberFailsTheBlockAfterTheSale) {
  // The sale is stored before the count is read, so the non-numeric count fails only the item
  // block after it.
  AddClient("ANA");
  OrderText o;
  o.mesa = "12";
  o.count = "dois";
  o.items = {{"1", "9", "A", "1", "1,00", "1,00"}};
  const std::string answer = Call(o);

  std::vector<std::string> lines = HeaderLines(o);
  lines.push_back("Código da venda interna: 1");
  lines.push_back("Quantidade Produtos: dois");
  // The failure answer is "FALHA AO ENVIAR - ", "\r", the conversion message, "\r", then the log
  // up to the bad count line.
  const std::string failed =
      "FALHA AO ENVIAR - \r'dois' is not a valid integer value\r" + LogLines(lines);
  EXPECT_EQ(answer, Answered(failed));
  EXPECT_EQ(Utf8(console_.LogPane()), failed);
  EXPECT_EQ(Count("Vendadados"), 0);
  ASSERT_EQ(Count("Venda"), 1) << "the sale stored before the failure stays";
  // Table 12 was sent, and the fix-up still sets Status2 to Remoto after the failed block.
  EXPECT_EQ(SaleColumn("Status2", "1"), "Remoto") << "the fix-up runs after a failed block";
  EXPECT_EQ(SaleColumn("Cliente", "1"), "ANA");
}

// ----- stock -------------------------------------------------------------------------------

TEST_P(OrderTest, StockDeductionAndDescriptions) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  AddClient("ANA");
  // The product starts at 10 in the central stock, with the total stock 10 higher; each case
  // checks that both move together.
  const int64_t p = AddProduct("PAO DE QUEIJO", 10);
  const std::string code = "AB" + std::to_string(p);
  struct StockCase {
    const char* name;
    bool estoque, mesa_name;
    OrderItem item;
    double want_central;
    long want_rows;
    const char* want_description;
    std::optional<std::string> want_marker;
  } cases[] = {
      {"deducted", true, false, {"1", code, "PQ", "2", "1,00", "2,00"}, 8, 1, "PAO DE QUEIJO", "*"},
      {"name on table",
       true,
       true,
       {"1", code, "PQ MESA", "1", "1,00", "1,00"},
       7,
       1,
       "PQ MESA",
       std::nullopt},
      {"not ticked",
       false,
       false,
       {"1", code, "PQ", "3", "1,00", "3,00"},
       7,
       1,
       "PAO DE QUEIJO",
       std::nullopt},
      {"no description", true, false, {"1", code, "", "1,5", "1,00", "1,50"}, 5.5, 0, "", {}},
      {"quantity not a number",
       true,
       false,
       {"1", code, "PQ", "dois", "1,00", "1,00"},
       5.5,
       0,
       "",
       {}},
  };
  for (const StockCase& k : cases) {
    SCOPED_TRACE(k.name);
    Tick(ConsoleOption::CHEstoque, k.estoque);
    Tick(ConsoleOption::CHMesa, k.mesa_name);
    OrderText o;
    o.items = {k.item};
    Call(o);
    EXPECT_DOUBLE_EQ(Number("SELECT QuantCD FROM Cad_Prod"), k.want_central);
    EXPECT_DOUBLE_EQ(Number("SELECT QtdEstoque FROM Cad_Prod"), k.want_central + 10);
    const auto rows = Rows(
        "SELECT Descricao, Estoque, CodigoProduto FROM Vendadados WHERE "
        "CodigoVenda = " +
        LastSale());
    ASSERT_EQ(static_cast<long>(rows.size()), k.want_rows);
    if (k.want_rows == 1) {
      EXPECT_EQ(rows[0][0], k.want_description);
      EXPECT_EQ(rows[0][1], k.want_marker);
      // A letter-prefixed code is stored as the product's bare id when the product is found.
      EXPECT_EQ(rows[0][2], std::to_string(p));
    }
  }
}

TEST_P(OrderTest, ProductCodeWithLettersAndNoSuchProduct) {
  AddClient("ANA");
  OrderText o;
  o.items = {{"1", "AB12", "SEM CADASTRO", "1", "1,00", "1,00"}};
  // Even with stock deduction ticked, no product means the code and description are kept as sent
  // and no marker is written.
  Tick(ConsoleOption::CHEstoque);
  Call(o);
  EXPECT_EQ(Value("SELECT CodigoProduto FROM Vendadados"), "AB12");
  EXPECT_EQ(Value("SELECT Descricao FROM Vendadados"), "SEM CADASTRO");
  EXPECT_EQ(Value("SELECT Estoque FROM Vendadados"), "<null>");
}

// The order reads only the product columns it uses, but a Cad_Prod that lacks any column
// qryProdutos declares still fails each item as reading the whole row does: the item is left
// out, its stock stays, and the rest of the order is stored. A column the order reads and
// one it never touches alike.
TEST_P(OrderTest, ProductTableMissingADeclaredColumnFailsTheItem) {
  // One column the order reads and one it never uses, each dropped in turn.
  for (const char* column : {"Marca", "Campo"}) {
    SCOPED_TRACE(column);
    // A fresh session has not read a product, so the shortened table is met on the first read.
    session_.reset();  // a session that has not read a product yet
    Sql("DELETE FROM Cad_Prod; DELETE FROM Vendadados; DELETE FROM Venda");
    AddClient("ANA");
    const int64_t p = AddProduct("PAO", 10);
    // The column is dropped after the product is seeded, so the row exists but no longer has every
    // declared column.
    Sql(std::string("ALTER TABLE Cad_Prod DROP COLUMN ") + column);
    Tick(ConsoleOption::CHEstoque);
    OrderText o;
    o.items = {{"1", std::to_string(p), "PAO", "2", "1,00", "2,00"}};
    const std::string answer = Call(o);
    EXPECT_NE(answer.find("Enviado com sucesso!"), std::string::npos) << answer;
    EXPECT_EQ(Count("Venda"), 1);
    EXPECT_EQ(Count("Vendadados"), 0) << "the item is left out";
    EXPECT_DOUBLE_EQ(Number("SELECT QuantCD FROM Cad_Prod"), 10) << "its stock stays";
    // Put back as text so that the next case, and the final check, see the full set of columns
    // again.
    Sql(std::string("ALTER TABLE Cad_Prod ADD COLUMN ") + column + " VARCHAR(100)");
  }
  // With every column back, a new session reads and deducts the product again.
  session_.reset();
  OrderText o;
  // The product is addressed by its Indice, read back because the earlier deletes and inserts
  // changed it.
  o.items = {{"1", Value("SELECT Indice FROM Cad_Prod"), "PAO", "2", "1,00", "2,00"}};
  o.observacao = "outra";  // not the text of the last order, which is answered again
  Call(o);
  EXPECT_EQ(Count("Vendadados"), 1);
  // The seeded stock of 10 minus the 2 sold gives 8, proving deduction works once every column is
  // back.
  EXPECT_DOUBLE_EQ(Number("SELECT QuantCD FROM Cad_Prod"), 8);
}

// Two sessions sell the same product at the same time: every deduction that loses the race
// to the other session is read again and made again, so no sale's quantity is lost.
TEST_P(OrderTest, ConcurrentDeductionsOfOneProductAreNeverLost) {
  AddClient("ANA");
  const int64_t p = AddProduct("CAFE", 1000);
  Tick(ConsoleOption::CHEstoque);
  // Two sessions sell 12 orders of 9 single-unit items each: 2 × 12 × 9 = 216 units of one
  // product.
  constexpr int kOrders = 12;
  constexpr int kItemsPerOrder = 9;
  OrderText o;
  o.items.clear();
  for (int i = 0; i < kItemsPerOrder; ++i) {
    o.items.push_back({"1", std::to_string(p), "CAFE", "1", "1,00", "1,00"});
  }
  auto a = NewSession();
  auto b = NewSession();
  std::atomic<int> failures{0};
  // ReverseString is called straight on each session from its own thread. A FALHA answer or an
  // exception counts as a failure.
  auto sell = [&](TServerMethods1* s) {
    for (int n = 0; n < kOrders; ++n) {
      // Every order a text of its own: two identical texts would be one request sent twice.
      OrderText mine = o;
      mine.observacao = (s == a.get() ? "A" : "B") + std::to_string(n);
      try {
        if (Utf8(ReverseString(*s, mine.Text())).find("FALHA") != std::string::npos) ++failures;
      } catch (...) {
        ++failures;
      }
    }
  };
  std::thread ta(sell, a.get());
  std::thread tb(sell, b.get());
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);
  constexpr int kSold = 2 * kOrders * kItemsPerOrder;
  EXPECT_EQ(Count("Vendadados"), kSold) << "no item vanishes";
  // 1000 − 216 = 784 in the central stock and 1010 − 216 = 794 in total, so every deduction
  // survived the race.
  EXPECT_DOUBLE_EQ(Number("SELECT QuantCD FROM Cad_Prod"), 1000 - kSold) << "no deduction is lost";
  EXPECT_DOUBLE_EQ(Number("SELECT QtdEstoque FROM Cad_Prod"), 1010 - kSold);
}

// ----- clients -----------------------------------------------------------------------------

TEST_P(OrderTest, UnknownClientIsRegisteredAndBecomesTheSalesClient) {
  // The stored client has code 57, and the new registration gets Codigo 57 as well. An empty
  // client table gives 0, as the consumer and registration tests show.
  AddClient("OUTRO", 57);
  OrderText o;
  o.cliente = "NOVO CLIENTE";
  const std::string answer = Call(o);
  // When the name is not found, the registration lines follow "Mesa: " in the log, with the name
  // also used as the company name, before the sale's code.
  const std::string registered =
      "Mesa: \r\nCadastro de cliente: \r\nCliente: NOVO CLIENTE\r\nRazão Social: NOVO CLIENTE\r\n"
      "Código da venda interna: 1\r\n";
  EXPECT_NE(answer.find(registered), std::string::npos) << answer;
  const auto rows = Rows(
      "SELECT Codigo, Tipo, Pessoa, Status, ConsumidorFinal, Nome, RazaoSocial, ID FROM Cli_fornec "
      "WHERE Nome = 'NOVO CLIENTE'");
  ASSERT_EQ(rows.size(), 1u);
  const testing_support::Row want = {"57",  "Cliente",      "Física",       "Ativo",
                                     "Sim", "NOVO CLIENTE", "NOVO CLIENTE", rows[0][7]};
  EXPECT_EQ(rows[0], want);
  // The sale's CodCli is the new client row's ID, not its Codigo.
  EXPECT_EQ(SaleColumn("CodCli", "1"), rows[0][7]);
  EXPECT_EQ(SaleColumn("Cliente", "1"), "NOVO CLIENTE");
}

TEST_P(OrderTest, ConsumidorIsNeverRegisteredButOtherCaseIs) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  // Only the exact upper-case CONSUMIDOR skips the client search and registration; CodCli takes
  // the sent id "0" and Cliente is left empty.
  OrderText o;
  o.cliente = "CONSUMIDOR";
  o.id_cliente = "0";
  const std::string answer = Call(o);
  EXPECT_EQ(answer.find("Cadastro de cliente"), std::string::npos);
  EXPECT_EQ(answer.find("FALHA"), std::string::npos) << answer;
  EXPECT_EQ(Count("Cli_fornec"), 0);
  EXPECT_EQ(SaleColumn("CodCli", "1"), "0");
  EXPECT_EQ(Value("SELECT coalesce(Cliente, '') FROM Venda WHERE Codigo = 1"), "");

  // Lower case is not the reserved name, so it is registered; Cli_fornec is empty, so its Codigo
  // is 0.
  o.cliente = "consumidor";
  Call(o);
  EXPECT_EQ(Count("Cli_fornec WHERE Nome = 'consumidor' AND Codigo = 0"), 1)
      << "an empty table of clients gives code 0";
}

TEST_P(OrderTest, ClientNamesAreBoundPatterns) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  AddClient("ANA D'AVILA");
  // Each sent name is matched as a bound pattern against the stored client. The quote is data,
  // while % and _ stay wildcards. ASCII letters match in either case, and the company name alone
  // also matches. Accented letters do not match plain ones. Unmatched names are registered exactly
  // as sent.
  struct NameCase {
    const char* name;
    bool registered;
  } cases[] = {
      {"D'AVILA", false},     // the quote is data, not SQL
      {"ANA%AVILA", false},   // % still matches as a pattern
      {"_NA D", false},       // and so does _
      {"ana d'a", false},     // ASCII letters match in either case
      {"avila ltda", false},  // the company name alone
      {"ÁVILA", true},        // accented letters do not match their plain ones
      {"O'HARA", true},       // a new name with a quote is stored as sent
      {"100%", true},
  };
  for (const NameCase& k : cases) {
    SCOPED_TRACE(k.name);
    const long before = Count("Cli_fornec");
    OrderText o;
    o.cliente = k.name;
    const std::string answer = Call(o);
    EXPECT_EQ(answer.find("FALHA"), std::string::npos) << answer;
    EXPECT_EQ(Count("Cli_fornec"), before + (k.registered ? 1 : 0));
    // A matched name writes the stored client's full name on the sale; a registered one writes the
    // sent name.
    const std::string want_client = k.registered ? k.name : "ANA D'AVILA";
    EXPECT_EQ(SaleColumn("Cliente", LastSale()), want_client);
  }
  // The quote is doubled only in this read-back's SQL; the stored company name keeps the single
  // quote.
  EXPECT_EQ(Value("SELECT RazaoSocial FROM Cli_fornec WHERE Nome = 'O''HARA'"), "O'HARA");
}

TEST_P(OrderTest, RefusedRegistrationIsLoggedAndALaterOneWorks) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  // A database check refuses every insert into Cli_fornec with its own message.
  direct_.RefuseInserts("Cli_fornec", "refuse_clients", "cliente recusado");
  OrderText o;
  o.cliente = "NOVA";
  o.items = {{"1", "9", "CAFE", "1", "5,00", "5,00"}};
  const std::string answer = Call(o);
  EXPECT_NE(answer.find("Razão Social: NOVA\r\n"), std::string::npos);
  // The database's own message, as its driver words it, stands before the failure text.
  const size_t failure = answer.find(" - Falha ao inserir o cadastro do cliente\r\n");
  ASSERT_NE(failure, std::string::npos) << answer;
  // The failure line starts after the previous CRLF; the driver's wording of the refusal stands in
  // that line before " - Falha ao inserir".
  const size_t line = answer.rfind("\r\n", failure) + 2;
  EXPECT_NE(answer.substr(line, failure - line).find("cliente recusado"), std::string::npos)
      << answer;
  // A refused registration does not fail the order: the sale and its item are stored without the
  // new client.
  EXPECT_EQ(answer.find("FALHA AO ENVIAR"), std::string::npos) << "the order goes on";
  EXPECT_EQ(Count("Cli_fornec"), 0);
  EXPECT_EQ(Count("Venda"), 1);
  EXPECT_EQ(Count("Vendadados"), 1);
  EXPECT_EQ(SaleColumn("CodCli", "1"), "7");

  // With the refusal dropped, the same order registers the client, so the earlier failure left
  // nothing behind that blocks it.
  direct_.DropRefusal("Cli_fornec", "refuse_clients");
  Call(o);
  EXPECT_EQ(Count("Cli_fornec WHERE Nome = 'NOVA'"), 1) << "the earlier refusal is not in the way";
}

// A registration that fails after the database stored part of it (here a check that runs
// after the row went in and keeps what the statement did) leaves none of it behind, while
// the order itself is stored.
TEST_P(OrderTest, RegistrationThatFailsHalfwayInsideAnOrderLeavesNoRow) {
  // The true flag makes the check run after the row went in and keep what the statement did. Only
  // the command's own undo can remove the row.
  direct_.RefuseInserts("Cli_fornec", "refuse_clients", "cliente recusado", true);
  OrderText o;
  o.cliente = "NOVA";
  o.items = {{"1", "9", "CAFE", "1", "5,00", "5,00"}};
  const std::string answer = Call(o);
  EXPECT_NE(answer.find(" - Falha ao inserir o cadastro do cliente\r\n"), std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("FALHA AO ENVIAR"), std::string::npos) << "the order goes on";
  EXPECT_NE(answer.find("Enviado com sucesso!"), std::string::npos) << answer;
  EXPECT_EQ(Count("Cli_fornec"), 0);
  EXPECT_EQ(Count("Venda"), 1);
  EXPECT_EQ(Count("Vendadados"), 1);
}

// ----- payments ----------------------------------------------------------------------------

struct PaymentCase {
  const char* name;
  bool forms;
  const char* forma;
  // numvenda rows in form order: formapgto, valor, parcelas, tipo, ecf
  std::vector<testing_support::Row> want;
  const char* want_k_label;
};

TEST_P(OrderTest, PaymentRowsFollowTheForms) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  AddClient("ANA");
  // Against stored forms, each form gets a row with value 0 and null installments, and the
  // matching form gets 50 with 1 installment. Matching is case-sensitive, so "pix" and "" match
  // nothing and add a row of their own with Tipo VISTA and ECF "5". With no forms stored, only
  // that row is written.
  const PaymentCase cases[] = {
      {"matching form",
       true,
       "PIX",
       {{"CARTAO", "0", std::nullopt, "PRAZO", "Nao"},
        {"DINHEIRO", "0", std::nullopt, "VISTA", "Nao"},
        {"PIX", "50", "1", "VISTA", "Sim"}},
       "K = 1"},
      {"other case",
       true,
       "pix",
       {{"CARTAO", "0", std::nullopt, "PRAZO", "Nao"},
        {"DINHEIRO", "0", std::nullopt, "VISTA", "Nao"},
        {"PIX", "0", std::nullopt, "VISTA", "Sim"},
        {"pix", "50", "1", "VISTA", "5"}},
       ""},
      {"empty form",
       true,
       "",
       {{"CARTAO", "0", std::nullopt, "PRAZO", "Nao"},
        {"DINHEIRO", "0", std::nullopt, "VISTA", "Nao"},
        {"PIX", "0", std::nullopt, "VISTA", "Sim"},
        {"", "50", "1", "VISTA", "5"}},
       ""},
      {"no forms", false, "PIX", {{"PIX", "50", "1", "VISTA", "5"}}, ""},
  };
  for (const PaymentCase& k : cases) {
    SCOPED_TRACE(k.name);
    // Forms are cleared each case, so the no-forms case really has none.
    Sql("DELETE FROM TabFormas");
    if (k.forms) AddStandardForms();
    // Label2 is emptied so that a previous case's "K = 1" cannot pass for this one.
    console_.SetLabel(ConsoleLabel::Label2, u"");
    OrderText o;
    o.forma = k.forma;
    Call(o);
    const std::string sale = LastSale();
    EXPECT_EQ(
        Rows("SELECT FormaPGTO, Valor, Parcelas, Tipo, ECF FROM pagamentos WHERE NumVenda = " +
             sale + " ORDER BY ID"),
        k.want);
    // Every payment row is dated with the clock's day, 2024-01-20.
    EXPECT_EQ(Count("pagamentos WHERE NumVenda = " + sale + " AND date(Data) = '2024-01-20'"),
              static_cast<long>(k.want.size()));
    EXPECT_EQ(Utf8(console_.Label(ConsoleLabel::Label2)), k.want_k_label);
    EXPECT_EQ(SaleColumn("FormaPGTO", sale), std::string(k.forma).empty() ? "MULTIPLO" : k.forma);
  }
}

// ----- bad header values, truncated and empty texts ----------------------------------------

TEST_P(OrderTest, BadDiscountOrTotalEndsTheCallBeforeAnythingIsWritten) {
  AddClient("ANA");
  struct AmountCase {
    const char* desconto;
    const char* total;
    const char* bad;
    const char* last_line;
  } cases[] = {{"1.5x", "50,00", "1.5x", "Desconto: 1.5x"},
               {"0,00", "cinquenta", "cinquenta", "Valor Total: cinquenta"}};
  for (const AmountCase& k : cases) {
    SCOPED_TRACE(k.bad);
    OrderText o;
    o.desconto = k.desconto;
    o.valor_total = k.total;
    try {
      Call(o);
      ADD_FAILURE() << "answered";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "'" + std::string(k.bad) + "' is not a valid floating point value");
    }
    // The log pane has already received the header up to the bad line, and that line ends it.
    const std::string pane = Utf8(console_.LogPane());
    const std::string tail = std::string(k.last_line) + "\r\n";
    ASSERT_GE(pane.size(), tail.size());
    EXPECT_EQ(pane.substr(pane.size() - tail.size()), tail);
  }
  // Neither case stores a sale, and Cli_fornec still holds only the seeded client, so nothing was
  // written before the header failed.
  EXPECT_EQ(Count("Venda"), 0);
  EXPECT_EQ(Count("Cli_fornec"), 1);
}

TEST_P(OrderTest, EmptyRequestIsAnOrderThatFailsAtTheCount) {
  // An empty text is dispatched as an order. Every header field reads empty, the empty client is
  // registered, sale 1 is stored, and the empty count fails the item block.
  const std::string answer = Call(std::string());
  const std::string log = LogLines(
      {"Data: ", "Cliente: ", "IDCliente: ", "Vendedor: ", "Desconto: ", "Valor Total: ",
       "Forma PGTO.: ", "Parcelas: ", "Observações: ", "Filial: ", "Quem Atende: ", "Mesa: ",
       "Cadastro de cliente: ", "Cliente: ", "Razão Social: ", "Código da venda interna: 1",
       "Quantidade Produtos: "});
  EXPECT_EQ(answer, Answered("FALHA AO ENVIAR - \r'' is not a valid integer value\r" + log));
  // The empty order's sale still gets the default status and MULTIPLO for its empty form.
  EXPECT_EQ(SaleColumn("Status", "1"), "NÃO LIBERADO");
  EXPECT_EQ(SaleColumn("FormaPGTO", "1"), "MULTIPLO");
  EXPECT_EQ(Count("Vendadados"), 0);
}

TEST_P(OrderTest, TextCutInsideAnItemStoresWhatItCanRead) {
  AddClient("ANA");
  OrderText o;
  o.items = {{"1", "9", "PRIMEIRO", "1", "2,00", "2,00"},
             {"1", "9", "SEGUNDO", "3", "4,00", "12,00"}};
  std::string text = o.Utf8Text();
  // The text is cut right before the second item's unit price key, so the second quantity reads as
  // empty.
  text = text.substr(0, text.find("\",\"ValorUnit2"));  // ends after the second quantity
  const std::string answer = Call(text);
  EXPECT_EQ(answer.find("FALHA"), std::string::npos) << answer;
  // The cut item is logged with an empty quantity, and no failure is reported.
  EXPECT_NE(answer.find("Descrição Produto: SEGUNDO\r\nQuantidade: \r\n"), std::string::npos)
      << answer;
  const auto rows = Rows("SELECT Descricao, Quant, ValorTotal FROM Vendadados ORDER BY CodigoItem");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (testing_support::Row{"PRIMEIRO", "1", "2"}));
  // The second row keeps its description, with quantity and total null.
  EXPECT_EQ(rows[1], (testing_support::Row{"SEGUNDO", std::nullopt, std::nullopt}));
}

TEST_P(OrderTest, TextCutInsideTheHeaderStillAnswers) {
  OrderText o;
  std::string text = o.Utf8Text();
  // Cut before the form key, so the total reads as empty and every later header field too; the
  // empty count then fails the block.
  text = text.substr(0, text.find("\",\"formaPGTO"));  // ends inside the total
  const std::string answer = Call(text);
  EXPECT_EQ(answer.rfind("FALHA AO ENVIAR - \r'' is not a valid integer value\r", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nValor Total: \r\nForma PGTO.: \r\n"), std::string::npos) << answer;
  // The empty total is stored as 0 on the sale.
  EXPECT_DOUBLE_EQ(Number("SELECT TotalGeral FROM Venda"), 0);
}

// ----- dispatch ----------------------------------------------------------------------------

TEST_P(OrderTest, DispatchByFixedPositions) {
  // An order text without an item count: the guarded block fails at the count.
  static constexpr char kOrderWithoutCount[] =
      "FALHA AO ENVIAR - \r'' is not a valid integer value\rData: ";
  // An open sale of table 07 makes the change-table case answer with success.
  AddOpenSale("07", 7, "ANA");
  struct DispatchCase {
    const char* request;
    const char* answer_start;
  } cases[] = {
      {"{\"FECHAR\" : \"07\", \"NOVO\" : 08}", "Mesa: 07\r\ralterado com sucesso!"},
      {"{\"FECHAR\" : \"08\"}", "Mesa: 08\r\rFechado com sucesso!"},
      {"{\"fechar\" : \"08\"}", kOrderWithoutCount},
      {"CLIENTESX", "Cadastro de cliente: \r\n"},
      {" CLIENTES", kOrderWithoutCount},
  };
  for (const DispatchCase& k : cases) {
    SCOPED_TRACE(k.request);
    const std::string answer = Call(std::string(k.request));
    // Only the start of each answer is checked.
    EXPECT_EQ(answer.rfind(k.answer_start, 0), 0u) << answer;
  }
}

// ----- close and change table --------------------------------------------------------------

TEST_P(OrderTest, CloseTable) {
  // One open sale of table 07 and one closed sale of table 08.
  const int64_t open = AddOpenSale("07", 7, "ANA");
  AddOpenSale("08", 8, "BIA", "Fechada");
  // The request pane is set beforehand so the test can show that table commands leave it as it
  // was.
  console_.SetRequestPane(u"antes");
  struct CloseCase {
    const char* request;
    const char* answer;
    const char* log;
  } cases[] = {
      {"{\"FECHAR\" : \"07\"}", "Mesa: 07\r\rFechado com sucesso!", "Fechamento Mesa: 07\r\n"},
      {"{\"FECHAR\" : \"07\"}", "Mesa: 07\r\rFechado com sucesso!", "Fechamento Mesa: 07\r\n"},
      {"{\"FECHAR\" : \"08\"}", "Mesa: 08\r\r", "Fechamento Mesa: 08\r\n"},
      {"{\"FECHAR\" : \"7\"}", "Mesa: 7\"\r\r", "Fechamento Mesa: 7\"\r\n"},
      {"{\"FECHAR\" : \"", "Mesa: \r\r", "Fechamento Mesa: \r\n"},
  };
  for (const CloseCase& k : cases) {
    SCOPED_TRACE(k.request);
    std::string want = k.answer;
    if (want.size() >= 2 && want.substr(want.size() - 2) == "\r\r") want += kNotFound;
    EXPECT_EQ(Call(std::string(k.request)), want);
    // The log pane holds only this command's line, so each table command replaces the pane.
    EXPECT_EQ(Utf8(console_.LogPane()), k.log);
  }
  EXPECT_EQ(Utf8(console_.RequestPane()), "antes");
  // The found sale ends with Status2 "Remoto - Fechar" and Status still Aberta.
  EXPECT_EQ(
      Value("SELECT Status2 || '|' || Status FROM Venda WHERE Codigo = " + std::to_string(open)),
      "Remoto - Fechar|Aberta");
  EXPECT_EQ(Value("SELECT Status2 FROM Venda WHERE Mesa = '08'"), "Remoto");
}

TEST_P(OrderTest, ChangeTable) {
  const int64_t five = AddOpenSale("05", 5, "ANA");
  const int64_t twelve = AddOpenSale("12", 12, "BIA");
  console_.SetRequestPane(u"antes");

  // Table 05's sale moves to 12 in both text and value, and the other sale already on 12 is left
  // as it is.
  EXPECT_EQ(Call(std::string("{\"MESAAT\" : \"05\", \"NOVO\" : 12}")),
            "Mesa: 05\r\ralterado com sucesso!");
  EXPECT_EQ(Utf8(console_.LogPane()), "Alterando Mesa: 05\r\n");
  EXPECT_EQ(Utf8(console_.RequestPane()), "antes");
  EXPECT_EQ(Value("SELECT Mesa FROM Venda WHERE Codigo = " + std::to_string(five)), "12");
  EXPECT_EQ(Number("SELECT Valor5 FROM Venda WHERE Codigo = " + std::to_string(five)), 12);
  EXPECT_EQ(Value("SELECT Mesa FROM Venda WHERE Codigo = " + std::to_string(twelve)), "12")
      << "the other sale of table 12 is left as it is";

  // After the move, no open sale holds 05, so the change answers with the not-found text.
  EXPECT_EQ(Call(std::string("{\"MESAAT\" : \"05\", \"NOVO\" : 13}")),
            std::string("Mesa: 05\r\r") + kNotFound)
      << "the old number finds nothing now";

  // A new number that is not a number: the call ends with the conversion error, nothing stored.
  try {
    // The new number is read at fixed width, so "7}" is converted and fails, and the call ends
    // with that error.
    Call(std::string("{\"MESAAT\" : \"12\", \"NOVO\" : 7}"));
    ADD_FAILURE() << "answered";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("'7}' is not a valid floating point value"),
              std::string::npos)
        << e.what();
  }
  // Both sales of table 12 keep 12 after the refused change.
  EXPECT_EQ(Count("Venda WHERE Mesa = '12' AND Valor5 = 12"), 2);
  // The same session goes on working: the refused change is not stored later.
  OrderText o;
  o.mesa = "30";
  // An order on the same session after the exception; neither table-12 sale picks up the refused
  // change afterwards.
  Call(o);
  EXPECT_EQ(Count("Venda WHERE Mesa = '7}' OR Valor5 = 7"), 0);
  EXPECT_EQ(Count("Venda WHERE Mesa = '12' AND Valor5 = 12"), 2);
}

// ----- client registration -----------------------------------------------------------------

std::string Registration(const std::string& seller) {
  // A registration text whose last field is the seller, so the postal code is followed by the
  // seller's key and value.
  return "CLIENTES{\"nome\":\"ANA\",\"razao\":\"ANA ME\",\"cNPJ\":\"123\",\"iE\":\"ISENTO\","
         "\"endereco\":\"RUA A\",\"bairro\":\"CENTRO\",\"numero\":\"10\",\"cidade\":\"CIDADE A\","
         "\"fone\":\"1433\",\"celular\":\"1499\",\"cEP\":\"12345-678\",\"vendedor\":\"" +
         seller + "\"}";
}

TEST_P(OrderTest, ClientRegistrationStoresTheRow) {
  AddClient("OUTRO", 57);
  const std::string answer = Call(Registration("JOAO"));
  // The logged postal code runs on through the seller's value, as the fixed cut reads it. The
  // seller gets a line of its own after it.
  const std::string log = LogLines({"Cadastro de cliente: ", "Cliente: ANA", "Razão Social: ANA ME",
                                    "CNPJ: 123", "IE: ISENTO", "Endereço: RUA A", "Bairro: CENTRO",
                                    "Número: 10", "Cidade: CIDADE A", "Fone: 1433", "Celular: 1499",
                                    "Cep: 12345-678\",\"vendedor\":\"JOAO", "Vendedor: JOAO"});
  EXPECT_EQ(answer, Answered(log));
  EXPECT_EQ(Utf8(console_.RequestPane()), Registration("JOAO"));
  const auto rows = Rows(
      "SELECT Codigo, Tipo, Pessoa, Status, ConsumidorFinal, Nome, RazaoSocial, \"CPF-CNPJ\", "
      "\"RG-InscEst\", Endereco, Bairro, Numero, Cidade, Fone1, Celular, CEP, QuemAtende, "
      "Vendedor2 FROM Cli_fornec WHERE Nome = 'ANA'");
  ASSERT_EQ(rows.size(), 1u);
  // The postal code is stored as digits only, and the seller fills both QuemAtende and Vendedor2.
  // The new Codigo repeats the seeded client's 57.
  const testing_support::Row want = {"57",       "Cliente", "Física", "Ativo",    "Sim",    "ANA",
                                     "ANA ME",   "123",     "ISENTO", "RUA A",    "CENTRO", "10",
                                     "CIDADE A", "1433",    "1499",   "12345678", "JOAO",   "JOAO"};
  EXPECT_EQ(rows[0], want);
  EXPECT_EQ(Count("Venda"), 0);
}

TEST_P(OrderTest, ClientRegistrationPostalCodeHoldsNoDigitsOfTheSeller) {
  // The seller " JOAO 2 " has a digit of its own, yet the stored postal code stays 12345678, and
  // the seller is stored trimmed.
  const std::string answer = Call(Registration(" JOAO 2 "));
  EXPECT_NE(answer.find("\r\nCep: 12345-678\",\"vendedor\":\" JOAO 2 \r\nVendedor: JOAO 2\r\n"),
            std::string::npos)
      << answer;
  EXPECT_EQ(Value("SELECT CEP || '|' || QuemAtende || '|' || Vendedor2 FROM Cli_fornec"),
            "12345678|JOAO 2|JOAO 2");
  EXPECT_EQ(Value("SELECT Codigo FROM Cli_fornec"), "0") << "no code stored yet";
}

TEST_P(OrderTest, ClientRegistrationOfNothingAndARefusedOne) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  // A bare "CLIENTES" registers a row of empty fields with the default type, status and code 0.
  const std::string bare = Call(std::string("CLIENTES"));
  EXPECT_EQ(bare, Answered(LogLines({"Cadastro de cliente: ", "Cliente: ", "Razão Social: ",
                                     "CNPJ: ", "IE: ", "Endereço: ", "Bairro: ", "Número: ",
                                     "Cidade: ", "Fone: ", "Celular: ", "Cep: ", "Vendedor: "})));
  EXPECT_EQ(Count("Cli_fornec WHERE Tipo = 'Cliente' AND Status = 'Ativo' AND Codigo = 0"), 1);

  direct_.RefuseInserts("Cli_fornec", "refuse_clients", "cliente recusado");
  const std::string refused = Call(Registration("JOAO"));
  // Nothing stored: the answer ends with the failure line, never with the success text.
  const std::string tail = " - Falha ao inserir o cadastro do cliente\r\n";
  ASSERT_GE(refused.size(), tail.size());
  EXPECT_EQ(refused.substr(refused.size() - tail.size()), tail);
  const size_t last_line = refused.rfind("Vendedor: JOAO\r\n");
  ASSERT_NE(last_line, std::string::npos) << refused;
  EXPECT_NE(refused.substr(last_line).find("cliente recusado"), std::string::npos) << refused;
  EXPECT_EQ(Count("Cli_fornec"), 1);

  direct_.DropRefusal("Cli_fornec", "refuse_clients");
  const std::string again = Call(Registration("JOAO"));
  EXPECT_EQ(again.find("Falha"), std::string::npos) << again;
  EXPECT_EQ(Count("Cli_fornec WHERE Nome = 'ANA'"), 1);
  // The bare row plus the one stored after the refusal was dropped: 2, so the refused row was
  // never stored later.
  EXPECT_EQ(Count("Cli_fornec"), 2) << "the refused row is never stored later";
}

// On SQL Server a command whose transaction is chosen as a deadlock victim (SQLSTATE 40001,
// error 1205) runs again from the start, at most three times in all; the panes show the run
// that counts. On the embedded database such an error fails the command at once.
TEST_P(OrderTest, ADeadlockVictimOnSqlServerRunsAgainFromTheStart) {
  using FB = test_support::FailingBackend;
  struct Case {
    const char* name;
    bool sql_server;
    // failures is how many deadlocks come in a row, with 0 meaning every run; runs is how many
    // runs met one.
    bool table_command;
    int failures;  // deadlocks in a row; 0: every run
    int runs;      // how many runs met the fault
    bool succeeds;
  } cases[] = {
      {"order, one deadlock", true, false, 1, 1, true},
      {"order, two deadlocks", true, false, 2, 2, true},
      {"order, a deadlock every run", true, false, 0, 3, false},
      // The database's own dialect: PostgreSQL's SQLSTATE 40001 is a serialization failure
      // and SQL Server's a deadlock, which run again too; on the embedded database it fails
      // the command at once.
      {"order in the database's own dialect", false, false, 1, 1,
       test_support::OnServer(GetParam())},
      {"close table, one deadlock", true, true, 1, 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new session per case, so its connection is opened through the failing opener set below.
    session_.reset();
    // Clears every table the command writes, the NorvaneReenvio table included, so each case
    // starts alike.
    Sql("DELETE FROM Venda; DELETE FROM Vendadados; DELETE FROM pagamentos; DELETE FROM "
        "Cli_fornec; DELETE FROM Cad_Prod; DELETE FROM TabFormas; DELETE FROM NorvaneReenvio");
    AddStandardForms();
    AddClient("ANA");
    const int64_t product = AddProduct("CAFE", 100);
    Tick(ConsoleOption::CHEstoque);
    AddOpenSale("05", 5, "ANA");
    OrderText order;
    order.items = {{"1", std::to_string(product), "CAFE", "2", "5,00", "10,00"}};
    const std::string request = k.table_command ? "{\"FECHAR\" : \"05\"}" : order.Utf8Text();

    // The fault hits the close-table UPDATE or the item insert, carrying SQLSTATE 40001 and native
    // error 1205, worded as SQL Server words a deadlock.
    FB::Fault fault{.holding = k.table_command ? "UPDATE" : "INSERT INTO \"Vendadados\"",
                    .calls = k.table_command ? FB::kExecute : FB::kExecuteInsert,
                    .count = k.failures,
                    .message =
                        "Transaction was deadlocked on lock resources with another "
                        "process and has been chosen as the deadlock victim",
                    .sql_state = "40001",
                    .native_error = 1205,
                    .as_sql_server = k.sql_server};
    TServerMethods1& s = Session();
    FB* backend = nullptr;
    // Closing the connection makes the next open go through the opener, which wraps the data-link
    // backend in the fault.
    s.ADOConnection1.Close();
    s.ADOConnection1.SetOpener([this, fault, &backend] {
      auto b = std::make_unique<FB>(OpenDataLink(ReadDataLinkFile((dir_ / "Pelko.udl").string())),
                                    fault);
      // The wrapper is kept so the test can read afterwards how many runs it failed.
      backend = b.get();
      return b;
    });

    std::string answer;
    try {
      answer = Call(request);
    } catch (const std::exception& e) {
      answer = std::string("error: ") + e.what();
    }
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->failed(), k.runs);
    if (!k.succeeds) {
      EXPECT_EQ(answer.rfind("FALHA AO ENVIAR - \rTransaction was deadlocked", 0), 0u) << answer;
      EXPECT_EQ(Count("Vendadados"), 0);
      // After three failed runs, no item and no new sale are left: only the seeded open sale of
      // table 05.
      EXPECT_EQ(Count("Venda"), 1) << "only the table's open sale";
      continue;
    }
    if (k.table_command) {
      EXPECT_EQ(answer, "Mesa: 05\r\rFechado com sucesso!");
      EXPECT_EQ(Value("SELECT Status2 FROM Venda"), "Remoto - Fechar");
      EXPECT_EQ(Utf8(console_.LogPane()), "Fechamento Mesa: 05\r\n");
      continue;
    }
    EXPECT_NE(answer.find("Enviado com sucesso!"), std::string::npos) << answer;
    // The log pane holds the counting run's lines once, and adding the success text to them gives
    // the answer.
    EXPECT_EQ(Utf8(console_.LogPane()) + "\r\rEnviado com sucesso!", answer)
        << "the log pane holds the run that counts, once";
    EXPECT_EQ(Utf8(console_.RequestPane()), request);
    // The seeded open sale plus the order's new sale; the order sends no table, so the open sale
    // is not reused.
    EXPECT_EQ(Count("Venda"), 2);
    EXPECT_EQ(Count("Vendadados"), 1);
    EXPECT_GT(Count("pagamentos"), 0);
    EXPECT_EQ(Count("pagamentos WHERE NumVenda = " + LastSale()), Count("pagamentos"))
        << "every payment row is the stored run's";
    // 100 − 2 = 98: each failed run's deduction was undone and only the stored run's remains.
    EXPECT_DOUBLE_EQ(Number("SELECT QuantCD FROM Cad_Prod"), 98) << "the stock changed once";
  }
}

// The same scenarios run on the native SQLite, ODBC, PostgreSQL and SQL Server backends; the name
// function labels each instance.
INSTANTIATE_TEST_SUITE_P(Backends, OrderTest,
                         ::testing::Values(Backend::Native, Backend::Odbc, Backend::Pgsql,
                                           Backend::Mssql),
                         testing_support::BackendName);

}  // namespace
}  // namespace norvane

namespace norvane {
namespace {

// The table's open sale is found, but re-reading it fails: nothing may be written against
// a missing or foreign sale, and the waiter is told the order did not go through.
TEST_P(OrderTest, SaleThatCannotBeReReadGetsNoItemsOrPayments) {
  AddClient("ANA");
  AddStandardForms();
  const int64_t product = AddProduct("CAFE", 10);
  const int64_t open_sale = AddOpenSale("12", 12, "ANA");
  TServerMethods1& s = Session();
  s.ADOConnection1.Close();
  // Every SELECT holding "where codigo = " fails, so the table's open sale is found but cannot be
  // read again by its code.
  s.ADOConnection1.SetOpener([this] {
    // Every re-read of a sale fails as a lost connection would.
    return std::make_unique<test_support::FailingBackend>(
        OpenDataLink(ReadDataLinkFile((dir_ / "Pelko.udl").string())),
        test_support::FailingBackend::Fault{.holding = "where codigo = ",
                                            .calls = test_support::FailingBackend::kSelect});
  });
  OrderText order;
  order.mesa = "12";
  order.items = {{"1", std::to_string(product), "CAFE", "1", "5,00", "5,00"}};
  const std::string answer = Call(order);

  // The answer starts with the failure and the driver's message, then carries the log through the
  // table line, still followed by the success text.
  EXPECT_EQ(answer.rfind("FALHA AO ENVIAR - \rCommunication link failure\rData: 15/01/2024\r\n", 0),
            0u)
      << answer;
  EXPECT_NE(answer.find("Mesa: 12\r\n\r\rEnviado com sucesso!"), std::string::npos) << answer;
  EXPECT_EQ(Count("Venda"), 1) << "no new sale either";
  EXPECT_EQ(Count("Vendadados"), 0);
  EXPECT_EQ(Count("pagamentos"), 0);
  // Status2 keeps the seeded value, so the table fix-up did not run after the failure.
  EXPECT_EQ(SaleColumn("Status2", std::to_string(open_sale)), "Remoto") << "no fix-up ran";
}

// ----- one transaction per command -----------------------------------------------------------

// A command whose store or commit the database refuses leaves no trace of itself and fails
// so that the phone can tell (an error reply, or for a registration an answer without the
// success text); the same command then goes through on the same session, whose cursors
// must not hold the rolled-back change.
TEST_P(OrderTest, ACommandTheDatabaseRefusesStoresNothingAndTheNextOneWorks) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  using FB = test_support::FailingBackend;
  const std::string registration = Registration("JOAO");
  const std::string registration_log = LogLines(
      {"Cadastro de cliente: ", "Cliente: ANA", "Razão Social: ANA ME", "CNPJ: 123", "IE: ISENTO",
       "Endereço: RUA A", "Bairro: CENTRO", "Número: 10", "Cidade: CIDADE A", "Fone: 1433",
       "Celular: 1499", "Cep: 12345-678\",\"vendedor\":\"JOAO", "Vendedor: JOAO"});
  struct Case {
    const char* name;
    std::string request;
    FB::Fault fault;        // fails once
    std::string failed;     // the answer; empty: an error reply with the fault's message
    std::string succeeded;  // the answer of the same request afterwards
  } cases[] = {
      {"close table, store",
       "{\"FECHAR\" : \"05\"}",
       {.holding = "UPDATE", .calls = FB::kExecute},
       "",
       "Mesa: 05\r\rFechado com sucesso!"},
      {"close table, commit",
       "{\"FECHAR\" : \"05\"}",
       {.holding = "", .calls = FB::kCommit},
       "",
       "Mesa: 05\r\rFechado com sucesso!"},
      {"change table, store",
       "{\"MESAAT\" : \"05\", \"NOVO\" : 12}",
       {.holding = "UPDATE", .calls = FB::kExecute},
       "",
       "Mesa: 05\r\ralterado com sucesso!"},
      {"change table, commit",
       "{\"MESAAT\" : \"05\", \"NOVO\" : 12}",
       {.holding = "", .calls = FB::kCommit},
       "",
       "Mesa: 05\r\ralterado com sucesso!"},
      {"registration, store",
       registration,
       {.holding = "INSERT", .calls = FB::kExecuteInsert},
       registration_log + "Communication link failure - Falha ao inserir o cadastro do cliente\r\n",
       Answered(registration_log)},
      {"registration, commit",
       registration,
       {.holding = "", .calls = FB::kCommit},
       "",
       Answered(registration_log)},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh session per case, so the opener with this case's fault applies.
    session_.reset();
    Sql("DELETE FROM Venda; DELETE FROM Cli_fornec; DELETE FROM NorvaneReenvio");
    AddOpenSale("05", 5, "ANA");
    AddClient("OUTRO", 57);
    // Compares the whole of Venda and Cli_fornec in key order, before and after.
    auto snapshot = [&] {
      return std::make_pair(Rows("SELECT * FROM Venda ORDER BY Codigo"),
                            Rows("SELECT * FROM Cli_fornec ORDER BY ID"));
    };
    const auto before = snapshot();
    TServerMethods1& s = Session();
    // Fails exactly once, so the same request sent again must go through.
    k.fault.count = 1;
    s.ADOConnection1.Close();
    s.ADOConnection1.SetOpener([this, fault = k.fault] {
      return std::make_unique<FB>(OpenDataLink(ReadDataLinkFile((dir_ / "Pelko.udl").string())),
                                  fault);
    });

    std::string answer;
    std::string error;
    try {
      answer = Call(k.request);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (k.failed.empty()) {
      EXPECT_EQ(error, "Communication link failure") << answer;
    } else {
      EXPECT_EQ(answer, k.failed) << error;
    }
    EXPECT_TRUE(snapshot() == before) << "nothing of the refused command is stored";

    // The second send on the same session gives the normal answer and changes the tables, so its
    // cursors held nothing of the undone change.
    EXPECT_EQ(Call(k.request), k.succeeded);
    EXPECT_FALSE(snapshot() == before) << "the same command goes through afterwards";
  }
  // Only the last registration case's row is left, because each case clears Cli_fornec first.
  EXPECT_EQ(Count("Cli_fornec WHERE Nome = 'ANA'"), 1);
}

// An order whose rows the database refuses at any point, or whose commit it refuses, stores
// nothing at all: no client, sale, item, payment, stock change or table change. The answer
// is the log with the failure in front and without the success text, so that the phone
// sends it again; sent again on the same session, the order is stored whole.
TEST_P(OrderTest, AnOrderTheDatabaseRefusesStoresNothingAndGoesThroughWhenSentAgain) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  using FB = test_support::FailingBackend;
  struct Case {
    const char* name;
    FB::Fault fault;  // fails once
    bool open_table;  // the order goes to a table with an open sale
  } cases[] = {
      {"sale row", {.holding = "INSERT INTO \"Venda\"", .calls = FB::kExecuteInsert}, false},
      {"first item", {.holding = "INSERT INTO \"Vendadados\"", .calls = FB::kExecuteInsert}, false},
      {"last item",
       {.holding = "INSERT INTO \"Vendadados\"", .calls = FB::kExecuteInsert, .first = 3},
       false},
      {"payment",
       {.holding = "INSERT INTO \"pagamentos\"", .calls = FB::kExecuteInsert, .first = 2},
       false},
      {"stock change",
       {.holding = "UPDATE \"cad_prod\"", .calls = FB::kExecute, .first = 2},
       false},
      {"table fix-up", {.holding = "UPDATE \"venda\"", .calls = FB::kExecute}, true},
      {"commit", {.holding = "", .calls = FB::kCommit}, false},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    session_.reset();
    Sql("DELETE FROM Venda; DELETE FROM Vendadados; DELETE FROM pagamentos; "
        "DELETE FROM Cli_fornec; DELETE FROM Cad_Prod; DELETE FROM TabFormas");
    AddStandardForms();
    AddClient("OUTRO", 57);
    const int64_t product = AddProduct("CAFE", 100);
    Tick(ConsoleOption::CHEstoque);
    OrderText order;
    // A name not yet stored, so the order also registers a client that must be undone with it.
    order.cliente = "CLIENTE NOVO";
    order.forma = "CARTAO";
    // Three items of quantities 1, 2 and 3 deduct 6 units in all.
    order.items = {{"1", std::to_string(product), "CAFE", "1", "5,00", "5,00"},
                   {"1", std::to_string(product), "CAFE", "2", "5,00", "10,00"},
                   {"1", std::to_string(product), "CAFE", "3", "5,00", "15,00"}};
    if (k.open_table) {
      order.mesa = "12";
      const int64_t open_sale = AddOpenSale("12", 12, "CLIENTE NOVO");
      // Status2 is set to Local so the fix-up has a change to make, and undoing it shows in the
      // snapshot.
      Sql("UPDATE Venda SET Status2 = 'Local' WHERE Codigo = " + std::to_string(open_sale));
    }
    // Every table the order writes, so any leftover row or value breaks the equality.
    auto snapshot = [&] {
      std::vector<std::vector<testing_support::Row>> tables;
      for (const char* table : {"Venda", "Vendadados", "pagamentos", "Cad_Prod", "Cli_fornec"}) {
        tables.push_back(Rows(std::string("SELECT * FROM ") + table));
      }
      return tables;
    };
    const auto before = snapshot();
    TServerMethods1& s = Session();
    k.fault.count = 1;
    s.ADOConnection1.Close();
    s.ADOConnection1.SetOpener([this, fault = k.fault] {
      return std::make_unique<FB>(OpenDataLink(ReadDataLinkFile((dir_ / "Pelko.udl").string())),
                                  fault);
    });

    // The failed answer starts with the failure and has no success text, so the sending side knows
    // to send again.
    const std::string failed = Call(order);
    EXPECT_EQ(
        failed.rfind("FALHA AO ENVIAR - \rCommunication link failure\rData: 15/01/2024\r\n", 0), 0u)
        << failed;
    EXPECT_EQ(failed.find("Enviado com sucesso!"), std::string::npos) << failed;
    EXPECT_TRUE(snapshot() == before) << "nothing of the refused order is stored";

    const std::string sent = Call(order);
    EXPECT_EQ(sent.find("FALHA"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\rEnviado com sucesso!"), std::string::npos) << sent;
    EXPECT_EQ(Count("Venda"), 1);
    const std::string sale = LastSale();
    EXPECT_EQ(Count("Vendadados WHERE CodigoVenda = " + sale), 3);
    // A reused table sale gets no payments; a new sale gets one for each of the three stored
    // forms.
    EXPECT_EQ(Count("pagamentos WHERE NumVenda = " + sale), k.open_table ? 0 : 3);
    // 100 − 6 = 94 in the central stock and 110 − 6 = 104 in total, counted once despite the
    // earlier failed attempt.
    EXPECT_DOUBLE_EQ(Number("SELECT QuantCD FROM Cad_Prod"), 94);
    EXPECT_DOUBLE_EQ(Number("SELECT QtdEstoque FROM Cad_Prod"), 104);
    EXPECT_EQ(Count("Cli_fornec WHERE Nome = 'CLIENTE NOVO'"), 1);
    if (k.open_table) {
      EXPECT_EQ(SaleColumn("Status2", sale), "Remoto");
    }
  }
}

}  // namespace
}  // namespace norvane
