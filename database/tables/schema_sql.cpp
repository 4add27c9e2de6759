// CREATE TABLE and CREATE INDEX statements derived from the table definitions.
#include "database/tables/schema_sql.h"

#include <string>

namespace norvane::tables {

namespace {

std::string Quoted(const std::string& identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string Sized(const char* base, int size, const char* suffix = "") {
  return std::string(base) + "(" + std::to_string(size) + ")" + suffix;
}

// The column's type, and whether the type already carries its key and null constraints.
std::string TypeOf(const ColumnDef& column, SqlDialect dialect, bool& constrained) {
  const bool sqlite = dialect == SqlDialect::Sqlite;
  constrained = false;
  switch (column.type) {
    case FieldType::Text:
      return sqlite ? Sized("VARCHAR", column.size, " COLLATE NOCASE")
                    : Sized("varchar", column.size);
    case FieldType::FixedText:
      return sqlite ? Sized("CHAR", column.size, " COLLATE NOCASE") : Sized("char", column.size);
    case FieldType::Integer:
      return sqlite ? "INTEGER" : "int";
    case FieldType::Identity:
      constrained = true;
      // SQLite's rowid alias; AUTOINCREMENT keeps numbers of deleted rows from coming back,
      // as the server's identity does.
      return sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                    : "int IDENTITY(1,1) NOT NULL PRIMARY KEY";
    case FieldType::Money:
      return sqlite ? "DECIMAL(19,4)" : "money";
    case FieldType::Real:
      return sqlite ? "REAL" : "real";
    case FieldType::Float:
    case FieldType::FloatingPoint:
      return sqlite ? "FLOAT" : "float";
    case FieldType::DateTime:
      return sqlite ? "DATETIME" : "datetime";
    case FieldType::LongText:
      return sqlite ? "TEXT COLLATE NOCASE" : "varchar(max)";
    case FieldType::Xml:
      return sqlite ? "TEXT" : "xml";
    case FieldType::Binary:
      return sqlite ? "BLOB" : "varbinary(max)";
  }
  return {};
}

}  // namespace

std::string CreateTableStatement(const TableDef& table, SqlDialect dialect) {
  std::string sql = "CREATE TABLE " + Quoted(table.name) + " (\n";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const ColumnDef& column = table.columns[i];
    bool constrained = false;
    sql += "  " + Quoted(column.name) + " " + TypeOf(column, dialect, constrained);
    if (!constrained) {
      if (column.key) {
        sql += " NOT NULL PRIMARY KEY";
      } else if (column.required) {
        sql += " NOT NULL";
      }
    }
    sql += i + 1 < table.columns.size() ? ",\n" : "\n";
  }
  return sql + ");\n";
}

std::string SchemaScript(SqlDialect dialect) {
  std::string script;
  for (const TableDef& table : AllTables()) script += CreateTableStatement(table, dialect);
  return script;
}

std::vector<std::string> IndexStatements(SqlDialect dialect) {
  if (dialect != SqlDialect::Sqlite) return {};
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
    statements.push_back("CREATE INDEX " + Quoted("ix_" + table + "_" + column) + " ON " +
                         Quoted(table) + " (" + Quoted(column) + ");\n");
  }
  return statements;
}

std::vector<std::string> ClientNameIndexStatements(SqlDialect dialect) {
  if (dialect != SqlDialect::Sqlite) return {};
  const std::string index = Quoted(kClientNameIndex);
  const std::string counts = Quoted(kClientTrigramCounts);
  const std::string positions = Quoted(kClientTrigramPositions);
  const std::string trigger = std::string(kClientNameIndex) + "_";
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
  const auto present = [&](const char* column) {
    return "SELECT substr(c.\"" + std::string(column) +
           "\", p.\"Posicao\", 3) AS t FROM \"Cli_fornec\" c JOIN " + positions +
           " p ON p.\"Posicao\" <= length(c.\"" + column + "\") - 2";
  };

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

std::vector<std::string> ResendTableStatements(SqlDialect dialect) {
  const bool sqlite = dialect == SqlDialect::Sqlite;
  const std::string table = Quoted(kResendTable);
  const auto index = [&](const std::string& column) {
    return "CREATE INDEX " + Quoted("ix_" + std::string(kResendTable) + "_" + column) + " ON " +
           table + " (" + Quoted(column) + ");\n";
  };
  return {
      "CREATE TABLE " + table + " (\n  \"Codigo\" " +
          (sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                  : "bigint IDENTITY(1,1) NOT NULL PRIMARY KEY") +
          ",\n  \"Resumo\" " + (sqlite ? "CHAR(64)" : "char(64)") + " NOT NULL,\n  \"Resposta\" " +
          (sqlite ? "TEXT" : "nvarchar(max)") + " NOT NULL,\n  \"Momento\" " +
          (sqlite ? "BIGINT" : "bigint") + " NOT NULL,\n  \"Recebida\" " +
          (sqlite ? "INTEGER" : "int") + " NOT NULL DEFAULT 0\n);\n",
      index("Resumo"),
      index("Momento"),
  };
}

}  // namespace norvane::tables
