// A temporary SQLite database reached the way the test's parameter says: natively (in
// rollback-journal or WAL mode) or through the SQLite3 ODBC driver. The same tests run on
// every backend present; the ODBC cases are skipped with a message where the driver is not
// registered.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "dataset/backend.h"
#include "test_support/sqlite_exec.h"
#include "test_support/temp_folder.h"

namespace norvane::test_support {

enum class Backend {
  Native,     // the native SQLite backend
  NativeWal,  // the same on a database in WAL mode, where cursors stream
  Odbc,       // the ODBC backend through the SQLite3 driver
  Pgsql,      // PostgreSQL through its ODBC driver, on the server of NORVANE_TEST_PG
              // (test_support/pg_database.h): only suites that reach their database through
              // a program folder (session_module_test.h), not TempDatabaseTest
};

// "NativeSqlite", "NativeSqliteWal", "OdbcSqlite3", "Pgsql": the backend's part of a test's
// name.
std::string BackendLabel(Backend backend);
// The same as a name generator of INSTANTIATE_TEST_SUITE_P.
std::string BackendName(const ::testing::TestParamInfo<Backend>& info);

// Whether unixODBC has the SQLite3 driver registered (Debian package libsqliteodbc).
bool OdbcSqliteDriverInstalled();
// The message a test skipped for want of that driver gives.
extern const char* const kNoOdbcSqliteDriver;

// A new connection to the SQLite file at `path` through `backend` (WAL is a property of
// the file, set when it is made). Writers wait up to 60 s for each other.
std::unique_ptr<data::Backend> OpenBackend(Backend backend, const std::string& path);

// A fixture with a temporary folder holding an empty database file `path_`, made in WAL
// mode for Backend::NativeWal, with Brazilian regional settings. Tests parameterised over
// Backend derive from it, add their tables in SetUp with Exec, and reach the file through
// the code under test with OpenBackend() or directly with Exec and Scalar.
class TempDatabaseTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Skips the test where its backend is missing; derived SetUps return when IsSkipped().
  void SetUp() override;
  void TearDown() override;

  // On the file directly, never through the code under test (see sqlite_exec.h).
  void Exec(const std::string& sql) { test_support::Exec(path_, sql); }
  std::string Scalar(const std::string& sql) { return test_support::Scalar(path_, sql); }

  bool Native() const { return GetParam() != Backend::Odbc; }
  std::unique_ptr<data::Backend> OpenBackend() const {
    return test_support::OpenBackend(GetParam(), path_);
  }

  std::optional<TempFolder> folder_;
  std::string dir_;   // the folder
  std::string path_;  // the database file in it
};

}  // namespace norvane::test_support
