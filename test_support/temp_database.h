// A temporary database reached the way the test's parameter says: an SQLite file natively
// (in rollback-journal or WAL mode) or through the SQLite3 ODBC driver, or a PostgreSQL
// database of the test's own. The same tests run on every backend present; the ODBC cases
// are skipped with a message where the driver is not registered, the PostgreSQL cases where
// no server is named (test_support/pg_database.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "dataset/backend.h"
#include "test_support/direct_sql.h"
#include "test_support/pg_database.h"
#include "test_support/sqlite_exec.h"
#include "test_support/temp_folder.h"

namespace norvane::test_support {

enum class Backend {
  Native,     // the native SQLite backend
  NativeWal,  // the same on a database in WAL mode, where cursors stream
  Odbc,       // the ODBC backend through the SQLite3 driver
  Pgsql,      // PostgreSQL through its ODBC driver, on the server of NORVANE_TEST_PG
              // (test_support/pg_database.h)
  Mssql,      // SQL Server through ODBC, on the server of NORVANE_TEST_MSSQL
};

// "NativeSqlite", "NativeSqliteWal", "OdbcSqlite3", "Pgsql", "Mssql": the backend's part of
// a test's name.
std::string BackendLabel(Backend backend);
// Whether the backend is a database server's (PostgreSQL, SQL Server) rather than a file's.
bool OnServer(Backend backend);
// The server a database of Backend::Pgsql or Backend::Mssql is made on.
ServerDatabase::Kind ServerOf(Backend backend);
// The same as a name generator of INSTANTIATE_TEST_SUITE_P.
std::string BackendName(const ::testing::TestParamInfo<Backend>& info);

// Whether unixODBC has the SQLite3 driver registered (Debian package libsqliteodbc).
bool OdbcSqliteDriverInstalled();
// The message a test skipped for want of that driver gives.
extern const char* const kNoOdbcSqliteDriver;

// Why a test that reads or seeds, with this program's own SQLite, a WAL database that the
// SQLite3 ODBC driver holds open cannot run here: empty but for Backend::Odbc in a Windows
// program run by wine. There the driver is the host's, loaded into this process beside the
// Windows build's SQLite, and wine keeps the Windows build's file locks in wineserver
// while reading and writing through descriptors of this process; each time wine closes
// one of those, Linux drops every fcntl lock this process holds on the file, the host
// SQLite's included. The Windows build's SQLite then takes itself for the only user of
// the WAL index and rebuilds it, and the driver's later commits go where no reader looks.
// On Windows both go through the same file locks.
std::string MixedSqliteUnderWine(Backend backend);

// A new connection to the SQLite file at `path` through `backend` (WAL is a property of
// the file, set when it is made). Writers wait up to 60 s for each other.
std::unique_ptr<data::Backend> OpenBackend(Backend backend, const std::string& path);

// A fixture with a temporary folder holding an empty database file `path_`, made in WAL
// mode for Backend::NativeWal, with Brazilian regional settings; for Backend::Pgsql a
// PostgreSQL database of the test's own instead (holding PgContents()), and no file. Tests
// parameterised over Backend derive from it, add their tables in SetUp with Exec, and reach
// the database through the code under test with OpenBackend() or directly with Exec and
// Scalar.
class TempDatabaseTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Skips the test where its backend is missing; derived SetUps return when IsSkipped().
  void SetUp() override;
  void TearDown() override;
  // What a PostgreSQL database of the test holds when it is made.
  virtual PgDatabase::Contents PgContents() const { return PgDatabase::Contents::kEmpty; }

  // On the database directly, never through the code under test (see direct_sql.h): an
  // SQLite file takes SQLite's statements, PostgreSQL statements adapted from SQL Server's.
  void Exec(const std::string& sql) { direct_.Exec(sql); }
  std::string Scalar(const std::string& sql) { return direct_.Scalar(sql); }

  // The native SQLite backend, on either kind of file.
  bool Native() const { return GetParam() == Backend::Native || GetParam() == Backend::NativeWal; }
  bool OnPostgreSql() const { return GetParam() == Backend::Pgsql; }
  std::unique_ptr<data::Backend> OpenBackend() const { return OpenBackendOf(GetParam()); }
  // A new connection to the test's database through `kind`: any SQLite kind for a file, and
  // Backend::Pgsql alone for a PostgreSQL database.
  std::unique_ptr<data::Backend> OpenBackendOf(Backend kind) const;

  std::optional<TempFolder> folder_;
  std::string dir_;                 // the folder
  std::string path_;                // the database file in it; empty on PostgreSQL
  std::unique_ptr<PgDatabase> pg_;  // Backend::Pgsql: the test's database
  DirectSql direct_;
};

}  // namespace norvane::test_support
