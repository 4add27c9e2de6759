// norvane-cli add-resend-table, run as a process: it adds the server's table of answers and
// its indexes to an existing database, and nothing else.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <string>

#include "database/demo/demo_database.h"
#include "test_support/sqlite_exec.h"
#include "test_support/temp_database.h"
#include "test_support/temp_folder.h"

namespace norvane {
namespace {

// status is the tool's exit code, or -1 when the pipe could not be opened or the process did not
// exit normally; out holds standard output and standard error mixed together.
struct CliRun {
  int status = -1;
  std::string out;
};

// The arguments are pasted into a shell command as they stand, so callers must quote anything that
// holds spaces or shell characters themselves, as the --sqlite and --odbc targets below do.
CliRun Cli(const std::string& arguments) {
  CliRun run;
  const std::string command = std::string(NORVANE_CLI) + " " + arguments + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  const int status = ::pclose(pipe);
  // A process ended by a signal has no exit code, so it reports -1, which no case expects.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The search resumes one character past each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// Every object of the database: type and name.
std::set<std::string> Objects(const std::string& path) {
  std::set<std::string> objects;
  // Rows gives each column as an optional, and value_or turns a NULL into an empty name.
  for (const auto& row : test_support::Rows(path, "SELECT type, name FROM sqlite_master")) {
    objects.insert(row[0].value_or("") + " " + row[1].value_or(""));
  }
  return objects;
}

// Each run must print exactly one table (NorvaneReenvio) and two indexes, with the answer column
// typed for the dialect; SQL Server's script ends each of its three statements with a GO line and
// SQLite's has none.
TEST(AddResendTableTest, PrintsTheTableAndItsIndexesOnly) {
  struct Case {
    const char* arguments;
    const char* text_type;
    size_t batches;  // "GO" lines
  } cases[] = {
      {"--print", "nvarchar(max)", 3},
      {"--print --dialect mssql", "nvarchar(max)", 3},
      {"--print --dialect sqlite", "TEXT", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Without --dialect the tool prints SQL Server's script, so the first two cases must print the
    // same thing.
    const CliRun run = Cli(std::string("add-resend-table ") + c.arguments);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Occurrences(run.out, "CREATE TABLE"), 1u) << run.out;
    EXPECT_EQ(Occurrences(run.out, "CREATE TABLE \"NorvaneReenvio\""), 1u);
    EXPECT_EQ(Occurrences(run.out, "CREATE INDEX"), 2u);
    EXPECT_EQ(Occurrences(run.out, "\"Resposta\" " + std::string(c.text_type)), 1u) << run.out;
    EXPECT_EQ(Occurrences(run.out, "GO\n"), c.batches);
  }
  // An unknown dialect is an argument error, which the tool reports with its usage text and exit
  // status 2.
  const CliRun bad = Cli("add-resend-table --print --dialect oracle");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("--dialect mssql|sqlite"), std::string::npos) << bad.out;
}

TEST(AddResendTableTest, AddsOnlyItsTableToADatabaseThatPredatesIt) {
  struct Case {
    const char* name;
    bool odbc;
  } cases[] = {{"sqlite file", false}, {"odbc", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where no SQLite ODBC driver is installed the ODBC case is skipped with a printed note rather
    // than failed.
    if (c.odbc && !test_support::OdbcSqliteDriverInstalled()) {
      std::printf("%s\n", test_support::kNoOdbcSqliteDriver);
      continue;
    }
    test_support::TempFolder folder("norvane-add-resend");
    const std::string db = folder.path() / "loja.db";
    demo::CreateDatabase(db, true);
    // The demo database already has the table, so it is dropped here to stand for a database made
    // before the table existed.
    test_support::Exec(db, "DROP TABLE NorvaneReenvio");
    const std::set<std::string> before = Objects(db);
    // The sales count is taken before the run so that it can show the tool left the existing rows
    // alone.
    const std::string sales = test_support::Scalar(db, "SELECT COUNT(*) FROM Venda");
    const std::string target =
        c.odbc ? "--odbc 'Driver=SQLite3;Database=" + db + "'" : "--sqlite '" + db + "'";

    const CliRun run = Cli("add-resend-table " + target);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("added the table NorvaneReenvio"), std::string::npos) << run.out;
    std::set<std::string> added;
    for (const std::string& o : Objects(db)) {
      if (before.count(o) == 0) added.insert(o);
    }
    const std::set<std::string> expected = {"table NorvaneReenvio",
                                            "index ix_NorvaneReenvio_Resumo",
                                            "index ix_NorvaneReenvio_Momento"};
    EXPECT_EQ(added, expected);
    // Together with the check on the added set, a size of exactly three more proves that no object
    // was dropped or renamed.
    EXPECT_EQ(Objects(db).size(), before.size() + 3) << "nothing dropped or changed";
    EXPECT_EQ(test_support::Scalar(db, "SELECT COUNT(*) FROM Venda"), sales);

    // A second run against the same database must find the table and change nothing, still exiting
    // with 0.
    const CliRun again = Cli("add-resend-table " + target);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("already has the table NorvaneReenvio: nothing changed"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(Objects(db).size(), before.size() + 3);
  }
  // A missing file makes the tool throw, and its top level reports that with exit status 1.
  const CliRun missing = Cli("add-resend-table --sqlite /nonexistent/loja.db");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("No database file /nonexistent/loja.db"), std::string::npos)
      << missing.out;
}

}  // namespace
}  // namespace norvane
