// The program's folder as a deployment lays it out, for tests of the session module, the
// order service, the host and the REST service: an embedded database and the two settings
// files that name it (Configurar.txt for the driver connection, Pelko.udl for the data
// link), reached natively or through the SQLite3 ODBC driver. The folder is also the
// working directory while it lives, since the data-link file is read from there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/pg_database.h"
#include "test_support/temp_database.h"
#include "test_support/temp_folder.h"

namespace norvane::test_support {

class ProgramFolder {
 public:
  enum class Contents {
    kSchema,    // every table, no rows
    kDemoData,  // every table with the demo data
  };

  // Makes the folder with its database loja.db and the settings files naming it for
  // `backend` (Native or Odbc), and makes it the working directory. A folder that cannot
  // be made is a (non-fatal) failure of the running test; dir() is then empty. For Pgsql
  // the database is a PostgreSQL database of its own (pg()) named by DriverID=PG and by a
  // data link through MSDASQL; for Mssql a SQL Server database of its own, named by
  // DriverID=ODBC with the connection string and by the same data link; where no server
  // is given or reachable, skip_reason() says why and the folder holds no settings files.
  ProgramFolder(std::string_view prefix, Backend backend, Contents contents);
  // Goes back to the working directory of before and removes the folder.
  ~ProgramFolder();
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  const std::filesystem::path& dir() const { return folder_.path(); }
  const std::string& database() const { return database_; }
  const PgDatabase* pg() const { return pg_.get(); }
  const std::string& skip_reason() const { return skip_reason_; }

  // Configurar.txt with these lines, each ended by CR LF.
  void WriteConfigurar(const std::vector<std::string>& lines) const;
  // Pelko.udl holding this OLE DB connection string.
  void WriteUdl(const std::string& connection_string) const;

 private:
  TempFolder folder_;
  std::string database_;
  std::unique_ptr<PgDatabase> pg_;
  std::string skip_reason_;
  std::filesystem::path old_cwd_;
};

// A test with a program folder of its own holding the demo database on the native backend,
// with Brazilian regional settings: the loopback tests of the host and the REST service.
class DemoProgramFolderTest : public ::testing::Test {
 protected:
  // `prefix` names the folder, before the test's name.
  explicit DemoProgramFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override;
  void TearDown() override { folder_.reset(); }

  std::optional<ProgramFolder> folder_;
  std::filesystem::path dir_;  // the folder
  std::string db_;             // the database in it

 private:
  std::string prefix_;
};

}  // namespace norvane::test_support
