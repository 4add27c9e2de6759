// A fixture for tests of the session module: a program folder that is also the working
// directory, holding an empty back-office database and the two settings files naming it,
// through the backend under test (native SQLite, or ODBC through the SQLite3 driver).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "console_seam/recording_console.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "database/server_methods.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace fs = std::filesystem;

enum class Backend { Native, Odbc };

// A program folder and working directory holding an empty back-office database and the
// two settings files that name it, through the backend under test, with Brazilian
// regional settings and a recording console. Tests of the session module use it as it is;
// tests of the order service build on it.
class SessionModuleTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Odbc && !data::OdbcDriverInstalled("SQLite3")) {
      GTEST_SKIP() << "the SQLite3 ODBC driver is not registered (Debian package libsqliteodbc)";
    }
    SetFormatSettings(BrazilianFormatSettings());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ =
        fs::temp_directory_path() / ("norvane-session-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "loja.db").string();
    demo::ApplySchema(db_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    if (GetParam() == Backend::Native) {
      WriteConfigurar({"DriverID=SQLite", "Database=" + db_});
      WriteSqliteDataLinkFile((dir_ / "Pelko.udl").string(), db_);
    } else {
      WriteConfigurar(
          {"DriverID=ODBC", "ODBCDriver=SQLite3", "Database=" + db_, "ODBCAdvanced=Timeout=60000"});
      WriteUdl("Provider=MSDASQL.1;Extended Properties=\"Driver=SQLite3;Database=" + db_ +
               ";Timeout=60000\"");
    }
  }
  void TearDown() override {
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void WriteConfigurar(const std::vector<std::string>& lines) {
    std::ofstream out(dir_ / "Configurar.txt", std::ios::binary | std::ios::trunc);
    for (const auto& l : lines) out << l << "\r\n";
  }
  void WriteUdl(const std::string& connection_string) {
    std::ofstream out(dir_ / "Pelko.udl", std::ios::binary | std::ios::trunc);
    out << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
        << connection_string << "\r\n";
  }
  // Runs statements on the database directly, never through the code under test.
  void Sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 60000);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message << "\n" << statement;
  }
  std::unique_ptr<TServerMethods1> NewSession() {
    return TServerMethods1::Create({dir_.string(), &console_});
  }

  fs::path dir_, old_cwd_;
  std::string db_;
  RecordingConsole console_;
};

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& p) {
  return p.param == Backend::Native ? "NativeSqlite" : "OdbcSqlite3";
}

}  // namespace norvane
