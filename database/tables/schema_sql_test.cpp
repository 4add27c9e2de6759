/*
 * Tests the SQL text that CreateTableStatement, SchemaScript and IndexStatements produce for both
 * dialects. Column types are checked against exact strings in one-column tables. The Parse helper
 * splits a generated CREATE TABLE back into its table name and column declarations. That lets
 * every registered table be checked column by column against the declaration its own one-column
 * statement gives. The schema script must equal every table's statement joined in AllTables order,
 * and only the Sqlite dialect produces indexes.
 */
#include "database/tables/schema_sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::tables {
namespace {

// One column line of a parsed statement: the text between the quotes, and the rest of the line
// without the separating comma.
struct ParsedColumn {
  std::string name;
  std::string declaration;  // everything after the quoted name
};

// Reads a CREATE TABLE statement of the form that CreateTableStatement writes back into
// its table name and column lines. Fails the test on any other shape.
std::vector<ParsedColumn> Parse(const std::string& sql, std::string& table) {
  std::vector<ParsedColumn> columns;
  const std::string head = "CREATE TABLE \"";
  // rfind with start 0 returns 0 only when the statement begins with head; the first 40 characters
  // are printed otherwise.
  EXPECT_EQ(sql.rfind(head, 0), 0u) << sql.substr(0, 40);
  // The quote that closes the table name is followed by ` (` and a newline; searching from
  // head.size() skips the opening quote.
  const std::size_t name_end = sql.find("\" (\n", head.size());
  if (name_end == std::string::npos) {
    ADD_FAILURE() << "no column list";
    return columns;
  }
  table = sql.substr(head.size(), name_end - head.size());
  const std::string tail = "\n);\n";
  EXPECT_TRUE(sql.ends_with(tail));
  // Skips the four characters of `" (\n` so pos lands on the first column line.
  std::size_t pos = name_end + 4;
  // The bound is the index of the `)` in the closing tail, so the loop stops once the last column
  // line is consumed. The `);` check below covers a statement whose lines end there first.
  while (pos < sql.size() - tail.size() + 1) {
    const std::size_t end = sql.find('\n', pos);
    std::string line = sql.substr(pos, end - pos);
    pos = end + 1;
    if (line == ");") break;
    // Each column line must open with two spaces and a quote, so the name starts at index 3.
    EXPECT_EQ(line.rfind("  \"", 0), 0u) << line;
    // Columns are separated by a trailing comma on every line but the last; dropping it makes both
    // forms compare alike.
    if (line.ends_with(",")) line.pop_back();
    // Searching from 3 skips the opening quote at index 2.
    const std::size_t close = line.find('"', 3);
    // The declaration starts two past the closing quote, after the quote and one space. For
    // example, the line `  "c" int,` gives name c and declaration int.
    columns.push_back({line.substr(3, close - 3), line.substr(close + 2)});
  }
  return columns;
}

// Each row pairs one ColumnDef with the exact declaration expected in each dialect. Identity
// differs most: Mssql writes IDENTITY(1,1) NOT NULL PRIMARY KEY, while Sqlite writes PRIMARY KEY
// AUTOINCREMENT with no NOT NULL. Float and FloatingPoint map to the same text.
TEST(SchemaSqlTest, ColumnTypesInBothDialects) {
  struct Case {
    const char* row;
    ColumnDef column;
    const char* mssql;
    const char* sqlite;
  };
  const Case cases[] = {
      {"text", {"c", FieldType::Text, 20}, "varchar(20)", "VARCHAR(20) COLLATE NOCASE"},
      {"fixed text", {"c", FieldType::FixedText, 1}, "char(1)", "CHAR(1) COLLATE NOCASE"},
      {"integer", {"c", FieldType::Integer}, "int", "INTEGER"},
      {"identity",
       {"c", FieldType::Identity, 0, true, true},
       "int IDENTITY(1,1) NOT NULL PRIMARY KEY",
       "INTEGER PRIMARY KEY AUTOINCREMENT"},
      {"money", {"c", FieldType::Money}, "money", "DECIMAL(19,4)"},
      {"real", {"c", FieldType::Real}, "real", "REAL"},
      {"float", {"c", FieldType::Float}, "float", "FLOAT"},
      {"floating point", {"c", FieldType::FloatingPoint}, "float", "FLOAT"},
      {"date-time", {"c", FieldType::DateTime}, "datetime", "DATETIME"},
      {"long text", {"c", FieldType::LongText}, "varchar(max)", "TEXT COLLATE NOCASE"},
      {"XML", {"c", FieldType::Xml}, "xml", "TEXT"},
      {"binary", {"c", FieldType::Binary}, "varbinary(max)", "BLOB"},
      {"required",
       {"c", FieldType::Text, 100, true},
       "varchar(100) NOT NULL",
       "VARCHAR(100) COLLATE NOCASE NOT NULL"},
      {"text key",
       {"c", FieldType::Text, 150, true, true},
       "varchar(150) NOT NULL PRIMARY KEY",
       "VARCHAR(150) COLLATE NOCASE NOT NULL PRIMARY KEY"},
      {"integer key",
       {"c", FieldType::Integer, 0, true, true},
       "int NOT NULL PRIMARY KEY",
       "INTEGER NOT NULL PRIMARY KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // A one-column table named T keeps the expected text down to a fixed prefix, the declaration
    // and the closing tail.
    const TableDef table{"T", {c.column}};
    EXPECT_EQ(CreateTableStatement(table, SqlDialect::Mssql),
              std::string("CREATE TABLE \"T\" (\n  \"c\" ") + c.mssql + "\n);\n");
    EXPECT_EQ(CreateTableStatement(table, SqlDialect::Sqlite),
              std::string("CREATE TABLE \"T\" (\n  \"c\" ") + c.sqlite + "\n);\n");
  }
}

// Hyphenated names appear inside quotes. Two columns also show the comma and newline between lines
// and no comma after the last.
TEST(SchemaSqlTest, NamesWithHyphensAreQuoted) {
  const TableDef table{"Cli_fornec",
                       {{"CPF-CNPJ", FieldType::Text, 20}, {"E-mail", FieldType::Text, 80}}};
  EXPECT_EQ(
      CreateTableStatement(table, SqlDialect::Mssql),
      "CREATE TABLE \"Cli_fornec\" (\n  \"CPF-CNPJ\" varchar(20),\n  \"E-mail\" varchar(80)\n);\n");
}

// Every table's statement, in both dialects, holds its columns in declared order with the
// declaration that the column's own statement gives.
TEST(SchemaSqlTest, EveryTableRoundTripsInBothDialects) {
  for (SqlDialect dialect : {SqlDialect::Mssql, SqlDialect::Sqlite}) {
    for (const TableDef& table : AllTables()) {
      SCOPED_TRACE(table.name + (dialect == SqlDialect::Mssql ? " mssql" : " sqlite"));
      std::string parsed_name;
      const std::vector<ParsedColumn> parsed =
          Parse(CreateTableStatement(table, dialect), parsed_name);
      EXPECT_EQ(parsed_name, table.name);
      ASSERT_EQ(parsed.size(), table.columns.size());
      for (std::size_t i = 0; i < parsed.size(); ++i) {
        const ColumnDef& column = table.columns[i];
        EXPECT_EQ(parsed[i].name, column.name) << "position " << i;
        // The column's own one-column statement gives the reference declaration; the same dialect
        // is used so the two outputs can be compared.
        std::string single = CreateTableStatement(TableDef{"T", {column}}, dialect);
        const std::string prefix = "CREATE TABLE \"T\" (\n  \"" + column.name + "\" ";
        // Cuts the fixed prefix and the four-character tail `\n);\n`. For column c of type Integer
        // in Sqlite this leaves INTEGER.
        single = single.substr(prefix.size(), single.size() - prefix.size() - 4);
        EXPECT_EQ(parsed[i].declaration, single) << column.name;
      }
    }
  }
}

TEST(SchemaSqlTest, SchemaScriptIsEveryTableInOrder) {
  for (SqlDialect dialect : {SqlDialect::Mssql, SqlDialect::Sqlite}) {
    std::string expected;
    for (const TableDef& table : AllTables()) expected += CreateTableStatement(table, dialect);
    // The script must be nothing but the per-table statements, concatenated with no separators.
    EXPECT_EQ(SchemaScript(dialect), expected);
  }
  const std::string script = SchemaScript(SqlDialect::Sqlite);
  std::size_t last = 0;
  for (const TableDef& table : AllTables()) {
    // Matching the quoted name followed by ` (` keeps Venda from matching the start of Vendadados.
    const std::size_t at = script.find("CREATE TABLE \"" + table.name + "\" (");
    ASSERT_NE(at, std::string::npos) << table.name;
    // Positions must not decrease, so the tables appear in AllTables order.
    EXPECT_GE(at, last) << table.name;
    last = at;
  }
}

// Mssql gets no index statements. Sqlite gets these nine, in this order, each ending in a
// semicolon and newline.
TEST(SchemaSqlTest, IndexesOnlyForTheEmbeddedDatabase) {
  EXPECT_TRUE(IndexStatements(SqlDialect::Mssql).empty());
  const std::vector<std::string> expected = {
      "CREATE INDEX \"ix_Venda_Status\" ON \"Venda\" (\"Status\");\n",
      "CREATE INDEX \"ix_Venda_Mesa\" ON \"Venda\" (\"Mesa\");\n",
      "CREATE INDEX \"ix_Venda_Valor5\" ON \"Venda\" (\"Valor5\");\n",
      "CREATE INDEX \"ix_Cli_fornec_Nome\" ON \"Cli_fornec\" (\"Nome\");\n",
      "CREATE INDEX \"ix_Cli_fornec_RazaoSocial\" ON \"Cli_fornec\" (\"RazaoSocial\");\n",
      "CREATE INDEX \"ix_cad_func_Nome\" ON \"cad_func\" (\"Nome\");\n",
      "CREATE INDEX \"ix_Cad_Prod_Status\" ON \"Cad_Prod\" (\"Status\");\n",
      "CREATE INDEX \"ix_pagamentos_NumVenda\" ON \"pagamentos\" (\"NumVenda\");\n",
      "CREATE INDEX \"ix_Vendadados_CodigoVenda\" ON \"Vendadados\" (\"CodigoVenda\");\n",
  };
  EXPECT_EQ(IndexStatements(SqlDialect::Sqlite), expected);
}

}  // namespace
}  // namespace norvane::tables
