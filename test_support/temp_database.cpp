/*
 * Maps the Backend parameter to labels, server kinds and backend connections, and runs
 * TempDatabaseTest's setup and teardown. A server backend gets a database of its own from
 * PgDatabase::Make; any other backend gets a temporary folder holding fixture.db. direct_ is
 * pointed at whichever exists, so Exec and Scalar reach it without going through the code under
 * test.
 */
#include "test_support/temp_database.h"

#include <stdexcept>

#include "platform/files.h"
#include "platform/process.h"
#include "rtl/sysutils.h"

namespace norvane::test_support {

std::string BackendLabel(Backend backend) {
  switch (backend) {
    case Backend::Native:
      return "NativeSqlite";
    case Backend::NativeWal:
      return "NativeSqliteWal";
    case Backend::Odbc:
      return "OdbcSqlite3";
    case Backend::Pgsql:
      return "Pgsql";
    case Backend::Mssql:
      return "Mssql";
  }
  // Reached only for a value outside the enumerators, since every case returns.
  return "?";
}

bool OnServer(Backend backend) { return backend == Backend::Pgsql || backend == Backend::Mssql; }

ServerDatabase::Kind ServerOf(Backend backend) {
  // Every backend but Mssql maps to PostgreSQL, file backends included; the callers here call it
  // only after OnServer.
  return backend == Backend::Mssql ? ServerDatabase::Kind::kSqlServer
                                   : ServerDatabase::Kind::kPostgreSql;
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return BackendLabel(info.param);
}

bool OdbcSqliteDriverInstalled() { return data::OdbcDriverInstalled("SQLite3"); }

const char* const kNoOdbcSqliteDriver =
    "the SQLite3 ODBC driver is not registered with unixODBC (odbcinst -q -d); install "
    "libsqliteodbc to run the ODBC backend tests";

std::string MixedSqliteUnderWine(Backend backend) {
  // An empty result means the test can run; the text is the skip message.
  if (backend != Backend::Odbc || !platform::RunsUnderWine()) return {};
  return "wine drops the host SQLite3 ODBC driver's fcntl locks on a database file whenever it "
         "closes a descriptor of that file that it opened for the Windows build's own SQLite, "
         "so the two SQLite libraries of this process cannot share a WAL database here (on "
         "Windows both use the same file locks)";
}

std::unique_ptr<data::Backend> OpenBackend(Backend backend, const std::string& path) {
  // Every kind other than Odbc, NativeWal included, opens the file natively, since WAL mode is
  // stored in the file itself.
  if (backend != Backend::Odbc) return data::OpenSqlite(data::SqliteSettings{path, false, 60000});
  return data::OpenOdbc(data::OdbcSettings{"Driver=SQLite3;Database=" + platform::DriverPath(path) +
                                           ";Timeout=60000"});
}

void TempDatabaseTest::SetUp() {
  if (GetParam() == Backend::Odbc && !OdbcSqliteDriverInstalled()) {
    GTEST_SKIP() << kNoOdbcSqliteDriver;
  }
  SetFormatSettings(BrazilianFormatSettings());
  if (OnServer(GetParam())) {
    direct_ = DirectSql();
    std::string why;
    pg_ = PgDatabase::Make(PgContents(), why, ServerOf(GetParam()));
    // When the test is skipped, pg_ is null and direct_ stays empty.
    if (!pg_) GTEST_SKIP() << why;
    direct_ = DirectSql(pg_.get());
    return;
  }
  folder_.emplace("norvane-db-" + CurrentTestName());
  ASSERT_FALSE(folder_->path().empty());
  dir_ = folder_->path().string();
  path_ = folder_->File("fixture.db");
  direct_ = DirectSql(path_);
  // WAL mode is set through the direct connection before any backend opens the file, so every
  // later connection finds it.
  if (GetParam() == Backend::NativeWal) Exec("PRAGMA journal_mode=WAL");
}

void TempDatabaseTest::TearDown() {
  // direct_ is reset first because it holds pg_'s pointer. Only then is the server database
  // dropped, and the folder removed.
  direct_ = DirectSql();
  pg_.reset();
  folder_.reset();
}

std::unique_ptr<data::Backend> TempDatabaseTest::OpenBackendOf(Backend kind) const {
  if (pg_) {
    if (kind != GetParam()) {
      throw std::logic_error("a server's database is reached through its own backend alone");
    }
    return pg_->Open();
  }
  // A file accepts any SQLite kind at path_, so a test can open the same file both natively and
  // through ODBC.
  return test_support::OpenBackend(kind, path_);
}

}  // namespace norvane::test_support
