// The native backend and its database file: it never creates one, it names the file in
// every error that concerns the file, and it uses the file it opened or none: a file
// removed, renamed or replaced under it fails the next statement or transaction without
// writing anywhere, in rollback-journal and in WAL mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "dataset/backend.h"
#include "platform/files.h"
#include "rtl/exception.h"
#include "test_support/error_of.h"
#include "test_support/temp_database.h"

namespace norvane::data {
namespace {

namespace fs = std::filesystem;
using test_support::Backend;
using test_support::ErrorOf;

class SqliteFileTest : public test_support::TempDatabaseTest {
 protected:
  void SetUp() override {
    TempDatabaseTest::SetUp();
    if (IsSkipped()) return;
    Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    Exec("INSERT INTO t (v) VALUES ('first')");
  }
  std::string Gone() const {
    return "The database file \"" + path_ +
           "\" was removed or replaced while the server was running; it is opened again when "
           "it is back";
  }
  static long Rows(const std::string& path) {
    return std::stol(test_support::Scalar(path, "SELECT COUNT(*) FROM t"));
  }
};

TEST_P(SqliteFileTest, AMissingFileIsNamedAndNeverCreated) {
  const std::string missing = dir_ + "/nada.db";
  EXPECT_EQ(ErrorOf<EDatabaseUnavailable>([&] { OpenSqlite({missing}); }),
            "Cannot open the database file \"" + missing + "\": No such file or directory");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_P(SqliteFileTest, AFileThatIsNoDatabaseIsNamedAndLosesTheBackend) {
  const std::string garbage = dir_ + "/lixo.db";
  std::ofstream(garbage, std::ios::binary) << std::string(4096, 'x');
  auto db = OpenSqlite({garbage});
  const std::string expected = "Database file \"" + garbage + "\": file is not a database";
  EXPECT_EQ(ErrorOf<EDatabaseUnavailable>([&] { db->Select("SELECT 1 FROM sqlite_master", {}); }),
            expected);
  EXPECT_EQ(db->LostReason(), expected);
  // Lost for good: every statement and transaction raises the same.
  EXPECT_EQ(ErrorOf<EDatabaseUnavailable>([&] { db->Execute("SELECT 1", {}); }), expected);
  EXPECT_EQ(ErrorOf<EDatabaseUnavailable>([&] { db->BeginTransaction(); }), expected);
}

// Moves a database file with its WAL files, as a shop that replaces one must.
void MoveWithWal(const std::string& from, const std::string& to) {
  fs::rename(from, to);
  for (const char* suffix : {"-wal", "-shm"}) {
    if (fs::exists(from + suffix)) fs::rename(from + suffix, to + suffix);
  }
}

TEST_P(SqliteFileTest, AFileRemovedRenamedOrReplacedFailsTheNextCommandAndTakesNoWrite) {
  if (!platform::kOpenFilesCanBeRemoved) {
    GTEST_SKIP() << "the system refuses to remove or rename a database file SQLite holds open";
  }
  struct Case {
    const char* name;
    // Takes the file away from the path; it is kept at `kept` to be put back later.
    std::function<void(const std::string& path, const std::string& kept)> take_away;
    bool file_at_path;  // another file stands at the path meanwhile
  } cases[] = {
      {"removed",
       [](const std::string& p, const std::string& kept) {
         fs::create_hard_link(p, kept);
         fs::remove(p);
       },
       false},
      {"renamed away", [](const std::string& p, const std::string& kept) { fs::rename(p, kept); },
       false},
      {"replaced",
       [](const std::string& p, const std::string& kept) {
         MoveWithWal(p, kept);
         const std::string other = p + ".other";
         test_support::Exec(other, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
         test_support::Exec(other, "INSERT INTO t (v) VALUES ('other')");
         fs::rename(other, p);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each way is tried on a statement outside a transaction, at the start of a transaction
    // and at its commit.
    for (const std::string when : {"statement", "begin", "commit"}) {
      SCOPED_TRACE(when);
      const std::string kept = path_ + ".kept";
      auto db = OpenBackend();
      db->Execute("INSERT INTO t (v) VALUES ('before')", {});
      const long rows = Rows(path_);
      if (when == "commit") {
        db->BeginTransaction();
        db->Execute("INSERT INTO t (v) VALUES ('in the transaction')", {});
      }
      c.take_away(path_, kept);

      std::string error;
      if (when == "statement") {
        error = ErrorOf<EDatabaseUnavailable>(
            [&] { db->Execute("INSERT INTO t (v) VALUES ('after')", {}); });
      } else if (when == "begin") {
        error = ErrorOf<EDatabaseUnavailable>([&] { db->BeginTransaction(); });
      } else {
        error = ErrorOf<EDatabaseUnavailable>([&] { db->Commit(); });
        ASSERT_TRUE(db->InTransaction()) << "a refused commit leaves the transaction to roll back";
        db->Rollback();
      }
      EXPECT_EQ(error, Gone());
      EXPECT_EQ(db->LostReason(), Gone());
      EXPECT_EQ(ErrorOf<EDatabaseUnavailable>([&] { db->Select("SELECT * FROM t", {}); }), Gone());
      db.reset();

      EXPECT_EQ(fs::exists(path_), c.file_at_path) << "a file was made at the path";
      if (c.file_at_path) {
        EXPECT_EQ(Rows(path_), 1) << "written into the new file";
        fs::remove(path_);
      }
      // Back in place, the old file holds what it held, and a new backend uses it.
      MoveWithWal(kept, path_);
      EXPECT_EQ(Rows(path_), rows) << "written into the old file";
      auto again = OpenBackend();
      again->Execute("INSERT INTO t (v) VALUES ('back')", {});
      EXPECT_EQ(Rows(path_), rows + 1);
    }
  }
}

TEST_P(SqliteFileTest, TheFileLeftInPlaceIsUsedAsBefore) {
  auto db = OpenBackend();
  db->BeginTransaction();
  db->Execute("INSERT INTO t (v) VALUES ('a')", {});
  db->Commit();
  db->Execute("INSERT INTO t (v) VALUES ('b')", {});
  EXPECT_EQ(db->Select("SELECT COUNT(*) FROM t", {}).rows.at(0).at(0).Int(), 3);
  EXPECT_EQ(db->LostReason(), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, SqliteFileTest,
                         ::testing::Values(Backend::Native, Backend::NativeWal),
                         test_support::BackendName);

}  // namespace
}  // namespace norvane::data
