// Test support for the order service: a fixture that makes a program folder with an empty
// back-office database (native SQLite, ODBC through the SQLite3 driver, or PostgreSQL), a
// recording console and a fixed clock, and the log lines the order service writes. Rows are
// seeded and read back directly (test_support/direct_sql.h), never through the code under
// test; order texts come from client/order_text.h.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/order_text.h"
#include "console_seam/recording_console.h"
#include "database/server_methods.h"
#include "order_service/order_service.h"
#include "order_service/resend_guard.h"
#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "test_support/session_module_test.h"
#include "test_support/sqlite_exec.h"

namespace norvane::testing_support {

namespace fs = std::filesystem;

// ----- request texts ------------------------------------------------------------------

using client::OrderItem;
using client::OrderText;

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
  // A call of a phone that read the answer of its previous call, as the host tells the
  // instance when the client sends its next message: an identical text is a new request.
  std::string Call(const std::string& request) {
    AnswerReceived(Session());
    return Utf8(ReverseString(Session(), U(request)));
  }
  // The same text sent again by a phone that did not get the answer of its previous call.
  std::string Resend(const std::string& request) {
    return Utf8(ReverseString(Session(), U(request)));
  }
  std::string Call(const OrderText& order) { return Call(order.Utf8Text()); }
  void Tick(ConsoleOption option, bool ticked = true) { console_.SetOption(option, ticked); }

  // ----- direct database access -----

  std::vector<Row> Rows(const std::string& query) { return direct_.Rows(query); }
  // The single value of a query; "<null>" for null, "<no row>" when there is none.
  std::string Value(const std::string& query) { return direct_.Scalar(query); }
  double Number(const std::string& query) {
    const std::string v = Value(query);
    return v.front() == '<' ? -999999.0 : std::stod(v);
  }
  long Count(const std::string& table_and_condition) {
    return std::stol(Value("SELECT COUNT(*) FROM " + table_and_condition));
  }

  // ----- seed rows -----

  int64_t InsertRow(const std::string& statement) { return direct_.ExecInsert(statement); }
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
