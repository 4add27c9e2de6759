// A database reached by one connection: runs statements and hands back whole result
// sets. Implementations: native SQLite, and ODBC (SQL Server through FreeTDS or
// Microsoft's driver, or any other ODBC driver). Every backend error is raised as
// EDatabaseError carrying the backend's own message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/column.h"
#include "dataset/sql_dialect.h"
#include "dataset/variant.h"

namespace norvane::data {

struct ResultColumn {
  std::string name;
  FieldType type = FieldType::Text;  // best match of the backend's own type
  int size = 0;                      // text length when the backend tells it
  bool type_known = true;            // false for expressions the backend cannot type
};

struct ResultSet {
  std::vector<ResultColumn> columns;
  std::vector<std::vector<Variant>> rows;
};

// A value of the row a cursor stands on, read where the cursor holds it, without making a
// Variant of it; valid until the cursor moves. Query::PeekValue also answers kDateTime.
struct CellView {
  enum class Kind { kNull, kInteger, kReal, kText, kBlob, kDateTime };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  double real = 0;         // kReal; kDateTime: the TDateTime's value
  std::string_view bytes;  // kText: UTF-8; kBlob: the bytes
};

// The rows of a statement, handed out one at a time (Backend::OpenCursor). A cursor belongs
// to the backend that opened it and must be destroyed before that backend.
class Cursor {
 public:
  virtual ~Cursor() = default;

  // The result columns, as Select describes them; the same for the life of the cursor.
  virtual const std::vector<ResultColumn>& Columns() const = 0;
  // A number that names this very description of the columns: two cursors whose numbers
  // are equal and not 0 have equal Columns(). 0 when the backend does not tell.
  virtual uint64_t ColumnsVersion() const { return 0; }
  // Moves to the next row (to the first on the first call); false when there is none, and
  // from then on. An error met in reading a row is raised by the call that reaches it.
  virtual bool Next() = 0;
  // Column c of the current row in the form Select would hold it; only while on a row.
  virtual Variant Read(int c) = 0;
  // The same for a column that is not read again on this row: a cursor holding the row may
  // hand its value over instead of a copy.
  virtual Variant Take(int c) { return Read(c); }
  // Column c of the current row as the database holds it, into `out`: what Read would make
  // a Variant of. False when the cursor holds its row only as values (by default).
  virtual bool View(int /*c*/, CellView& /*out*/) { return false; }
  // How many rows follow the current one (every row before the first Next), without
  // moving: the cursor goes on from where it stands.
  virtual int64_t CountRest() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The dialect the database itself speaks. Statements reach Select/Execute already adapted.
  virtual const SqlDialect& dialect() const = 0;

  // Runs a statement that returns rows; parameters bind to '?' markers in order.
  virtual ResultSet Select(const std::string& sql, const std::vector<Variant>& params) = 0;
  // Runs a statement that returns rows and hands them out through a cursor: the rows a
  // Select run at this moment returns. A backend may read them from the database only as
  // they are asked for, but then reads in whatever its cursors have left before it runs
  // any other statement, so that what a cursor hands out never depends on what runs after
  // it was opened. By default: the Select, read whole.
  virtual std::unique_ptr<Cursor> OpenCursor(const std::string& sql,
                                             const std::vector<Variant>& params);
  // Runs a statement that changes rows; returns the number of rows it changed.
  virtual int64_t Execute(const std::string& sql, const std::vector<Variant>& params) = 0;
  // Runs an insert and returns the identity value the server gave the new row
  // (0 when the table has none).
  virtual int64_t ExecuteInsert(const std::string& sql, const std::vector<Variant>& params) = 0;

  virtual void BeginTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual bool InTransaction() const = 0;

  // A number that moves whenever what this connection reads may have changed: at a commit
  // of this connection or of any other (in this process or another), schema changes
  // included. Two equal numbers mean that every statement run between the two calls would
  // have read the same rows. Asked outside a transaction; nullopt inside one, and when the
  // backend cannot tell (by default).
  virtual std::optional<uint64_t> DataVersion() { return std::nullopt; }

  // Gives back memory the connection keeps only to go faster (cached pages); called when
  // the connection is about to sit idle. Nothing a later statement needs is lost.
  virtual void ReleaseMemory() {}

  // Why the database this backend was opened on can no longer be used through it; empty
  // while it can. A backend is lost once it has raised EDatabaseUnavailable (its file was
  // removed or replaced, is not a database, cannot be read or written), and raises the same
  // for every statement from then on; its connection is to be closed and opened afresh.
  virtual std::string LostReason() const { return {}; }

  // Ends the connection's work for good, so that the call using it ends without committing
  // (a server stop gives up on a call this way). The statement running now fails as soon
  // as the database notices (the native SQLite backend also ends a wait for another
  // connection's lock; through ODBC that depends on the driver); from then on,
  // for the rest of the backend's life, every statement, transaction start and commit fails
  // with EDatabaseError kInterruptedMessage. Rollback still runs: it is how the caller's
  // error path ends its transaction. The one member that may be called from another thread
  // while the connection is in use; never while the backend is being destroyed. By default
  // nothing.
  virtual void Interrupt() {}
};

inline constexpr const char* kInterruptedMessage = "interrupted";

// Connection settings of the two backends. Secrets in them never appear in an error.
// A cursor over rows already read whole.
std::unique_ptr<Cursor> CursorOver(ResultSet result);

// A fresh number for ColumnsVersion, never handed out before in this process.
uint64_t NewColumnsVersion();

struct SqliteSettings {
  // The database file; must exist unless create is set. The file opened is the one the
  // connection uses for good: a transaction, or a statement outside one, that finds another
  // file or none at the path raises EDatabaseUnavailable and loses the backend.
  std::string path;
  bool create = false;
  int busy_timeout_ms = 60000;  // writers wait for each other rather than fail
};

struct OdbcSettings {
  std::string connection_string;  // full ODBC connection string, secrets included
};

// Process-wide settings of the SQLite library, made once, before its first use: memory
// statistics off, so that the allocations of every session's connection do not all pass
// through one global mutex. OpenSqlite calls it; a program that touches SQLite otherwise
// first (creating a database file, say) calls it before that. Returns false when the
// library was already in use and keeps its defaults.
bool ConfigureSqliteLibrary();

std::unique_ptr<Backend> OpenSqlite(const SqliteSettings& settings);
std::unique_ptr<Backend> OpenOdbc(const OdbcSettings& settings);
// The ODBC drivers registered with the driver manager, by name.
std::vector<std::string> OdbcDrivers();
bool OdbcDriverInstalled(const std::string& name);

}  // namespace norvane::data
