// A PostgreSQL database of a test's own, on the server named by the environment variable
// NORVANE_TEST_PG (an ODBC connection string to the server's maintenance database, as
// scripts/pg-test-cluster.sh prints it). Each database is copied from a template that
// already holds the schema (and, for kDemoData, the demo data), which is made once per
// server under an advisory lock, so tests can run in parallel processes; it is dropped when
// the object goes. Where the variable is unset or the server cannot be reached, Make gives
// nothing and says why: the test skips with that message.
#pragma once

#include <memory>
#include <string>

#include "dataset/backend.h"

namespace norvane::test_support {

inline constexpr const char* kPgVariable = "NORVANE_TEST_PG";

class PgDatabase {
 public:
  enum class Contents {
    kEmpty,     // only the dialect's preamble (citext, datetime)
    kSchema,    // every table, no rows
    kDemoData,  // every table with the demo data
  };

  // A new database, or nullptr with `why` set to the reason the PostgreSQL cases skip. A
  // server that answers but fails to make the database is an error of the test (thrown).
  static std::unique_ptr<PgDatabase> Make(Contents contents, std::string& why);
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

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
  PgDatabase(std::string admin, std::string name, std::string connection_string)
      : admin_(std::move(admin)),
        name_(std::move(name)),
        connection_string_(std::move(connection_string)) {}

  std::string admin_;
  std::string name_;
  std::string connection_string_;
  mutable std::unique_ptr<data::Backend> own_;
};

// The value of `key` in an ODBC connection string, compared without case; empty when absent.
std::string OdbcStringValue(const std::string& cs, const std::string& key);
// The connection string with `key` set to `value` (added when absent).
std::string WithOdbcValue(const std::string& cs, const std::string& key, const std::string& value);

}  // namespace norvane::test_support
