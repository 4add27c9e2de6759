// Native SQLite backend. One sqlite3 handle per backend, opened without SQLite's own mutex:
// the owning connection is used by one thread at a time.
//
// Statements are prepared once per text and kept in a bounded cache of the connection, with
// the description of their result columns. sqlite3_prepare_v2 statements prepare themselves
// again when the schema changes; the description is then read again as well.
#include <sqlite3.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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

// How many prepared statements a connection keeps. The order service runs about twenty
// distinct texts per order; the rest of the room serves the catalogue methods.
constexpr size_t kStatementCacheSize = 64;

// A prepared statement with what is read from it once.
struct CachedStatement {
  std::string sql;
  Stmt stmt;
  bool in_use = false;  // handed out and not yet given back: never handed out twice
  // The result columns, valid while the statement's re-prepare count equals described_at.
  bool described = false;
  int described_at = 0;
  std::vector<ResultColumn> columns;
};

// Prepared statements of one connection by their exact text, least recently used evicted
// first. A statement is reset and its bindings cleared when it is given back, so a cached
// statement holds no lock and no parameter value between uses.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement of this text, unless it is in use or absent.
  CachedStatement* Take(const std::string& sql) {
    const auto found = index_.find(sql);
    if (found == index_.end() || found->second->in_use) return nullptr;
    lru_.splice(lru_.begin(), lru_, found->second);
    lru_.front().in_use = true;
    return &lru_.front();
  }

  bool Contains(const std::string& sql) const { return index_.contains(sql); }

  // Keeps a freshly prepared statement (in use) and evicts beyond the bound; the text must
  // not be cached yet.
  CachedStatement* Add(std::string sql, Stmt stmt) {
    while (lru_.size() >= kStatementCacheSize && EvictOne()) {
    }
    lru_.emplace_front();
    CachedStatement& entry = lru_.front();
    entry.sql = std::move(sql);
    entry.stmt = std::move(stmt);
    entry.in_use = true;
    index_.emplace(entry.sql, lru_.begin());
    return &entry;
  }

  static void GiveBack(CachedStatement& entry) {
    sqlite3_reset(entry.stmt.get());
    sqlite3_clear_bindings(entry.stmt.get());
    entry.in_use = false;
  }

  void Clear() {
    index_.clear();
    lru_.clear();  // finalizes
  }

 private:
  // Finalizes the least recently used statement that is not in use; false when every one is.
  bool EvictOne() {
    for (auto it = lru_.end(); it != lru_.begin();) {
      --it;
      if (it->in_use) continue;
      index_.erase(it->sql);
      lru_.erase(it);
      return true;
    }
    return false;
  }

  std::list<CachedStatement> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<CachedStatement>::iterator> index_;
};

// A statement lent for one run: a cached one, or (when the cached one of the same text is in
// use) one of its own that is finalized afterwards. Giving it back resets it whatever way the
// run ended.
class Lease {
 public:
  explicit Lease(CachedStatement* cached) : entry_(cached) {}
  explicit Lease(std::unique_ptr<CachedStatement> own) : own_(std::move(own)), entry_(own_.get()) {}
  Lease(Lease&& other) noexcept
      : own_(std::move(other.own_)), entry_(std::exchange(other.entry_, nullptr)) {}
  ~Lease() {
    if (entry_ != nullptr && !own_) StatementCache::GiveBack(*entry_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(Lease&&) = delete;

  CachedStatement& entry() { return *entry_; }
  sqlite3_stmt* get() { return entry_->stmt.get(); }

 private:
  std::unique_ptr<CachedStatement> own_;
  CachedStatement* entry_;
};

class SqliteBackend final : public Backend {
 public:
  explicit SqliteBackend(sqlite3* db) : db_(db) {}
  ~SqliteBackend() override {
    cache_.Clear();
    sqlite3_close_v2(db_);
  }
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  Dialect dialect() const override { return Dialect::Sqlite; }

  ResultSet Select(const std::string& sql, const std::vector<Variant>& params) override {
    Lease lease = Prepare(sql, params);
    sqlite3_stmt* stmt = lease.get();
    ResultSet result;
    // The first step comes before the columns are described: a statement whose schema
    // changed prepares itself again in it, and may then have other columns.
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail();
    result.columns = Describe(lease.entry());
    const int count = static_cast<int>(result.columns.size());
    while (rc == SQLITE_ROW) {
      std::vector<Variant> row;
      row.reserve(static_cast<size_t>(count));
      for (int c = 0; c < count; ++c) {
        Variant v = ReadColumn(stmt, c);
        const ResultColumn& col = result.columns[static_cast<size_t>(c)];
        row.push_back(col.type_known ? CoerceToType(std::move(v), col.type) : std::move(v));
      }
      result.rows.push_back(std::move(row));
      rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail();
    }
    return result;
  }

  int64_t Execute(const std::string& sql, const std::vector<Variant>& params) override {
    Lease lease = Prepare(sql, params);
    int rc;
    while ((rc = sqlite3_step(lease.get())) == SQLITE_ROW) {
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
  void ReleaseMemory() override { sqlite3_db_release_memory(db_); }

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

  // A statement of this text with the parameters bound: the cached one when it is free,
  // else a fresh one (kept in the cache unless a statement of the text is in use).
  Lease Prepare(const std::string& sql, const std::vector<Variant>& params) {
    CachedStatement* cached = cache_.Take(sql);
    std::unique_ptr<CachedStatement> own;
    if (cached == nullptr) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
          SQLITE_OK) {
        Fail();
      }
      if (raw == nullptr) throw EDatabaseError("Empty statement");
      Stmt stmt(raw);
      if (cache_.Contains(sql)) {
        own = std::make_unique<CachedStatement>();
        own->sql = sql;
        own->stmt = std::move(stmt);
        own->in_use = true;
      } else {
        cached = cache_.Add(sql, std::move(stmt));
      }
    }
    Lease lease = own ? Lease(std::move(own)) : Lease(cached);
    sqlite3_stmt* stmt = lease.get();
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size())) {
      throw EDatabaseError("Statement expects " + std::to_string(expected) +
                           " parameters, got " + std::to_string(params.size()));
    }
    for (size_t i = 0; i < params.size(); ++i) Bind(stmt, static_cast<int>(i) + 1, params[i]);
    return lease;
  }

  // The result columns of a statement that has been stepped once; read from the statement
  // only when it was never described or has prepared itself again since.
  const std::vector<ResultColumn>& Describe(CachedStatement& entry) {
    sqlite3_stmt* stmt = entry.stmt.get();
    const int reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (entry.described && entry.described_at == reprepared) return entry.columns;
    entry.columns.clear();
    const int count = sqlite3_column_count(stmt);
    entry.columns.reserve(static_cast<size_t>(count));
    for (int c = 0; c < count; ++c) {
      ResultColumn col = MapSqliteDeclType(sqlite3_column_decltype(stmt, c));
      const char* name = sqlite3_column_name(stmt, c);
      col.name = name != nullptr ? name : "";
      if (col.type == FieldType::Integer && IsAutoIncrement(stmt, c)) {
        col.type = FieldType::Identity;
      }
      entry.columns.push_back(std::move(col));
    }
    entry.described = true;
    entry.described_at = reprepared;
    return entry.columns;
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
  StatementCache cache_;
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
