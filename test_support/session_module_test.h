// A fixture for tests of the session module: a program folder that is also the working
// directory, holding an empty back-office database and the two settings files naming it,
// through the backend under test (native SQLite, ODBC through the SQLite3 driver, or a
// PostgreSQL database of the test's own).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_seam/recording_console.h"
#include "database/server_methods.h"
#include "rtl/sysutils.h"
#include "test_support/program_folder.h"
#include "test_support/sqlite_exec.h"
#include "test_support/temp_database.h"

namespace norvane {

namespace fs = std::filesystem;

using test_support::Backend;
using test_support::BackendName;

// A program folder and working directory holding an empty back-office database and the
// two settings files that name it, through the backend under test, with Brazilian
// regional settings and a recording console. Tests of the session module use it as it is;
// tests of the order service build on it.
class SessionModuleTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Odbc && !test_support::OdbcSqliteDriverInstalled()) {
      GTEST_SKIP() << test_support::kNoOdbcSqliteDriver;
    }
    SetFormatSettings(BrazilianFormatSettings());
    folder_.emplace("norvane-session-" + test_support::CurrentTestName(), GetParam(),
                    test_support::ProgramFolder::Contents::kSchema);
    if (!folder_->skip_reason().empty()) GTEST_SKIP() << folder_->skip_reason();
    ASSERT_FALSE(folder_->dir().empty());
    dir_ = folder_->dir();
    db_ = folder_->database();
  }
  void TearDown() override { folder_.reset(); }

  void WriteConfigurar(const std::vector<std::string>& lines) { folder_->WriteConfigurar(lines); }
  void WriteUdl(const std::string& connection_string) { folder_->WriteUdl(connection_string); }
  // Runs statements on the database directly, never through the code under test.
  void Sql(const std::string& statement) {
    if (folder_->pg() != nullptr) {
      folder_->pg()->Exec(statement);
    } else {
      test_support::Exec(db_, statement);
    }
  }
  std::unique_ptr<TServerMethods1> NewSession() {
    return TServerMethods1::Create({dir_.string(), &console_});
  }

  std::optional<test_support::ProgramFolder> folder_;
  fs::path dir_;
  std::string db_;
  RecordingConsole console_;
};

}  // namespace norvane
