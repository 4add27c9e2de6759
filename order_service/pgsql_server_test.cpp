// What a database server adds to the order service, on PostgreSQL through its ODBC driver
// with real sessions (TServerMethods1 on DriverID=PG): two sessions racing for one stock
// row, a row the server refuses halfway through an order, a failing statement the order
// survives, the server restarted under an open session, and a connection ended halfway
// through an order. Each case skips, naming NORVANE_TEST_PG, where no server is given.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/order_text.h"
#include "console_seam/recording_console.h"
#include "database/server_methods.h"
#include "order_service/order_service.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"
#include "test_support/pg_cluster.h"
#include "test_support/pg_database.h"
#include "test_support/program_folder.h"

namespace norvane {
namespace {

using test_support::PgDatabase;

constexpr const char* kSuccess = "Enviado com sucesso!";

// Where the sessions' database is: the server's address and the database's name.
struct PgTarget {
  std::string server, port, user, database, connection_string;
};

// The outcome of one call: its answer, or the error it raised.
struct Call {
  std::string answer;
  std::string error;
  bool Succeeded() const { return error.empty() && answer.ends_with(kSuccess); }
};

Call Send(TServerMethods1& session, const std::string& text) {
  Call call;
  try {
    call.answer = Utf8(ReverseString(session, U(text)));
  } catch (const std::exception& e) {
    call.error = e.what();
  }
  return call;
}

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << (c.error.empty() ? "answer: " + c.answer : "error: " + c.error);
}

client::OrderText Order(const std::string& observacao, std::vector<client::OrderItem> items) {
  client::OrderText order;
  order.cliente = "CLIENTE BALCAO";
  order.id_cliente = "1";
  order.vendedor = "JOAO";
  order.forma = "DINHEIRO";
  order.observacao = observacao;
  double total = 0;
  for (const client::OrderItem& item : items) {
    total += std::stod(item.quantity) * 12.0;
  }
  order.valor_total = client::Amount(total);
  order.items = std::move(items);
  return order;
}

client::OrderItem Item(int product, int quantity) {
  return {"1",
          std::to_string(product),
          "PRODUTO " + std::to_string(product),
          std::to_string(quantity),
          "12,00",
          client::Amount(12.0 * quantity)};
}

// Sessions of the order service on one PostgreSQL database, with stock deduction ticked.
class PgsqlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFormatSettings(BrazilianFormatSettings());
    console_.SetOption(ConsoleOption::CHEstoque, true);
  }
  void TearDown() override {
    sessions_.clear();
    folder_.reset();
  }

  // Writes the program folder naming the database.
  void UseDatabase(const PgTarget& target) {
    folder_.emplace("norvane-pgsrv-" + test_support::CurrentTestName(),
                    test_support::Backend::Native, test_support::ProgramFolder::Contents::kSchema);
    ASSERT_FALSE(folder_->dir().empty());
    std::vector<std::string> lines = {"DriverID=PG",
                                      "Server=" + target.server,
                                      "Port=" + target.port,
                                      "Database=" + target.database,
                                      "User_Name=" + target.user,
                                      "Password=",
                                      "LoginTimeout=10"};
    folder_->WriteConfigurar(lines);
    folder_->WriteUdl("Provider=MSDASQL.1;Extended Properties=\"" + target.connection_string +
                      "\"");
  }

  TServerMethods1& NewSession() {
    sessions_.push_back(TServerMethods1::Create({folder_->dir().string(), &console_}));
    return *sessions_.back();
  }

  std::optional<test_support::ProgramFolder> folder_;
  RecordingConsole console_;
  std::vector<std::unique_ptr<TServerMethods1>> sessions_;
};

// On a database of the shared test server, copied from the demo database.
class PgsqlSharedServerTest : public PgsqlServerTest {
 protected:
  void SetUp() override {
    PgsqlServerTest::SetUp();
    std::string why;
    db_ = PgDatabase::Make(PgDatabase::Contents::kDemoData, why);
    if (!db_) GTEST_SKIP() << why;
    target_ = {db_->Server(), db_->Port(), db_->User(), db_->name(), db_->connection_string()};
    UseDatabase(target_);
  }
  void TearDown() override {
    PgsqlServerTest::TearDown();
    db_.reset();
  }

  std::string Count(const std::string& table, const std::string& where = "TRUE") const {
    return db_->Scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
  double Stock(int product) const {
    return std::stod(
        db_->Scalar("SELECT quantcd FROM cad_prod WHERE indice = " + std::to_string(product)));
  }

  std::unique_ptr<PgDatabase> db_;
  PgTarget target_;
};

// Two sessions sell the same product at once. Both read the product's row, then both wait
// on the row lock a third connection holds; once it is let go, one update goes first and
// holds the row until its order commits, and the other finds the row changed under it,
// reads it again and takes its quantity off the new value: no deduction is lost.
TEST_F(PgsqlSharedServerTest, TwoSessionsRacingForOneStockRowAreSerialisedAndNeitherUpdateIsLost) {
  constexpr int kProduct = 3;
  const double stock = Stock(kProduct);
  const std::string sales = Count("venda");
  TServerMethods1& a = NewSession();
  TServerMethods1& b = NewSession();

  std::unique_ptr<data::Backend> locker = db_->Open();
  locker->BeginTransaction();
  locker->Select(
      "SELECT quantcd FROM cad_prod WHERE indice = " + std::to_string(kProduct) + " FOR UPDATE",
      {});
  Call first, second;
  std::thread ta([&] { first = Send(a, Order("CORRIDA A", {Item(kProduct, 2)}).Utf8Text()); });
  std::thread tb([&] { second = Send(b, Order("CORRIDA B", {Item(kProduct, 5)}).Utf8Text()); });

  // Both sessions have read the row and wait for its lock.
  std::string waiting;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    waiting = db_->Scalar(
        "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock'");
    if (waiting == "2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  locker->Commit();
  ta.join();
  tb.join();
  EXPECT_EQ(waiting, "2") << "sessions waiting on the stock row's lock";

  EXPECT_TRUE(first.Succeeded()) << first;
  EXPECT_TRUE(second.Succeeded()) << second;
  EXPECT_EQ(Count("venda"), std::to_string(std::stoi(sales) + 2));
  EXPECT_DOUBLE_EQ(Stock(kProduct), stock - 7) << "both deductions, one after the other";
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM cad_prod WHERE indice = " + std::to_string(kProduct) +
                        " AND abs(qtdestoque - (quantcd + coalesce(quantfilial01,0) + "
                        "coalesce(quantfilial02,0) + coalesce(quantfilial03,0) + "
                        "coalesce(quantfilial04,0) + coalesce(quantfilial05,0) + "
                        "coalesce(quantfilial06,0) + coalesce(quantfilial07,0) + "
                        "coalesce(quantfilial08,0) + coalesce(quantfilial09,0) + "
                        "coalesce(quantfilial10,0))) < 0.0001"),
            "1")
      << "the total stock is recomputed from the deducted value";
}

// Two sessions take orders for the same new client, its name written in two cases, at the
// same time: the first registers it and, slowed by a trigger, has not committed when the
// second looks for it. The second waits for the first's order to end and then finds the
// client: one client, with the highest code stored before as its code, both sales naming
// it.
TEST_F(PgsqlSharedServerTest, TwoSessionsRegisteringOneNewClientAtOnceStoreItOnce) {
  db_->Exec(
      "CREATE FUNCTION demora() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN PERFORM "
      "pg_sleep(1); RETURN NEW; END'");
  db_->Exec(
      "CREATE TRIGGER demora AFTER INSERT ON cli_fornec FOR EACH ROW EXECUTE FUNCTION demora()");
  TServerMethods1& a = NewSession();
  TServerMethods1& b = NewSession();
  client::OrderText first = Order("NOVA A", {Item(1, 1)});
  first.cliente = "Freguesa Nova da Esquina";
  first.id_cliente = "";
  client::OrderText second = Order("NOVA B", {Item(2, 1)});
  second.cliente = "FREGUESA NOVA DA ESQUINA";
  second.id_cliente = "";
  // Both sessions connected beforehand, so that the second meets the first's open order.
  for (TServerMethods1* session : {&a, &b}) {
    const Call warm = Send(*session, Order("AQUECE", {Item(3, 1)}).Utf8Text());
    ASSERT_TRUE(warm.Succeeded()) << warm;
  }
  const std::string clients = Count("cli_fornec");
  const std::string code = db_->Scalar("SELECT MAX(codigo) FROM cli_fornec");

  Call ca, cb;
  std::thread ta([&] { ca = Send(a, first.Utf8Text()); });
  // The first session is inside its insert's trigger, its client not yet committed.
  std::string sleeping;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    sleeping = db_->Scalar(
        "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event = 'PgSleep'");
    if (sleeping == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::thread tb([&] { cb = Send(b, second.Utf8Text()); });
  ta.join();
  tb.join();
  EXPECT_EQ(sleeping, "1");

  EXPECT_TRUE(ca.Succeeded()) << ca;
  EXPECT_TRUE(cb.Succeeded()) << cb;
  EXPECT_EQ(Count("cli_fornec"), std::to_string(std::stoi(clients) + 1));
  EXPECT_EQ(Count("cli_fornec", "nome = 'freguesa nova da esquina'"), "1");
  EXPECT_EQ(db_->Scalar("SELECT codigo FROM cli_fornec WHERE nome = 'freguesa nova da esquina'"),
            code)
      << "a new client's code is the highest one stored";
  const std::string id =
      db_->Scalar("SELECT id FROM cli_fornec WHERE nome = 'freguesa nova da esquina'");
  EXPECT_EQ(Count("venda", "observacao IN ('NOVA A', 'NOVA B') AND codcli = '" + id + "'"), "2");
}

// A trigger of the database refuses the order's second item: the sale, its payments, its
// first item and both stock deductions go with the order's transaction; the phone gets the
// database's message without the success text; the session's next order is stored whole.
TEST_F(PgsqlSharedServerTest, ARowTheServerRefusesMidOrderRollsTheWholeOrderBack) {
  db_->Exec(
      "CREATE FUNCTION recusa_item() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN IF NEW.quant "
      ">= 90 THEN RAISE EXCEPTION ''quantidade % recusada pelo banco'', NEW.quant::integer; END "
      "IF; "
      "RETURN NEW; END'");
  db_->Exec(
      "CREATE TRIGGER recusa_item BEFORE INSERT ON vendadados FOR EACH ROW EXECUTE FUNCTION "
      "recusa_item()");
  const std::string sales = Count("venda"), items = Count("vendadados"),
                    payments = Count("pagamentos");
  const double stock1 = Stock(1), stock2 = Stock(2);
  TServerMethods1& session = NewSession();

  const Call refused = Send(session, Order("RECUSADO", {Item(1, 1), Item(2, 90)}).Utf8Text());
  EXPECT_EQ(refused.error, "");
  EXPECT_NE(refused.answer.find("quantidade 90 recusada pelo banco"), std::string::npos) << refused;
  EXPECT_FALSE(refused.answer.ends_with(kSuccess)) << refused;
  EXPECT_EQ(Count("venda"), sales);
  EXPECT_EQ(Count("vendadados"), items);
  EXPECT_EQ(Count("pagamentos"), payments);
  EXPECT_DOUBLE_EQ(Stock(1), stock1);
  EXPECT_DOUBLE_EQ(Stock(2), stock2);

  const Call next = Send(session, Order("ACEITO", {Item(1, 1), Item(2, 3)}).Utf8Text());
  EXPECT_TRUE(next.Succeeded()) << next;
  EXPECT_EQ(Count("venda", "observacao = 'ACEITO'"), "1");
  EXPECT_EQ(Count("vendadados"), std::to_string(std::stoi(items) + 2));
  EXPECT_EQ(Count("pagamentos"), std::to_string(std::stoi(payments) + 3));
  EXPECT_DOUBLE_EQ(Stock(1), stock1 - 1);
  EXPECT_DOUBLE_EQ(Stock(2), stock2 - 3);
}

// A product lookup fails inside the order's transaction after the sale and its first item
// are written (a code too long for the product's number): the item is skipped as on any
// backend, and the driver undoes that statement alone (its default rollback level, kept by
// the server's connection string), so what came before and after it is stored with the
// order. A driver that undid the whole transaction instead would lose the sale's head.
TEST_F(PgsqlSharedServerTest, AStatementThatFailsMidOrderUndoesOnlyItself) {
  const std::string items = Count("vendadados");
  const double stock1 = Stock(1), stock4 = Stock(4);
  TServerMethods1& session = NewSession();
  client::OrderItem unreadable = Item(1, 1);
  unreadable.code = "99999999999999999999";

  const Call call =
      Send(session, Order("CODIGO LONGO", {Item(1, 2), unreadable, Item(4, 1)}).Utf8Text());
  EXPECT_TRUE(call.Succeeded()) << call;
  const std::string sale =
      db_->Scalar("SELECT codigo FROM venda WHERE observacao = 'CODIGO LONGO'");
  ASSERT_NE(sale, "<no row>");
  EXPECT_EQ(Count("vendadados", "codigovenda = " + sale + " AND codigoproduto IN ('1', '4')"), "2");
  EXPECT_EQ(Count("vendadados"), std::to_string(std::stoi(items) + 2));
  EXPECT_EQ(Count("pagamentos", "numvenda = " + sale), "3");
  EXPECT_DOUBLE_EQ(Stock(1), stock1 - 2);
  EXPECT_DOUBLE_EQ(Stock(4), stock4 - 1);
}

// The session's backend is ended while the order is halfway through (a trigger ends it
// after the first item is written, once): nothing of the order stays. The phone, answered
// with a failure, sends the same text again until it is stored: it is recorded once, and a
// further resend is answered from the record.
TEST_F(PgsqlSharedServerTest, AConnectionLostMidOrderStoresNothingAndTheResendIsRecordedOnce) {
  db_->Exec("CREATE SEQUENCE corte_da_conexao");
  db_->Exec(
      "CREATE FUNCTION corta_conexao() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN IF "
      "nextval(''corte_da_conexao'') = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid()); "
      "END IF; RETURN NEW; END'");
  db_->Exec(
      "CREATE TRIGGER corta_conexao AFTER INSERT ON vendadados FOR EACH ROW EXECUTE FUNCTION "
      "corta_conexao()");
  const std::string sales = Count("venda"), items = Count("vendadados"),
                    payments = Count("pagamentos");
  const double stock1 = Stock(1), stock2 = Stock(2);
  TServerMethods1& session = NewSession();
  const std::string text = Order("CORTADO", {Item(1, 2), Item(2, 1)}).Utf8Text();

  const Call cut = Send(session, text);
  EXPECT_FALSE(cut.Succeeded()) << cut;
  EXPECT_NE(cut.answer.find("terminating connection"), std::string::npos) << cut;
  EXPECT_EQ(Count("venda"), sales);
  EXPECT_EQ(Count("vendadados"), items);
  EXPECT_EQ(Count("pagamentos"), payments);
  EXPECT_DOUBLE_EQ(Stock(1), stock1);

  // The phone sends the text again; a call that still meets the ended connection fails too.
  std::vector<Call> resends;
  do {
    resends.push_back(Send(session, text));
  } while (!resends.back().Succeeded() && resends.size() < 3);
  ASSERT_TRUE(resends.back().Succeeded()) << resends.back();
  EXPECT_LE(resends.size(), 2u) << "the session recovers on the call after the failed one";
  EXPECT_EQ(Count("venda"), std::to_string(std::stoi(sales) + 1));
  EXPECT_EQ(Count("venda", "observacao = 'CORTADO'"), "1");
  EXPECT_EQ(Count("vendadados"), std::to_string(std::stoi(items) + 2));
  EXPECT_EQ(Count("pagamentos"), std::to_string(std::stoi(payments) + 3));
  EXPECT_DOUBLE_EQ(Stock(1), stock1 - 2);
  EXPECT_DOUBLE_EQ(Stock(2), stock2 - 1);

  const Call again = Send(session, text);
  EXPECT_EQ(again.answer, resends.back().answer) << again;
  EXPECT_EQ(Count("venda"), std::to_string(std::stoi(sales) + 1));
  EXPECT_DOUBLE_EQ(Stock(1), stock1 - 2);
}

// The database server is restarted under an open session: the call that meets the ended
// connection reports the failure and stores nothing; the session's next call connects
// afresh and is stored. On a cluster of the test's own, which the restart ends for no one
// else.
TEST_F(PgsqlServerTest,
       TheDatabaseServerRestartedUnderAnOpenSessionFailsOneCallAndTheNextRecovers) {
  std::string why;
  std::unique_ptr<test_support::PgCluster> cluster = test_support::PgCluster::Start("loja", why);
  if (!cluster) GTEST_SKIP() << why;
  UseDatabase({cluster->Server(), cluster->Port(), cluster->User(), cluster->database(),
               cluster->connection_string()});
  TServerMethods1& session = NewSession();
  const Call before = Send(session, Order("ANTES", {Item(1, 1)}).Utf8Text());
  ASSERT_TRUE(before.Succeeded()) << before;
  const std::string sales = cluster->Scalar("SELECT COUNT(*) FROM venda");

  cluster->Restart();
  const Call hit = Send(session, Order("DURANTE", {Item(1, 1)}).Utf8Text());
  EXPECT_FALSE(hit.Succeeded()) << hit;
  EXPECT_NE(hit.error.find("connection"), std::string::npos) << hit;
  EXPECT_EQ(cluster->Scalar("SELECT COUNT(*) FROM venda"), sales);

  const Call after = Send(session, Order("DEPOIS", {Item(1, 1)}).Utf8Text());
  EXPECT_TRUE(after.Succeeded()) << after;
  EXPECT_EQ(cluster->Scalar("SELECT COUNT(*) FROM venda"), std::to_string(std::stoi(sales) + 1));
  EXPECT_EQ(cluster->Scalar("SELECT COUNT(*) FROM venda WHERE observacao = 'DEPOIS'"), "1");
  sessions_.clear();  // before the cluster goes
}

}  // namespace
}  // namespace norvane
