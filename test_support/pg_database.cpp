/*
 * Creates and drops a database of a test's own on a PostgreSQL or SQL Server reached through an
 * admin ODBC connection string, and reads and edits ODBC connection strings by key. On PostgreSQL
 * each database is copied from a template named by a digest of the schema text and built once
 * under an advisory lock; on SQL Server it is created and filled by the demo builder each time.
 * The object keeps the admin string so that its destructor can drop the database, and opens on
 * first use one connection that Exec and Scalar share.
 */
#include "test_support/pg_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "database/demo/demo_database.h"
#include "database/tables/schema_sql.h"
#include "dataset/convert.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane::test_support {
namespace {

std::string TrimAscii(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// FNV-1a of the text, as 16 hexadecimal digits: names a template by what it holds, so that
// a changed schema never reuses a template made from an older one.
std::string Digest(const std::string& text) {
  // Each byte is xored into the hash, which is then multiplied with unsigned 64-bit wraparound;
  // the loop below writes the lowest nibble last, so the digits read from the most significant
  // down.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* kHex = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kHex[h & 0xF];
    h >>= 4;
  }
  return out;
}

std::string TemplateName(ServerDatabase::Contents contents) {
  const data::SqlDialect& dialect = data::PostgreSqlDialect();
  std::string what;
  // The preamble enters every digest, so changing it renames all three templates; the schema
  // script and resend statements enter only the schema and demo ones.
  for (const std::string& s : dialect.SchemaPreamble()) what += s;
  switch (contents) {
    case ServerDatabase::Contents::kEmpty:
      return "norvane_empty_" + Digest(what);
    case ServerDatabase::Contents::kSchema:
      what += tables::SchemaScript(dialect);
      for (const std::string& s : tables::ResendTableStatements(dialect)) what += s;
      return "norvane_schema_" + Digest(what);
    case ServerDatabase::Contents::kDemoData:
      what += tables::SchemaScript(dialect);
      for (const std::string& s : tables::ResendTableStatements(dialect)) what += s;
      // The demo rows are the same for a given build of the test program.
      return "norvane_demo_" + Digest(what + __DATE__ __TIME__);
  }
  return {};
}

// Formats as SQLite would show the value: integers in decimal, doubles with %.15g (0.1 as "0.1",
// 1e20 as "1e+20"), anything else coerced to text.
std::string Text(const data::Variant& v) {
  if (v.IsNull()) return "<null>";
  if (v.IsText()) return Utf8(v.Text());
  if (v.IsInt()) return std::to_string(v.Int());
  if (v.IsDouble()) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", v.Double());
    return buf;
  }
  return Utf8(data::CoerceToType(v, data::FieldType::Text).Text());
}

// Makes the template under an advisory lock of the server, so that of several test
// processes one makes it and the others wait for it. It is built under a name of its own
// and renamed when whole: a template that exists is complete.
void EnsureTemplate(data::Backend& admin, const std::string& admin_cs,
                    ServerDatabase::Contents contents, const std::string& name) {
  // The lock is held on the admin connection for the whole build; the Unlock guard releases it on
  // every exit, the early return and exceptions included.
  admin.Select("SELECT pg_advisory_lock(7301)", {});
  struct Unlock {
    data::Backend& admin;
    ~Unlock() {
      try {
        admin.Select("SELECT pg_advisory_unlock(7301)", {});
      } catch (const std::exception&) {
        // The lock goes with the connection.
      }
    }
  } unlock{admin};
  const data::ResultSet found =
      admin.Select("SELECT COUNT(*) FROM pg_database WHERE datname = ?", {data::Variant(U(name))});
  // Checking only once the lock is held means a process that waited sees the template its
  // predecessor finished and returns at once.
  if (!found.rows.empty() && Text(found.rows[0][0]) != "0") return;
  const std::string building = name + "_b";
  // A database left by a build that stopped halfway is dropped first, so the CREATE below does not
  // fail on it.
  admin.Execute("DROP DATABASE IF EXISTS \"" + building + "\"", {});
  admin.Execute("CREATE DATABASE \"" + building + "\" TEMPLATE template0 ENCODING 'UTF8'", {});
  {
    // This connection closes at the end of the block, before the rename, as PostgreSQL will not
    // rename a database that has sessions connected to it.
    std::unique_ptr<data::Backend> db =
        data::OpenOdbc({WithOdbcValue(admin_cs, "Database", building)});
    if (contents == ServerDatabase::Contents::kEmpty) {
      for (const std::string& s : data::PostgreSqlDialect().SchemaPreamble()) db->Execute(s, {});
    } else {
      demo::CreateInDatabase(*db, contents == ServerDatabase::Contents::kDemoData);
    }
  }
  admin.Execute("ALTER DATABASE \"" + building + "\" RENAME TO \"" + name + "\"", {});
}

}  // namespace

// Scans key=value parts split at ';', comparing keys trimmed and regardless of case, and returns
// the first match's value with one enclosing pair of braces removed; "Driver={PostgreSQL};Uid=joe"
// with key "driver" gives "PostgreSQL". Empty when the key is absent.
std::string OdbcStringValue(const std::string& cs, const std::string& key) {
  size_t at = 0;
  while (at < cs.size()) {
    const size_t eq = cs.find('=', at);
    if (eq == std::string::npos) break;
    size_t end = cs.find(';', eq);
    if (end == std::string::npos) end = cs.size();
    if (Lower(TrimAscii(cs.substr(at, eq - at))) == Lower(key)) {
      std::string value = cs.substr(eq + 1, end - eq - 1);
      if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    at = end + 1;
  }
  return {};
}

// Rebuilds the string part by part, dropping empty parts, replacing each part whose key matches
// (trimmed, regardless of case) with key=value, and appending key=value when none did.
// "Server=h;database=x" with Database=y gives "Server=h;Database=y;".
std::string WithOdbcValue(const std::string& cs, const std::string& key, const std::string& value) {
  std::string out;
  bool set = false;
  size_t at = 0;
  while (at < cs.size()) {
    size_t end = cs.find(';', at);
    if (end == std::string::npos) end = cs.size();
    const std::string part = cs.substr(at, end - at);
    at = end + 1;
    if (TrimAscii(part).empty()) continue;
    const size_t eq = part.find('=');
    if (eq != std::string::npos && Lower(TrimAscii(part.substr(0, eq))) == Lower(key)) {
      out += key + "=" + value + ";";
      set = true;
    } else {
      out += part + ";";
    }
  }
  if (!set) out += key + "=" + value + ";";
  return out;
}

namespace {

// The test's own database on SQL Server: made empty, then given the schema (and the demo
// rows) by the demo builder in SQL Server's dialect, as `norvane-cli init-db --odbc` does.
void MakeOnSqlServer(data::Backend& admin, const std::string& admin_cs, const std::string& name,
                     ServerDatabase::Contents contents) {
  // A database under this name left by an earlier process with the same id is dropped first.
  admin.Execute("IF DB_ID(N'" + name + "') IS NOT NULL DROP DATABASE [" + name + "]", {});
  admin.Execute("CREATE DATABASE [" + name + "]", {});
  if (contents == ServerDatabase::Contents::kEmpty) return;
  std::unique_ptr<data::Backend> db = data::OpenOdbc({WithOdbcValue(admin_cs, "Database", name)});
  demo::CreateInDatabase(*db, contents == ServerDatabase::Contents::kDemoData);
}

}  // namespace

std::unique_ptr<ServerDatabase> ServerDatabase::Make(Contents contents, std::string& why,
                                                     Kind kind) {
  const bool mssql = kind == Kind::kSqlServer;
  const char* variable = mssql ? kMssqlVariable : kPgVariable;
  const char* what = mssql ? "SQL Server" : "PostgreSQL";
  const char* env = std::getenv(variable);
  if (env == nullptr || *env == '\0') {
    why = std::string(variable) + " is not set: the " + what +
          (mssql ? " cases need an ODBC connection string to a server, through FreeTDS "
                   "(tdsodbc) or Microsoft's driver, as a login that may create databases"
                 : " cases need an ODBC connection string to a server "
                   "(scripts/pg-test-cluster.sh start prints one)");
    return nullptr;
  }
  return MakeOn(kind, env, contents, why);
}

std::unique_ptr<ServerDatabase> ServerDatabase::MakeOn(Kind kind, const std::string& admin_cs,
                                                       Contents contents, std::string& why) {
  const bool mssql = kind == Kind::kSqlServer;
  const char* variable = mssql ? kMssqlVariable : kPgVariable;
  const char* what = mssql ? "SQL Server" : "PostgreSQL";
  std::unique_ptr<data::Backend> admin;
  try {
    admin = data::OpenOdbc({admin_cs});
  } catch (const std::exception& e) {
    why = std::string("the ") + (mssql ? "SQL Server" : "PostgreSQL server") + " of " + variable +
          " cannot be reached: " + e.what();
    return nullptr;
  }
  const data::SqlDialect& expected = mssql ? data::SqlServerDialect() : data::PostgreSqlDialect();
  // Dialects are compared by address, so the backend must return the same dialect object these
  // functions do; a string naming the wrong kind of server is thrown as an error, not skipped.
  if (&admin->dialect() != &expected) {
    throw std::runtime_error(std::string(variable) + " names a server of the " +
                             admin->dialect().Name() + " dialect, not " + what);
  }
  static std::atomic<int> counter{0};
  // The process id and the atomic counter keep names distinct across processes and across calls,
  // as in norvane_t4242_3.
  const std::string name =
      "norvane_t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  if (mssql) {
    MakeOnSqlServer(*admin, admin_cs, name, contents);
  } else {
    const std::string tpl = TemplateName(contents);
    EnsureTemplate(*admin, admin_cs, contents, tpl);
    admin->Execute("DROP DATABASE IF EXISTS \"" + name + "\"", {});
    // Copying the template gives each PostgreSQL test database its contents, so only the first
    // process needing a template pays for building it.
    admin->Execute("CREATE DATABASE \"" + name + "\" TEMPLATE \"" + tpl + "\"", {});
  }
  return std::unique_ptr<ServerDatabase>(
      new ServerDatabase(kind, admin_cs, name, WithOdbcValue(admin_cs, "Database", name)));
}

ServerDatabase::~ServerDatabase() {
  // The shared connection is closed first so that it does not hold the database open; other
  // sessions are forced out by SINGLE_USER WITH ROLLBACK IMMEDIATE on SQL Server and by WITH
  // (FORCE) on PostgreSQL.
  own_.reset();
  try {
    std::unique_ptr<data::Backend> admin = data::OpenOdbc({admin_});
    if (kind_ == Kind::kSqlServer) {
      admin->Execute("IF DB_ID(N'" + name_ + "') IS NOT NULL ALTER DATABASE [" + name_ +
                         "] SET SINGLE_USER WITH ROLLBACK IMMEDIATE",
                     {});
      admin->Execute("IF DB_ID(N'" + name_ + "') IS NOT NULL DROP DATABASE [" + name_ + "]", {});
    } else {
      admin->Execute("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)", {});
    }
  } catch (const std::exception& e) {
    // A failed drop becomes a non-fatal failure of the running test rather than an exception from
    // the destructor.
    ADD_FAILURE_AT(__FILE__, __LINE__) << "could not drop " << name_ << ": " << e.what();
  }
}

std::string ServerDatabase::Server() const { return OdbcStringValue(connection_string_, "Server"); }
std::string ServerDatabase::Port() const { return OdbcStringValue(connection_string_, "Port"); }
// Falls back to the Username key when Uid is absent or empty.
std::string ServerDatabase::User() const {
  const std::string uid = OdbcStringValue(connection_string_, "Uid");
  return uid.empty() ? OdbcStringValue(connection_string_, "Username") : uid;
}

std::unique_ptr<data::Backend> ServerDatabase::Open() const {
  return data::OpenOdbc({connection_string_});
}

void ServerDatabase::Exec(const std::string& sql) const {
  // The connection is opened on first use and kept in own_ for later Exec and Scalar calls.
  if (!own_) own_ = Open();
  own_->Execute(sql, {});
}

std::string ServerDatabase::Scalar(const std::string& sql) const {
  if (!own_) own_ = Open();
  const data::ResultSet rs = own_->Select(sql, {});
  // An empty result gives "<no row>"; a null value gives "<null>" through Text.
  if (rs.rows.empty() || rs.rows[0].empty()) return "<no row>";
  return Text(rs.rows[0][0]);
}

}  // namespace norvane::test_support
