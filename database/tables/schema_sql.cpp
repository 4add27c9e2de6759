// CREATE TABLE and CREATE INDEX statements derived from the table definitions.
#include "database/tables/schema_sql.h"

#include <string>

namespace norvane::tables {

namespace {

// Doubles each embedded double quote, so ab"c becomes "ab""c". It serves the statements that only
// dialects with embedded indexes receive.
std::string Quoted(const std::string& identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace

// Columns are written in declared order. ColumnType sets constrained when its type text already
// carries the key and null constraints, and then nothing more is added here.
std::string CreateTableStatement(const TableDef& table, const data::SqlDialect& dialect) {
  std::string sql = "CREATE TABLE " + dialect.QuoteName(table.name) + " (\n";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const ColumnDef& column = table.columns[i];
    bool constrained = false;
    sql += "  " + dialect.QuoteName(column.name) + " " +
           dialect.ColumnType(column.type, column.size, constrained);
    if (!constrained) {
      // A key column gets NOT NULL PRIMARY KEY instead of a second NOT NULL, even though Key()
      // also marks it required.
      if (column.key) {
        sql += " NOT NULL PRIMARY KEY";
      } else if (column.required) {
        sql += " NOT NULL";
      }
    }
    // Only the last column has no trailing comma. Three columns end in ",\n", ",\n" and "\n".
    sql += i + 1 < table.columns.size() ? ",\n" : "\n";
  }
  return sql + ");\n";
}

// The preamble comes first, then every table in AllTables order. Each table part ends with ");\n",
// so nothing is inserted between tables.
std::string SchemaScript(const data::SqlDialect& dialect) {
  std::string script;
  for (const std::string& statement : dialect.SchemaPreamble()) script += statement;
  for (const TableDef& table : AllTables()) script += CreateTableStatement(table, dialect);
  return script;
}

std::vector<std::string> IndexStatements(const data::SqlDialect& dialect) {
  // Dialects without embedded indexes get an empty list.
  if (!dialect.EmbeddedIndexes()) return {};
  struct Index {
    const char* table;
    const char* column;
  };
  static constexpr Index kIndexes[] = {
      {"Venda", "Status"},           {"Venda", "Mesa"},
      {"Venda", "Valor5"},           {"Cli_fornec", "Nome"},
      {"Cli_fornec", "RazaoSocial"}, {"cad_func", "Nome"},
      {"Cad_Prod", "Status"},        {"pagamentos", "NumVenda"},
      {"Vendadados", "CodigoVenda"},
  };
  std::vector<std::string> statements;
  for (const Index& index : kIndexes) {
    const std::string table = index.table;
    const std::string column = index.column;
    // For example, {"Venda", "Mesa"} yields CREATE INDEX "ix_Venda_Mesa" ON "Venda" ("Mesa");.
    statements.push_back("CREATE INDEX " + Quoted("ix_" + table + "_" + column) + " ON " +
                         Quoted(table) + " (" + Quoted(column) + ");\n");
  }
  return statements;
}

std::vector<std::string> ClientNameIndexStatements(const data::SqlDialect& dialect) {
  if (!dialect.EmbeddedIndexes()) return {};
  const std::string index = Quoted(kClientNameIndex);
  const std::string counts = Quoted(kClientTrigramCounts);
  const std::string positions = Quoted(kClientTrigramPositions);
  // The three trigger names are this prefix followed by insert, delete or update.
  const std::string trigger = std::string(kClientNameIndex) + "_";
  // Positions run from 1 to 255, so only trigrams starting at or before position 255 are cut.
  constexpr int kLongestName = 255;

  // INSERT OR REPLACE: a row whose ID is already indexed (never left behind by these
  // triggers) is indexed anew rather than refused.
  const std::string index_new_row = "  INSERT OR REPLACE INTO " + index +
                                    " (rowid, \"Nome\", \"RazaoSocial\") "
                                    "VALUES (new.\"ID\", new.\"Nome\", new.\"RazaoSocial\");\n";
  const std::string drop_old_row = "  DELETE FROM " + index + " WHERE rowid = old.\"ID\";\n";
  // Every trigram of a name counts once per occurrence (compared as the column compares,
  // ASCII case folded), and is taken off the same way when the name goes.
  const auto count = [&](const std::string& value, bool in) {
    const std::string step = in ? "+ 1" : "- 1";
    return "  INSERT INTO " + counts + " (\"Trigrama\", \"Ocorrencias\") SELECT substr(" + value +
           ", p.\"Posicao\", 3), " + (in ? "1" : "-1") + " FROM " + positions +
           " p WHERE p.\"Posicao\" <= length(" + value + ") - 2 ON CONFLICT (\"Trigrama\") " +
           "DO UPDATE SET \"Ocorrencias\" = \"Ocorrencias\" " + step + ";\n";
  };
  const std::string count_new_row =
      count("new.\"Nome\"", true) + count("new.\"RazaoSocial\"", true);
  const std::string uncount_old_row =
      count("old.\"Nome\"", false) + count("old.\"RazaoSocial\"", false);
  // Cuts every trigram of one column across all existing Cli_fornec rows, for the initial counts.
  const auto present = [&](const char* column) {
    return "SELECT substr(c.\"" + std::string(column) +
           "\", p.\"Posicao\", 3) AS t FROM \"Cli_fornec\" c JOIN " + positions +
           " p ON p.\"Posicao\" <= length(c.\"" + column + "\") - 2";
  };

  // The positions table is filled before the initial count joins against it. The initial index and
  // counts cover rows already present, and the triggers keep both current afterwards. The update
  // trigger first uncounts the old names and then counts the new ones, so an unchanged name nets
  // zero. GROUP BY with NOCASE merges trigrams that differ only in case, matching the NOCASE key
  // of the counts table.
  return {
      "CREATE VIRTUAL TABLE " + index +
          " USING fts5(\"Nome\", \"RazaoSocial\", tokenize = 'trigram', detail = none);\n",
      "CREATE TABLE " + counts +
          " (\"Trigrama\" TEXT COLLATE NOCASE NOT NULL PRIMARY KEY, \"Ocorrencias\" INTEGER NOT "
          "NULL) WITHOUT ROWID;\n",
      "CREATE TABLE " + positions + " (\"Posicao\" INTEGER PRIMARY KEY);\n",
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
          std::to_string(kLongestName) + ") INSERT INTO " + positions +
          " (\"Posicao\") SELECT k FROM n;\n",
      "INSERT INTO " + index +
          " (rowid, \"Nome\", \"RazaoSocial\") "
          "SELECT \"ID\", \"Nome\", \"RazaoSocial\" FROM \"Cli_fornec\";\n",
      "INSERT INTO " + counts + " (\"Trigrama\", \"Ocorrencias\") SELECT t, count(*) FROM (" +
          present("Nome") + " UNION ALL " + present("RazaoSocial") +
          ") GROUP BY t COLLATE NOCASE;\n",
      "CREATE TRIGGER " + Quoted(trigger + "insert") + " AFTER INSERT ON \"Cli_fornec\" BEGIN\n" +
          index_new_row + count_new_row + "END;\n",
      "CREATE TRIGGER " + Quoted(trigger + "delete") + " AFTER DELETE ON \"Cli_fornec\" BEGIN\n" +
          drop_old_row + uncount_old_row + "END;\n",
      "CREATE TRIGGER " + Quoted(trigger + "update") +
          " AFTER UPDATE OF \"ID\", \"Nome\", \"RazaoSocial\" ON \"Cli_fornec\" BEGIN\n" +
          drop_old_row + uncount_old_row + index_new_row + count_new_row + "END;\n",
  };
}

// Uses the dialect's own quoting and type names and has no EmbeddedIndexes check, so every dialect
// gets these statements. The table comes before its two indexes, which depend on it.
std::vector<std::string> ResendTableStatements(const data::SqlDialect& dialect) {
  const std::string table = dialect.QuoteName(kResendTable);
  const auto index = [&](const std::string& column) {
    return "CREATE INDEX " + dialect.QuoteName("ix_" + std::string(kResendTable) + "_" + column) +
           " ON " + table + " (" + dialect.QuoteName(column) + ");\n";
  };
  const auto column = [&](const char* name, const std::string& type) {
    return "  " + dialect.QuoteName(name) + " " + type;
  };
  // Recebida defaults to 0, so a newly stored answer counts as not yet received.
  return {
      "CREATE TABLE " + table + " (\n" + column("Codigo", dialect.BigIdentityType()) + ",\n" +
          column("Resumo", dialect.DigestType()) + " NOT NULL,\n" +
          column("Resposta", dialect.LongUnicodeType()) + " NOT NULL,\n" +
          column("Momento", dialect.BigIntegerType()) + " NOT NULL,\n" +
          column("Recebida", dialect.SmallIntegerType()) + " NOT NULL DEFAULT 0\n);\n",
      index("Resumo"),
      index("Momento"),
  };
}

}  // namespace norvane::tables
