// A database of a test's own on a database server: PostgreSQL, on the server named by the
// environment variable NORVANE_TEST_PG (an ODBC connection string to the server's
// maintenance database, as scripts/pg-test-cluster.sh prints it), or SQL Server, on the
// server named by NORVANE_TEST_MSSQL (an ODBC connection string, through FreeTDS's
// tdsodbc or Microsoft's driver, as a login that may create databases). A PostgreSQL
// database is copied from a template that already holds the schema (and, for kDemoData,
// the demo data), which is made once per server under an advisory lock, so tests can run
// in parallel processes; a SQL Server database is made empty and given the schema that
// `norvane-cli init-db --odbc` writes in SQL Server's dialect. Either is dropped when the
// object goes. Where the variable is unset or the server cannot be reached, Make gives
// nothing and says why: the test skips with that message.
#pragma once

#include <memory>
#include <string>

#include "dataset/backend.h"

namespace norvane::test_support {

inline constexpr const char* kPgVariable = "NORVANE_TEST_PG";
inline constexpr const char* kMssqlVariable = "NORVANE_TEST_MSSQL";

class ServerDatabase {
 public:
  enum class Kind { kPostgreSql, kSqlServer };
  enum class Contents {
    kEmpty,     // only the dialect's preamble (citext, datetime)
    kSchema,    // every table, no rows
    kDemoData,  // every table with the demo data
  };

  // A new database, or nullptr with `why` set to the reason the server's cases skip. A
  // server that answers but fails to make the database, or is not of the kind asked for,
  // is an error of the test (thrown).
  static std::unique_ptr<ServerDatabase> Make(Contents contents, std::string& why,
                                              Kind kind = Kind::kPostgreSql);
  // The same on the server of `admin_cs`, the connection string the variable would hold.
  static std::unique_ptr<ServerDatabase> MakeOn(Kind kind, const std::string& admin_cs,
                                                Contents contents, std::string& why);
  ~ServerDatabase();
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  Kind kind() const { return kind_; }

  const std::string& name() const { return name_; }
  // The ODBC connection string to this database.
  const std::string& connection_string() const { return connection_string_; }
  // The server's host, port and user, as Configurar.txt's keys take them.
  std::string Server() const;
  std::string Port() const;
  std::string User() const;
  std::unique_ptr<data::Backend> Open() const;

  // Runs a statement on a connection of the test's own (never the code under test's).
  void Exec(const std::string& sql) const;
  // The single value of a query as text; "<null>" for null, "<no row>" when there is none.
  std::string Scalar(const std::string& sql) const;

 private:
  ServerDatabase(Kind kind, std::string admin, std::string name, std::string connection_string)
      : kind_(kind),
        admin_(std::move(admin)),
        name_(std::move(name)),
        connection_string_(std::move(connection_string)) {}

  Kind kind_;
  std::string admin_;
  std::string name_;
  std::string connection_string_;
  mutable std::unique_ptr<data::Backend> own_;
};

// Most tests know the server as PostgreSQL's.
using PgDatabase = ServerDatabase;

// The value of `key` in an ODBC connection string, compared without case; empty when absent.
std::string OdbcStringValue(const std::string& cs, const std::string& key);
// The connection string with `key` set to `value` (added when absent).
std::string WithOdbcValue(const std::string& cs, const std::string& key, const std::string& value);

}  // namespace norvane::test_support
