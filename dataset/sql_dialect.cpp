#include "dataset/sql_dialect.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "dataset/convert.h"
#include "dataset/statement.h"
#include "rtl/sysutils.h"

namespace norvane::data {
namespace {

std::string Sized(const char* base, int size, const char* suffix = "") {
  return std::string(base) + "(" + std::to_string(size) + ")" + suffix;
}

std::string SingleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

class SqlServer final : public SqlDialect {
 public:
  const char* Name() const override { return "mssql"; }
  std::string Adapt(const std::string& sql) const override { return sql; }

  void AppendEquals(std::string& sql, std::vector<Variant>& params, const std::string& column,
                    const Variant& value) const override {
    sql.append(column).append(value.IsDateTime() ? " = CAST(? AS datetime)" : " = ?");
    params.push_back(value);
  }

  // One batch, so that SCOPE_IDENTITY sees the insert's scope; NULL (read as 0) for a table
  // without identity.
  std::string InsertReturningIdentity(const std::string& insert,
                                      const std::string& /*identity_column*/) const override {
    return insert + "; SELECT CAST(SCOPE_IDENTITY() AS bigint)";
  }

  // SQL Server keeps a savepoint until the transaction ends: nothing to release.
  std::vector<std::string> SetSavepoint(const std::string& name) const override {
    return {"SAVE TRANSACTION " + name};
  }
  std::vector<std::string> UndoToSavepoint(const std::string& name) const override {
    return {"ROLLBACK TRANSACTION " + name};
  }
  std::vector<std::string> ReleaseSavepoint(const std::string& /*name*/) const override {
    return {};
  }
  // A deadlock victim (SQLSTATE 40001, error 1205; the server has rolled the transaction
  // back) or a row changed since it was read.
  bool RetriesConflict(const std::string& sqlstate, int native_error,
                       bool row_changed) const override {
    return sqlstate == "40001" || native_error == 1205 || row_changed;
  }

  // An application lock owned by the transaction, its resource the name in lower case
  // (cut to the 255 characters a resource may have, at a character's first byte).
  std::vector<std::string> LockNameUntilCommit(const std::string& name) const override {
    std::string resource = "norvane:" + LowerAscii(name);
    if (resource.size() > 255) {
      size_t cut = 255;
      while (cut > 0 && (static_cast<unsigned char>(resource[cut]) & 0xC0) == 0x80) --cut;
      resource.resize(cut);
    }
    return {"EXEC sp_getapplock @Resource = N" + SingleQuoted(resource) +
            ", @LockMode = 'Exclusive', @LockOwner = 'Transaction'"};
  }

  // The key range of the search stays locked until the transaction ends, found or not, so
  // that the same search on another connection waits here.
  std::string SelectFirstLocked(const std::string& columns, const std::string& table,
                                const std::string& where, const std::string& order) const override {
    return "SELECT TOP 1 " + columns + " FROM " + table + " WITH (UPDLOCK, HOLDLOCK) WHERE " +
           where + " ORDER BY " + order;
  }
  std::string TableExistsQuery(const std::string& name) const override {
    return "SELECT CASE WHEN OBJECT_ID(N" + SingleQuoted(name) +
           ", N'U') IS NULL THEN 0 ELSE 1 END";
  }

  std::string ColumnType(FieldType type, int size, bool& constrained) const override {
    constrained = false;
    switch (type) {
      case FieldType::Text:
        return Sized("varchar", size);
      case FieldType::FixedText:
        return Sized("char", size);
      case FieldType::Integer:
        return "int";
      case FieldType::Identity:
        constrained = true;
        return "int IDENTITY(1,1) NOT NULL PRIMARY KEY";
      case FieldType::Money:
        return "money";
      case FieldType::Real:
        return "real";
      case FieldType::Float:
      case FieldType::FloatingPoint:
        return "float";
      case FieldType::DateTime:
        return "datetime";
      case FieldType::LongText:
        return "varchar(max)";
      case FieldType::Xml:
        return "xml";
      case FieldType::Binary:
        return "varbinary(max)";
    }
    return {};
  }
  std::string BigIdentityType() const override {
    return "bigint IDENTITY(1,1) NOT NULL PRIMARY KEY";
  }
  std::string DigestType() const override { return "char(64)"; }
  std::string LongUnicodeType() const override { return "nvarchar(max)"; }
  std::string BigIntegerType() const override { return "bigint"; }
  std::string SmallIntegerType() const override { return "int"; }
  std::string ScriptSeparator() const override { return "GO\n"; }
};

// The shortest text that reads back as `value`.
std::string ShortestText(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

class PostgreSql final : public SqlDialect {
 public:
  const char* Name() const override { return "pgsql"; }
  std::string QuoteName(const std::string& name) const override {
    return QuoteIdentifier(LowerAscii(name));
  }
  bool FoldsNames() const override { return true; }
  std::string NativeNames(const std::string& sql) const override {
    std::string out;
    out.reserve(sql.size());
    const size_t n = sql.size();
    size_t i = 0;
    while (i < n) {
      const char c = sql[i];
      const size_t end = SkipQuotedRun(sql, i);
      if (end == i) {
        out += c;
        ++i;
        continue;
      }
      if (c == '"' || c == '[') {
        std::string name = sql.substr(i + 1, end - i - 2);
        if (c == '[') {
          std::string plain;
          for (size_t k = 0; k < name.size(); ++k) {
            plain += name[k];
            if (name[k] == ']' && k + 1 < name.size() && name[k + 1] == ']') ++k;
          }
          name = QuoteIdentifier(plain);
          name = name.substr(1, name.size() - 2);
        }
        out += '"';
        out += LowerAscii(name);
        out += '"';
      } else {
        out.append(sql, i, end - i);
      }
      i = end;
    }
    return out;
  }
  std::string Adapt(const std::string& sql) const override { return RewriteTopAsLimit(sql); }

  // timestamp(3) keeps milliseconds: the bound value is brought to the same precision. A
  // number read as a double goes as its shortest text, which the server reads in the
  // column's own type: the driver's 17 digits of 125.4 (125.40000000000001) would differ
  // from the numeric(19,4) it came from, and a real promoted to double differs from the
  // double it was read as.
  void AppendEquals(std::string& sql, std::vector<Variant>& params, const std::string& column,
                    const Variant& value) const override {
    sql.append(column).append(value.IsDateTime() ? " = CAST(? AS timestamp(3))" : " = ?");
    if (value.IsDouble()) {
      params.push_back(Variant(U(ShortestText(value.Double()))));
    } else {
      params.push_back(value);
    }
  }

  // numeric(19,4) holds money at SQL Server's precision: a double sought is brought to the
  // same four decimal places by the server, from its shortest text. A real column holds
  // singles, which the shortest text of a double read as real finds.
  void AppendEqualsAsStored(std::string& sql, std::vector<Variant>& params,
                            const std::string& column, FieldType type,
                            const Variant& value) const override {
    if (type != FieldType::Money || !value.IsDouble()) {
      AppendEquals(sql, params, column, value);
      return;
    }
    sql.append(column).append(" = round(CAST(? AS numeric), 4)");
    params.push_back(Variant(U(ShortestText(value.Double()))));
  }

  std::string IdentityColumnQuery() const override {
    return "SELECT a.attname FROM pg_catalog.pg_attribute a WHERE a.attrelid = to_regclass(?) "
           "AND a.attidentity <> '' AND NOT a.attisdropped";
  }
  std::string InsertReturningIdentity(const std::string& insert,
                                      const std::string& identity_column) const override {
    if (identity_column.empty()) return {};
    return insert + " RETURNING " + QuoteName(identity_column);
  }

  std::vector<std::string> SetSavepoint(const std::string& name) const override {
    return {"SAVEPOINT " + name};
  }
  std::vector<std::string> UndoToSavepoint(const std::string& name) const override {
    return {"ROLLBACK TO " + name, "RELEASE " + name};
  }
  std::vector<std::string> ReleaseSavepoint(const std::string& name) const override {
    return {"RELEASE " + name};
  }
  // serialization_failure and deadlock_detected.
  bool RetriesConflict(const std::string& sqlstate, int /*native_error*/,
                       bool row_changed) const override {
    return sqlstate == "40001" || sqlstate == "40P01" || row_changed;
  }

  // Only rows found are locked: a search that finds none holds nothing.
  std::string SelectFirstLocked(const std::string& columns, const std::string& table,
                                const std::string& where, const std::string& order) const override {
    return "SELECT " + columns + " FROM " + table + " WHERE " + where + " ORDER BY " + order +
           " LIMIT 1 FOR UPDATE";
  }
  // A transaction-level advisory lock on the lower-case name's hash (in a key space of its
  // own): two names sharing a hash only wait for each other.
  std::vector<std::string> LockNameUntilCommit(const std::string& name) const override {
    return {"SELECT pg_advisory_xact_lock(7302, hashtext(lower(" + SingleQuoted(name) + ")))"};
  }
  std::string LockNumberQuery() const override { return "SELECT pg_advisory_xact_lock(?)"; }
  std::string TableExistsQuery(const std::string& name) const override {
    return "SELECT CASE WHEN to_regclass(" + SingleQuoted(QuoteName(name)) +
           ") IS NULL THEN 0 ELSE 1 END";
  }

  // Texts are citext, which compares and matches LIKE ignoring case, as the back office's
  // collation does on SQL Server; its length is not bounded by the type.
  std::string ColumnType(FieldType type, int /*size*/, bool& constrained) const override {
    constrained = false;
    switch (type) {
      case FieldType::Text:
      case FieldType::FixedText:
      case FieldType::LongText:
        return "citext";
      case FieldType::Integer:
        return "integer";
      case FieldType::Identity:
        constrained = true;
        return "integer GENERATED BY DEFAULT AS IDENTITY NOT NULL PRIMARY KEY";
      case FieldType::Money:
        return "numeric(19,4)";
      case FieldType::Real:
        return "real";
      case FieldType::Float:
      case FieldType::FloatingPoint:
        return "double precision";
      case FieldType::DateTime:
        return "timestamp(3)";
      case FieldType::Xml:
        return "text";
      case FieldType::Binary:
        return "bytea";
    }
    return {};
  }
  std::string BigIdentityType() const override {
    return "bigint GENERATED BY DEFAULT AS IDENTITY NOT NULL PRIMARY KEY";
  }
  std::string DigestType() const override { return "char(64)"; }
  std::string LongUnicodeType() const override { return "text"; }
  std::string BigIntegerType() const override { return "bigint"; }
  std::string SmallIntegerType() const override { return "integer"; }
  // citext for the texts; datetime for the statements that cast to SQL Server's type.
  std::vector<std::string> SchemaPreamble() const override {
    return {"CREATE EXTENSION IF NOT EXISTS citext;\n",
            "CREATE DOMAIN datetime AS timestamp(3);\n"};
  }
  std::vector<std::string> AfterExplicitIdentity(const std::string& table,
                                                 const std::string& column) const override {
    const std::string quoted = QuoteName(table);
    return {"SELECT setval(pg_get_serial_sequence(" + SingleQuoted(quoted) + ", " +
            SingleQuoted(LowerAscii(column)) + "), (SELECT COALESCE(MAX(" + QuoteName(column) +
            "), 0) + 1 FROM " + quoted + "), false);\n"};
  }
};

class Sqlite final : public SqlDialect {
 public:
  const char* Name() const override { return "sqlite"; }
  std::string Adapt(const std::string& sql) const override { return RewriteTopAsLimit(sql); }

  void AppendEquals(std::string& sql, std::vector<Variant>& params, const std::string& column,
                    const Variant& value) const override {
    if (value.IsDateTime()) {
      sql.append("strftime('%Y-%m-%d %H:%M:%f', ").append(column).append(") = ?");
      params.push_back(Variant(U(SqliteDateTimeText(value.DateTime()))));
    } else {
      sql.append(column).append(" = ?");
      params.push_back(value);
    }
  }

  // SQLite holds every number as a double and a row may hold one that has more digits than
  // the type keeps (15.9 in a real, which holds singles; 2.9250000000000003 in a money
  // column, which holds four decimal places): a real matches when it rounds to the same
  // single as `value` (the stored double lies between the midpoints to the neighbouring
  // singles; a value beyond the singles' range compares by "= ?"), and money when both round
  // to the same four decimal places.
  void AppendEqualsAsStored(std::string& sql, std::vector<Variant>& params,
                            const std::string& column, FieldType type,
                            const Variant& value) const override {
    const bool number = value.IsInt() || value.IsDouble();
    if (!number || (type != FieldType::Real && type != FieldType::Money)) {
      AppendEquals(sql, params, column, value);
      return;
    }
    if (type == FieldType::Money) {
      sql.append("round(").append(column).append(", 4) = round(?, 4)");
      params.push_back(value);
      return;
    }
    const double wanted = value.IsInt() ? static_cast<double>(value.Int()) : value.Double();
    if (!(std::fabs(wanted) <= std::numeric_limits<float>::max())) {
      AppendEquals(sql, params, column, value);
      return;
    }
    // The doubles that round to the single f are those between the midpoints from f to its
    // neighbours (each exact in a double); a midpoint itself rounds to the even one of the two.
    const float single = static_cast<float>(wanted);
    const double f = single;
    const double below = std::nextafter(single, -std::numeric_limits<float>::infinity());
    const double above = std::nextafter(single, std::numeric_limits<float>::infinity());
    // Beyond the largest single its neighbour is infinite: the step is the one on the other side.
    const double low = std::isinf(below) ? f - (above - f) / 2 : (below + f) / 2;
    const double high = std::isinf(above) ? f + (f - below) / 2 : (f + above) / 2;
    const bool even = (std::bit_cast<std::uint32_t>(single) & 1u) == 0;
    sql.append("(").append(column).append(even ? " >= ? and " : " > ? and ");
    sql.append(column).append(even ? " <= ?)" : " < ?)");
    const Variant bounds[] = {Variant(low), Variant(high)};
    params.insert(params.end(), std::begin(bounds), std::end(bounds));
  }

  std::string InsertReturningIdentity(const std::string& /*insert*/,
                                      const std::string& /*identity_column*/) const override {
    return {};
  }
  std::string LastIdentityQuery() const override { return "select last_insert_rowid()"; }

  std::vector<std::string> SetSavepoint(const std::string& name) const override {
    return {"SAVEPOINT " + name};
  }
  std::vector<std::string> UndoToSavepoint(const std::string& name) const override {
    return {"ROLLBACK TO " + name, "RELEASE " + name};
  }
  std::vector<std::string> ReleaseSavepoint(const std::string& name) const override {
    return {"RELEASE " + name};
  }
  bool RetriesConflict(const std::string& /*sqlstate*/, int /*native_error*/,
                       bool /*row_changed*/) const override {
    return false;
  }

  std::string SelectFirstLocked(const std::string& columns, const std::string& table,
                                const std::string& where, const std::string& order) const override {
    return "SELECT " + columns + " FROM " + table + " WHERE " + where + " ORDER BY " + order +
           " LIMIT 1";
  }
  std::string TableExistsQuery(const std::string& name) const override {
    return "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = " +
           SingleQuoted(name) + " COLLATE NOCASE";
  }

  // The data set layer maps these spellings back to FieldType, so they are fixed.
  std::string ColumnType(FieldType type, int size, bool& constrained) const override {
    constrained = false;
    switch (type) {
      case FieldType::Text:
        return Sized("VARCHAR", size, " COLLATE NOCASE");
      case FieldType::FixedText:
        return Sized("CHAR", size, " COLLATE NOCASE");
      case FieldType::Integer:
        return "INTEGER";
      case FieldType::Identity:
        constrained = true;
        // SQLite's rowid alias; AUTOINCREMENT keeps numbers of deleted rows from coming
        // back, as the server's identity does.
        return "INTEGER PRIMARY KEY AUTOINCREMENT";
      case FieldType::Money:
        return "DECIMAL(19,4)";
      case FieldType::Real:
        return "REAL";
      case FieldType::Float:
      case FieldType::FloatingPoint:
        return "FLOAT";
      case FieldType::DateTime:
        return "DATETIME";
      case FieldType::LongText:
        return "TEXT COLLATE NOCASE";
      case FieldType::Xml:
        return "TEXT";
      case FieldType::Binary:
        return "BLOB";
    }
    return {};
  }
  std::string BigIdentityType() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }
  std::string DigestType() const override { return "CHAR(64)"; }
  std::string LongUnicodeType() const override { return "TEXT"; }
  std::string BigIntegerType() const override { return "BIGINT"; }
  std::string SmallIntegerType() const override { return "INTEGER"; }
  bool EmbeddedIndexes() const override { return true; }
};

}  // namespace

std::string SqlDialect::QuoteName(const std::string& name) const { return QuoteIdentifier(name); }

const SqlDialect& SqlServerDialect() {
  static const SqlServer dialect;
  return dialect;
}
const SqlDialect& PostgreSqlDialect() {
  static const PostgreSql dialect;
  return dialect;
}
const SqlDialect& SqliteDialect() {
  static const Sqlite dialect;
  return dialect;
}

const SqlDialect* DialectNamed(const std::string& name) {
  for (const SqlDialect* d : {&SqlServerDialect(), &PostgreSqlDialect(), &SqliteDialect()}) {
    if (name == d->Name()) return d;
  }
  return nullptr;
}

const SqlDialect& DialectOfDbms(const std::string& dbms_name) {
  if (dbms_name.find("SQLite") != std::string::npos) return SqliteDialect();
  if (dbms_name.find("PostgreSQL") != std::string::npos) return PostgreSqlDialect();
  return SqlServerDialect();
}

}  // namespace norvane::data
