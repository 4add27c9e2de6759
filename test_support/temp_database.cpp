#include "test_support/temp_database.h"

#include "platform/files.h"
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
  }
  return "?";
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return BackendLabel(info.param);
}

bool OdbcSqliteDriverInstalled() { return data::OdbcDriverInstalled("SQLite3"); }

const char* const kNoOdbcSqliteDriver =
    "the SQLite3 ODBC driver is not registered with unixODBC (odbcinst -q -d); install "
    "libsqliteodbc to run the ODBC backend tests";

std::unique_ptr<data::Backend> OpenBackend(Backend backend, const std::string& path) {
  if (backend != Backend::Odbc) return data::OpenSqlite(data::SqliteSettings{path, false, 60000});
  return data::OpenOdbc(data::OdbcSettings{"Driver=SQLite3;Database=" + platform::DriverPath(path) +
                                           ";Timeout=60000"});
}

void TempDatabaseTest::SetUp() {
  if (GetParam() == Backend::Pgsql) {
    GTEST_SKIP() << "a temporary SQLite file has no PostgreSQL form";
  }
  if (GetParam() == Backend::Odbc && !OdbcSqliteDriverInstalled()) {
    GTEST_SKIP() << kNoOdbcSqliteDriver;
  }
  SetFormatSettings(BrazilianFormatSettings());
  folder_.emplace("norvane-db-" + CurrentTestName());
  ASSERT_FALSE(folder_->path().empty());
  dir_ = folder_->path().string();
  path_ = folder_->File("fixture.db");
  if (GetParam() == Backend::NativeWal) Exec("PRAGMA journal_mode=WAL");
}

void TempDatabaseTest::TearDown() { folder_.reset(); }

}  // namespace norvane::test_support
