// The data set layer, the session's query objects and the order service on PostgreSQL
// through its ODBC driver, each test on a database of its own copied from the demo
// database (test_support/pg_database.h). Skipped, naming NORVANE_TEST_PG, where no server
// is given or reachable.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/order_text.h"
#include "console_seam/recording_console.h"
#include "database/server_methods.h"
#include "dataset/dataset.h"
#include "order_service/order_service.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"
#include "test_support/error_of.h"
#include "test_support/pg_database.h"
#include "test_support/program_folder.h"

namespace norvane {
namespace {

using test_support::PgDatabase;

class PgsqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = PgDatabase::Make(PgDatabase::Contents::kDemoData, why);
    if (!db_) GTEST_SKIP() << why;
    SetFormatSettings(BrazilianFormatSettings());
  }

  std::unique_ptr<data::Connection> MakeConnection(data::UpdateMode mode) {
    auto c = std::make_unique<data::Connection>("FDConnection1", mode);
    c->SetOpener([this] { return db_->Open(); });
    return c;
  }

  std::unique_ptr<PgDatabase> db_;
};

TEST_F(PgsqlTest, QueriesInSqlServersDialectRunAndCompareTextWithoutCase) {
  auto conn = MakeConnection(data::UpdateMode::WhereAll);
  data::Query top("q", *conn, "Select top 2 * from Cad_Prod order by Indice");
  top.Open();
  EXPECT_EQ(top.RecordCount(), 2);
  EXPECT_EQ(top.FieldByName("Descricao").AsString(), u"Pão francês");

  // Texts compare and match LIKE without regard to case, with bound parameters too.
  data::Query by_name("q", *conn, "select Indice from Cad_Prod where Descricao = :d");
  by_name.SetParam("d", data::Variant(u"CROISSANT"));
  by_name.Open();
  ASSERT_EQ(by_name.RecordCount(), 1);
  EXPECT_EQ(by_name.FieldByName("Indice").AsInteger(), 4);
  data::Query like("q", *conn, "select Descricao from Cad_Prod where Descricao like :d");
  like.SetParam("d", data::Variant(u"x-%"));
  like.Open();
  EXPECT_EQ(like.RecordCount(), 2);

  // Money keeps its four decimals.
  data::Query money("q", *conn,
                    "select ValorUnit from Vendadados where CodigoVenda = 2 order by CodigoItem");
  money.Open();
  ASSERT_FALSE(money.Eof());
  EXPECT_DOUBLE_EQ(money.FieldByName("ValorUnit").AsFloat(), 15.9);
}

TEST_F(PgsqlTest, PostedRowsReadTheirIdentityBackAndEditsFindRowsByDateTime) {
  auto conn = MakeConnection(data::UpdateMode::WhereAll);
  data::Query q("q", *conn, "select * from Grupos order by ID");
  q.Open();
  const int before = q.RecordCount();
  q.Append();
  q.FieldByName("Descricao").SetAsString(u"CONGELADOS");
  q.Post();
  EXPECT_EQ(q.FieldByName("ID").DataType(), data::FieldType::Identity);
  EXPECT_EQ(q.FieldByName("ID").AsInteger(), before + 1) << "the identity is read back";
  EXPECT_EQ(db_->Scalar("SELECT MAX(id) FROM grupos"), std::to_string(before + 1));

  // Every column, the sale's date-time among them, finds the row again.
  data::Query sale("q", *conn, "select * from Venda where Codigo = 3");
  sale.Open();
  ASSERT_FALSE(sale.Eof());
  sale.Edit();
  sale.FieldByName("Observacao").SetAsString(u"mesa da janela");
  sale.Post();
  EXPECT_EQ(db_->Scalar("SELECT \"Observacao\" FROM venda WHERE \"Codigo\" = 3"), "mesa da janela");
}

// A failed statement inside a transaction undoes only itself: what came before and after it
// is committed, as on SQL Server.
TEST_F(PgsqlTest, AFailedStatementInsideATransactionUndoesOnlyItself) {
  std::unique_ptr<data::Backend> backend = db_->Open();
  backend->BeginTransaction();
  backend->Execute("INSERT INTO TabFormas (FormaPGTO) VALUES ('VALE')", {});
  const std::string error = test_support::ErrorOf<EDatabaseError>(
      [&] { backend->Execute("INSERT INTO TabFormas (NoSuchColumn) VALUES (1)", {}); });
  EXPECT_NE(error.find("nosuchcolumn"), std::string::npos) << error;
  backend->Execute("INSERT INTO TabFormas (FormaPGTO) VALUES ('TICKET')", {});
  backend->Commit();
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM tabformas WHERE \"FormaPGTO\" IN ('VALE', "
                        "'TICKET')"),
            "2");
}

// A session on DriverID=PG for both of its connections.
class PgsqlSessionTest : public PgsqlTest {
 protected:
  void SetUp() override {
    PgsqlTest::SetUp();
    if (IsSkipped()) return;
    folder_.emplace("norvane-pg-" + test_support::CurrentTestName(), test_support::Backend::Native,
                    test_support::ProgramFolder::Contents::kSchema);
    ASSERT_FALSE(folder_->dir().empty());
    folder_->WriteConfigurar({"DriverID=PG", "Server=" + db_->Server(), "Port=" + db_->Port(),
                              "Database=" + db_->name(), "User_Name=" + db_->User(),
                              "Password=", "LoginTimeout=10"});
    folder_->WriteUdl("Provider=MSDASQL.1;Extended Properties=\"" + db_->connection_string() +
                      "\"");
  }
  void TearDown() override {
    session_.reset();
    folder_.reset();
  }
  TServerMethods1& Session() {
    if (!session_) session_ = TServerMethods1::Create({folder_->dir().string(), &console_});
    return *session_;
  }

  std::optional<test_support::ProgramFolder> folder_;
  RecordingConsole console_;
  std::unique_ptr<TServerMethods1> session_;
};

TEST_F(PgsqlSessionTest, EveryQueryObjectOfTheSessionOpens) {
  TServerMethods1& session = Session();
  EXPECT_TRUE(console_.ErrorBoxes().empty());
  for (data::Query* q : session.QueryObjects()) {
    try {
      q->Open();
      q->Close();
    } catch (const std::exception& e) {
      ADD_FAILURE() << q->Name() << " (" << q->SQL() << "): " << e.what();
    }
  }
}

TEST_F(PgsqlSessionTest, AnOrderIsStoredAndItsResendIsAnsweredOnce) {
  client::OrderText order;
  order.cliente = "CLIENTE BALCAO";
  order.id_cliente = "1";
  order.vendedor = "JOAO";
  order.forma = "DINHEIRO";
  order.valor_total = "12,00";
  order.items = {{"1", "3", "Misto quente", "1", "12,00", "12,00"}};
  const std::string sales = db_->Scalar("SELECT COUNT(*) FROM venda");

  const UString answer = ReverseString(Session(), U(order.Utf8Text()));
  EXPECT_TRUE(Utf8(answer).ends_with("Enviado com sucesso!")) << Utf8(answer);
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM venda"), std::to_string(std::stoi(sales) + 1));
  const std::string sale = db_->Scalar("SELECT MAX(\"Codigo\") FROM venda");
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vendadados WHERE \"CodigoVenda\" = " + sale), "1");

  // The phone did not get the answer and sends the same text: answered from the record.
  const UString again = ReverseString(Session(), U(order.Utf8Text()));
  EXPECT_EQ(again, answer);
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM venda"), std::to_string(std::stoi(sales) + 1));
}

// The server ends the session's connections between two calls (an administrator, a restart):
// the call that meets the dead connection fails with the database's error and stores
// nothing, and the next call connects afresh and succeeds.
TEST_F(PgsqlSessionTest, AConnectionEndedByTheServerFailsOneCallAndTheNextRecovers) {
  client::OrderText order;
  order.cliente = "CLIENTE BALCAO";
  order.id_cliente = "1";
  order.forma = "DINHEIRO";
  order.valor_total = "12,00";
  order.items = {{"1", "3", "Misto quente", "1", "12,00", "12,00"}};
  const std::string ok = "Enviado com sucesso!";
  ASSERT_TRUE(Utf8(ReverseString(Session(), U(order.Utf8Text()))).ends_with(ok));
  const std::string sales = db_->Scalar("SELECT COUNT(*) FROM venda");

  EXPECT_NE(db_->Scalar("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                        "datname = current_database() AND pid <> pg_backend_pid()"),
            "0");
  order.observacao = "SEGUNDO";
  const std::string failed =
      test_support::ErrorOf<EDatabaseError>([&] { ReverseString(Session(), U(order.Utf8Text())); });
  EXPECT_NE(failed, "<no error>");
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM venda"), sales);

  order.observacao = "TERCEIRO";
  const std::string answer = Utf8(ReverseString(Session(), U(order.Utf8Text())));
  EXPECT_TRUE(answer.ends_with(ok)) << answer;
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM venda"), std::to_string(std::stoi(sales) + 1));
}

}  // namespace
}  // namespace norvane
