/*
 * Exercises the session module once per backend value. Each parameterized test writes or removes
 * the settings files, builds a session with NewSession, and then checks the console's error boxes
 * and Label2, the two connections, and what opening query objects does. The driver connection is
 * set up from Configurar.txt at creation. The data-link connection reads Pelko.udl only when one
 * of its query objects opens, so tests change those files either before or after creating the
 * session. A separate plain test checks when ErrorBoxText adds a full stop.
 */
#include "database/server_methods.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "database/connection_settings.h"
#include "test_support/session_module_test.h"

namespace norvane {
namespace {

// Creation alone opens FDConnection1 and sets Label2. ADOConnection1 stays closed until the loop
// opens a query object bound to it. The field counts and sizes that follow pin each query object's
// declared columns.
TEST_P(SessionModuleTest, CreationConnectsAndEveryQueryObjectOpens) {
  auto s = NewSession();
  EXPECT_TRUE(console_.ErrorBoxes().empty());
  EXPECT_TRUE(s->FDConnection1.Connected());
  EXPECT_EQ(console_.Label(ConsoleLabel::Label2), u"Conectado");
  EXPECT_FALSE(s->ADOConnection1.Connected()) << "the data-link connection opens on first use";
  for (data::Query* q : s->QueryObjects()) {
    EXPECT_NO_THROW(q->Open()) << q->Name();
  }
  EXPECT_TRUE(s->ADOConnection1.Connected());
  EXPECT_EQ(s->VendaInserir.FieldCount(), 162);
  EXPECT_EQ(s->QryVenda.FieldCount(), 158);
  // The same sale column is declared with size 250 in QryVenda and 1000 in VendaInserir, so each
  // query object keeps its own declaration.
  EXPECT_EQ(s->QryVenda.FieldByName("nfe").Size(), 250);
  EXPECT_EQ(s->VendaInserir.FieldByName("NFE").Size(), 1000);
  EXPECT_EQ(s->qryProdutos.FieldCount(), 182);
  EXPECT_EQ(s->CadCliFornec.FieldCount(), 140);
  EXPECT_EQ(s->TabPagamentos.FieldCount(), 8);
  EXPECT_EQ(s->TabPagamentosADO.FieldCount(), 9);
}

// The row must be visible to CodCli and qryClientes right after Post, with no commit step in
// between. The apostrophe and the accented letter check that text comes back unchanged.
TEST_P(SessionModuleTest, BothConnectionsSeeEachOthersRowsAtOnce) {
  auto s = NewSession();
  // Written through the data-link connection, read through the driver connection.
  s->CadCliFornec.Open();
  s->CadCliFornec.Append();
  s->CadCliFornec.FieldByName("Codigo").SetAsInteger(41);
  s->CadCliFornec.FieldByName("Nome").SetAsString(u"ANA D'ÁVILA");
  s->CadCliFornec.FieldByName("Status").SetAsString(u"Ativo");
  s->CadCliFornec.Post();
  // A positive ID after Post shows that the server-assigned value was read back into the record.
  EXPECT_GT(s->CadCliFornec.FieldByName("ID").AsInteger(), 0);
  s->CodCli.SetSQL("select MAX(codigo) as MaxCod from cli_fornec");
  s->CodCli.Open();
  // The alias is MaxCod but is looked up as maxcod, so this lookup by name does not depend on
  // case.
  EXPECT_EQ(s->CodCli.FieldByName("maxcod").AsInteger(), 41);
  s->qryClientes.Open();
  ASSERT_EQ(s->qryClientes.RecordCount(), 1);
  EXPECT_EQ(s->qryClientes.FieldByName("nome").AsString(), u"ANA D'ÁVILA");
}

TEST_P(SessionModuleTest, MissingConfigurarShowsErrorBoxAndLeavesLabel) {
  fs::remove(dir_ / "Configurar.txt");
  // Label2 is preset to a marker so that any write by a failed creation would show.
  console_.SetLabel(ConsoleLabel::Label2, u"\"\"");
  auto s = NewSession();
  ASSERT_EQ(console_.ErrorBoxes().size(), 1u);
  EXPECT_EQ(Utf8(console_.ErrorBoxes()[0]), "Cannot open file \"" +
                                                (dir_ / "Configurar.txt").string() +
                                                "\". No such file or directory.");
  EXPECT_EQ(console_.Label(ConsoleLabel::Label2), u"\"\"");
  EXPECT_FALSE(s->FDConnection1.Connected());
  EXPECT_TRUE(s->FDConnection1Params.empty());
  // Every later open of a driver query object tries again, and fails while the list is empty.
  EXPECT_THROW(s->qryProdutos.Open(), EDatabaseError);
  EXPECT_THROW(s->qryProdutos.Open(), EDatabaseError);
  // The data-link side does not depend on Configurar.txt.
  EXPECT_NO_THROW(s->VendaInserir.Open());
}

TEST_P(SessionModuleTest, ConfigurarWithoutDriverIdFails) {
  // Database, user and password are present but DriverID is not. The box must name the missing
  // driver ID and must not echo the password.
  WriteConfigurar({"Database=" + db_, "User_Name=sa", "Password=Pw#123"});
  auto s = NewSession();
  ASSERT_EQ(console_.ErrorBoxes().size(), 1u);
  const std::string box = Utf8(console_.ErrorBoxes()[0]);
  EXPECT_NE(box.find("Driver ID is not defined"), std::string::npos) << box;
  EXPECT_EQ(box.find("Pw#123"), std::string::npos) << box;
  EXPECT_FALSE(s->FDConnection1.Connected());
}

TEST_P(SessionModuleTest, DataLinkFileMissingOrMalformed) {
  fs::remove(dir_ / "Pelko.udl");
  auto s = NewSession();
  EXPECT_TRUE(console_.ErrorBoxes().empty()) << "the data-link file is not read at creation";
  try {
    s->VendaInserir.Open();
    FAIL() << "opened without Pelko.udl";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "[ADOConnection1] Cannot open file \"" +
                                         (dir_ / "Pelko.udl").string() +
                                         "\". No such file or directory");
  }
  EXPECT_FALSE(s->VendaInserir.Active());
  // The file is read afresh at every open: once it is there and well formed, the open works.
  WriteUdl("Provider=SQLOLEDB.1;Password=\"Pw#123");
  try {
    s->VendaInserir.Open();
    FAIL() << "opened with a malformed data-link file";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).find("Pw#123"), std::string::npos) << e.what();
  }
  // When the test folder has a pg() connection, its connection string is wrapped for the MSDASQL
  // provider; otherwise the SQLite data-link writer points at the fixture's database.
  if (folder_->pg() != nullptr) {
    WriteUdl("Provider=MSDASQL.1;Extended Properties=\"" + folder_->pg()->connection_string() +
             "\"");
  } else {
    WriteSqliteDataLinkFile((dir_ / "Pelko.udl").string(), db_);
  }
  EXPECT_NO_THROW(s->VendaInserir.Open());
}

// NewSession passes the folder explicitly, so Configurar.txt is still found and Label2 still reads
// Conectado. Only the data-link open fails once the working directory moves.
TEST_P(SessionModuleTest, WorkingDirectoryElsewhereBreaksOnlyTheDataLinkSide) {
  const fs::path other = dir_ / "elsewhere";
  fs::create_directories(other);
  fs::current_path(other);
  auto s = NewSession();
  EXPECT_EQ(console_.Label(ConsoleLabel::Label2), u"Conectado");
  EXPECT_NO_THROW(s->qryProdutos.Open());
  EXPECT_THROW(s->VendaInserir.Open(), EDatabaseError);
}

TEST_P(SessionModuleTest, TableLackingADeclaredColumnFailsNamingIt) {
  // Any query object declaring the dropped column fails on open with a message naming itself and
  // the field. QryVenda, which lacks it, still opens.
  Sql("ALTER TABLE Venda DROP COLUMN Troco");
  auto s = NewSession();
  try {
    s->VendaInserir.Open();
    FAIL() << "opened without Troco";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "VendaInserir: Field 'Troco' not found");
  }
  EXPECT_THROW(s->QryVendaADO.Open(), EDatabaseError);
  EXPECT_NO_THROW(s->QryVenda.Open()) << "QryVenda does not declare Troco";
}

TEST_P(SessionModuleTest, RemoteCallOfCreationRoutineReconnects) {
  auto s = NewSession();
  s->qryProdutos.Open();
  // The label is preset to x so the rerun's write of Conectado can be seen.
  console_.SetLabel(ConsoleLabel::Label2, u"x");
  s->DSServerModuleCreate();
  EXPECT_FALSE(s->qryProdutos.Active()) << "closing the connection closes its query objects";
  EXPECT_TRUE(s->FDConnection1.Connected());
  EXPECT_EQ(console_.Label(ConsoleLabel::Label2), u"Conectado");
  // A failing rerun reports to its caller and leaves the label alone.
  fs::remove(dir_ / "Configurar.txt");
  console_.SetLabel(ConsoleLabel::Label2, u"x");
  EXPECT_THROW(s->DSServerModuleCreate(), EFOpenError);
  EXPECT_EQ(console_.Label(ConsoleLabel::Label2), u"x");
  // After the failed rerun the connection is left closed.
  EXPECT_FALSE(s->FDConnection1.Connected());
}

// A statement set on a query object replaces its default, and Close does not restore it.
TEST_P(SessionModuleTest, StatementPlacedInAQueryObjectStaysAfterClose) {
  auto s = NewSession();
  EXPECT_EQ(s->qryProdutos.SQL(), "Select * from Cad_Prod");
  s->qryProdutos.SetSQL("select * from cad_prod where status like 'Ativo'");
  s->qryProdutos.Open();
  s->qryProdutos.Close();
  EXPECT_EQ(s->qryProdutos.SQL(), "select * from cad_prod where status like 'Ativo'");
}

// Each TEST_P runs once per listed value, and BackendName supplies the test name suffix.
INSTANTIATE_TEST_SUITE_P(Backends, SessionModuleTest,
                         ::testing::Values(Backend::Native, Backend::Odbc, Backend::Pgsql,
                                           Backend::Mssql),
                         BackendName);

// '.' is 0x2E. '2' is 0x32, above it, so "1/2" gains a full stop, as do texts ending in a letter.
// ')' at 0x29, '-' at 0x2D and '!' at 0x21 are below it and are left alone. A trailing '.' is
// equal rather than above, so it is not doubled. The empty string stays empty.
TEST(ErrorBoxTextTest, AddsFullStopOnlyAfterCharactersSortingAboveIt) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"Falhou", u"Falhou."}, {u"Falhou.", u"Falhou."}, {u"Falhou!", u"Falhou!"},
      {u"a -", u"a -"},        {u"x)", u"x)"},           {u"", u""},
      {u"Não", u"Não."},       {u"1/2", u"1/2."},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorBoxText(c.in), c.out) << Utf8(c.in);
}

}  // namespace
}  // namespace norvane
