// Native SQLite backend. One sqlite3 handle per backend, opened without SQLite's own mutex:
// the owning connection is used by one thread at a time.
//
// Statements are prepared once per text and kept in a bounded cache of the connection, with
// the description of their result columns. sqlite3_prepare_v2 statements prepare themselves
// again when the schema changes; the description is then read again as well.
//
// Cursors on a database in WAL mode read their rows as they are asked for. A statement that
// stands on a row holds the connection's read transaction: the rows it has left, and a count
// of them, come from the snapshot it started in, and in WAL mode it keeps no other connection
// waiting. Before this connection runs any other statement, its cursors read in the rows they
// have left and reset their statements, so that the statement sees what others committed
// meanwhile and writes never meet a half-read result. In the other journal modes a reader
// holds a lock that writers of other connections wait for, so there a cursor's rows are read
// whole when it is opened.
//
// A cursor of a statement whose column description still fits the schema (its schema cookie
// is the one the description was made under) is handed out before its first step. The
// connection's read transaction is then held for it by a statement that read the cookie and
// stands on its row, so the cursor's rows and their count still come from the moment it was
// opened; its first step comes when a row is first asked for, and never when the rows are
// only counted.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "dataset/backend.h"
#include "dataset/convert.h"
#include "dataset/write_queue.h"
#include "platform/files.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"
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

// A cursor on a large statement whose rest is at most this many rows reads them in when its
// connection goes idle, so that the statement can be let go.
constexpr int64_t kIdleReadInRows = 256;
// How many prepared statements a connection keeps. The order service runs about twenty
// distinct texts per order; the rest of the room serves the catalogue methods.
constexpr size_t kStatementCacheSize = 64;
// SQLite's own threshold for checkpointing the WAL after a commit, in pages.
constexpr int kAutoCheckpointPages = 1000;
// A statement holding more memory than this is not kept while the connection sits idle.
constexpr int kIdleStatementBytes = 16 * 1024;

// A prepared statement with what is read from it once.
struct CachedStatement {
  std::string sql;
  Stmt stmt;
  bool in_use = false;  // handed out and not yet given back: never handed out twice
  // The result columns, valid while the statement's re-prepare count equals described_at.
  bool described = false;
  int described_at = 0;
  std::vector<ResultColumn> columns;
  uint64_t columns_version = 0;  // NewColumnsVersion() of this description
  // The database's schema cookie the description was made under; -1 when not known. While
  // the cookie stays the same the statement cannot prepare itself again with other columns.
  int64_t described_cookie = -1;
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

  // Finalizes the statements not in use that hold more than `bytes` of memory each (the
  // statements over wide tables: each result column keeps its names and declared type).
  void DropLarge(int bytes) {
    for (auto it = lru_.begin(); it != lru_.end();) {
      if (!it->in_use &&
          sqlite3_stmt_status(it->stmt.get(), SQLITE_STMTSTATUS_MEMUSED, 0) > bytes) {
        index_.erase(it->sql);
        it = lru_.erase(it);
      } else {
        ++it;
      }
    }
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
  const CachedStatement& entry() const { return *entry_; }
  // Whether the statement is a cached one, which GiveBack returns to the cache now.
  bool Cached() const { return entry_ != nullptr && !own_; }
  void GiveBack() {
    if (!Cached()) return;
    StatementCache::GiveBack(*entry_);
    entry_ = nullptr;
  }
  sqlite3_stmt* get() { return entry_->stmt.get(); }

 private:
  std::unique_ptr<CachedStatement> own_;
  CachedStatement* entry_;
};

// A value in the column's type when the type is known. A value whose storage class is
// already the column's type is built as it is; only the others go through CoerceToType.
// `data`: the bytes of a text (UTF-8) or blob; null for an empty blob.
Variant MakeValue(int storage, int64_t integer, double real, const char* data, size_t bytes,
                  const ResultColumn& column) {
  const bool known = column.type_known;
  const FieldType type = column.type;
  switch (storage) {
    case SQLITE_INTEGER: {
      if (!known || type == FieldType::Integer || type == FieldType::Identity) {
        return Variant(integer);
      }
      return CoerceToType(Variant(integer), type);
    }
    case SQLITE_FLOAT: {
      if (!known ||
          (IsNumericType(type) && type != FieldType::Integer && type != FieldType::Identity)) {
        return Variant(real);
      }
      return CoerceToType(Variant(real), type);
    }
    case SQLITE_TEXT: {
      const std::string_view utf8(data, bytes);
      if (!known || IsTextType(type)) return Variant(U(utf8));
      // A date and time kept as text is read from the database's own bytes, not from a
      // text value made only to be parsed; text that is no date stays text.
      if (type == FieldType::DateTime) {
        if (const std::optional<TDateTime> at = ParseSqliteDateTime(utf8)) return Variant(*at);
        return Variant(U(utf8));
      }
      return CoerceToType(Variant(U(utf8)), type);
    }
    case SQLITE_BLOB: {
      Variant v(Bytes{std::string(data == nullptr ? "" : data, data == nullptr ? 0 : bytes)});
      if (!known || type == FieldType::Binary) return v;
      return CoerceToType(std::move(v), type);
    }
    default:
      return Variant();
  }
}

// Column c of the row the statement stands on, in the column's type when it is known.
Variant ReadValue(sqlite3_stmt* stmt, int c, const ResultColumn& column) {
  const int storage = sqlite3_column_type(stmt, c);
  switch (storage) {
    case SQLITE_INTEGER:
      return MakeValue(storage, static_cast<int64_t>(sqlite3_column_int64(stmt, c)), 0, nullptr, 0,
                       column);
    case SQLITE_FLOAT:
      return MakeValue(storage, 0, sqlite3_column_double(stmt, c), nullptr, 0, column);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      const int bytes = sqlite3_column_bytes(stmt, c);
      return MakeValue(storage, 0, 0, text, static_cast<size_t>(bytes), column);
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, c));
      const int bytes = sqlite3_column_bytes(stmt, c);
      return MakeValue(storage, 0, 0, data, static_cast<size_t>(bytes), column);
    }
    default:
      return Variant();
  }
}

// A row read in: its columns as SQLite held them, packed into one buffer. A value is made
// (converted to UTF-16, parsed as a date) only when the row is read, so rows read in and
// never reached cost a copy of their bytes. The buffer begins with the offset of each
// column's record; a record is its storage class (one byte), then an integer or a real (8
// bytes), or the length (4 bytes) and bytes of a text or blob, or nothing for a null. A wide
// row of mostly nulls (a sale has 162 columns) takes some 5 bytes a column.
class RawRow {
 public:
  static RawRow Read(sqlite3_stmt* stmt, size_t count) {
    // The size first, so that the buffer is taken once and holds nothing unused.
    size_t size = count * sizeof(uint32_t);
    for (size_t c = 0; c < count; ++c) {
      const int i = static_cast<int>(c);
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
          size += 1 + 8;
          break;
        case SQLITE_TEXT:
        case SQLITE_BLOB:
          size += 1 + sizeof(uint32_t) + static_cast<size_t>(sqlite3_column_bytes(stmt, i));
          break;
        default:
          size += 1;
          break;
      }
    }
    RawRow row;
    row.data_.resize(size);
    char* out = row.data_.data();
    size_t at = count * sizeof(uint32_t);
    for (size_t c = 0; c < count; ++c) {
      const int i = static_cast<int>(c);
      const auto offset = static_cast<uint32_t>(at);
      std::memcpy(out + c * sizeof(uint32_t), &offset, sizeof offset);
      const int storage = sqlite3_column_type(stmt, i);
      out[at++] = static_cast<char>(storage);
      switch (storage) {
        case SQLITE_INTEGER: {
          const auto integer = static_cast<int64_t>(sqlite3_column_int64(stmt, i));
          std::memcpy(out + at, &integer, 8);
          at += 8;
          break;
        }
        case SQLITE_FLOAT: {
          const double real = sqlite3_column_double(stmt, i);
          std::memcpy(out + at, &real, 8);
          at += 8;
          break;
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          const void* bytes = storage == SQLITE_TEXT
                                  ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                  : sqlite3_column_blob(stmt, i);
          const auto length = static_cast<uint32_t>(sqlite3_column_bytes(stmt, i));
          std::memcpy(out + at, &length, sizeof length);
          at += sizeof length;
          if (bytes != nullptr && length > 0) std::memcpy(out + at, bytes, length);
          at += length;
          break;
        }
        default:
          break;
      }
    }
    return row;
  }

  Variant Value(size_t c, const ResultColumn& column) const {
    const char* in = data_.data();
    uint32_t at = 0;
    std::memcpy(&at, in + c * sizeof(uint32_t), sizeof at);
    const int storage = static_cast<unsigned char>(in[at++]);
    switch (storage) {
      case SQLITE_INTEGER: {
        int64_t integer = 0;
        std::memcpy(&integer, in + at, 8);
        return MakeValue(storage, integer, 0, nullptr, 0, column);
      }
      case SQLITE_FLOAT: {
        double real = 0;
        std::memcpy(&real, in + at, 8);
        return MakeValue(storage, 0, real, nullptr, 0, column);
      }
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        uint32_t length = 0;
        std::memcpy(&length, in + at, sizeof length);
        return MakeValue(storage, 0, 0, in + at + sizeof length, length, column);
      }
      default:
        return Variant();
    }
  }

 private:
  std::string data_;
};

// Result codes that say the database file itself cannot be used, whatever the statement.
bool IsFileFault(int code) {
  switch (code & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

// A database file's identity: the same path may come to name another file.
using FileIdentity = platform::FileId;

// Whether a statement text mentions the journal mode (and may have changed it), in any case.
// Only the underscores of the text are visited (found with memchr): the UPDATE of a wide row
// runs to thousands of characters and has few.
bool MentionsJournalMode(const std::string& sql) {
  static constexpr std::string_view kWord = "journal_mode";
  static constexpr size_t kUnderscore = kWord.find('_');
  const std::string_view text = sql;
  for (size_t at = text.find('_', kUnderscore); at != std::string_view::npos;
       at = text.find('_', at + 1)) {
    const size_t start = at - kUnderscore;
    if (start + kWord.size() > text.size()) return false;
    const std::string_view candidate = text.substr(start, kWord.size());
    if (std::equal(candidate.begin(), candidate.end(), kWord.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return true;
    }
  }
  return false;
}

class SqliteBackend;

// A statement whose rows are read as they are asked for (see the top of this file). It keeps
// its lease for its whole life, so its column description stays put; once its rows are all
// read, or read in, the statement is reset and holds nothing in the database.
class SqliteCursor final : public Cursor {
 public:
  // A statement stepped once: on its first row, or done.
  SqliteCursor(SqliteBackend& backend, Lease lease, bool on_first_row, std::string sql,
               std::vector<Variant> params);
  // A statement not stepped yet, whose snapshot the backend holds for it (one hold, which
  // the cursor gives back once it has stepped or is done).
  struct NotStepped {};
  SqliteCursor(SqliteBackend& backend, Lease lease, NotStepped, std::string sql,
               std::vector<Variant> params);
  ~SqliteCursor() override;
  SqliteCursor(const SqliteCursor&) = delete;
  SqliteCursor& operator=(const SqliteCursor&) = delete;

  const std::vector<ResultColumn>& Columns() const override {
    return let_go_ ? own_columns_ : lease_.entry().columns;
  }
  uint64_t ColumnsVersion() const override {
    return let_go_ ? own_columns_version_ : lease_.entry().columns_version;
  }
  bool Next() override;
  Variant Read(int c) override;
  Variant Take(int c) override;
  bool View(int c, CellView& out) override;
  int64_t CountRest() override;

  // Reads the rows the statement has left (from the one it stands on) into memory and
  // resets it. An error of the statement is raised, or, with `failure`, kept there with the
  // rows read before it.
  void ReadInRest(std::exception_ptr* failure = nullptr);
  // Inside sqlite3_step: a function of the statement itself is running another one.
  bool Stepping() const { return stepping_; }
  // For a connection going idle: a cursor whose rows are all read in (or, on a statement
  // holding more than `large_bytes`, that are few enough to read in now) keeps the
  // description of its columns and gives its cached statement back, which may then be
  // finalized. Its rows stay as they were.
  void LetGoOfStatement(int large_bytes);

 private:
  bool Step();       // true on a row; raises the statement's error
  bool StepFirst();  // the first step of a statement opened without one
  void EndHold();    // gives back the snapshot held until the first step
  void Finish();

  SqliteBackend* backend_;
  Lease lease_;
  std::string sql_;  // kept for the count
  std::vector<Variant> params_;
  bool streaming_ = true;  // the statement stands on a row: the current one, or the first,
                           // or has not been stepped yet (holding_)
  bool holding_ = false;   // not stepped yet: the backend holds the snapshot for it
  bool started_ = false;   // Next has been called
  bool on_row_ = false;
  bool stepping_ = false;
  int64_t handed_out_ = 0;  // rows Next has moved to, the current one included
  std::optional<int64_t> total_;
  // Rows read in: the current one (when on a row) and those after it.
  std::deque<RawRow> read_in_;
  // The description of the columns once the cached statement is given back (let_go_).
  bool let_go_ = false;
  std::vector<ResultColumn> own_columns_;
  uint64_t own_columns_version_ = 0;
  // An error met in reading in the rows while the connection went idle: raised by the Next
  // that passes the last row read before it.
  std::exception_ptr failure_;
};

class SqliteBackend final : public Backend {
 public:
  // `identity`: of the file at `path` just after it was opened; empty for a database that is
  // no file of its own (":memory:").
  SqliteBackend(sqlite3* db, std::string path, std::optional<FileIdentity> identity,
                std::shared_ptr<WriteQueue> queue, int busy_timeout_ms)
      : db_(db),
        busy_timeout_ms_(busy_timeout_ms),
        busy_limit_ms_(busy_timeout_ms),
        turn_(std::move(queue)),
        path_(std::move(path)),
        identity_(identity) {
    sqlite3_busy_handler(db_, &SqliteBackend::BusyWait, this);
    sqlite3_wal_hook(db_, &SqliteBackend::Committed, this);
  }
  // Closing rolls back a transaction left open; the write turn is given up after that, when
  // the members go.
  ~SqliteBackend() override {
    cache_.Clear();
    snapshot_.reset();
    sqlite3_close_v2(db_);
  }
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  const SqlDialect& dialect() const override { return SqliteDialect(); }

  ResultSet Select(const std::string& sql, const std::vector<Variant>& params) override {
    CheckFile();
    ReadInCursors();
    std::optional<StatementTurn> turn;  // a statement that writes holds it until read whole
    const std::unique_ptr<SqliteCursor> cursor = Run(sql, params, &turn);
    ResultSet result;
    result.columns = cursor->Columns();
    const int count = static_cast<int>(result.columns.size());
    while (cursor->Next()) {
      std::vector<Variant> row;
      row.reserve(static_cast<size_t>(count));
      for (int c = 0; c < count; ++c) row.push_back(cursor->Read(c));
      result.rows.push_back(std::move(row));
    }
    return result;
  }

  // A statement whose columns are known for the schema of the moment is handed out without
  // a step: its snapshot is held from here, so the rows it reads later, and a count of
  // them, are those of this moment. Its first step (and an error the step meets) comes when
  // a row or the end is first asked for. Otherwise it is stepped here, as Run does.
  std::unique_ptr<Cursor> OpenCursor(const std::string& sql,
                                     const std::vector<Variant>& params) override {
    CheckFile();
    if (!wal_known_) ReadJournalMode();
    if (!wal_) return Backend::OpenCursor(sql, params);
    ReadInCursors();
    if (MentionsJournalMode(sql)) return Run(sql, params);
    {
      SnapshotHold hold(*this);
      Lease lease = Prepare(sql, params);
      if (sqlite3_stmt_readonly(lease.get()) != 0) {
        CachedStatement& entry = lease.entry();
        if (entry.described && entry.described_cookie == hold.cookie() &&
            entry.described_at ==
                sqlite3_stmt_status(lease.get(), SQLITE_STMTSTATUS_REPREPARE, 0)) {
          hold.Pass();
          return std::make_unique<SqliteCursor>(*this, std::move(lease), SqliteCursor::NotStepped{},
                                                sql, params);
        }
        const int rc = sqlite3_step(lease.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail();
        Describe(entry, hold.cookie());
        return std::make_unique<SqliteCursor>(*this, std::move(lease), rc == SQLITE_ROW, sql,
                                              params);
      }
    }
    // A statement that writes runs whole, in its turn to write.
    return Backend::OpenCursor(sql, params);
  }

  int64_t Execute(const std::string& sql, const std::vector<Variant>& params) override {
    CheckFile();
    ReadInCursors();
    Lease lease = Prepare(sql, params);
    const StatementTurn turn(*this, lease.get());
    int rc;
    while ((rc = sqlite3_step(lease.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) Fail();
    if (MentionsJournalMode(sql)) ReadJournalMode();
    return sqlite3_changes64(db_);
  }

  int64_t ExecuteInsert(const std::string& sql, const std::vector<Variant>& params) override {
    Execute(sql, params);
    return sqlite3_last_insert_rowid(db_);
  }

  // The write lock is taken in this process's order of arrival (see write_queue.h): first
  // the turn, then BEGIN IMMEDIATE, which waits in the busy handler only for what the turn
  // left of the busy timeout, and only while another process writes.
  void BeginTransaction() override {
    RefuseWhenInterrupted();
    CheckFile();
    const bool had_turn = turn_.Held();
    const bool shortened = ShortenBusy(turn_.Take(std::chrono::milliseconds(busy_timeout_ms_)));
    try {
      Run("BEGIN IMMEDIATE");
    } catch (...) {
      if (shortened) RestoreBusy();
      if (!had_turn) turn_.Leave();
      throw;
    }
    if (shortened) RestoreBusy();
    in_transaction_ = true;
  }
  // A refused commit leaves the transaction open, and the turn with it, for the rollback.
  void Commit() override {
    RefuseWhenInterrupted();
    CheckFile(true);  // a file gone meanwhile: the transaction stays open to be rolled back
    try {
      Run("COMMIT");
    } catch (...) {
      if (sqlite3_get_autocommit(db_) != 0) turn_.Leave();
      throw;
    }
    in_transaction_ = false;
    turn_.Leave();
  }
  void Rollback() override {
    in_transaction_ = false;
    try {
      Run("ROLLBACK");
    } catch (...) {
      turn_.Leave();
      throw;
    }
    turn_.Leave();
  }
  bool InTransaction() const override { return in_transaction_; }
  // PRAGMA data_version runs in a read transaction of its own, in which the pager learns of
  // what other connections committed; the pager's own counter, read after it, moves with
  // those commits and with this connection's alike (the pragma's value leaves this
  // connection's out).
  std::optional<uint64_t> DataVersion() override {
    if (in_transaction_ || sqlite3_get_autocommit(db_) == 0) return std::nullopt;
    CheckFile();
    ReadInCursors();
    {
      Lease lease = Prepare("PRAGMA data_version", {});
      const int rc = sqlite3_step(lease.get());
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail();
    }
    unsigned int version = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
      return std::nullopt;
    return version;
  }
  std::string LostReason() const override { return lost_message_; }
  // An idle connection keeps its small statements; the large ones and the page cache are
  // read or prepared again when it is next used. The cursors left open on large statements
  // (the order's open-sales list, say) keep their rows and let go of the statements.
  void ReleaseMemory() override {
    for (SqliteCursor* cursor : cursors_) cursor->LetGoOfStatement(kIdleStatementBytes);
    if (snapshot_holds_ == 0) snapshot_.reset();
    cache_.DropLarge(kIdleStatementBytes);
    sqlite3_db_release_memory(db_);
  }
  // sqlite3_interrupt takes no lock and may come from any thread while the connection is
  // open; it stops a statement inside its step. A wait for this process's write turn and
  // the busy handler's wait for a lock end as well.
  void Interrupt() override {
    interrupted_ = true;
    turn_.Interrupt();
    sqlite3_interrupt(db_);
  }

 private:
  friend class SqliteCursor;

  // Whether the database is in WAL mode: read at the first cursor (not when connecting, which
  // would load the schema into a connection that may never run a statement), and again after
  // a statement that names the mode.
  void ReadJournalMode() {
    wal_ = false;
    wal_known_ = true;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &raw, nullptr) != SQLITE_OK) return;
    const Stmt stmt(raw);
    if (sqlite3_step(raw) == SQLITE_ROW) {
      const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      wal_ = mode != nullptr && std::string_view(mode) == "wal";
    }
  }

  [[noreturn]] void Fail() { Raise(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)); }

  // Raises an error of SQLite. One that concerns the file itself names the file (and the
  // system's reason where there is one) and loses the backend.
  [[noreturn]] void Raise(int code, const std::string& message) {
    if (!IsFileFault(code)) throw EDatabaseError(message);
    std::string text = "Database file \"" + path_ + "\": " + message;
    const int primary = code & 0xff;
    const int system = sqlite3_system_errno(db_);
    if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && system != 0) {
      text += " (" + SysErrorMessage(system) + ")";
    }
    lost_message_ = text;
    throw EDatabaseUnavailable(text);
  }

  // Before a statement outside a transaction, and before a transaction begins or commits:
  // the file at the path must still be the file this connection opened, so that nothing is
  // read from, or written to, a file the shop has removed or replaced (or a new empty one).
  // A lost backend refuses every statement, in a transaction or not.
  void CheckFile(bool committing = false) {
    if (!lost_message_.empty()) throw EDatabaseUnavailable(lost_message_);
    if (!identity_ || (in_transaction_ && !committing)) return;
    platform::FileId id;
    const int error = platform::IdentifyFile(path_, id);
    if (error == 0 && id == *identity_) return;
    if (error == 0 || error == ENOENT) {
      lost_message_ = "The database file \"" + path_ +
                      "\" was removed or replaced while the server was running; it is opened "
                      "again when it is back";
    } else {
      lost_message_ =
          "The database file \"" + path_ + "\" cannot be reached: " + SysErrorMessage(error);
    }
    throw EDatabaseUnavailable(lost_message_);
  }

  void RefuseWhenInterrupted() const {
    if (interrupted_) throw EDatabaseError(kInterruptedMessage);
  }

  // Waits for another connection's lock as sqlite3_busy_timeout would, in short sleeps, and
  // gives up at once when the connection is interrupted.
  static int BusyWait(void* self, int count) {
    static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    constexpr int kSteps = static_cast<int>(std::size(kDelaysMs));
    const auto* backend = static_cast<const SqliteBackend*>(self);
    if (backend->interrupted_) return 0;
    int waited = 0;
    for (int i = 0; i < std::min(count, kSteps); ++i) waited += kDelaysMs[i];
    if (count > kSteps) waited += (count - kSteps) * kDelaysMs[kSteps - 1];
    const int delay =
        std::min(kDelaysMs[std::min(count, kSteps - 1)], backend->busy_timeout_ms_ - waited);
    if (delay <= 0) return 0;
    sqlite3_sleep(delay);
    return 1;
  }

  // The connection's read transaction, held by a statement that reads the schema cookie and
  // stands on its row; counted, so that it ends when the last holder lets go (and no other
  // statement of the connection stands on a row).
  int64_t HoldSnapshot() {
    if (snapshot_holds_ == 0) {
      if (!snapshot_) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA schema_version", -1, &raw, nullptr) != SQLITE_OK)
          Fail();
        snapshot_.reset(raw);
      }
      if (sqlite3_step(snapshot_.get()) != SQLITE_ROW) {
        const int code = sqlite3_extended_errcode(db_);
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_reset(snapshot_.get());
        Raise(code, message);
      }
      snapshot_cookie_ = sqlite3_column_int64(snapshot_.get(), 0);
    }
    ++snapshot_holds_;
    return snapshot_cookie_;
  }
  void ReleaseSnapshot() {
    if (--snapshot_holds_ == 0) sqlite3_reset(snapshot_.get());
  }

  // One hold for the length of a scope, unless passed on to a cursor.
  class SnapshotHold {
   public:
    explicit SnapshotHold(SqliteBackend& backend)
        : backend_(&backend), cookie_(backend.HoldSnapshot()) {}
    ~SnapshotHold() {
      if (backend_ != nullptr) backend_->ReleaseSnapshot();
    }
    SnapshotHold(const SnapshotHold&) = delete;
    SnapshotHold& operator=(const SnapshotHold&) = delete;
    int64_t cookie() const { return cookie_; }
    void Pass() { backend_ = nullptr; }

   private:
    SqliteBackend* backend_;
    int64_t cookie_;
  };

  // SQLite's WAL hook: a commit has been written and the write lock let go. The next writer
  // may go on at once; the checkpoint SQLite would run here by itself (at 1000 pages of WAL)
  // is run after that, so that the writers behind do not wait for it as well.
  static int Committed(void* self, sqlite3* db, const char* name, int pages) {
    static_cast<SqliteBackend*>(self)->turn_.Leave();
    if (pages >= kAutoCheckpointPages)
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

  // The busy handler waits only for what is left of the busy timeout after `waited` in the
  // write queue (at least 1 ms: a busy timeout of 0 would not wait at all); true when it was
  // shortened, and RestoreBusy is then due.
  bool ShortenBusy(std::chrono::milliseconds waited) {
    if (busy_timeout_ms_ <= 0 || waited.count() <= 0) return false;
    busy_limit_ms_ = static_cast<int>(std::max<int64_t>(1, busy_timeout_ms_ - waited.count()));
    return true;
  }
  void RestoreBusy() { busy_limit_ms_ = busy_timeout_ms_; }

  // The turn to write for one statement that writes outside a transaction (an autocommit
  // INSERT, UPDATE or DELETE takes the write lock as a transaction does), held while it
  // lives. Statements that only read, and statements inside a transaction, take none.
  class StatementTurn {
   public:
    StatementTurn(SqliteBackend& backend, sqlite3_stmt* stmt) {
      if (backend.turn_.Held() || backend.in_transaction_ ||
          sqlite3_get_autocommit(backend.db_) == 0 || sqlite3_stmt_readonly(stmt) != 0) {
        return;
      }
      const auto waited = backend.turn_.Take(std::chrono::milliseconds(backend.busy_timeout_ms_));
      backend_ = &backend;
      shortened_ = backend.ShortenBusy(waited);
    }
    ~StatementTurn() {
      if (backend_ == nullptr) return;
      if (shortened_) backend_->RestoreBusy();
      backend_->turn_.Leave();
    }
    StatementTurn(const StatementTurn&) = delete;
    StatementTurn& operator=(const StatementTurn&) = delete;

   private:
    SqliteBackend* backend_ = nullptr;
    bool shortened_ = false;
  };

  // Runs a statement up to its first row and hands it out as a cursor. A statement that
  // writes outside a transaction takes its turn to write in `turn`, which the caller holds
  // until the cursor is read whole; without `turn` such a statement is run out of turn.
  std::unique_ptr<SqliteCursor> Run(const std::string& sql, const std::vector<Variant>& params,
                                    std::optional<StatementTurn>* turn = nullptr) {
    Lease lease = Prepare(sql, params);
    if (turn != nullptr) turn->emplace(*this, lease.get());
    // The first step comes before the columns are described: a statement whose schema
    // changed prepares itself again in it, and may then have other columns.
    const int rc = sqlite3_step(lease.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail();
    Describe(lease.entry());
    auto cursor =
        std::make_unique<SqliteCursor>(*this, std::move(lease), rc == SQLITE_ROW, sql, params);
    if (MentionsJournalMode(sql)) ReadJournalMode();
    return cursor;
  }

  // Before another statement runs: every cursor reads in what it has left. A cursor whose
  // own statement is running this one (from a function it calls) is left as it is.
  void ReadInCursors() {
    for (size_t i = 0; i < streaming_.size();) {
      if (streaming_[i]->Stepping()) {
        ++i;
      } else {
        streaming_[i]->ReadInRest();  // leaves the list
      }
    }
  }

  void Streaming(SqliteCursor* cursor) { streaming_.push_back(cursor); }
  void Opened(SqliteCursor* cursor) { cursors_.push_back(cursor); }
  void Closed(SqliteCursor* cursor) { std::erase(cursors_, cursor); }
  void Finished(SqliteCursor* cursor) { std::erase(streaming_, cursor); }

  // The number of rows of a statement, counted by SQLite without reading their columns; run
  // while a cursor of the statement stands on a row, it counts in that cursor's snapshot.
  // Empty when the statement cannot be counted so (it is no single query).
  std::optional<int64_t> CountRows(const std::string& sql, const std::vector<Variant>& params) {
    size_t end = sql.size();
    while (end > 0 &&
           (std::isspace(static_cast<unsigned char>(sql[end - 1])) || sql[end - 1] == ';')) {
      --end;
    }
    // The line break ends a comment the statement may end with.
    std::string count_sql = "SELECT count(*) FROM (\n";
    count_sql.append(sql, 0, end).append("\n)");
    try {
      Lease lease = Prepare(count_sql, params);
      if (sqlite3_step(lease.get()) != SQLITE_ROW) return std::nullopt;
      return sqlite3_column_int64(lease.get(), 0);
    } catch (const EDatabaseError&) {
      return std::nullopt;
    }
  }

  void Run(const char* sql) {
    ReadInCursors();
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string message = err != nullptr ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      Raise(sqlite3_extended_errcode(db_), message);
    }
  }

  // A statement of this text with the parameters bound: the cached one when it is free,
  // else a fresh one (kept in the cache unless a statement of the text is in use).
  Lease Prepare(const std::string& sql, const std::vector<Variant>& params) {
    RefuseWhenInterrupted();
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
      throw EDatabaseError("Statement expects " + std::to_string(expected) + " parameters, got " +
                           std::to_string(params.size()));
    }
    for (size_t i = 0; i < params.size(); ++i) Bind(stmt, static_cast<int>(i) + 1, params[i]);
    return lease;
  }

  // The result columns of a statement that has been stepped once; read from the statement
  // only when it was never described or has prepared itself again since.
  // cookie: the schema cookie of the snapshot the statement was stepped in, when known.
  const std::vector<ResultColumn>& Describe(CachedStatement& entry, int64_t cookie = -1) {
    sqlite3_stmt* stmt = entry.stmt.get();
    const int reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (entry.described && entry.described_at == reprepared) {
      if (cookie >= 0) entry.described_cookie = cookie;
      return entry.columns;
    }
    entry.described_cookie = cookie;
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
    entry.columns_version = NewColumnsVersion();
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
  const int busy_timeout_ms_;
  int busy_limit_ms_;  // what the busy handler waits at most now (see ShortenBusy)
  std::atomic<bool> interrupted_{false};
  // This connection's place among the file's writers; given up after the destructor has
  // closed the connection. turn_.Interrupt() (any thread) cuts short a wait for it.
  WriteTurn turn_;
  std::string path_;
  std::optional<FileIdentity> identity_;
  std::string lost_message_;  // not empty: the backend is lost, for this reason
  StatementCache cache_;
  bool in_transaction_ = false;
  bool wal_ = false;
  bool wal_known_ = false;
  std::vector<SqliteCursor*> streaming_;  // cursors whose statement stands on a row
  std::vector<SqliteCursor*> cursors_;    // every cursor alive
  Stmt snapshot_;                         // PRAGMA schema_version, standing on its row while held
  int snapshot_holds_ = 0;
  int64_t snapshot_cookie_ = -1;
};

SqliteCursor::SqliteCursor(SqliteBackend& backend, Lease lease, bool on_first_row, std::string sql,
                           std::vector<Variant> params)
    : backend_(&backend),
      lease_(std::move(lease)),
      sql_(std::move(sql)),
      params_(std::move(params)) {
  backend_->Opened(this);
  if (on_first_row) {
    backend_->Streaming(this);
  } else {
    Finish();
  }
}

SqliteCursor::SqliteCursor(SqliteBackend& backend, Lease lease, NotStepped, std::string sql,
                           std::vector<Variant> params)
    : backend_(&backend),
      lease_(std::move(lease)),
      sql_(std::move(sql)),
      params_(std::move(params)),
      holding_(true) {
  backend_->Opened(this);
  backend_->Streaming(this);
}

SqliteCursor::~SqliteCursor() {
  EndHold();
  if (streaming_) backend_->Finished(this);
  backend_->Closed(this);
}

void SqliteCursor::LetGoOfStatement(int large_bytes) {
  if (!lease_.Cached() || stepping_) return;
  if (streaming_) {
    if (sqlite3_stmt_status(lease_.get(), SQLITE_STMTSTATUS_MEMUSED, 0) <= large_bytes) return;
    // Counted in the cursor's snapshot (and kept for CountRest); a statement that cannot be
    // counted so is left as it is.
    if (!total_) total_ = backend_->CountRows(sql_, params_);
    if (!total_ || *total_ - handed_out_ > kIdleReadInRows) return;
    ReadInRest(&failure_);
  }
  own_columns_ = lease_.entry().columns;
  own_columns_version_ = lease_.entry().columns_version;
  let_go_ = true;
  lease_.GiveBack();
}

void SqliteCursor::EndHold() {
  if (!holding_) return;
  holding_ = false;
  backend_->ReleaseSnapshot();
}

bool SqliteCursor::StepFirst() {
  const bool row = Step();  // on an error Finish has given the hold back
  EndHold();                // the statement holds the snapshot itself now, if it stands on a row
  return row;
}

bool SqliteCursor::Next() {
  if (streaming_) {
    on_row_ = holding_ ? StepFirst() : !started_ || Step();
    started_ = true;
  } else {
    if (started_ && on_row_) read_in_.pop_front();
    started_ = true;
    on_row_ = !read_in_.empty();
    if (!on_row_ && failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  if (!on_row_) {
    if (streaming_) Finish();
    return false;
  }
  ++handed_out_;
  return true;
}

Variant SqliteCursor::Read(int c) {
  const auto column = static_cast<size_t>(c);
  if (streaming_) return ReadValue(lease_.get(), c, Columns()[column]);
  return read_in_.front().Value(column, Columns()[column]);
}

Variant SqliteCursor::Take(int c) { return Read(c); }

bool SqliteCursor::View(int c, CellView& out) {
  if (!streaming_ || !on_row_) return false;
  sqlite3_stmt* stmt = lease_.get();
  switch (sqlite3_column_type(stmt, c)) {
    case SQLITE_INTEGER:
      out.kind = CellView::Kind::kInteger;
      out.integer = static_cast<int64_t>(sqlite3_column_int64(stmt, c));
      return true;
    case SQLITE_FLOAT:
      out.kind = CellView::Kind::kReal;
      out.real = sqlite3_column_double(stmt, c);
      return true;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      const int bytes = sqlite3_column_bytes(stmt, c);
      out.kind = CellView::Kind::kText;
      out.bytes = std::string_view(text == nullptr ? "" : text,
                                   text == nullptr ? 0 : static_cast<size_t>(bytes));
      return true;
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, c));
      const int bytes = sqlite3_column_bytes(stmt, c);
      out.kind = CellView::Kind::kBlob;
      out.bytes = std::string_view(data == nullptr ? "" : data,
                                   data == nullptr ? 0 : static_cast<size_t>(bytes));
      return true;
    }
    default:
      out.kind = CellView::Kind::kNull;
      return true;
  }
}

int64_t SqliteCursor::CountRest() {
  if (streaming_ && !total_) {
    total_ = backend_->CountRows(sql_, params_);
    if (!total_) ReadInRest();
  }
  if (streaming_) return std::max<int64_t>(0, *total_ - handed_out_);
  return static_cast<int64_t>(read_in_.size()) - (started_ && on_row_ ? 1 : 0);
}

void SqliteCursor::ReadInRest(std::exception_ptr* failure) {
  if (!streaming_) return;
  std::deque<RawRow> rows;
  const size_t count = Columns().size();
  try {
    if (!holding_ || StepFirst()) {
      rows.push_back(RawRow::Read(lease_.get(), count));
      while (Step()) rows.push_back(RawRow::Read(lease_.get(), count));
    }
  } catch (...) {
    if (failure == nullptr) throw;
    *failure = std::current_exception();
  }
  Finish();
  read_in_ = std::move(rows);
}

bool SqliteCursor::Step() {
  stepping_ = true;
  const int rc = sqlite3_step(lease_.get());
  stepping_ = false;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const int code = sqlite3_extended_errcode(backend_->db_);
  const std::string message = sqlite3_errmsg(backend_->db_);
  Finish();
  backend_->Raise(code, message);
}

void SqliteCursor::Finish() {
  if (!streaming_) return;
  streaming_ = false;
  sqlite3_reset(lease_.get());
  EndHold();
  backend_->Finished(this);
}

}  // namespace

bool ConfigureSqliteLibrary() {
  static const bool configured = [] {
    // SQLITE_MISUSE: initialised already, by a caller that did not come here first.
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) return false;
    // Each connection's page cache takes its pages one by one as it needs them, rather than
    // a block of them at its first read that stays for the life of the connection: a
    // session's two connections release their pages while the session is idle.
    if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) != SQLITE_OK) return false;
    return sqlite3_initialize() == SQLITE_OK;
  }();
  return configured;
}

std::unique_ptr<Backend> OpenSqlite(const SqliteSettings& settings) {
  ConfigureSqliteLibrary();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (settings.create) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(settings.path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const int system = db != nullptr ? sqlite3_system_errno(db) : 0;
    const std::string reason = system != 0     ? SysErrorMessage(system)
                               : db != nullptr ? sqlite3_errmsg(db)
                                               : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw EDatabaseUnavailable("Cannot open the database file \"" + settings.path +
                               "\": " + reason);
  }
  // The file just opened; the path may name another one later.
  std::optional<FileIdentity> identity;
  platform::FileId id;
  if (platform::IdentifyFile(settings.path, id) == 0) identity = id;
  sqlite3_extended_result_codes(db, 1);
  const char* file = sqlite3_db_filename(db, "main");
  return std::make_unique<SqliteBackend>(db, settings.path, identity,
                                         WriteQueue::ForFile(file != nullptr ? file : ""),
                                         settings.busy_timeout_ms);
}

}  // namespace norvane::data
