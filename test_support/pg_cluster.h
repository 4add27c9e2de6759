// A PostgreSQL cluster of a test's own, started with scripts/pg-test-cluster.sh in a folder
// of its own, for the cases that act on the server itself (a restart) and must not disturb
// the cluster that other tests share. Started only where NORVANE_TEST_PG names a server, so
// that a machine without PostgreSQL skips these cases as it skips every PostgreSQL case.
#pragma once

#include <memory>
#include <string>

#include "dataset/backend.h"

namespace norvane::test_support {

class PgCluster {
 public:
  // A started cluster with a database `database` holding the demo data, or nullptr with
  // `why` set to the reason the case skips. A cluster that fails to start is an error of
  // the test (thrown).
  static std::unique_ptr<PgCluster> Start(const std::string& database, std::string& why);
  ~PgCluster();  // stops the cluster and removes its folder
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The ODBC connection string to the database.
  const std::string& connection_string() const { return connection_string_; }
  std::string Server() const;
  std::string Port() const;
  std::string User() const;
  const std::string& database() const { return database_; }

  // Restarts the server (pg_ctl restart, fast shutdown: every session is ended) on the same
  // port; returns when it accepts connections again.
  void Restart() const;

  // The single value of a query as text, on a connection opened for the call.
  std::string Scalar(const std::string& sql) const;

 private:
  PgCluster(std::string dir, std::string database, std::string connection_string)
      : dir_(std::move(dir)),
        database_(std::move(database)),
        connection_string_(std::move(connection_string)) {}

  std::string dir_;
  std::string database_;
  std::string connection_string_;
};

}  // namespace norvane::test_support
