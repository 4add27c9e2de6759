// The resend guard on both backends: a request sent again before its answer is known to
// have reached the phone gets the first answer and stores nothing more; once the answer is
// known received, the same text is a new request.
#include "order_service/resend_guard.h"

#include <atomic>
#include <barrier>
#include <thread>

#include "database/connection_settings.h"
#include "order_service/test_support.h"
#include "test_support/failing_backend.h"

namespace norvane {
namespace {

using testing_support::OrderFixture;
using testing_support::OrderText;
using testing_support::Row;

class ResendTest : public OrderFixture {
 protected:
  // For the cases that read the file back with the test's own SQLite between two requests
  // the driver writes: why they cannot run here (wine), or empty.
  std::string ReadsBackBetweenDriverWrites() const {
    return test_support::MixedSqliteUnderWine(GetParam());
  }
  void SetUp() override {
    OrderFixture::SetUp();
    if (IsSkipped()) return;
    AddForm("PIX", "VISTA", "Sim");
    AddClient("ANA");
    product_ = AddProduct("CAFE", 100);
    Tick(ConsoleOption::CHEstoque);
    order_.items = {{"1", std::to_string(product_), "CAFE", "2", "5,00", "10,00"}};
    ForgetResendNoticeForTesting();
  }

  // Everything an order or a table command could have written.
  std::vector<std::vector<Row>> Snapshot() {
    std::vector<std::vector<Row>> tables;
    for (const char* table : {"Venda", "Vendadados", "pagamentos", "Cad_Prod", "Cli_fornec"}) {
      tables.push_back(Rows(std::string("SELECT * FROM ") + table));
    }
    return tables;
  }
  std::unique_ptr<TServerMethods1> SessionWithWindow(int seconds) {
    return TServerMethods1::Create({dir_.string(), &console_, seconds});
  }

  int64_t product_ = 0;
  OrderText order_;
};

// Each of the four commands, answered and sent again without the answer having reached the
// phone: the first answer byte for byte, nothing stored a second time, and the panes say so.
TEST_P(ResendTest, EveryCommandSentAgainGetsTheFirstAnswerAndStoresNothingMore) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::string request;
  };
  AddOpenSale("05", 5, "ANA");
  OrderText to_table = order_;
  to_table.mesa = "05";
  const Case cases[] = {
      {"order", order_.Utf8Text()},
      {"order to an open table", to_table.Utf8Text()},
      {"client registration",
       "CLIENTES{\"nome\":\"BETO\",\"razao\":\"BETO ME\",\"cNPJ\":\"123\",\"iE\":\"ISENTO\","
       "\"endereco\":\"RUA A\",\"bairro\":\"CENTRO\",\"numero\":\"10\",\"cidade\":\"CIDADE A\","
       "\"fone\":\"1433\",\"celular\":\"1499\",\"cEP\":\"12345-678\",\"vendedor\":\"JOAO\"}"},
      {"close table", "{\"FECHAR\" : \"05\"}"},
      {"change table", "{\"MESAAT\" : \"05\", \"NOVO\" : 12}"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string first = Call(k.request);
    ASSERT_NE(first.find("sucesso"), std::string::npos) << first;
    const auto stored = Snapshot();
    console_.SetRequestPane(u"");

    EXPECT_EQ(Resend(k.request), first);
    EXPECT_EQ(Resend(k.request), first) << "and again";
    EXPECT_TRUE(Snapshot() == stored) << "nothing stored by the resends";
    EXPECT_EQ(Utf8(console_.LogPane()), Utf8(kRepeatedRequestLine) + "\r\n");
    if (k.request.starts_with("{\"FECHAR") || k.request.starts_with("{\"MESAAT")) {
      EXPECT_EQ(Utf8(console_.RequestPane()), "") << "table commands leave the request pane";
    } else {
      EXPECT_EQ(Utf8(console_.RequestPane()), k.request);
    }
    EXPECT_EQ(
        Count("NorvaneReenvio WHERE Recebida = 0 AND Resposta = " + testing_support::Q(first)), 1);
  }
  EXPECT_EQ(Count("NorvaneReenvio"), 5);
}

// Once the client has spoken again after the answer, the same text is a new order; the
// answer it got is marked received in the table.
TEST_P(ResendTest, TheSameTextAfterTheAnswerWasReceivedIsANewOrder) {
  const std::string first = Call(order_);
  const std::string second = Call(order_);  // Call tells the instance the client spoke
  EXPECT_NE(first, second) << "a sale of its own";
  EXPECT_EQ(Count("Venda"), 2);
  EXPECT_EQ(Count("Vendadados"), 2);
  EXPECT_EQ(Count("pagamentos"), 2);
  EXPECT_DOUBLE_EQ(Number("SELECT QuantCD FROM Cad_Prod"), 96);
  EXPECT_EQ(Count("NorvaneReenvio WHERE Recebida = 1"), 1);
  EXPECT_EQ(Count("NorvaneReenvio WHERE Recebida = 0"), 1);
  EXPECT_EQ(Resend(order_.Utf8Text()), second) << "the second one is guarded in its turn";
  EXPECT_EQ(Count("Venda"), 2);
}

// What the table says outlives the session: a new instance (after a restart, or on the
// phone's next connection) answers a resend of an unconfirmed answer from the table, and
// runs again a text whose answer was received.
TEST_P(ResendTest, WhatWasReceivedOutlivesTheInstance) {
  const std::string first = Call(order_);
  session_.reset();
  EXPECT_EQ(Resend(order_.Utf8Text()), first) << "a new instance finds the unconfirmed answer";
  EXPECT_EQ(Count("Venda"), 1);
  AnswerReceived(Session());
  session_.reset();
  const std::string again = Resend(order_.Utf8Text());
  EXPECT_NE(again, first);
  EXPECT_EQ(Count("Venda"), 2) << "received before the restart: a new order after it";
}

// Only answers younger than the window count; a window of 0 turns the guard off.
TEST_P(ResendTest, TheWindowBoundsTheGuardAndOldRowsAreDeleted) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  session_ = SessionWithWindow(60);
  const std::string first = Call(order_);
  Sql("UPDATE NorvaneReenvio SET Momento = Momento - 59");
  EXPECT_EQ(Resend(order_.Utf8Text()), first);
  EXPECT_EQ(Count("Venda"), 1);
  Sql("UPDATE NorvaneReenvio SET Momento = Momento - 2");
  EXPECT_NE(Resend(order_.Utf8Text()), first) << "61 seconds old: past the window";
  EXPECT_EQ(Count("Venda"), 2);
  EXPECT_EQ(Count("NorvaneReenvio"), 2);

  // A new instance deletes the rows past the window when it records its first answer.
  Sql("UPDATE NorvaneReenvio SET Momento = Momento - 3600");
  session_ = SessionWithWindow(60);
  OrderText other = order_;
  other.observacao = "OUTRO";
  Call(other);
  EXPECT_EQ(Count("NorvaneReenvio"), 1);
  EXPECT_EQ(Count("NorvaneReenvio WHERE Resumo = '" + RequestDigest(other.Text()) + "'"), 1);

  session_ = SessionWithWindow(0);
  Sql("DELETE FROM NorvaneReenvio");
  Resend(order_.Utf8Text());
  Resend(order_.Utf8Text());
  EXPECT_EQ(Count("Venda"), 5) << "window 0: every request runs";
  EXPECT_EQ(Count("NorvaneReenvio"), 0) << "and nothing is recorded";
}

// A command that fails is rolled back with its record: sent again, it runs afresh. A
// record the database refuses fails the order like any of its rows.
TEST_P(ResendTest, AFailedCommandRecordsNothing) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  using FB = test_support::FailingBackend;
  const FB::Fault faults[] = {
      {.holding = "INSERT INTO \"Vendadados\"", .calls = FB::kExecuteInsert, .count = 1},
      {.holding = "INSERT INTO \"NorvaneReenvio\"", .calls = FB::kExecuteInsert, .count = 1},
      {.holding = "", .calls = FB::kCommit, .count = 1},
  };
  for (const FB::Fault& fault : faults) {
    SCOPED_TRACE(fault.holding.empty() ? "commit" : fault.holding);
    session_.reset();
    Sql("DELETE FROM Venda; DELETE FROM Vendadados; DELETE FROM pagamentos; "
        "DELETE FROM NorvaneReenvio");
    TServerMethods1& s = Session();
    s.ADOConnection1.Close();
    s.ADOConnection1.SetOpener([this, fault] {
      return std::make_unique<FB>(OpenDataLink(ReadDataLinkFile((dir_ / "Pelko.udl").string())),
                                  fault);
    });
    const std::string failed = Resend(order_.Utf8Text());
    EXPECT_EQ(failed.rfind("FALHA AO ENVIAR - ", 0), 0u) << failed;
    EXPECT_EQ(Count("NorvaneReenvio"), 0);
    EXPECT_EQ(Count("Venda"), 0);
    const std::string second = Resend(order_.Utf8Text());
    EXPECT_NE(second.find("Enviado com sucesso!"), std::string::npos) << second;
    EXPECT_EQ(Count("Venda"), 1);
    EXPECT_EQ(Count("NorvaneReenvio"), 1);
  }
}

// A database without the table: requests run as they come, as without the guard, and the
// operator is told once per process how to add it.
TEST_P(ResendTest, WithoutTheTableEveryRequestRunsAndTheOperatorIsToldOnce) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  Sql("DROP TABLE NorvaneReenvio");
  Resend(order_.Utf8Text());
  Resend(order_.Utf8Text());
  session_.reset();
  Resend(order_.Utf8Text());
  EXPECT_EQ(Count("Venda"), 3);
  EXPECT_EQ(Count("Vendadados"), 3);
  const auto boxes = console_.ErrorBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(Utf8(boxes[0]).find("norvane-cli add-resend-table"), std::string::npos)
      << Utf8(boxes[0]);
  EXPECT_NE(Utf8(boxes[0]).find("NorvaneReenvio"), std::string::npos);

  // Added while the server runs: a session's next connection finds it.
  CreateResendTable(*OpenDatabase());
  session_.reset();
  const std::string first = Resend(order_.Utf8Text());
  EXPECT_EQ(Resend(order_.Utf8Text()), first);
  EXPECT_EQ(Count("Venda"), 4);
}

// Two identical requests racing on two sessions: one sale, and both get its answer.
TEST_P(ResendTest, TwoIdenticalRequestsAtOnceMakeOneSale) {
  if (const std::string why = ReadsBackBetweenDriverWrites(); !why.empty()) GTEST_SKIP() << why;
  auto a = NewSession();
  auto b = NewSession();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    OrderText o = order_;
    o.observacao = "RODADA " + std::to_string(round);
    const UString text = o.Text();
    std::barrier start(2);
    std::string answers[2];
    auto send = [&](TServerMethods1* s, std::string* answer) {
      start.arrive_and_wait();
      try {
        *answer = Utf8(ReverseString(*s, text));
      } catch (const std::exception& e) {
        *answer = e.what();
      }
    };
    std::thread ta(send, a.get(), &answers[0]);
    std::thread tb(send, b.get(), &answers[1]);
    ta.join();
    tb.join();
    EXPECT_NE(answers[0].find("Enviado com sucesso!"), std::string::npos) << answers[0];
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(Count("Venda"), round + 1);
  }
  EXPECT_EQ(Count("Vendadados"), 4);
}

TEST(RequestDigestTest, IsTheSha256OfTheUtf8Text) {
  EXPECT_EQ(RequestDigest(u"abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(RequestDigest(u"Pão"), RequestDigest(U("P\xC3\xA3o")));
  EXPECT_NE(RequestDigest(u"Pão"), RequestDigest(u"Pao"));
}

INSTANTIATE_TEST_SUITE_P(Backends, ResendTest,
                         ::testing::Values(Backend::Native, Backend::Odbc, Backend::Pgsql,
                                           Backend::Mssql),
                         BackendName);

}  // namespace
}  // namespace norvane
