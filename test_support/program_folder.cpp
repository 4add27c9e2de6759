/*
 * Builds a test program folder and its database. The constructor gets either a server database
 * from PgDatabase::Make or an SQLite file made by the demo module. It then writes Configurar.txt
 * and Pelko.udl naming that database, and makes the folder the working directory. The destructor
 * goes back to the earlier directory before the server database is dropped.
 * DemoProgramFolderTest::SetUp makes one such folder per test, on the native backend with demo
 * data.
 */
#include "test_support/program_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "platform/files.h"
#include "rtl/sysutils.h"

namespace norvane::test_support {

namespace fs = std::filesystem;

ProgramFolder::ProgramFolder(std::string_view prefix, Backend backend, Contents contents)
    : folder_(prefix) {
  // An empty path means the folder could not be made. Nothing else is set then, and old_cwd_ stays
  // empty, so the destructor changes no directory.
  if (folder_.path().empty()) return;
  if (OnServer(backend)) {
    // Both folder contents map onto the server's kSchema or kDemoData; kEmpty is never asked for
    // here.
    pg_ = PgDatabase::Make(contents == Contents::kDemoData ? PgDatabase::Contents::kDemoData
                                                           : PgDatabase::Contents::kSchema,
                           skip_reason_, ServerOf(backend));
    // No server: skip_reason_ holds Make's reason, and no settings file is written.
    if (!pg_) return;
    database_ = pg_->name();
    if (backend == Backend::Pgsql) {
      WriteConfigurar({"DriverID=PG", "Server=" + pg_->Server(), "Port=" + pg_->Port(),
                       "Database=" + pg_->name(), "User_Name=" + pg_->User(), "Password="});
    } else {
      // The connection string as given, whatever the driver's own keys for the server.
      WriteConfigurar({"DriverID=ODBC", "ODBCAdvanced=" + pg_->connection_string()});
    }
    WriteUdl("Provider=MSDASQL.1;Extended Properties=\"" + pg_->connection_string() + "\"");
    // Saved before the change so the destructor can return to it; the program reads Pelko.udl from
    // the working directory.
    old_cwd_ = fs::current_path();
    fs::current_path(dir());
    return;
  }
  database_ = folder_.File("loja.db");
  if (contents == Contents::kDemoData) {
    demo::CreateDatabase(database_, true);
  } else {
    demo::ApplySchema(database_);
  }
  // ODBC names the file by the driver's form of the path in both settings files; the native
  // backend takes the path as it is.
  if (backend == Backend::Odbc) {
    const std::string driver_path = platform::DriverPath(database_);
    WriteConfigurar({"DriverID=ODBC", "ODBCDriver=SQLite3", "Database=" + driver_path,
                     "ODBCAdvanced=Timeout=60000"});
    WriteUdl("Provider=MSDASQL.1;Extended Properties=\"Driver=SQLite3;Database=" + driver_path +
             ";Timeout=60000\"");
  } else {
    WriteConfigurar({"DriverID=SQLite", "Database=" + database_});
    WriteSqliteDataLinkFile((dir() / "Pelko.udl").string(), database_);
  }
  old_cwd_ = fs::current_path();
  fs::current_path(dir());
}

ProgramFolder::~ProgramFolder() {
  std::error_code ignored;
  // Errors are ignored because a destructor must not throw, and the earlier directory may no
  // longer exist.
  if (!old_cwd_.empty()) fs::current_path(old_cwd_, ignored);
  pg_.reset();
}

void ProgramFolder::WriteConfigurar(const std::vector<std::string>& lines) const {
  {
    std::ofstream out(dir() / "Configurar.txt", std::ios::binary | std::ios::trunc);
    // Binary mode keeps the stream from translating the CR LF endings, so they are the same on
    // every platform.
    for (const auto& l : lines) out << l << "\r\n";
  }
  // As the operator keeps it: the host warns about a file others can read.
  fs::permissions(dir() / "Configurar.txt", fs::perms::owner_read | fs::perms::owner_write);
}

void ProgramFolder::WriteUdl(const std::string& connection_string) const {
  std::ofstream out(dir() / "Pelko.udl", std::ios::binary | std::ios::trunc);
  out << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
      << connection_string << "\r\n";
}

void DemoProgramFolderTest::SetUp() {
  SetFormatSettings(BrazilianFormatSettings());
  folder_.emplace(prefix_ + "-" + CurrentTestName(), Backend::Native,
                  ProgramFolder::Contents::kDemoData);
  ASSERT_FALSE(folder_->dir().empty());
  dir_ = folder_->dir();
  db_ = folder_->database();
}

}  // namespace norvane::test_support
