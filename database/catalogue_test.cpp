/*
 * Tests a session's catalogue methods against every backend the suite is instantiated with,
 * through the SessionModuleTest fixture and its recording console. AddProducts inserts active and
 * inactive rows in a single transaction. The cases check the count shown in Label3, the statement
 * left in qryProdutos and that the query is left closed. They also check that the count follows
 * changes made by any connection or process, how the driver connection reports its data version,
 * and that an error of the creation routine reaches the caller with the labels untouched.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "dataset/backend.h"
#include "test_support/session_module_test.h"

namespace norvane {
namespace {

class CatalogueTest : public SessionModuleTest {
 protected:
  void AddProducts(int active, int inactive) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < active + inactive; ++i) {
      // The first `active` rows get 'Ativo' and the rest 'Inativo', so AddProducts(5, 3) makes
      // rows 0 to 4 active.
      sql += "INSERT INTO Cad_Prod (Descricao, Status) VALUES ('P" + std::to_string(i) + "', '" +
             (i < active ? "Ativo" : "Inativo") + "');";
    }
    Sql(sql + "COMMIT;");
  }
};

TEST_P(CatalogueTest, EchoStringCountsActiveProductsAndTimerCountsAll) {
  AddProducts(120, 30);
  auto s = NewSession();
  // Both argument pairs give the same answer and count, because EchoString does not use its
  // arguments.
  for (auto [value, qtd] : {std::pair<UString, UString>{u"x", u"1"}, {u"", u""}}) {
    // Label3 is blanked before each call, so the check below proves that this call wrote it.
    console_.SetLabel(ConsoleLabel::Label3, u"");
    EXPECT_EQ(s->EchoString(value, qtd), u"OK - Faça o sincronismo novamente");
    EXPECT_EQ(console_.Label(ConsoleLabel::Label3), u"Total de produtos: 120");
  }
  EXPECT_FALSE(s->qryProdutos.Active());
  EXPECT_EQ(s->qryProdutos.SQL(), "select * from cad_prod where status like 'Ativo'");

  s->Timer1Timer();
  // The timer counts all 150 rows through the unfiltered statement, not only the 120 active ones.
  EXPECT_EQ(console_.Label(ConsoleLabel::Label3), u"Total de produtos: 150");
  EXPECT_EQ(console_.Label(ConsoleLabel::Label5), u"off");
  EXPECT_EQ(s->qryProdutos.SQL(), "select * from cad_prod");
  // Label5 tells whether the product query was open when the routine began.
  s->qryProdutos.Open();
  s->Timer1Timer();
  EXPECT_EQ(console_.Label(ConsoleLabel::Label5), u"true");
  EXPECT_FALSE(s->qryProdutos.Active());
}

// Runs a statement on the database file from a child process of its own.
void ExecInAnotherProcess(const std::string& db, const std::string& sql) {
  // The child opens the file with sqlite3 directly, so the commit comes from a different process;
  // _exit ends the child without running the parent's atexit handlers.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* h = nullptr;
    int rc = sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
    // A busy timeout lets the child wait for locks the parent may hold instead of failing at once.
    if (rc == SQLITE_OK) sqlite3_busy_timeout(h, 60000);
    if (rc == SQLITE_OK) rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close_v2(h);
    ::_exit(rc == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A non-zero exit status means the statement failed in the child.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
}

// Whoever changes the product table between two calls, the second call counts what the
// table holds then; and a call after no change shows the same count again.
TEST_P(CatalogueTest, EchoStringCountsProductsChangedByAnyConnection) {
  AddProducts(5, 3);  // Indice 1..5 active, 6..8 inactive
  auto s = NewSession();
  using Change = std::function<void(const std::string& sql)>;
  const struct {
    const char* who;
    Change change;
  } changers[] = {
      {"another connection of this process", [&](const std::string& sql) { Sql(sql); }},
      {"another process", [&](const std::string& sql) { ExecInAnotherProcess(db_, sql); }},
      {"the session's driver connection",
       [&](const std::string& sql) { s->FDConnection1.GetBackend().Execute(sql, {}); }},
      {"the session's data-link connection",
       [&](const std::string& sql) { s->ADOConnection1.GetBackend().Execute(sql, {}); }},
  };
  int active = 5;
  auto expect_count = [&](const char* after) {
    console_.SetLabel(ConsoleLabel::Label3, u"");
    EXPECT_EQ(s->EchoString(u"", u""), u"OK - Faça o sincronismo novamente");
    EXPECT_EQ(Utf8(console_.Label(ConsoleLabel::Label3)),
              "Total de produtos: " + std::to_string(active))
        << after;
    EXPECT_FALSE(s->qryProdutos.Active());
    EXPECT_EQ(s->qryProdutos.SQL(), "select * from cad_prod where status like 'Ativo'");
  };
  expect_count("the first call");
  // A second call with nothing changed must show the same count again, served from the cached
  // value when the backend tells its data version.
  expect_count("no change");
  for (const auto& c : changers) {
    SCOPED_TRACE(c.who);
    // The other process writes the database file itself; a database server's other
    // connections are those of this process.
    if (test_support::OnServer(GetParam()) && std::string_view(c.who) == "another process") {
      continue;
    }
    c.change("UPDATE Cad_Prod SET Status = 'Ativo' WHERE Indice = 6");
    ++active;
    expect_count("a product made active");
    c.change("UPDATE Cad_Prod SET Status = 'Inativo' WHERE Indice = 6");
    --active;
    expect_count("a product made inactive");
    // In every round the lowest Indice is an active row, since rows 1 to 5 are active and the four
    // rounds delete at most rows 1 to 4.
    c.change("DELETE FROM Cad_Prod WHERE Indice = (SELECT min(Indice) FROM Cad_Prod)");
    --active;
    expect_count("an active product deleted");
    c.change("INSERT INTO Cad_Prod (Descricao, Status) VALUES ('novo', 'ativo')");
    ++active;
    expect_count("an active product added");
    expect_count("no change");
  }
}

// The driver connection's data version moves with a commit of any connection and stays
// while nothing is committed; inside a transaction it is not told.
TEST_P(CatalogueTest, DataVersionMovesWithEveryCommit) {
  auto s = NewSession();
  data::Backend& backend = s->FDConnection1.GetBackend();
  const std::optional<uint64_t> first = backend.DataVersion();
  // A backend that cannot tell its data version skips this test; CountActiveProducts then counts
  // on every call.
  if (!first) GTEST_SKIP() << "this backend does not tell its data version";
  EXPECT_EQ(backend.DataVersion(), first) << "nothing committed";
  backend.Select("SELECT count(*) FROM Cad_Prod", {});
  EXPECT_EQ(backend.DataVersion(), first) << "a read commits nothing";
  Sql("INSERT INTO Grupos (Descricao) VALUES ('outro')");
  const std::optional<uint64_t> second = backend.DataVersion();
  EXPECT_NE(second, first) << "another connection committed";
  backend.Execute("INSERT INTO Grupos (Descricao) VALUES ('meu')", {});
  const std::optional<uint64_t> third = backend.DataVersion();
  EXPECT_NE(third, second) << "this connection committed";
  backend.BeginTransaction();
  // No version is reported inside a transaction, so a count made there is not cached.
  EXPECT_EQ(backend.DataVersion(), std::nullopt);
  backend.Rollback();
  EXPECT_EQ(backend.DataVersion(), third) << "a rollback commits nothing";
}

TEST_P(CatalogueTest, AtualizarBDAnswersAndWritesNoLabel) {
  AddProducts(3, 1);
  auto s = NewSession();
  EXPECT_EQ(s->AtualizarBD(u"qualquer", -1.5), u"OK - Faça o sincronismo novamente");
  EXPECT_FALSE(console_.LabelWritten(ConsoleLabel::Label3));
  EXPECT_FALSE(console_.LabelWritten(ConsoleLabel::Label5));
  EXPECT_EQ(s->qryProdutos.SQL(), "select * from cad_prod where status like 'Ativo'");
  EXPECT_FALSE(s->qryProdutos.Active());
}

TEST_P(CatalogueTest, EmptyProductTableCountsZero) {
  auto s = NewSession();
  EXPECT_EQ(s->EchoString(u"", u""), u"OK - Faça o sincronismo novamente");
  EXPECT_EQ(console_.Label(ConsoleLabel::Label3), u"Total de produtos: 0");
}

TEST_P(CatalogueTest, WithoutTheDriverConnectionTheMethodsFailAndLabelsStay) {
  // Without the configuration file the driver connection cannot be set up, and each method below
  // throws EFOpenError.
  fs::remove(dir_ / "Configurar.txt");
  auto s = NewSession();
  console_.SetLabel(ConsoleLabel::Label3, u"antes");
  // The creation routine runs again first, and its error is the call's.
  EXPECT_THROW(s->EchoString(u"", u""), EFOpenError);
  EXPECT_THROW(s->AtualizarBD(u"", 0), EFOpenError);
  EXPECT_THROW(s->Timer1Timer(), EFOpenError);
  EXPECT_EQ(console_.Label(ConsoleLabel::Label3), u"antes");
  EXPECT_FALSE(s->qryProdutos.Active());
}

// Every test runs once per listed backend, and BackendName names each instance.
INSTANTIATE_TEST_SUITE_P(Backends, CatalogueTest,
                         ::testing::Values(Backend::Native, Backend::Odbc, Backend::Pgsql,
                                           Backend::Mssql),
                         BackendName);

}  // namespace
}  // namespace norvane
