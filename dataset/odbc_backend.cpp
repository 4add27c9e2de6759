// ODBC backend through unixODBC: SQL Server (FreeTDS or Microsoft's driver) in production,
// any other driver as far as it goes; the SQLite3 driver serves the tests. Text travels as
// UTF-16 (SQL_C_WCHAR) both ways.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/backend.h"
#include "dataset/convert.h"
#include "dataset/statement.h"
#include "dataset/write_queue.h"
#include "platform/odbc.h"
#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace norvane::data {
namespace {

// A column name as UTF-8. Drivers without wide-character entry points hand names through
// the driver manager byte by byte, so a UTF-8 name arrives as one code unit per byte
// ("OrdensServiÃ§o"); such a name is decoded as the UTF-8 it really is.
std::string ColumnName(UStringView wide) {
  std::string bytes;
  bool multibyte = false;
  for (char16_t c : wide) {
    if (c > 0xFF) return Utf8(wide);
    multibyte = multibyte || c >= 0x80;
    bytes.push_back(static_cast<char>(c));
  }
  if (!multibyte) return bytes;
  const UString decoded = U(bytes);
  if (decoded.find(u'\uFFFD') != UString::npos) return Utf8(wide);
  return bytes;
}

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC must use 2-byte SQLWCHAR");

// The value of `key` in an ODBC connection string ("Driver=SQLite3;Database=/x.db;"),
// compared without case; a value in braces is taken whole. Empty when absent.
std::string ConnectionValue(std::string_view cs, std::string_view key) {
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  size_t at = 0;
  while (at < cs.size()) {
    const size_t eq = cs.find('=', at);
    if (eq == std::string_view::npos) break;
    std::string_view name = cs.substr(at, eq - at);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
      name.remove_prefix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
      name.remove_suffix(1);
    size_t end;
    std::string_view value;
    if (eq + 1 < cs.size() && cs[eq + 1] == '{') {
      const size_t close = cs.find('}', eq + 2);
      end = close == std::string_view::npos ? cs.size() : close + 1;
      value = cs.substr(eq + 2, (close == std::string_view::npos ? cs.size() : close) - eq - 2);
      end = cs.find(';', end);
    } else {
      end = cs.find(';', eq + 1);
      value = cs.substr(eq + 1, (end == std::string_view::npos ? cs.size() : end) - eq - 1);
    }
    if (name.size() == key.size() &&
        std::equal(name.begin(), name.end(), key.begin(), [&](char a, char b) {
          return lower(static_cast<unsigned char>(a)) == lower(static_cast<unsigned char>(b));
        })) {
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

// Whether a statement sent to SQLite changes the database, by its first word: such a
// statement outside a transaction takes the write lock. Transaction control, queries and
// pragmas do not count.
bool WritesToSqlite(const std::string& sql) {
  size_t at = 0;
  while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
  std::string word;
  while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at]))) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at++]))));
  }
  static constexpr std::string_view kWriting[] = {"INSERT", "UPDATE",  "DELETE", "REPLACE",
                                                  "CREATE", "DROP",    "ALTER",  "WITH",
                                                  "VACUUM", "REINDEX", "ANALYZE"};
  return std::find(std::begin(kWriting), std::end(kWriting), word) != std::end(kWriting);
}

constexpr SQLSMALLINT kSqlSsXml = -152;    // SQL Server xml
constexpr SQLSMALLINT kSqlSsTime2 = -154;  // SQL Server time
constexpr SQLLEN kLongTextThreshold = 4000;
constexpr SQLLEN kLongBinaryThreshold = 8000;

SQLWCHAR* W(UString& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

SQLPOINTER AttrValue(uintptr_t v) { return reinterpret_cast<SQLPOINTER>(v); }

// All diagnostic records of a handle, one message a line. Messages come from the driver
// and the driver manager; the connection string is never part of them here.
// The first record's SQLSTATE and native error go to `state` and `native` when given.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string* state_out = nullptr,
                        int* native_out = nullptr) {
  std::string out;
  for (SQLSMALLINT rec = 1;; ++rec) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR text[2048];
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRecW(type, handle, rec, state, &native, text,
                                        static_cast<SQLSMALLINT>(std::size(text)), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (rec == 1 && state_out != nullptr) {
      *state_out = Utf8(UStringView(reinterpret_cast<const char16_t*>(state), 5));
      *native_out = static_cast<int>(native);
    }
    const size_t chars =
        std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), std::size(text) - 1);
    if (!out.empty()) out += '\n';
    out += Utf8(UStringView(reinterpret_cast<const char16_t*>(text), chars));
  }
  return out.empty() ? std::string("Unknown ODBC error") : out;
}

// The handle's error, with the database's code for it.
[[noreturn]] void Raise(SQLSMALLINT type, SQLHANDLE handle) {
  std::string state;
  int native = 0;
  const std::string message = Diagnostics(type, handle, &state, &native);
  throw EDatabaseError(message).WithCode(std::move(state), native);
}

void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle) {
  if (!SQL_SUCCEEDED(rc)) Raise(type, handle);
}

ResultColumn MapSqlType(SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits) {
  ResultColumn col;
  const int n = size > 0 && size < 0x7fffffff ? static_cast<int>(size) : 0;
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_WCHAR:
      col.type = FieldType::FixedText;
      col.size = n;
      break;
    case SQL_VARCHAR:
    case SQL_WVARCHAR:
      // varchar(max) reports size 0 (or a huge one).
      if (n == 0 || n > 8000) {
        col.type = FieldType::LongText;
      } else {
        col.type = FieldType::Text;
        col.size = n;
      }
      break;
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR:
      col.type = FieldType::LongText;
      break;
    case kSqlSsXml:
      col.type = FieldType::Xml;
      break;
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT:
    case SQL_BIT:
      col.type = FieldType::Integer;
      break;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      // money and smallmoney report scale 4.
      col.type = digits == 4 ? FieldType::Money : FieldType::Float;
      break;
    case SQL_REAL:
      col.type = FieldType::Real;
      break;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      col.type = FieldType::Float;
      break;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_DATETIME:
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIME:
    case kSqlSsTime2:
      col.type = FieldType::DateTime;
      break;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      col.type = FieldType::Binary;
      break;
    default:
      col.type = FieldType::Text;
      col.type_known = false;
      break;
  }
  return col;
}

// Owns a statement handle.
class Statement {
 public:
  explicit Statement(SQLHDBC dbc) {
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_), SQL_HANDLE_DBC, dbc);
  }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, h_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  SQLHSTMT get() const { return h_; }
  void Check(SQLRETURN rc) const {
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      Raise(SQL_HANDLE_STMT, h_);
    }
  }

 private:
  static void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle) {
    norvane::data::Check(rc, type, handle);
  }
  SQLHSTMT h_ = SQL_NULL_HSTMT;
};

// Parameter values must stay in place until the statement has run.
struct ParamBuffer {
  UString text;
  std::string bytes;
  int64_t integer = 0;
  double real = 0;
  SQL_TIMESTAMP_STRUCT timestamp{};
  SQLLEN indicator = 0;
};

class OdbcBackend final : public Backend {
 public:
  explicit OdbcBackend(const std::string& connection_string) {
    Check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_HANDLE_ENV, env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, AttrValue(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
      const std::string message = Diagnostics(SQL_HANDLE_ENV, env_);
      SQLFreeHandle(SQL_HANDLE_ENV, env_);
      throw EDatabaseError(message);
    }
    UString conn = U(connection_string);
    SQLSMALLINT out_len = 0;
    const SQLRETURN rc =
        SQLDriverConnectW(dbc_, nullptr, W(conn), static_cast<SQLSMALLINT>(conn.size()), nullptr, 0,
                          &out_len, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      const std::string message = Diagnostics(SQL_HANDLE_DBC, dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      SQLFreeHandle(SQL_HANDLE_ENV, env_);
      throw EDatabaseError(message);
    }
    connected_ = true;
    SQLCHAR dbms[256] = {};
    SQLSMALLINT dbms_len = 0;
    SQLGetInfo(dbc_, SQL_DBMS_NAME, dbms, sizeof dbms, &dbms_len);
    const std::string name(reinterpret_cast<const char*>(dbms));
    dialect_ = &DialectOfDbms(name);
    sqlite_ = dialect_ == &SqliteDialect();
    pgsql_ = dialect_ == &PostgreSqlDialect();
    SQLUSMALLINT supported = SQL_FALSE;
    if (SQL_SUCCEEDED(SQLGetFunctions(dbc_, SQL_API_SQLDESCRIBEPARAM, &supported))) {
      describe_param_ = supported == SQL_TRUE;
    }
    // Writers of the file served in arrival order, as on the native backend (the driver's
    // Timeout, its busy timeout, bounds the wait as well).
    if (sqlite_) {
      turn_.emplace(WriteQueue::ForFile(ConnectionValue(connection_string, "Database")));
      const std::string timeout = ConnectionValue(connection_string, "Timeout");
      char* end = nullptr;
      const long ms = std::strtol(timeout.c_str(), &end, 10);
      if (!timeout.empty() && *end == '\0' && ms >= 0)
        write_timeout_ = std::chrono::milliseconds(ms);
    }
  }

  ~OdbcBackend() override {
    if (in_transaction_) {
      if (sqlite_) {
        try {
          Execute("ROLLBACK", {});
        } catch (const std::exception&) {
          // Disconnecting drops the transaction all the same.
        }
      } else {
        SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
      }
    }
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  OdbcBackend(const OdbcBackend&) = delete;
  OdbcBackend& operator=(const OdbcBackend&) = delete;

  const SqlDialect& dialect() const override { return *dialect_; }

  ResultSet Select(const std::string& sql, const std::vector<Variant>& params) override {
    Statement stmt(dbc_);
    std::vector<ParamBuffer> buffers;
    Run(stmt, sql, params, buffers);
    ResultSet result;
    ReadResult(stmt, result);
    return result;
  }

  int64_t Execute(const std::string& sql, const std::vector<Variant>& params) override {
    // An autocommit write of SQLite waits for its turn and holds it for the statement.
    bool own_turn = false;
    if (turn_ && !in_transaction_ && !turn_->Held() && WritesToSqlite(sql)) {
      turn_->Take(write_timeout_);
      own_turn = true;
    }
    struct LeaveAfter {
      std::optional<WriteTurn>& turn;
      bool own;
      ~LeaveAfter() {
        if (own) turn->Leave();
      }
    } leave_after{turn_, own_turn};
    Statement stmt(dbc_);
    std::vector<ParamBuffer> buffers;
    Run(stmt, sql, params, buffers);
    SQLLEN count = 0;
    stmt.Check(SQLRowCount(stmt.get(), &count));
    return count;
  }

  int64_t ExecuteInsert(const std::string& sql, const std::vector<Variant>& params) override {
    const std::string batch = dialect_->InsertReturningIdentity(sql, IdentityColumnOf(sql));
    if (batch.empty()) {
      Execute(sql, params);
      const std::string last = dialect_->LastIdentityQuery();
      return last.empty() ? 0 : FirstInteger(Select(last, {}));
    }
    Statement stmt(dbc_);
    std::vector<ParamBuffer> buffers;
    Run(stmt, batch, params, buffers);
    while (true) {
      SQLSMALLINT columns = 0;
      stmt.Check(SQLNumResultCols(stmt.get(), &columns));
      if (columns > 0) break;
      const SQLRETURN rc = SQLMoreResults(stmt.get());
      if (rc == SQL_NO_DATA) return 0;
      stmt.Check(rc);
    }
    ResultSet id;
    ReadResult(stmt, id);
    return FirstInteger(id);
  }

  // The identity column of the table an insert names, where the dialect needs it to read
  // the identity back; empty otherwise.
  std::string IdentityColumnOf(const std::string& insert) {
    const std::string query = dialect_->IdentityColumnQuery();
    if (query.empty()) return {};
    const std::string table = InsertTableOf(insert);
    if (table.empty()) return {};
    const auto known = identity_columns_.find(table);
    if (known != identity_columns_.end()) return known->second;
    const ResultSet found = Select(query, {Variant(U(dialect_->NativeNames(table)))});
    std::string column;
    if (!found.rows.empty() && !found.rows[0].empty() && found.rows[0][0].IsText()) {
      column = Utf8(found.rows[0][0].Text());
    }
    identity_columns_.emplace(table, column);
    return column;
  }

  // SQLite behind the driver takes the write lock when the transaction begins (a deferred
  // one would take it at the first write, where two connections that both read first can
  // only fail); the driver's own transactions are deferred, so the statements are sent.
  void BeginTransaction() override {
    RefuseWhenInterrupted();
    if (sqlite_) {
      const bool had_turn = turn_->Held();
      turn_->Take(write_timeout_);
      try {
        Execute("BEGIN IMMEDIATE", {});
      } catch (...) {
        if (!had_turn) turn_->Leave();
        throw;
      }
    } else {
      Check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, AttrValue(SQL_AUTOCOMMIT_OFF),
                              SQL_IS_UINTEGER),
            SQL_HANDLE_DBC, dbc_);
    }
    in_transaction_ = true;
  }
  void Commit() override {
    RefuseWhenInterrupted();
    if (sqlite_) {
      Execute("COMMIT", {});  // when refused, the transaction and its turn stay for the rollback
      in_transaction_ = false;
      turn_->Leave();
      return;
    }
    EndTransaction(SQL_COMMIT);
  }
  void Rollback() override {
    if (sqlite_) {
      in_transaction_ = false;
      try {
        Execute("ROLLBACK", {});
      } catch (...) {
        turn_->Leave();
        throw;
      }
      turn_->Leave();
      return;
    }
    EndTransaction(SQL_ROLLBACK);
  }
  bool InTransaction() const override { return in_transaction_; }
  // The driver tells when the server has ended the connection (a restart, an administrator
  // ending the session, a broken network) once a statement has met it; the connection is
  // then opened afresh rather than failing every call from then on. Drivers that cannot
  // tell never report a loss.
  std::string LostReason() const override {
    if (!connected_) return {};
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(
            SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr)) &&
        dead == SQL_CD_TRUE) {
      return "The connection to the database server was lost";
    }
    return {};
  }
  // SQLCancel is the one call a driver takes for a statement that another thread runs. The
  // SQLite3 driver ends a statement's work with it but not its wait for another
  // connection's lock: that statement runs once the lock is free (or fails at the driver's
  // Timeout=), and is refused after it. A wait for this process's write turn ends at once.
  void Interrupt() override {
    std::lock_guard lock(running_mutex_);
    interrupted_ = true;
    if (turn_) turn_->Interrupt();
    if (running_ != SQL_NULL_HSTMT) SQLCancel(running_);
  }

 private:
  void RefuseWhenInterrupted() const {
    if (interrupted_) throw EDatabaseError(kInterruptedMessage);
  }

  static int64_t FirstInteger(const ResultSet& rs) {
    if (rs.rows.empty() || rs.rows[0].empty()) return 0;
    const Variant v = CoerceToType(rs.rows[0][0], FieldType::Integer);
    return v.IsInt() ? v.Int() : 0;
  }

  void EndTransaction(SQLSMALLINT completion) {
    in_transaction_ = false;
    const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, completion);
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, AttrValue(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER);
    Check(rc, SQL_HANDLE_DBC, dbc_);
  }

  void Run(Statement& stmt, const std::string& sql, const std::vector<Variant>& params,
           std::vector<ParamBuffer>& buffers) {
    buffers.resize(params.size());  // never resized again: bound addresses stay valid
    for (size_t i = 0; i < params.size(); ++i) {
      Bind(stmt, static_cast<SQLUSMALLINT>(i + 1), params[i], buffers[i]);
    }
    UString text = U(dialect_->FoldsNames() ? dialect_->NativeNames(sql) : sql);
    // A rollback runs even on an interrupted connection: it ends the interrupted call.
    if (sql != "ROLLBACK") RefuseWhenInterrupted();
    {
      std::lock_guard lock(running_mutex_);
      running_ = stmt.get();
    }
    const SQLRETURN rc = SQLExecDirectW(stmt.get(), W(text), static_cast<SQLINTEGER>(text.size()));
    {
      std::lock_guard lock(running_mutex_);
      running_ = SQL_NULL_HSTMT;
    }
    stmt.Check(rc);  // SQL_NO_DATA: a searched update or delete that touched no row
  }

  void Bind(Statement& stmt, SQLUSMALLINT index, const Variant& v, ParamBuffer& b) {
    SQLSMALLINT c_type = SQL_C_CHAR;
    SQLSMALLINT sql_type = SQL_VARCHAR;
    SQLULEN column_size = 1;
    SQLSMALLINT digits = 0;
    SQLPOINTER value = nullptr;
    SQLLEN buffer_len = 0;
    if (v.IsDateTime() && sqlite_) {
      // SQLite keeps date-times as text; write the same form as the native backend.
      b.text = U(SqliteDateTimeText(v.DateTime()));
      c_type = SQL_C_WCHAR;
      sql_type = SQL_WVARCHAR;
      column_size = b.text.size();
      value = b.text.data();
      buffer_len = b.indicator = static_cast<SQLLEN>(b.text.size() * sizeof(char16_t));
    } else if (v.IsNull()) {
      b.indicator = SQL_NULL_DATA;
      if (describe_param_) {
        SQLSMALLINT described = 0, nullable = 0;
        SQLULEN size = 0;
        SQLSMALLINT scale = 0;
        if (SQL_SUCCEEDED(
                SQLDescribeParam(stmt.get(), index, &described, &size, &scale, &nullable)) &&
            described != 0) {
          sql_type = described;
          column_size = size > 0 ? size : 1;
          digits = scale;
        }
      }
    } else if (v.IsInt()) {
      b.integer = v.Int();
      c_type = SQL_C_SBIGINT;
      sql_type = SQL_BIGINT;
      column_size = 19;
      value = &b.integer;
    } else if (v.IsDouble()) {
      b.real = v.Double();
      c_type = SQL_C_DOUBLE;
      sql_type = SQL_DOUBLE;
      column_size = 15;
      value = &b.real;
    } else if (v.IsText()) {
      b.text = v.Text();
      c_type = SQL_C_WCHAR;
      const auto units = static_cast<SQLLEN>(b.text.size());
      sql_type = units > kLongTextThreshold ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
      column_size = static_cast<SQLULEN>(std::max<SQLLEN>(units, 1));
      value = b.text.data();
      buffer_len = b.indicator = units * static_cast<SQLLEN>(sizeof(char16_t));
    } else if (v.IsDateTime()) {
      const DateParts p = DecodeDateTime(v.DateTime());
      b.timestamp.year = static_cast<SQLSMALLINT>(p.year);
      b.timestamp.month = static_cast<SQLUSMALLINT>(p.month);
      b.timestamp.day = static_cast<SQLUSMALLINT>(p.day);
      b.timestamp.hour = static_cast<SQLUSMALLINT>(p.hour);
      b.timestamp.minute = static_cast<SQLUSMALLINT>(p.minute);
      b.timestamp.second = static_cast<SQLUSMALLINT>(p.second);
      b.timestamp.fraction = static_cast<SQLUINTEGER>(p.millisecond) * 1000000u;
      c_type = SQL_C_TYPE_TIMESTAMP;
      sql_type = SQL_TYPE_TIMESTAMP;
      column_size = 23;
      digits = 3;
      value = &b.timestamp;
      buffer_len = sizeof b.timestamp;
    } else if (v.IsBytes()) {
      b.bytes = v.Blob().data;
      c_type = SQL_C_BINARY;
      const auto bytes = static_cast<SQLLEN>(b.bytes.size());
      sql_type = bytes > kLongBinaryThreshold ? SQL_LONGVARBINARY : SQL_VARBINARY;
      column_size = static_cast<SQLULEN>(std::max<SQLLEN>(bytes, 1));
      value = b.bytes.data();
      buffer_len = b.indicator = bytes;
    }
    stmt.Check(SQLBindParameter(stmt.get(), index, SQL_PARAM_INPUT, c_type, sql_type, column_size,
                                digits, value, buffer_len, &b.indicator));
  }

  // Text of a column attribute, empty when the driver does not give it.
  static std::string ColumnText(Statement& stmt, SQLUSMALLINT c, SQLUSMALLINT field) {
    SQLWCHAR buf[256] = {};
    SQLSMALLINT bytes = 0;
    if (!SQL_SUCCEEDED(SQLColAttributeW(stmt.get(), c, field, buf, sizeof buf, &bytes, nullptr))) {
      return {};
    }
    const size_t chars = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(bytes, 0)) / 2,
                                          std::size(buf) - 1);
    return Utf8(UStringView(reinterpret_cast<const char16_t*>(buf), chars));
  }

  // The SQLite driver reports every column by its declared type name (and CHAR(n) or
  // DECIMAL(19,4) as SQL_VARCHAR), so the name says more than the ODBC type: map it as the
  // native backend maps the declared type. It drops the scale of DECIMAL(p,s); precision 19
  // is the back-office schema's money declaration.
  ResultColumn DescribeSqliteColumn(Statement& stmt, SQLUSMALLINT c, SQLSMALLINT sql_type,
                                    SQLULEN size, SQLSMALLINT digits) {
    ResultColumn by_sql_type = MapSqlType(sql_type, size, digits);
    if (ColumnText(stmt, c, SQL_DESC_BASE_TABLE_NAME).empty()) {
      by_sql_type.type_known = false;  // an expression: typed by its value only
      return by_sql_type;
    }
    std::string name = ColumnText(stmt, c, SQL_DESC_TYPE_NAME);
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (name.empty()) return by_sql_type;
    if (name.find('(') == std::string::npos) {
      if (name == "DECIMAL" || name == "NUMERIC") {
        if (size == 19) name += "(19,4)";
      } else if (name.find("CHAR") != std::string::npos && size > 0) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "(" + s + ")".
        name.append("(").append(std::to_string(size)).append(")");
      }
    }
    return MapSqliteDeclType(name.c_str());
  }

  void ReadResult(Statement& stmt, ResultSet& result) {
    SQLSMALLINT count = 0;
    stmt.Check(SQLNumResultCols(stmt.get(), &count));
    std::vector<FieldType> read_as;
    for (SQLUSMALLINT c = 1; c <= count; ++c) {
      SQLWCHAR name[512];
      SQLSMALLINT name_len = 0, sql_type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      stmt.Check(SQLDescribeColW(stmt.get(), c, name, static_cast<SQLSMALLINT>(std::size(name)),
                                 &name_len, &sql_type, &size, &digits, &nullable));
      ResultColumn col = sqlite_ ? DescribeSqliteColumn(stmt, c, sql_type, size, digits)
                                 : MapSqlType(sql_type, size, digits);
      // PostgreSQL's driver reports a type it does not know, citext among them (the back
      // office's texts there), as "unknown", a varchar of its largest size: no length of the
      // column (citext, like text, has none), and a text set in the field would be cut there.
      if (pgsql_ && col.type == FieldType::Text &&
          ColumnText(stmt, c, SQL_DESC_TYPE_NAME) == "unknown") {
        col.type = FieldType::LongText;
        col.size = 0;
      }
      // Some drivers report the name's length in UTF-8 bytes rather than characters; the
      // terminating null is what counts.
      size_t chars = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(name_len, 0)),
                                      std::size(name) - 1);
      for (size_t k = 0; k < chars; ++k) {
        if (name[k] == 0) {
          chars = k;
          break;
        }
      }
      col.name = ColumnName(UStringView(reinterpret_cast<const char16_t*>(name), chars));
      if (col.type == FieldType::Integer) {
        SQLLEN auto_unique = SQL_FALSE;
        if (SQL_SUCCEEDED(SQLColAttributeW(stmt.get(), c, SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0,
                                           nullptr, &auto_unique)) &&
            auto_unique == SQL_TRUE) {
          col.type = FieldType::Identity;
        }
      }
      // Unknown types are read in the form their ODBC type suggests, or as text.
      read_as.push_back(col.type_known ? col.type : MapSqlType(sql_type, size, digits).type);
      result.columns.push_back(std::move(col));
    }
    while (true) {
      const SQLRETURN rc = SQLFetch(stmt.get());
      if (rc == SQL_NO_DATA) break;
      stmt.Check(rc);
      std::vector<Variant> row;
      row.reserve(static_cast<size_t>(count));
      for (SQLUSMALLINT c = 1; c <= count; ++c) {
        row.push_back(ReadValue(stmt, c, read_as[c - 1u], result.columns[c - 1u].name));
      }
      result.rows.push_back(std::move(row));
    }
  }

  static Variant ReadValue(Statement& stmt, SQLUSMALLINT c, FieldType type,
                           const std::string& column) {
    switch (type) {
      case FieldType::Integer:
      case FieldType::Identity: {
        int64_t v = 0;
        SQLLEN ind = 0;
        stmt.Check(SQLGetData(stmt.get(), c, SQL_C_SBIGINT, &v, 0, &ind));
        return ind == SQL_NULL_DATA ? Variant() : Variant(v);
      }
      case FieldType::Money:
      case FieldType::Real:
      case FieldType::Float:
      case FieldType::FloatingPoint: {
        double v = 0;
        SQLLEN ind = 0;
        stmt.Check(SQLGetData(stmt.get(), c, SQL_C_DOUBLE, &v, 0, &ind));
        return ind == SQL_NULL_DATA ? Variant() : Variant(v);
      }
      case FieldType::DateTime: {
        SQL_TIMESTAMP_STRUCT ts{};
        SQLLEN ind = 0;
        stmt.Check(SQLGetData(stmt.get(), c, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind));
        if (ind == SQL_NULL_DATA) return Variant();
        DateParts p{ts.year,
                    ts.month,
                    ts.day,
                    ts.hour,
                    ts.minute,
                    ts.second,
                    static_cast<int>(std::lround(ts.fraction / 1e6))};
        if (p.millisecond > 999) p.millisecond = 999;
        if (p.year == 0 && p.month == 0 && p.day == 0) {
          p.year = 1899;  // a time of day without a date
          p.month = 12;
          p.day = 30;
        }
        try {
          return Variant(EncodeDateTime(p));
        } catch (const std::invalid_argument&) {
          throw EDatabaseError("Invalid date-time value in column '" + column + "'");
        }
      }
      case FieldType::Binary:
        return ReadBytes(stmt, c);
      case FieldType::Text:
      case FieldType::FixedText:
      case FieldType::LongText:
      case FieldType::Xml:
        return ReadText(stmt, c);
    }
    return ReadText(stmt, c);
  }

  // Text of any length, read in chunks.
  static Variant ReadText(Statement& stmt, SQLUSMALLINT c) {
    UString out;
    char16_t chunk[2048];
    constexpr SQLLEN kChunkBytes = sizeof chunk;
    while (true) {
      SQLLEN ind = 0;
      const SQLRETURN rc = SQLGetData(stmt.get(), c, SQL_C_WCHAR, chunk, kChunkBytes, &ind);
      if (rc == SQL_NO_DATA) break;
      stmt.Check(rc);
      if (ind == SQL_NULL_DATA) return Variant();
      const SQLLEN room = kChunkBytes / 2 - 1;  // units that fit besides the terminator
      if (ind == SQL_NO_TOTAL || ind / 2 > room) {
        out.append(chunk, static_cast<size_t>(room));
        if (rc == SQL_SUCCESS) break;  // driver says done even though it reported more
        continue;
      }
      out.append(chunk, static_cast<size_t>(ind / 2));
      break;
    }
    return Variant(std::move(out));
  }

  static Variant ReadBytes(Statement& stmt, SQLUSMALLINT c) {
    std::string out;
    char chunk[8192];
    while (true) {
      SQLLEN ind = 0;
      const SQLRETURN rc = SQLGetData(stmt.get(), c, SQL_C_BINARY, chunk, sizeof chunk, &ind);
      if (rc == SQL_NO_DATA) break;
      stmt.Check(rc);
      if (ind == SQL_NULL_DATA) return Variant();
      if (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(sizeof chunk)) {
        out.append(chunk, sizeof chunk);
        if (rc == SQL_SUCCESS) break;
        continue;
      }
      out.append(chunk, static_cast<size_t>(ind));
      break;
    }
    return Variant(Bytes{std::move(out)});
  }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
  bool describe_param_ = false;
  bool in_transaction_ = false;
  std::atomic<bool> interrupted_{false};
  std::mutex running_mutex_;
  SQLHSTMT running_ = SQL_NULL_HSTMT;  // the statement inside SQLExecDirect, for Interrupt
  const SqlDialect* dialect_ = &SqlServerDialect();
  // The SQLite3 driver: its file's writers take turns, and date-times travel as text.
  bool sqlite_ = false;
  bool pgsql_ = false;
  // PostgreSQL: each table's identity column by the name an insert gives the table, looked
  // up on the first insert into it ("" when it has none).
  std::map<std::string, std::string> identity_columns_;
  // SQLite only: this connection's place among the file's writers, given up after the
  // destructor has disconnected.
  std::optional<WriteTurn> turn_;
  std::chrono::milliseconds write_timeout_{SqliteSettings{}.busy_timeout_ms};
};

}  // namespace

std::unique_ptr<Backend> OpenOdbc(const OdbcSettings& settings) {
  return std::make_unique<OdbcBackend>(settings.connection_string);
}

std::vector<std::string> OdbcDrivers() {
  std::vector<std::string> drivers;
  SQLHENV env = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return drivers;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR name[256];
  SQLCHAR attrs[1024];
  SQLSMALLINT name_len = 0, attrs_len = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (SQL_SUCCEEDED(
      SQLDrivers(env, direction, name, sizeof name, &name_len, attrs, sizeof attrs, &attrs_len))) {
    direction = SQL_FETCH_NEXT;
    drivers.emplace_back(reinterpret_cast<char*>(name));
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return drivers;
}

bool OdbcDriverInstalled(const std::string& name) {
  const auto drivers = OdbcDrivers();
  return std::find(drivers.begin(), drivers.end(), name) != drivers.end();
}

}  // namespace norvane::data
