// Native SQLite backend. One sqlite3 handle per backend, opened without SQLite's own mutex:
// the owning connection is used by one thread at a time.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "dataset/backend.h"
#include "dataset/convert.h"
#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace norvane::data {
namespace {

sqlite3_destructor_type Transient() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
  return SQLITE_TRANSIENT;
#pragma GCC diagnostic pop
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

class SqliteBackend final : public Backend {
 public:
  explicit SqliteBackend(sqlite3* db) : db_(db) {}
  ~SqliteBackend() override { sqlite3_close_v2(db_); }
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  Dialect dialect() const override { return Dialect::Sqlite; }

  ResultSet Select(const std::string& sql, const std::vector<Variant>& params) override {
    Stmt stmt = Prepare(sql, params);
    ResultSet result;
    const int count = sqlite3_column_count(stmt.get());
    for (int c = 0; c < count; ++c) {
      ResultColumn col = MapSqliteDeclType(sqlite3_column_decltype(stmt.get(), c));
      const char* name = sqlite3_column_name(stmt.get(), c);
      col.name = name != nullptr ? name : "";
      if (col.type == FieldType::Integer && IsAutoIncrement(stmt.get(), c)) {
        col.type = FieldType::Identity;
      }
      result.columns.push_back(std::move(col));
    }
    while (true) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) Fail();
      std::vector<Variant> row;
      row.reserve(static_cast<size_t>(count));
      for (int c = 0; c < count; ++c) {
        Variant v = ReadColumn(stmt.get(), c);
        const ResultColumn& col = result.columns[static_cast<size_t>(c)];
        row.push_back(col.type_known ? CoerceToType(v, col.type) : std::move(v));
      }
      result.rows.push_back(std::move(row));
    }
    return result;
  }

  int64_t Execute(const std::string& sql, const std::vector<Variant>& params) override {
    Stmt stmt = Prepare(sql, params);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) Fail();
    return sqlite3_changes64(db_);
  }

  int64_t ExecuteInsert(const std::string& sql, const std::vector<Variant>& params) override {
    Execute(sql, params);
    return sqlite3_last_insert_rowid(db_);
  }

  void BeginTransaction() override {
    Run("BEGIN IMMEDIATE");
    in_transaction_ = true;
  }
  void Commit() override {
    Run("COMMIT");
    in_transaction_ = false;
  }
  void Rollback() override {
    in_transaction_ = false;
    Run("ROLLBACK");
  }
  bool InTransaction() const override { return in_transaction_; }

 private:
  [[noreturn]] void Fail() const { throw EDatabaseError(sqlite3_errmsg(db_)); }

  void Run(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string message = err != nullptr ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw EDatabaseError(message);
    }
  }

  Stmt Prepare(const std::string& sql, const std::vector<Variant>& params) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      Fail();
    }
    if (raw == nullptr) throw EDatabaseError("Empty statement");
    Stmt stmt(raw);
    const int expected = sqlite3_bind_parameter_count(raw);
    if (expected != static_cast<int>(params.size())) {
      throw EDatabaseError("Statement expects " + std::to_string(expected) +
                           " parameters, got " + std::to_string(params.size()));
    }
    for (size_t i = 0; i < params.size(); ++i) Bind(raw, static_cast<int>(i) + 1, params[i]);
    return stmt;
  }

  void Bind(sqlite3_stmt* stmt, int index, const Variant& v) {
    int rc = SQLITE_OK;
    if (v.IsNull()) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (v.IsInt()) {
      rc = sqlite3_bind_int64(stmt, index, v.Int());
    } else if (v.IsDouble()) {
      rc = sqlite3_bind_double(stmt, index, v.Double());
    } else if (v.IsText()) {
      const std::string text = Utf8(v.Text());
      rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), Transient(), SQLITE_UTF8);
    } else if (v.IsDateTime()) {
      const std::string text = SqliteDateTimeText(v.DateTime());
      rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), Transient(), SQLITE_UTF8);
    } else if (v.IsBytes()) {
      const std::string& data = v.Blob().data;
      rc = sqlite3_bind_blob64(stmt, index, data.data(), data.size(), Transient());
    }
    if (rc != SQLITE_OK) Fail();
  }

  static Variant ReadColumn(sqlite3_stmt* stmt, int c) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER:
        return Variant(static_cast<int64_t>(sqlite3_column_int64(stmt, c)));
      case SQLITE_FLOAT:
        return Variant(sqlite3_column_double(stmt, c));
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        const int bytes = sqlite3_column_bytes(stmt, c);
        return Variant(U(std::string_view(text, static_cast<size_t>(bytes))));
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, c));
        const int bytes = sqlite3_column_bytes(stmt, c);
        return Variant(Bytes{std::string(data == nullptr ? "" : data,
                                         data == nullptr ? 0 : static_cast<size_t>(bytes))});
      }
      default:
        return Variant();
    }
  }

  // Whether a result column comes straight from a table column declared AUTOINCREMENT.
  bool IsAutoIncrement(sqlite3_stmt* stmt, int c) const {
    const char* db = sqlite3_column_database_name(stmt, c);
    const char* table = sqlite3_column_table_name(stmt, c);
    const char* origin = sqlite3_column_origin_name(stmt, c);
    if (table == nullptr || origin == nullptr) return false;
    int not_null = 0, primary_key = 0, autoinc = 0;
    if (sqlite3_table_column_metadata(db_, db, table, origin, nullptr, nullptr, &not_null,
                                      &primary_key, &autoinc) != SQLITE_OK) {
      return false;
    }
    return autoinc != 0;
  }

  sqlite3* db_;
  bool in_transaction_ = false;
};

}  // namespace

std::unique_ptr<Backend> OpenSqlite(const SqliteSettings& settings) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (settings.create) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(settings.path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw EDatabaseError(message);
  }
  sqlite3_busy_timeout(db, settings.busy_timeout_ms);
  sqlite3_extended_result_codes(db, 1);
  return std::make_unique<SqliteBackend>(db);
}

}  // namespace norvane::data
