// The session's seven providers over the back-office schema, on every backend present.
#include <gtest/gtest.h>

#include "database/tables/tables.h"
#include "packet/packet.h"
#include "rtl/exception.h"
#include "test_support/error_of.h"
#include "test_support/session_module_test.h"

namespace norvane {
namespace {

using provider::grMetaData;
using provider::grReset;

using test_support::ErrorOf;

class ProvidersTest : public SessionModuleTest {
 protected:
  // Fetches through the remote method with no client statement and decodes the packet.
  packet::Packet Fetch(TServerMethods1& s, const char16_t* provider, int32_t count,
                       int32_t options) {
    const provider::FetchResult r = s.AS_GetRecords(provider, count, options, u"");
    EXPECT_TRUE(r.packet.has_value());
    // A packet fetched with grMetaData carries its own columns, so no column list is passed.
    // Without grMetaData the packet has no columns of its own, and the list saved in columns_ is
    // needed to read its rows.
    return packet::ReadPacket(*r.packet,
                              columns_.empty() || (options & grMetaData) ? nullptr : &columns_);
  }
  // Columns kept by a test from an earlier metadata packet; while it is empty, Fetch always reads
  // the columns from the packet.
  std::vector<packet::Column> columns_;
};

// The provider names come back sorted without regard to case. Lookup ignores case but nothing
// else: an unknown name, an empty name, a query object's name or a name with a trailing space is
// refused with the same message, by both a fetch and a parameter request.
TEST_P(ProvidersTest, NamesAndLookup) {
  auto s = NewSession();
  EXPECT_EQ(s->AS_GetProviderNames(),
            u"dspClientes,dspFormaPGTO,dspGrupos,dspParcelas,dspProduto,dspVenda,dspVendaDados");
  EXPECT_EQ(&s->FindProvider(u"DSPPRODUTO"), &s->dspProduto);
  EXPECT_EQ(&s->FindProvider(u"dspvendadados"), &s->dspVendaDados);
  for (const char16_t* unknown : {u"dspNada", u"", u"qryProdutos", u"dspProduto "}) {
    EXPECT_EQ(ErrorOf([&] { s->AS_GetRecords(unknown, -1, grMetaData, u""); }),
              "Provider not exported: " + Utf8(unknown));
    EXPECT_EQ(ErrorOf([&] { s->AS_GetParams(unknown); }),
              "Provider not exported: " + Utf8(unknown));
  }
}

// Each provider sends exactly what its query object exposes, typed by its connection.
TEST_P(ProvidersTest, EachProviderSendsItsQueryObjectsColumnsInOrder) {
  // Each case pairs a provider with the declared columns of the query object it serves. For
  // providers with a money column, the case also gives the type word that provider's connection is
  // expected to send for it; dspVenda and dspVendaDados expect the same word, dspProduto a
  // different one.
  auto s = NewSession();
  struct Case {
    const char16_t* provider;
    const std::vector<data::ColumnDef>* columns;
    const char* money_column;  // a money column and how its connection types it
    uint32_t money_type;
  } cases[] = {
      {u"dspProduto", &tables::CadProdColumns(), "PrecoCustoR", 0x00040008},
      {u"dspVenda", &tables::VendaADOColumns(), "TotalGeral", 0x0005000C},
      {u"dspGrupos", &tables::GruposColumns(), nullptr, 0},
      {u"dspVendaDados", &tables::VendadadosADOColumns(), "ValorUnit", 0x0005000C},
      {u"dspClientes", &tables::TableByName("Cli_fornec").columns, nullptr, 0},
      {u"dspFormaPGTO", &tables::TabFormasColumns(), nullptr, 0},
      {u"dspParcelas", &tables::IndiceparcelasColumns(), nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.provider));
    // Count 0 asks for metadata only, so the packet must describe the columns and carry no rows.
    const packet::Packet meta = Fetch(*s, c.provider, 0, 0);
    EXPECT_TRUE(meta.has_metadata);
    EXPECT_TRUE(meta.rows.empty());
    ASSERT_EQ(meta.columns.size(), c.columns->size());
    // A case without a money column counts as already seen, so only a named column that never
    // shows up fails the check below.
    bool money_seen = c.money_column == nullptr;
    for (size_t i = 0; i < meta.columns.size(); ++i) {
      EXPECT_EQ(meta.columns[i].name, (*c.columns)[i].name);
      if (c.money_column != nullptr && meta.columns[i].name == c.money_column) {
        EXPECT_EQ(meta.columns[i].type_word, c.money_type) << c.money_column;
        money_seen = true;
      }
    }
    EXPECT_TRUE(money_seen) << c.money_column;
  }
}

// The products' statement is whatever the last catalogue routine placed in qryProdutos, and the
// provider serves that statement.
TEST_P(ProvidersTest, TheProductProviderServesTheStatementTheCatalogueMethodsLeft) {
  std::string sql = "BEGIN;";
  // This writes 150 products, of which the first 120 (i < 120) are "Ativo" and the last 30 are
  // "Inativo", so a count of 150 means all products and 120 means only the active ones.
  for (int i = 0; i < 150; ++i) {
    sql += "INSERT INTO Cad_Prod (Descricao, Status) VALUES ('P" + std::to_string(i) + "', '" +
           (i < 120 ? "Ativo" : "Inativo") + "');";
  }
  Sql(sql + "COMMIT;");
  auto s = NewSession();
  EXPECT_EQ(Fetch(*s, u"dspProduto", -1, grMetaData).rows.size(), 150u)
      << "the statement the query is created with";
  // EchoString leaves its active-products statement behind, so the next fetch returns 120 rows.
  s->EchoString(u"", u"");
  EXPECT_EQ(Fetch(*s, u"dspProduto", -1, grMetaData).rows.size(), 120u);
  // Timer1Timer counts all products, so the next fetch returns 150 rows again.
  s->Timer1Timer();
  EXPECT_EQ(Fetch(*s, u"dspProduto", -1, grMetaData).rows.size(), 150u);
  s->AtualizarBD(u"", 0);
  // A fetch in progress ends when a routine of the session replaces the statement: the next
  // packet comes from the first row of the new statement.
  packet::Packet first = Fetch(*s, u"dspProduto", 50, grMetaData);
  // These columns are saved so that the metadata-free fetch below can be decoded.
  columns_ = first.columns;
  EXPECT_TRUE(s->qryProdutos.Active());
  s->EchoString(u"", u"");
  // Replacing the statement closed the query that the 50-row fetch had left open.
  EXPECT_FALSE(s->qryProdutos.Active());
  const packet::Packet again = Fetch(*s, u"dspProduto", 50, 0);
  // Cell 1 of the first row is "P0", the first product written, so the fetch started over rather
  // than continuing after row 50.
  EXPECT_EQ(std::get<std::string>(again.rows.front().cells[1]), "P0");
}

// The sales provider serves QryVendaADO as the session left it. The open rows at table 5 are A, C
// and D in code order, and Next has already moved past A.
TEST_P(ProvidersTest, TheSalesProviderStartsWhereTheSessionLeftItsQueryObject) {
  Sql("INSERT INTO Venda (Mesa, Status, Cliente) VALUES (5, 'Aberta', 'A'), (7, 'Fechada', 'B'), "
      "(5, 'Aberta', 'C'), (5, 'Aberta', 'D');");
  auto s = NewSession();
  // As the order service's table search does: its own statement, read past the first row.
  s->QryVendaADO.Close();
  s->QryVendaADO.SetSQL(
      "select * from venda where mesa = '5' and status like 'Aberta' order by codigo");
  s->QryVendaADO.Open();
  s->QryVendaADO.Next();
  auto clients = [&](const packet::Packet& p) {
    size_t col = 0;
    while (p.columns[col].name != "Cliente") ++col;
    std::string out;
    for (const packet::Row& r : p.rows) out += std::get<std::string>(r.cells[col]);
    return out;
  };
  // Without grReset the fetch continues from the current row, so it sends C and D.
  EXPECT_EQ(clients(Fetch(*s, u"dspVenda", -1, grMetaData)), "CD");
  // The query is still open, which shows the provider does not close a query it did not open.
  EXPECT_TRUE(s->QryVendaADO.Active()) << "the provider did not open it, so it does not close it";
  // grReset starts over from the first row, so A is included.
  EXPECT_EQ(clients(Fetch(*s, u"dspVenda", -1, grMetaData | grReset)), "ACD");
}

// Rows 0 and 1 are identical, so an update that finds its row by all of the original values
// matches both rows.
TEST_P(ProvidersTest, TwoEqualInstalmentRowsRefuseAnUpdateAndStayAsTheyWere) {
  Sql("INSERT INTO Indiceparcelas VALUES ('3x', 3, 1.5, 30, 30), ('3x', 3, 1.5, 30, 30), ('6x', 6, "
      "2, 30, 30);");
  auto s = NewSession();
  const packet::Packet fetched = Fetch(*s, u"dspParcelas", -1, grMetaData);
  ASSERT_EQ(fetched.rows.size(), 3u);
  packet::PacketWriter w(fetched.columns, {}, true);
  w.BeginRow(packet::kRowOriginal);
  for (const packet::Cell& c : fetched.rows[0].cells) w.AddCell(c);
  w.BeginRow(packet::kRowModified);
  // In the changed row, column 1 is set to 4 and the other four columns are sent as unchanged.
  w.AddUnchanged();
  w.AddInt(4);
  for (int i = 0; i < 3; ++i) w.AddUnchanged();
  const provider::ApplyResult r = s->AS_ApplyUpdates(u"dspParcelas", w.Finish(), -1);
  EXPECT_EQ(r.error_count, 1);
  ASSERT_EQ(r.failed.size(), 1u);
  // The update is refused once it touches more than one row, and the single failure is reported
  // with this message.
  EXPECT_EQ(r.failed[0].message, "Update affected more than 1 record.");
  const packet::Packet after = Fetch(*s, u"dspParcelas", -1, grMetaData);
  for (const packet::Row& row : after.rows) {
    // No row holds 4 afterwards, so the refused update left no partial change in the table.
    EXPECT_NE(std::get<std::int64_t>(row.cells[1]), 4) << "nothing of the packet stays";
  }
}

// A client's statement is refused for fetch and for execute, on both connections' providers. The
// design statement of qryGrupos survives unchanged, and the query is not left open.
TEST_P(ProvidersTest, AClientStatementIsRefusedAndChangesNothing) {
  auto s = NewSession();
  const std::string design = s->qryGrupos.SQL();
  for (const char16_t* p : {u"dspGrupos", u"dspClientes", u"dspVenda"}) {
    EXPECT_EQ(ErrorOf([&] { s->AS_GetRecords(p, -1, grMetaData, u"Select * from cad_usu"); }),
              "CommandText changes are not allowed");
    EXPECT_EQ(ErrorOf([&] { s->AS_Execute(p, u"delete from Cli_fornec"); }),
              "CommandText changes are not allowed");
  }
  EXPECT_EQ(s->qryGrupos.SQL(), design);
  EXPECT_FALSE(s->qryGrupos.Active());
}

// The providers over the demo database, whose real columns hold doubles such as 15.9 that
// a packet carries as singles.
class DemoProvidersTest : public ProvidersTest {
 protected:
  // Replaces the base fixture's program folder with one holding the demo data for the backend
  // under test. Direct SQL goes through PostgreSQL's own handle when the folder has one, and
  // through the database otherwise.
  void SetUp() override {
    ProvidersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The old folder is released before the new one is created in its place.
    folder_.reset();
    folder_.emplace("norvane-demo-" + test_support::CurrentTestName(), GetParam(),
                    test_support::ProgramFolder::Contents::kDemoData);
    ASSERT_FALSE(folder_->dir().empty());
    dir_ = folder_->dir();
    db_ = folder_->database();
    direct_ = folder_->pg() != nullptr ? test_support::DirectSql(folder_->pg())
                                       : test_support::DirectSql(db_);
  }
};

// A phone's edit of each demo row: the row it fetched as original values, one text column
// changed. Every row is found again by those values, takes the change and keeps the rest.
TEST_P(DemoProvidersTest, EachDemoRowTakesAnEditSentBackWithTheValuesItWasFetchedWith) {
  struct Case {
    const char16_t* provider;
    const char* table;
    const char* column;  // the text column changed
  } cases[] = {
      {u"dspProduto", "Cad_Prod", "Descricao"},
      {u"dspVenda", "Venda", "Observacao"},
      {u"dspVendaDados", "Vendadados", "Descricao"},
      {u"dspParcelas", "Indiceparcelas", "Indice"},
      {u"dspClientes", "Cli_fornec", "Nome"},
      {u"dspFormaPGTO", "TabFormas", "Conta"},
      {u"dspGrupos", "Grupos", "Itens"},
  };
  auto s = NewSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.provider));
    const packet::Packet before = Fetch(*s, c.provider, -1, grMetaData | grReset);
    ASSERT_FALSE(before.rows.empty());
    // The number of columns serves as a "not found" marker, which the assertion below rejects.
    size_t changed = before.columns.size();
    for (size_t i = 0; i < before.columns.size(); ++i) {
      if (before.columns[i].name == c.column) changed = i;
    }
    ASSERT_LT(changed, before.columns.size()) << c.column;
    // Each row gets its own text, so every edit can be counted and found again separately.
    auto text = [](size_t row) { return "edited " + std::to_string(row); };
    for (size_t r = 0; r < before.rows.size(); ++r) {
      packet::PacketWriter w(before.columns, {}, true);
      w.BeginRow(packet::kRowOriginal);
      for (const packet::Cell& cell : before.rows[r].cells) w.AddCell(cell);
      w.BeginRow(packet::kRowModified);
      for (size_t i = 0; i < before.columns.size(); ++i) {
        if (i == changed) {
          w.AddBytes(text(r));
        } else {
          w.AddUnchanged();
        }
      }
      // MaxErrors is 0, so each single-row packet is expected to apply with no errors and to
      // commit.
      const provider::ApplyResult applied = s->AS_ApplyUpdates(c.provider, w.Finish(), 0);
      EXPECT_EQ(applied.error_count, 0)
          << "row " << r << ": " << (applied.failed.empty() ? "" : applied.failed[0].message);
      EXPECT_TRUE(applied.committed) << "row " << r;
    }
    // Each edit reached exactly one row of the table.
    for (size_t r = 0; r < before.rows.size(); ++r) {
      // Exactly one row with the edited text shows that the original values matched one row,
      // neither none nor several.
      EXPECT_EQ(direct_.Scalar(std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE " +
                               c.column + " = '" + text(r) + "'"),
                "1")
          << "row " << r;
    }
    // Read back, each row that carries an edit kept the rest of its values. The providers'
    // statements have no order, and dspVendaDados reads the first row only: a database may
    // hand the rows back in the order they were last written (PostgreSQL does), so each row
    // is found by its edit, and that one provider may read another row than before.
    const packet::Packet after = Fetch(*s, c.provider, -1, grMetaData | grReset);
    ASSERT_EQ(after.rows.size(), before.rows.size());
    // Only dspVendaDados may fail to read back an edited row, since it reads only the first row
    // and the database may return a different one after the writes.
    const bool first_row_only = std::u16string_view(c.provider) == u"dspVendaDados";
    for (size_t r = 0; r < before.rows.size(); ++r) {
      const packet::Row* edited = nullptr;
      for (const packet::Row& row : after.rows) {
        // Finds the row carrying edit r; if several matched, the last one found would be kept.
        if (row.cells[changed] == packet::Cell(text(r))) edited = &row;
      }
      if (edited == nullptr) {
        EXPECT_TRUE(first_row_only) << "row " << r << " was not read back with its edit";
        continue;
      }
      // Every column other than the edited one must come back exactly as it was fetched before the
      // edit.
      for (size_t i = 0; i < after.columns.size(); ++i) {
        if (i != changed) {
          EXPECT_EQ(edited->cells[i], before.rows[r].cells[i])
              << "row " << r << ", " << after.columns[i].name;
        }
      }
    }
  }
}

// The demo suite runs once per backend, and each instance is named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, DemoProvidersTest,
                         ::testing::Values(Backend::Native, Backend::Odbc, Backend::Pgsql,
                                           Backend::Mssql),
                         BackendName);

// The plain suite runs over the same four backends.
INSTANTIATE_TEST_SUITE_P(Backends, ProvidersTest,
                         ::testing::Values(Backend::Native, Backend::Odbc, Backend::Pgsql,
                                           Backend::Mssql),
                         BackendName);

}  // namespace
}  // namespace norvane
