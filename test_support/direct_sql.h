// Direct access to a test's database whichever backend holds it: an SQLite file (through
// sqlite_exec.h) or a server's database of the test's own, PostgreSQL or SQL Server (on a
// connection of the test's own, through ODBC). Seeds rows and reads back what the code under test
// wrote, never through that code, so that one test body runs on every backend. Statements are
// written as for the server (SQL Server's dialect, names in any case) and adapted to the database's
// own dialect; values read back are text, as SQLite gives them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/backend.h"
#include "test_support/pg_database.h"
#include "test_support/sqlite_exec.h"

namespace norvane::test_support {

class DirectSql {
 public:
  DirectSql() = default;
  // The SQLite file at `path`; each call opens it anew.
  explicit DirectSql(std::string path) : path_(std::move(path)) {}
  // The server's database `pg`, which must outlive this object.
  explicit DirectSql(const ServerDatabase* pg) : pg_(pg) {}

  bool OnPostgreSql() const {
    return pg_ != nullptr && pg_->kind() == ServerDatabase::Kind::kPostgreSql;
  }
  bool OnSqlServer() const {
    return pg_ != nullptr && pg_->kind() == ServerDatabase::Kind::kSqlServer;
  }

  // Runs one or more statements separated by ';' ("BEGIN" and "COMMIT" among them). A
  // failure is a fatal failure of the running test naming the statement.
  void Exec(const std::string& sql) const;
  // Runs one insert and returns the identity value it gave the new row; a failure is a
  // non-fatal failure of the running test.
  int64_t ExecInsert(const std::string& sql) const;
  // Every row of a query, each column as text. A failure is a non-fatal failure.
  std::vector<SqlRow> Rows(const std::string& query) const;
  // The first column of the first row: "<null>" for null, "<no row>" when there is none.
  std::string Scalar(const std::string& query) const;

  // An expression giving the date of the date-time `column` as text "YYYY-MM-DD".
  std::string DateText(const std::string& column) const;
  // Makes every insert into `table` fail with `message`, by a trigger named `name` that runs
  // before the row goes in, or after it (where the database keeps what the statement did
  // until the failure, as SQLite's RAISE(FAIL) does). DropRefusal removes it again.
  void RefuseInserts(const std::string& table, const std::string& name, const std::string& message,
                     bool after = false) const;
  void DropRefusal(const std::string& table, const std::string& name) const;

  // Drops the server connection (the next call opens another).
  void Close() const { own_.reset(); }

 private:
  data::Backend& Own() const;

  std::string path_;
  const ServerDatabase* pg_ = nullptr;
  mutable std::unique_ptr<data::Backend> own_;
};

// The statements of a script separated by ';' outside quotes and comments, each trimmed;
// empty ones left out.
std::vector<std::string> SplitStatements(const std::string& script);

// A value read from a database as the text SQLite gives for it: integers in decimal, other
// numbers in up to 15 significant digits, date-times as "YYYY-MM-DD HH:MM:SS[.fff]";
// nullopt for null.
std::optional<std::string> SqliteText(const data::Variant& value);

}  // namespace norvane::test_support
