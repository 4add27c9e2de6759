/*
 * Checks that CreateDatabase and ApplySchema build a SQLite file whose tables match their
 * definitions column by column, whose demo rows have the expected counts and agree with one
 * another, whose lookups use the named indexes, and whose client-name index and trigram counts
 * follow every insert, update and delete. It also checks that an existing file or a missing folder
 * is refused without leaving anything behind. Each test builds its file in the fixture's folder
 * and reads it through a read-only connection with Rows and Scalar. The trigger tests also keep a
 * second, writable connection of their own.
 */
#include "database/demo/demo_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "database/tables/schema_sql.h"
#include "rtl/exception.h"
#include "test_support/temp_folder.h"

namespace norvane::demo {
namespace {

namespace fs = std::filesystem;

// A private temporary folder per test, removed afterwards.
class DemoDatabaseTest : public ::testing::Test {
 protected:
  // Closes any connection a test left open, so no handle on the file outlives the test.
  void TearDown() override { Close(); }

  std::string PathOf(const char* name) const { return folder_.File(name); }

  // Drops the previous handle first, so a test can reopen or switch files without leaking. The
  // handle is read-only, so checking queries cannot change the file under test.
  void Open(const std::string& path) {
    Close();
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  void Close() {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  // The rows of a query, each column read as text ("" for null).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    // A query that fails to prepare records a failure and yields no rows, so Scalar then returns
    // "<no row>" and the comparison fails with the SQL in its message.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      // SQLite converts each value to text, so a real stored as 5 reads back as "5.0", which is
      // why the expected values here are strings.
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
  }
  std::string Scalar(const std::string& sql) {
    const auto rows = Rows(sql);
    // "<no row>" stands for both an empty result and a row without columns, and no expected value
    // in these tests equals it.
    return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
  }

  test_support::TempFolder folder_{"norvane-demo"};
  sqlite3* db_ = nullptr;
};

std::string DeclaredType(const tables::ColumnDef& column) {
  // An identity column is SQLite's rowid alias, which SQLite accepts only when declared INTEGER,
  // so its declaration is not generated.
  if (column.type == tables::FieldType::Identity) return "INTEGER";
  std::string declaration =
      tables::CreateTableStatement(tables::TableDef{"T", {column}}, data::SqliteDialect());
  const std::string prefix = "CREATE TABLE \"T\" (\n  \"" + column.name + "\" ";
  declaration = declaration.substr(prefix.size());
  // table_info reports the type name without its collation and constraints.
  for (const char* cut : {" COLLATE", " NOT NULL"}) {
    const std::size_t at = declaration.find(cut);
    if (at != std::string::npos) declaration.resize(at);
  }
  // After the collation and NOT NULL are cut, only the text up to the end of the column's own line
  // is kept.
  return declaration.substr(0, declaration.find('\n'));
}

TEST_F(DemoDatabaseTest, EveryTableHasItsColumnsInDeclaredOrder) {
  const std::string path = PathOf("schema.db");
  ApplySchema(path);
  Open(path);
  // table_info gives one row per column in declared order: field 1 is the name, 2 the type, 3 the
  // not-null flag and 5 the key flag.
  for (const tables::TableDef& table : tables::AllTables()) {
    SCOPED_TRACE(table.name);
    const auto info = Rows("PRAGMA table_info(\"" + table.name + "\")");
    ASSERT_EQ(info.size(), table.columns.size());
    for (std::size_t i = 0; i < info.size(); ++i) {
      const tables::ColumnDef& column = table.columns[i];
      EXPECT_EQ(info[i][1], column.name) << "position " << i;
      EXPECT_EQ(info[i][2], DeclaredType(column)) << column.name;
      // SQLite reports its rowid alias as nullable, though it can never hold null.
      const bool not_null = column.required && column.type != tables::FieldType::Identity;
      EXPECT_EQ(info[i][3], not_null ? "1" : "0") << column.name;
      EXPECT_EQ(info[i][5], column.key ? "1" : "0") << column.name;
    }
    // ApplySchema is CreateDatabase without demo data, so every table must be empty.
    EXPECT_EQ(Scalar("SELECT count(*) FROM \"" + table.name + "\""), "0");
  }
  EXPECT_EQ(Scalar("PRAGMA journal_mode"), "wal");
  // Only indexes named with the "ix_" prefix are counted. The underscore is escaped because LIKE
  // otherwise treats "_" as any single character.
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'ix\\_%' "
                   "ESCAPE '\\'"),
            "11")
      << "nine of the back office's tables, two of the server's table of answers";
  // The server's table of answers must have exactly these five columns in this order.
  const auto resend = Rows("PRAGMA table_info(\"NorvaneReenvio\")");
  ASSERT_EQ(resend.size(), 5u);
  for (std::size_t i = 0; i < resend.size(); ++i) {
    EXPECT_EQ(resend[i][1],
              std::vector<std::string>({"Codigo", "Resumo", "Resposta", "Momento", "Recebida"})[i]);
  }
}

// Pins the size of the demo data set. Other code and tests can rely on these counts, e.g. 3 sales
// times 3 payment forms gives the 9 payment rows.
TEST_F(DemoDatabaseTest, DemoDataRowCounts) {
  const std::string path = PathOf("demo.db");
  CreateDatabase(path, true);
  Open(path);
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT count(*) FROM Cad_Prod", "36"},
      {"SELECT count(*) FROM Cad_Prod WHERE Status = 'Ativo'", "30"},
      {"SELECT count(*) FROM Cad_Prod WHERE Status = 'Inativo'", "6"},
      {"SELECT count(*) FROM Grupos", "5"},
      {"SELECT group_concat(FormaPGTO, ',') FROM (SELECT FormaPGTO FROM TabFormas ORDER BY 1)",
       "CARTAO,DINHEIRO,PIX"},
      {"SELECT count(*) FROM Indiceparcelas", "3"},
      {"SELECT count(*) FROM cad_func", "2"},
      {"SELECT Comissao FROM cad_func WHERE Nome = 'JOAO'", "5"},
      {"SELECT count(*) FROM Cli_fornec WHERE Status = 'Ativo'", "5"},
      {"SELECT count(*) FROM Cli_fornec WHERE Nome = 'CONSUMIDOR'", "1"},
      {"SELECT group_concat(Codigo, ',') FROM (SELECT Codigo FROM Cli_fornec ORDER BY 1)",
       "1,2,3,4,5"},
      {"SELECT count(*) FROM Parametro", "1"},
      {"SELECT count(*) FROM cad_usu", "1"},
      {"SELECT count(*) FROM CadCFOP", "2"},
      {"SELECT count(*) FROM Venda", "3"},
      {"SELECT count(*) FROM Vendadados", "8"},
      {"SELECT count(*) FROM pagamentos", "9"},
  };
  // Each expected value is text because Scalar reads every column as text.
  for (const Case& c : cases) EXPECT_EQ(Scalar(c.query), c.expected) << c.query;
}

// Each query counts the rows that break its rule, so every check passes on "0" and names the
// broken rule when it fails.
TEST_F(DemoDatabaseTest, DemoDataIsConsistent) {
  const std::string path = PathOf("demo.db");
  CreateDatabase(path, true);
  Open(path);
  struct Case {
    const char* row;
    const char* query;  // counts the rows that break the rule
  };
  // Stock and money totals are compared with a tolerance because they are sums of reals. Sale
  // totals may differ by at most half a cent.
  const Case cases[] = {
      {"stock total is the sum of the stock columns",
       "SELECT count(*) FROM Cad_Prod WHERE abs(QtdEstoque - (QuantCD + QuantFilial01 + "
       "QuantFilial02 + QuantFilial03 + QuantFilial04 + QuantFilial05 + QuantFilial06 + "
       "QuantFilial07 + QuantFilial08 + QuantFilial09 + QuantFilial10)) > 1e-9"},
      {"bar codes are EAN-13 digits",
       "SELECT count(*) FROM Cad_Prod WHERE length(CodBarras) <> 13 OR CodBarras GLOB '*[^0-9]*'"},
      {"bar codes are unique", "SELECT count(*) - count(DISTINCT CodBarras) FROM Cad_Prod"},
      {"products name an existing group",
       "SELECT count(*) FROM Cad_Prod WHERE Grupo NOT IN (SELECT Descricao FROM Grupos)"},
      {"products carry what an item needs",
       "SELECT count(*) FROM Cad_Prod WHERE Descricao = '' OR UN NOT IN ('UN', 'KG', 'LT') OR "
       "Fornec1 IS NULL OR Campo IS NULL OR PesoBruto IS NULL OR PrecoVendaR <= 0"},
      {"items belong to a sale",
       "SELECT count(*) FROM Vendadados WHERE CodigoVenda NOT IN (SELECT Codigo FROM Venda)"},
      {"items name an existing product",
       "SELECT count(*) FROM Vendadados WHERE CAST(CodigoProduto AS INTEGER) NOT IN "
       "(SELECT Indice FROM Cad_Prod)"},
      {"payments belong to a sale",
       "SELECT count(*) FROM pagamentos WHERE NumVenda NOT IN (SELECT Codigo FROM Venda)"},
      {"a sale's total is the sum of its items",
       "SELECT count(*) FROM Venda v WHERE abs(v.TotalGeral - (SELECT sum(ValorTotal) FROM "
       "Vendadados d WHERE d.CodigoVenda = v.Codigo)) > 0.005"},
      {"a sale's total is paid on its own form only",
       "SELECT count(*) FROM Venda v WHERE (SELECT count(*) FROM pagamentos p WHERE p.NumVenda = "
       "v.Codigo AND p.Valor <> 0) <> 1 OR (SELECT p.FormaPGTO FROM pagamentos p WHERE "
       "p.NumVenda = v.Codigo AND p.Valor <> 0) <> v.FormaPGTO"},
      {"every sale has a row per payment form",
       "SELECT count(*) FROM Venda v WHERE (SELECT count(*) FROM pagamentos p WHERE p.NumVenda = "
       "v.Codigo) <> (SELECT count(*) FROM TabFormas)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scalar(c.query), "0") << c.row;

  // Exactly one sale is open. Its Valor5 reads back as "5.0", so it is stored as a real.
  const auto open = Rows("SELECT Status, Status2, Mesa, Valor5 FROM Venda WHERE Status = 'Aberta'");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0], (std::vector<std::string>{"Aberta", "Remoto", "05", "5.0"}));
  // No other sale carries Valor5.
  EXPECT_EQ(Scalar("SELECT count(*) FROM Venda WHERE Valor5 IS NOT NULL"), "1");

  // regex_match must match the whole value, so a date without milliseconds or with trailing text
  // fails.
  const std::regex date(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
  for (const char* query : {"SELECT Data FROM Venda", "SELECT Data FROM Vendadados",
                            "SELECT Data FROM pagamentos", "SELECT DataCadastro FROM Cli_fornec"}) {
    for (const auto& row : Rows(query)) {
      EXPECT_TRUE(std::regex_match(row[0], date)) << query << ": " << row[0];
    }
  }
  // The accented description is found by exact comparison, so non-ASCII text keeps its bytes on
  // the way into the file.
  EXPECT_EQ(Scalar("SELECT count(*) FROM Cad_Prod WHERE Descricao = 'Pão francês'"), "1");
}

// Each lookup's query plan must name its index, so a changed index name or column type that stops
// SQLite from using the index shows up here.
TEST_F(DemoDatabaseTest, LookupsUseTheIndexes) {
  const std::string path = PathOf("demo.db");
  CreateDatabase(path, true);
  Open(path);
  struct Case {
    const char* query;
    const char* index;
  };
  const Case cases[] = {
      {"SELECT * FROM Venda WHERE Mesa = '05'", "ix_Venda_Mesa"},
      {"SELECT * FROM Venda WHERE Valor5 = 5", "ix_Venda_Valor5"},
      {"SELECT * FROM Cli_fornec WHERE Nome = 'ana souza'", "ix_Cli_fornec_Nome"},
      {"SELECT * FROM Vendadados WHERE CodigoVenda = 3", "ix_Vendadados_CodigoVenda"},
      {"SELECT * FROM pagamentos WHERE NumVenda = 3", "ix_pagamentos_NumVenda"},
  };
  for (const Case& c : cases) {
    std::string plan;
    // The last column of an EXPLAIN QUERY PLAN row is its detail text. The text of all plan rows
    // is joined before searching for the index name.
    for (const auto& row : Rows(std::string("EXPLAIN QUERY PLAN ") + c.query)) plan += row.back();
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.query << ": " << plan;
  }
  // Text columns compare without regard to letter case, like the back office's collation.
  EXPECT_EQ(Scalar("SELECT Codigo FROM Cli_fornec WHERE Nome = 'ana souza'"), "2");
}

// What the client-name index and the trigram counts must hold for the rows of Cli_fornec:
// the index a copy of both names under the row's ID; the counts, for every trigram within
// the first 255 characters of a name, how often it occurs, letters compared without
// regard to ASCII case.
// A row that INSERT OR REPLACE removes fires no delete trigger (recursive triggers are
// off): its trigrams then stay counted, which only makes them look commoner than they are,
// so `exact_counts` false asks only that no count falls short.
void ExpectClientNameIndexCurrent(sqlite3* db, bool exact_counts = true) {
  // Same as Rows, except that null reads as "<null>", so comparing the index with Cli_fornec tells
  // a null name from an empty one.
  auto rows = [&](const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  };
  const std::string index = tables::kClientNameIndex;
  // The index must hold the same rows in the same order. A missing, stale or orphaned entry, or a
  // row not moved when its ID changes, makes the lists differ.
  EXPECT_EQ(rows("SELECT rowid, Nome, RazaoSocial FROM " + index + " ORDER BY rowid"),
            rows("SELECT ID, Nome, RazaoSocial FROM Cli_fornec ORDER BY ID"));

  std::map<std::string, int64_t> expected;
  for (const auto& row : rows("SELECT Nome, RazaoSocial FROM Cli_fornec")) {
    for (const std::string& name : row) {
      if (name == "<null>") continue;
      std::vector<std::string> chars;  // UTF-8 characters, ASCII letters in lower case
      for (unsigned char c : name) {
        // A byte whose top two bits are 10 continues the current UTF-8 character. Any other byte
        // starts a new one. For example, "José" gives 4 characters and the trigrams "jos" and
        // "osé", and É keeps its case because only ASCII letters are folded.
        if ((c & 0xC0) != 0x80) chars.emplace_back();
        chars.back() += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      }
      // A name of 300 'x' counts "xxx" 255 times, for starts 0 to 254. "ab" has fewer than 3
      // characters and counts nothing.
      for (size_t i = 0; i + 3 <= chars.size() && i < 255; ++i) {
        ++expected[chars[i] + chars[i + 1] + chars[i + 2]];
      }
    }
  }
  std::map<std::string, int64_t> counted;
  // Rows whose count is zero are skipped, since a trigram whose names are all gone may keep a zero
  // row.
  for (const auto& row : rows(std::string("SELECT Trigrama, Ocorrencias FROM ") +
                              tables::kClientTrigramCounts + " WHERE Ocorrencias <> 0")) {
    std::string key;
    // Trigrams are folded the same way as the expected ones. Two stored rows that fold to one key
    // are reported, since counts would be split between them.
    for (char c : row[0]) key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    EXPECT_EQ(counted.count(key), 0u) << key << " counted twice";
    counted[key] = std::stoll(row[1]);
  }
  if (exact_counts) {
    // Equality also fails when a trigram is counted that no current name contains.
    EXPECT_EQ(counted, expected);
  } else {
    // counted[trigram] inserts 0 for a missing trigram, so a trigram that was never counted fails
    // here too.
    for (const auto& [trigram, n] : expected) EXPECT_GE(counted[trigram], n) << trigram;
  }
}

// Records a failure with SQLite's message and the SQL, then lets the test go on.
void ExecSql(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << "\n" << sql;
  sqlite3_free(err);
}

// Changes go through the writable connection db. The fixture's read-only handle is opened only to
// confirm the demo set has clients, and is closed again before the check.
TEST_F(DemoDatabaseTest, ClientNameIndexFollowsTheClients) {
  const std::string path = PathOf("demo.db");
  CreateDatabase(path, true);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  {
    SCOPED_TRACE("demo rows");
    Open(path);
    ASSERT_GT(std::stoi(Scalar("SELECT count(*) FROM Cli_fornec")), 0);
    Close();
    ExpectClientNameIndexCurrent(db);
  }
  const std::string long_name(300, 'x');
  // Each change takes a different path through the triggers. The cases are: accented names; a null
  // RazaoSocial; a name over the 255-character limit; an update of one name; a swap that moves the
  // null into Nome; a new ID that the index must follow; an update of an unrelated column in every
  // row; deletes of one row and of all but one; and a name seen before.
  const std::string changes[] = {
      "INSERT INTO Cli_fornec (Codigo, Nome, RazaoSocial) VALUES (90, 'José da Silva', 'JOSÉ DA "
      "SILVA ME')",
      "INSERT INTO Cli_fornec (Codigo, Nome, RazaoSocial) VALUES (91, 'AAAA aaaa', NULL)",
      "INSERT INTO Cli_fornec (Codigo, Nome, RazaoSocial) VALUES (92, '" + long_name + "', 'ab')",
      "UPDATE Cli_fornec SET Nome = 'Maria' WHERE Codigo = 90",
      "UPDATE Cli_fornec SET RazaoSocial = Nome, Nome = RazaoSocial WHERE Codigo = 91",
      "UPDATE Cli_fornec SET ID = ID + 500 WHERE Codigo = 92",
      "UPDATE Cli_fornec SET Fone1 = '1433'",
      "DELETE FROM Cli_fornec WHERE Codigo = 91",
      "DELETE FROM Cli_fornec WHERE Codigo <> 92",
      "INSERT INTO Cli_fornec (Codigo, Nome, RazaoSocial) VALUES (93, 'José da Silva', 'JOSÉ')",
  };
  for (const std::string& change : changes) {
    SCOPED_TRACE(change.substr(0, 80));
    ExecSql(db, change);
    ExpectClientNameIndexCurrent(db);
  }
  // The new row reuses the ID of client 93, so INSERT OR REPLACE removes that row without firing
  // its delete trigger, and only the weaker check can hold.
  ExecSql(db,
          "INSERT OR REPLACE INTO Cli_fornec (ID, Codigo, Nome) SELECT ID, 94, 'Substituto' FROM "
          "Cli_fornec WHERE Codigo = 93");
  ExpectClientNameIndexCurrent(db, false);
  sqlite3_close(db);
}

// Builds the tables alone and adds rows before the client-name index exists. The index statements
// must fill the index from these rows, including a null Nome and names that differ only in case.
// The insert afterwards shows the triggers are active.
TEST_F(DemoDatabaseTest, ClientNameIndexOfAnExistingDatabase) {
  const std::string path = PathOf("old.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ExecSql(db, tables::SchemaScript(data::SqliteDialect()));
  ExecSql(
      db,
      "INSERT INTO Cli_fornec (Codigo, Nome, RazaoSocial) VALUES (1, 'ANA SOUZA', 'Ana Souza ME'), "
      "(2, 'JOÃO', NULL), (3, NULL, 'ÁGUA AZUL'), (4, 'Ana', 'ana')");
  for (const std::string& statement : tables::ClientNameIndexStatements(data::SqliteDialect())) {
    ExecSql(db, statement);
  }
  ExpectClientNameIndexCurrent(db);
  ExecSql(db, "INSERT INTO Cli_fornec (Codigo, Nome) VALUES (5, 'ANA SOUZA')");
  ExpectClientNameIndexCurrent(db);
  sqlite3_close(db);
}

TEST_F(DemoDatabaseTest, RefusesAnExistingFileAndLeavesItAlone) {
  const std::string path = PathOf("existing.db");
  { std::ofstream(path) << "keep me"; }
  // Both modes must refuse with the same message, before any demo data is considered.
  for (bool with_demo_data : {false, true}) {
    try {
      CreateDatabase(path, with_demo_data);
      ADD_FAILURE() << "no error";
    } catch (const norvane::Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + path + "\". File exists");
    }
  }
  EXPECT_THROW(ApplySchema(path), norvane::EFCreateError);
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  // The file still holds exactly what was written, so neither call wrote to it.
  EXPECT_EQ(content, "keep me");
  EXPECT_TRUE(in.eof());
}

TEST_F(DemoDatabaseTest, RefusesAFolderThatDoesNotExist) {
  // The folder "missing" is never created, so creating the file fails with the system's reason.
  const std::string path = PathOf("missing/demo.db");
  try {
    CreateDatabase(path, true);
    ADD_FAILURE() << "no error";
  } catch (const norvane::EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + path + "\". No such file or directory");
  }
  // A failed creation must leave no file behind.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace norvane::demo
