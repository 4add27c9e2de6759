/*
 * Thin helpers over the SQLite C API. Each call opens the file through Open, which reports a
 * failed open as a test failure and sets a 60 s busy timeout. The call then does its work, and the
 * Db handle closes the connection on return. Exec fails the test fatally; the others fail it
 * non-fatally and return what they have.
 */
#include "test_support/sqlite_exec.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

namespace norvane::test_support {
namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

// An open connection, or null after a failure of the running test.
Db Open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(path.c_str(), &raw);
  // Wrapped before rc is checked, because sqlite3_open can return a handle even when it fails, and
  // that handle must still be closed.
  Db db(raw);
  if (rc != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(raw);
    return nullptr;
  }
  // On a locked file, calls wait up to 60000 ms instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 60000);
  return db;
}

}  // namespace

void Exec(const std::string& path, const std::string& sql) {
  Db db = Open(path);
  // An ASSERT in a void function returns from Exec and marks the test as fatally failed.
  ASSERT_NE(db, nullptr);
  char* err = nullptr;
  const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free so that it outlives err; freeing null does nothing.
  const std::string message = err != nullptr ? err : "";
  sqlite3_free(err);
  ASSERT_EQ(rc, SQLITE_OK) << message << "\n" << sql;
}

int64_t ExecInsert(const std::string& path, const std::string& sql) {
  Db db = Open(path);
  if (db == nullptr) return 0;
  char* err = nullptr;
  const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << "\n" << sql;
  sqlite3_free(err);
  // Read even after a failed insert; on this fresh connection, with no successful insert, it is 0.
  return sqlite3_last_insert_rowid(db.get());
}

std::vector<SqlRow> Rows(const std::string& path, const std::string& query) {
  std::vector<SqlRow> rows;
  Db db = Open(path);
  if (db == nullptr) return rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), query.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db.get()) << "\n" << query;
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    SqlRow row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back(std::nullopt);
      } else {
        // SQLite gives every non-null value as text; nulls become nullopt, so they differ from
        // empty text.
        row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
      }
    }
    rows.push_back(std::move(row));
  }
  // The loop stops at SQLITE_DONE or at an error; rows read before an error are still returned.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db.get()) << "\n" << query;
  sqlite3_finalize(stmt);
  return rows;
}

std::string Scalar(const std::string& path, const std::string& query) {
  const std::vector<SqlRow> rows = Rows(path, query);
  // A statement with no columns also counts as no row.
  if (rows.empty() || rows[0].empty()) return "<no row>";
  return rows[0][0].value_or("<null>");
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    // Each single quote is doubled, so it's becomes 'it''s'.
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

}  // namespace norvane::test_support
