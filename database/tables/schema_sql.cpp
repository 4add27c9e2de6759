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

}  // namespace norvane::tables
