// The SQL each kind of database speaks, wherever the kinds differ. Statements of the server
// are written in SQL Server's dialect ("select top 1 ...", CAST(? AS datetime)); a dialect
// object turns them into its database's own, and holds every other piece of text that is
// not the same everywhere: identity read-back, date-time comparison, row locks, savepoints,
// the schema's column types. There is one object per kind, alive for the whole program, so
// two dialects are the same when their addresses are. All members are const and may be
// called from any thread.
#pragma once

#include <string>
#include <vector>

#include "dataset/column.h"
#include "dataset/variant.h"

namespace norvane::data {

class SqlDialect {
 public:
  virtual ~SqlDialect() = default;

  // "mssql", "pgsql" or "sqlite": the dialect's name on the command line.
  virtual const char* Name() const = 0;

  // A statement written in SQL Server's dialect, rewritten for this database
  // ("Select top 1* from t ..." becomes "Select * from t ... LIMIT 1" on SQLite and
  // PostgreSQL). SQL Server's statements pass unchanged.
  virtual std::string Adapt(const std::string& sql) const = 0;

  // Appends the condition that a stored value of `column` (already quoted) equals `value`
  // (not null), and the parameter it binds. Date-times compare at the precision the
  // database stores them: brought to datetime's 1/300 s on SQL Server, to the millisecond
  // on PostgreSQL, by their normalised text on SQLite (where a stored one may lack the
  // fraction); anything else by "= ?".
  virtual void AppendEquals(std::string& sql, std::vector<Variant>& params,
                            const std::string& column, const Variant& value) const = 0;

  // The same for a column of `type`, compared at the precision SQL Server holds that type in,
  // so that a value a client read as that type finds the row on every database. Where the
  // database holds the type as SQL Server does, as AppendEquals.
  virtual void AppendEqualsAsStored(std::string& sql, std::vector<Variant>& params,
                                    const std::string& column, FieldType type,
                                    const Variant& value) const {
    (void)type;
    AppendEquals(sql, params, column, value);
  }

  // --- names ---
  // A table or column name quoted for this database's DDL: "Name" with inner quotes
  // doubled; on PostgreSQL in lower case, the form unquoted names fold to, so that the
  // server's statements find the tables whether they quote a name or not.
  virtual std::string QuoteName(const std::string& name) const;
  // Whether statements reach the database only through NativeNames.
  virtual bool FoldsNames() const { return false; }
  // The statement with every quoted name ("Venda", [Venda]) in the form QuoteName gives it;
  // text in single quotes and comments unchanged. Unchanged where FoldsNames is false.
  virtual std::string NativeNames(const std::string& sql) const { return sql; }

  // --- identity read-back (see Backend::ExecuteInsert) ---
  // A query with one parameter, the table's name as the insert writes it, whose one row
  // names the table's identity column; empty where the read-back needs no column name.
  virtual std::string IdentityColumnQuery() const { return {}; }
  // The insert extended so that it also returns the identity value the row was given, as
  // the first result that has columns; empty when this dialect reads it afterwards with
  // LastIdentityQuery (or the table has no identity column: `identity_column` empty).
  virtual std::string InsertReturningIdentity(const std::string& insert,
                                              const std::string& identity_column) const = 0;
  // The query, run right after an insert, that returns the identity value it gave; empty
  // when InsertReturningIdentity does the work.
  virtual std::string LastIdentityQuery() const { return {}; }

  // --- transactions ---
  // The statements that set a savepoint, go back to it (it stays set no longer), and
  // release it once its step is done (none where the database keeps it to the end).
  virtual std::vector<std::string> SetSavepoint(const std::string& name) const = 0;
  virtual std::vector<std::string> UndoToSavepoint(const std::string& name) const = 0;
  virtual std::vector<std::string> ReleaseSavepoint(const std::string& name) const = 0;
  // Whether a command that failed with this SQLSTATE and native code, or found a row it
  // read changed by another connection before it could update it (`row_changed`), met
  // another connection's work (a deadlock, a conflicting update) and may run again from
  // the start once its transaction is rolled back. Never on SQLite, whose write lock is
  // taken when a command starts, which rules both out.
  virtual bool RetriesConflict(const std::string& sqlstate, int native_error,
                               bool row_changed) const = 0;

  // --- row locks ---
  // "SELECT <columns> FROM <table> WHERE <where> ORDER BY <order>" for the first row only,
  // holding the rows it reads (and, on SQL Server, the key range it looked at) locked for
  // updating until the transaction ends. SQLite's transactions hold the whole file.
  virtual std::string SelectFirstLocked(const std::string& columns, const std::string& table,
                                        const std::string& where,
                                        const std::string& order) const = 0;

  // A query returning one row whose first column is not 0 when the table `name` exists.
  virtual std::string TableExistsQuery(const std::string& name) const = 0;

  // --- schema ---
  // The type of a column of the back-office tables, and whether it already carries its
  // key and null constraints (identities do). See database/tables/schema_sql.h.
  virtual std::string ColumnType(FieldType type, int size, bool& constrained) const = 0;
  // The types of the server's own table of answers given (schema_sql.h): its 64-bit
  // identity key, a fixed text of 64 characters, a long Unicode text, a 64-bit integer and
  // a small integer.
  virtual std::string BigIdentityType() const = 0;
  virtual std::string DigestType() const = 0;
  virtual std::string LongUnicodeType() const = 0;
  virtual std::string BigIntegerType() const = 0;
  virtual std::string SmallIntegerType() const = 0;
  // Statements run once on a new database before its tables are created (extensions,
  // types); empty on most.
  virtual std::vector<std::string> SchemaPreamble() const { return {}; }
  // The separator a script for the dialect's own tools puts after each statement.
  virtual std::string ScriptSeparator() const { return {}; }
  // Whether the back-office's indexes are created with the tables (IndexStatements) and the
  // client names get the trigram index of ClientNameIndexStatements, which the client
  // lookup then reads. Only the embedded database: others keep their own indexes.
  virtual bool EmbeddedIndexes() const { return false; }
  // After rows were inserted with explicit identity values: the statements that move the
  // table's identity past them, so that the next insert without one does not collide.
  virtual std::vector<std::string> AfterExplicitIdentity(const std::string& table,
                                                         const std::string& column) const {
    (void)table;
    (void)column;
    return {};
  }
};

const SqlDialect& SqlServerDialect();
const SqlDialect& PostgreSqlDialect();
const SqlDialect& SqliteDialect();

// The dialect named `name` ("mssql", "pgsql", "sqlite"); nullptr for any other.
const SqlDialect* DialectNamed(const std::string& name);

// The dialect of a database whose ODBC driver reports this DBMS name (SQL_DBMS_NAME):
// SQLite's, PostgreSQL's, or SQL Server's for any other.
const SqlDialect& DialectOfDbms(const std::string& dbms_name);

}  // namespace norvane::data
