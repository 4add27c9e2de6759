// Test support for the order service: a builder of order texts in the layout the mobile
// application sends, and a fixture that makes a program folder with an empty back-office
// database (native SQLite or ODBC through the SQLite3 driver), a recording console and a
// fixed clock. Rows are seeded and read back with sqlite3 directly (test_support/
// sqlite_exec.h), never through the code under test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_seam/recording_console.h"
#include "database/server_methods.h"
#include "order_service/order_service.h"
#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "test_support/session_module_test.h"
#include "test_support/sqlite_exec.h"

namespace norvane::testing_support {

namespace fs = std::filesystem;

// ----- request texts ------------------------------------------------------------------

struct OrderItem {
  std::string sale_id = "555";
  std::string code;
  std::string description;
  std::string quantity = "1";
  std::string unit_price = "10,00";
  std::string line_total = "10,00";
};

// One order as the mobile application writes it: header keys in their fixed order, the
// item count after "QtdTot:", then the numbered items.
struct OrderText {
  std::string data = "15\\/01\\/2024";
  std::string cliente = "ANA";
  std::string id_cliente = "7";
  std::string endereco = "RUA A, 10";
  std::string vendedor = "JOAO";
  std::string desconto = "0,00";
  std::string valor_total = "50,00";
  std::string forma = "PIX";
  std::string parcelas = "1";
  std::string observacao = "SEM CEBOLA";
  std::string status;
  std::string filial = "MATRIZ";
  std::string mesa;
  std::string quem_atende = "MARIA";
  std::optional<std::string> count;  // the item count as written; default: the number of items
  std::vector<OrderItem> items = {{"1", "9", "CAFE", "1", "5,00", "5,00"}};

  std::string Header() const {
    return "{\"data\":\"" + data + "\",\"cliente\":\"" + cliente + "\",\"iDCliente\":\"" +
           id_cliente + "\",\"endereco\":\"" + endereco + "\",\"vendedor\":\"" + vendedor +
           "\",\"desconto\":\"" + desconto + "\",\"valorTotal\":\"" + valor_total +
           "\",\"formaPGTO\":\"" + forma + "\",\"parcelas\":\"" + parcelas +
           "\",\"observacao\":\"" + observacao + "\",\"status\":\"" + status + "\",\"filial\":\"" +
           filial + "\",\"mesa\":\"" + mesa + "\",\"quemAtende\":\"" + quem_atende + "\"}";
  }
  static std::string Item(size_t number, const OrderItem& item) {
    const std::string d = std::to_string(number);
    return "{\"IDVenda:\"\"" + d + item.sale_id + "\",\"CodigoVenda:" + d + "\"" + item.code +
           "\",\"Descricao:" + d + "\"" + item.description + "\",\"Quant:" + d + "\"" +
           item.quantity + "\",\"ValorUnit" + d + "\":" + item.unit_price + "\",\"ValorTotal" + d +
           "\":" + item.line_total + "\",\"Data:\"" + d + "\"15/01/2024\"}";
  }
  std::string Utf8Text() const {
    std::string text = Header() + "QtdTot:" + count.value_or(std::to_string(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) text += ",";
      text += Item(i + 1, items[i]);
    }
    return text;
  }
  UString Text() const { return U(Utf8Text()); }
};

// Lines as the request log holds them, each followed by CR LF.
inline std::string LogLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}
inline std::string Answered(const std::string& log) { return log + "\r\rEnviado com sucesso!"; }

// ----- backends -----------------------------------------------------------------------

using norvane::Backend;
using norvane::BackendName;

using Row = test_support::SqlRow;

// A text as an SQL string literal, single quotes doubled.
inline std::string Q(const std::string& text) { return test_support::Quoted(text); }

// The session module's program folder (an empty database named by Configurar.txt and
// Pelko.udl, Brazilian settings, a recording console), with one Parametro row and a clock
// fixed at 2024-01-20 14:05:09.
class OrderFixture : public SessionModuleTest {
 protected:
  void SetUp() override {
    SessionModuleTest::SetUp();
    if (IsSkipped()) return;
    SetTime(14, 5, 9);
    // The settings table must open for every order; one row as the back office keeps it.
    Sql("INSERT INTO Parametro (Cliente, Produtos, Estoque, Modo) VALUES ('Sim','Sim','Sim',"
        "'RESTAURANTE')");
  }
  void TearDown() override {
    session_.reset();
    SetClockForTesting({});
    SessionModuleTest::TearDown();
  }

  static void SetTime(int hour, int minute, int second) {
    SetClockForTesting([=] { return DateParts{2024, 1, 20, hour, minute, second, 0}; });
  }

  TServerMethods1& Session() {
    if (!session_) session_ = NewSession();
    return *session_;
  }
  std::string Call(const std::string& request) {
    return Utf8(ReverseString(Session(), U(request)));
  }
  std::string Call(const OrderText& order) { return Call(order.Utf8Text()); }
  void Tick(ConsoleOption option, bool ticked = true) { console_.SetOption(option, ticked); }

  // ----- direct database access -----

  std::vector<Row> Rows(const std::string& query) { return test_support::Rows(db_, query); }
  // The single value of a query; "<null>" for null, "<no row>" when there is none.
  std::string Value(const std::string& query) { return test_support::Scalar(db_, query); }
  double Number(const std::string& query) {
    const std::string v = Value(query);
    return v.front() == '<' ? -999999.0 : std::stod(v);
  }
  long Count(const std::string& table_and_condition) {
    return std::stol(Value("SELECT COUNT(*) FROM " + table_and_condition));
  }

  // ----- seed rows -----

  int64_t InsertRow(const std::string& statement) {
    return test_support::ExecInsert(db_, statement);
  }
  // A product with 1 in each branch column and `central` in QuantCD.
  int64_t AddProduct(const std::string& descricao, double central = 10) {
    return InsertRow(
        "INSERT INTO Cad_Prod (Descricao, UN, CodBarras, Fornec1, Campo, PesoBruto, QuantCD, "
        "QuantFilial01, QuantFilial02, QuantFilial03, QuantFilial04, QuantFilial05, "
        "QuantFilial06, QuantFilial07, QuantFilial08, QuantFilial09, QuantFilial10, QtdEstoque) "
        "VALUES ('" +
        descricao + "', 'UN', '7891000000017', 'FORNECEDOR A', 'COZINHA', 0.5, " +
        std::to_string(central) + ", 1,1,1,1,1,1,1,1,1,1, " + std::to_string(central + 10) + ")");
  }
  void AddForm(const std::string& name, const std::string& tipo, const std::string& desconsiderar) {
    Sql("INSERT INTO TabFormas (FormaPGTO, Tipo, Desconsiderar) VALUES ('" + name + "','" + tipo +
        "','" + desconsiderar + "')");
  }
  int64_t AddClient(const std::string& nome, int codigo = 40) {
    return InsertRow(
        "INSERT INTO Cli_fornec (Codigo, Nome, RazaoSocial, Fone1, TipoCliente, Fax, Status) "
        "VALUES (" +
        std::to_string(codigo) + ", " + Q(nome) + ", " + Q(nome + " LTDA") +
        ", '1433', 'VIP', 'FAX1', 'Ativo')");
  }
  void AddSeller(const std::string& nome, double comissao) {
    Sql("INSERT INTO cad_func (Codigo, Nome, Comissao) VALUES (1, '" + nome + "', " +
        std::to_string(comissao) + ")");
  }
  int64_t AddOpenSale(const std::string& mesa, double valor5, const std::string& cliente,
                      const std::string& status = "Aberta") {
    return InsertRow("INSERT INTO Venda (Cliente, Status, Status2, Mesa, Valor5) VALUES ('" +
                     cliente + "', '" + status + "', 'Remoto', '" + mesa + "', " +
                     std::to_string(valor5) + ")");
  }

  std::unique_ptr<TServerMethods1> session_;
};

}  // namespace norvane::testing_support
