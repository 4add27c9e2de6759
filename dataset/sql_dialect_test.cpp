/*
 * Checks, case by case, the text each of the three dialects gives wherever they differ:
 * savepoints, the locked first row, the table-exists query, identity read-back, equality
 * conditions and moving an identity past explicit values. It also checks which failures count as a
 * conflict worth running again, how a dialect is found by name or by driver, how PostgreSQL folds
 * quoted names, and how the table of an insert is read. Most tests are tables of cases: each row
 * holds a function that turns a dialect into text, plus the text expected from each dialect, and a
 * loop runs every row against all three and tags a failure with the row's name.
 */
#include "dataset/sql_dialect.h"

#include <gtest/gtest.h>

#include "dataset/statement.h"
#include "rtl/datetime.h"
#include "rtl/sysutils.h"

namespace norvane::data {
namespace {

// Each accessor returns the one object of its kind, so ChosenByNameAndByDriver can compare
// addresses.
const SqlDialect& Mssql() { return SqlServerDialect(); }
const SqlDialect& Pgsql() { return PostgreSqlDialect(); }
const SqlDialect& Sqlite() { return SqliteDialect(); }

// One row per piece of text, in each dialect.
TEST(SqlDialectTest, TextsOfEachDialect) {
  struct Case {
    const char* row;
    // A lambda that captures nothing converts to this pointer, so one row's text can be asked of
    // every dialect.
    std::string (*text)(const SqlDialect&);
    const char* mssql;
    const char* pgsql;
    const char* sqlite;
  };
  const Case cases[] = {
      {"set savepoint",
       [](const SqlDialect& d) {
         std::string out;
         // A "|" after each statement makes the count visible: "" means no statement, as SQL
         // Server's release gives, and "a|b|" means two.
         for (const std::string& s : d.SetSavepoint("Item")) out += s + "|";
         return out;
       },
       "SAVE TRANSACTION Item|", "SAVEPOINT Item|", "SAVEPOINT Item|"},
      {"undo to savepoint",
       [](const SqlDialect& d) {
         std::string out;
         for (const std::string& s : d.UndoToSavepoint("Item")) out += s + "|";
         return out;
       },
       "ROLLBACK TRANSACTION Item|", "ROLLBACK TO Item|RELEASE Item|",
       "ROLLBACK TO Item|RELEASE Item|"},
      {"release savepoint",
       [](const SqlDialect& d) {
         std::string out;
         for (const std::string& s : d.ReleaseSavepoint("Item")) out += s + "|";
         return out;
       },
       "", "RELEASE Item|", "RELEASE Item|"},
      {"first row locked",
       [](const SqlDialect& d) {
         // The names come in already quoted; only TOP or LIMIT and the lock (UPDLOCK, HOLDLOCK or
         // FOR UPDATE) differ between the expected texts.
         return d.SelectFirstLocked("\"A\", \"B\"", "\"T\"", "\"A\" = ?", "\"B\" DESC");
       },
       "SELECT TOP 1 \"A\", \"B\" FROM \"T\" WITH (UPDLOCK, HOLDLOCK) WHERE \"A\" = ? ORDER BY "
       "\"B\" DESC",
       "SELECT \"A\", \"B\" FROM \"T\" WHERE \"A\" = ? ORDER BY \"B\" DESC LIMIT 1 FOR UPDATE",
       "SELECT \"A\", \"B\" FROM \"T\" WHERE \"A\" = ? ORDER BY \"B\" DESC LIMIT 1"},
      {"table exists", [](const SqlDialect& d) { return d.TableExistsQuery("NorvaneReenvio"); },
       "SELECT CASE WHEN OBJECT_ID(N'NorvaneReenvio', N'U') IS NULL THEN 0 ELSE 1 END",
       "SELECT CASE WHEN to_regclass('\"norvanereenvio\"') IS NULL THEN 0 ELSE 1 END",
       "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'NorvaneReenvio' "
       "COLLATE NOCASE"},
      {"insert returning identity",
       [](const SqlDialect& d) {
         // PostgreSQL quotes the identity column in lower case in RETURNING; SQLite gives ""
         // because it reads the value afterwards with last_insert_rowid.
         return d.InsertReturningIdentity("INSERT INTO \"T\" (\"A\") VALUES (?)", "Codigo");
       },
       "INSERT INTO \"T\" (\"A\") VALUES (?); SELECT CAST(SCOPE_IDENTITY() AS bigint)",
       "INSERT INTO \"T\" (\"A\") VALUES (?) RETURNING \"codigo\"", ""},
      {"insert into a table without identity",
       [](const SqlDialect& d) {
         // With no identity column PostgreSQL returns "", while SQL Server still appends
         // SCOPE_IDENTITY unchanged.
         return d.InsertReturningIdentity("INSERT INTO \"T\" (\"A\") VALUES (?)", "");
       },
       "INSERT INTO \"T\" (\"A\") VALUES (?); SELECT CAST(SCOPE_IDENTITY() AS bigint)", "", ""},
      {"identity read afterwards", [](const SqlDialect& d) { return d.LastIdentityQuery(); }, "",
       "", "select last_insert_rowid()"},
      {"date-time equality",
       [](const SqlDialect& d) {
         std::string sql;
         std::vector<Variant> params;
         d.AppendEquals(sql, params, "\"Data\"",
                        Variant(EncodeDateTime(DateParts{2024, 1, 15, 10, 30, 0, 250})));
         // Tells whether the one bound parameter stayed a date-time: SQLite binds text and
         // compares it against strftime of the stored value, with %f giving the fraction.
         return sql + " with " + (params.size() == 1 && params[0].IsDateTime() ? "date" : "text");
       },
       "\"Data\" = CAST(? AS datetime) with date", "\"Data\" = CAST(? AS timestamp(3)) with date",
       "strftime('%Y-%m-%d %H:%M:%f', \"Data\") = ? with text"},
      {"other equality",
       [](const SqlDialect& d) {
         std::string sql;
         std::vector<Variant> params;
         d.AppendEquals(sql, params, "\"Nome\"", Variant(u"Ana"));
         return sql;
       },
       "\"Nome\" = ?", "\"Nome\" = ?", "\"Nome\" = ?"},
      {"number equality",
       [](const SqlDialect& d) {
         std::string sql;
         std::vector<Variant> params;
         d.AppendEquals(sql, params, "\"Total\"", Variant(125.4));
         // PostgreSQL binds a plain double as its text, so 125.4 comes back as "125.4"; the others
         // keep the number.
         return sql + " with " + (params[0].IsText() ? Utf8(params[0].Text()) : "the number");
       },
       "\"Total\" = ? with the number", "\"Total\" = ? with 125.4",
       "\"Total\" = ? with the number"},
      {"money compared as stored",
       [](const SqlDialect& d) {
         std::string sql;
         std::vector<Variant> params;
         // 6.5 * 0.45 is not exactly 2.925 in binary, and its text is 2.9250000000000003;
         // PostgreSQL and SQLite round to 4 places for money, so the row is still found.
         d.AppendEqualsAsStored(sql, params, "\"Preco\"", FieldType::Money, Variant(6.5 * 0.45));
         return sql + " with " + (params[0].IsText() ? Utf8(params[0].Text()) : "the number");
       },
       "\"Preco\" = ? with the number",
       "\"Preco\" = round(CAST(? AS numeric), 4) with 2.9250000000000003",
       "round(\"Preco\", 4) = round(?, 4) with the number"},
      {"explicit identities moved past",
       [](const SqlDialect& d) {
         std::string out;
         for (const std::string& s : d.AfterExplicitIdentity("Venda", "Codigo")) out += s;
         return out;
       },
       "",
       "SELECT setval(pg_get_serial_sequence('\"venda\"', 'codigo'), (SELECT "
       "COALESCE(MAX(\"codigo\"), 0) + 1 FROM \"venda\"), false);\n",
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text(Mssql()), c.mssql) << "row: " << c.row;
    EXPECT_EQ(c.text(Pgsql()), c.pgsql) << "row: " << c.row;
    EXPECT_EQ(c.text(Sqlite()), c.sqlite) << "row: " << c.row;
  }
}

TEST(SqlDialectTest, ConflictsRunAgainOnlyOnServers) {
  struct Case {
    const char* row;
    const char* sqlstate;
    int native;
    bool row_changed;
    bool mssql, pgsql;
  };
  // Only 40001 and a changed row count on both servers; native 1205 only on SQL Server, 40P01 only
  // on PostgreSQL, and a unique-key violation on neither.
  const Case cases[] = {
      {"serialization failure", "40001", 0, false, true, true},
      {"SQL Server deadlock victim", "", 1205, false, true, false},
      {"PostgreSQL deadlock", "40P01", 0, false, false, true},
      {"row changed since read", "", 0, true, true, true},
      {"constraint violation", "23505", 2627, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mssql().RetriesConflict(c.sqlstate, c.native, c.row_changed), c.mssql) << c.row;
    EXPECT_EQ(Pgsql().RetriesConflict(c.sqlstate, c.native, c.row_changed), c.pgsql) << c.row;
    // SQLite refuses every case, whatever its SQLSTATE, native code or row_changed.
    EXPECT_FALSE(Sqlite().RetriesConflict(c.sqlstate, c.native, c.row_changed)) << c.row;
  }
}

TEST(SqlDialectTest, ChosenByNameAndByDriver) {
  EXPECT_EQ(DialectNamed("mssql"), &Mssql());
  EXPECT_EQ(DialectNamed("pgsql"), &Pgsql());
  EXPECT_EQ(DialectNamed("sqlite"), &Sqlite());
  EXPECT_EQ(DialectNamed("oracle"), nullptr);
  EXPECT_EQ(&DialectOfDbms("SQLite"), &Sqlite());
  EXPECT_EQ(&DialectOfDbms("PostgreSQL"), &Pgsql());
  // Any DBMS name other than SQLite's or PostgreSQL's falls to SQL Server's dialect.
  EXPECT_EQ(&DialectOfDbms("Microsoft SQL Server"), &Mssql());
  EXPECT_TRUE(Sqlite().EmbeddedIndexes());
  EXPECT_FALSE(Pgsql().EmbeddedIndexes());
  EXPECT_FALSE(Mssql().EmbeddedIndexes());
}

// PostgreSQL folds unquoted names to lower case: its tables are made with lower-case names
// and every quoted name of a statement is brought to the same form.
TEST(SqlDialectTest, PostgreSqlNamesFoldToLowerCase) {
  // Only the case changes; the hyphen stays inside the quotes.
  EXPECT_EQ(Pgsql().QuoteName("CPF-CNPJ"), "\"cpf-cnpj\"");
  EXPECT_EQ(Mssql().QuoteName("CPF-CNPJ"), "\"CPF-CNPJ\"");
  // Inner quotes are doubled: Say "x" becomes "Say ""x""".
  EXPECT_EQ(Sqlite().QuoteName("Say \"x\""), "\"Say \"\"x\"\"\"");
  EXPECT_TRUE(Pgsql().FoldsNames());
  EXPECT_FALSE(Mssql().FoldsNames());
  struct Case {
    const char* row;
    const char* in;
    const char* out;
  };
  // Text in single quotes, unquoted names and comments up to the line break pass unchanged; each
  // bracketed part of a dotted name becomes its own lower-case quoted name.
  const Case cases[] = {
      {"quoted names", "UPDATE \"Venda\" SET \"Status\" = ? WHERE \"CPF-CNPJ\" = ?",
       "UPDATE \"venda\" SET \"status\" = ? WHERE \"cpf-cnpj\" = ?"},
      {"literals and unquoted names kept", "select Nome from Cli_fornec where Nome = 'Ana \"B\"'",
       "select Nome from Cli_fornec where Nome = 'Ana \"B\"'"},
      {"brackets become quotes", "select [Nome] from [dbo].[Cli fornec]",
       "select \"nome\" from \"dbo\".\"cli fornec\""},
      {"comment kept", "select 1 -- \"Venda\"\n", "select 1 -- \"Venda\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pgsql().NativeNames(c.in), c.out) << "row: " << c.row;
    // Where FoldsNames is false, the statement comes back exactly as it was given.
    EXPECT_EQ(Mssql().NativeNames(c.in), c.in) << "row: " << c.row;
  }
}

// The table comes back as the insert writes it, quotes and schema included: a dot inside quotes
// does not split the name, and a "(" may follow the name directly. Anything but "insert into"
// gives "".
TEST(SqlDialectTest, InsertTableIsReadAsWritten) {
  EXPECT_EQ(InsertTableOf("INSERT INTO \"Venda\" (\"A\") VALUES (?)"), "\"Venda\"");
  EXPECT_EQ(InsertTableOf("insert into dbo.Venda default values"), "dbo.Venda");
  EXPECT_EQ(InsertTableOf("  Insert Into \"a.b\".\"c\"(x) values (1)"), "\"a.b\".\"c\"");
  EXPECT_EQ(InsertTableOf("update Venda set a = 1"), "");
  EXPECT_EQ(InsertTableOf("insert Venda values (1)"), "");
}

}  // namespace
}  // namespace norvane::data
