// The two connection settings of a session: the driver connection's parameter list
// (the lines of Configurar.txt) and the data-link file (Pelko.udl). Both are turned
// into a database backend here; nothing else in the system knows how a database is
// reached. No message raised here ever carries a password.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/backend.h"
#include "rtl/ustring.h"

namespace norvane {

// A parameter list of "Name=Value" lines; the name ends at the first '='. Names compare
// without regard to case; the first line of a name wins.
class ConnectionParams {
 public:
  explicit ConnectionParams(const std::vector<UString>& lines);
  bool Has(std::string_view name) const;
  std::string Value(std::string_view name) const;  // UTF-8, "" when absent
  // A switch is on when its value begins with Y or T in either case ("Yes", "True").
  bool Switch(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Driver identifiers the driver connection accepts:
//   MSSQL  - Microsoft SQL Server over ODBC (FreeTDS or Microsoft's driver; ODBCDriver names
//            another), keys Server, Database, User_Name, Password, OSAuthent, and the
//            optional Encrypt, LoginTimeout, ApplicationName, Workstation, Language, MARS,
//            ODBCAdvanced;
//   PG     - PostgreSQL over ODBC (the "PostgreSQL Unicode" driver; ODBCDriver names
//            another), keys Server, Port, Database, User_Name, Password, and the optional
//            LoginTimeout (seconds) and ODBCAdvanced; the driver's statement-level rollback
//            inside a transaction is kept, so that a failed statement undoes only itself;
//   SQLite - the embedded SQLite file named by Database (relative to the program's folder);
//   ODBC   - any ODBC driver: ODBCDriver or DataSource, Database, User_Name, Password,
//            ODBCAdvanced.
// Raises EDatabaseError when DriverID is missing or unknown, and EDatabaseUnavailable naming the
// file or the connection string (without passwords) when the database cannot be reached. A
// database file is never created: an embedded file, or one reached through an SQLite ODBC
// driver, must be there.
std::unique_ptr<data::Backend> OpenDriverConnection(const std::vector<UString>& params,
                                                    const std::string& program_folder);

// The ODBC driver of DriverID=PG when ODBCDriver does not name one.
inline constexpr const char* kPostgreSqlDriver = "PostgreSQL Unicode";

// The ODBC connection string for the MSSQL, PG and ODBC driver identifiers (exposed for
// tests).
// `default_mssql_driver` is the ODBC driver used when ODBCDriver is not given.
std::string OdbcConnectionString(const ConnectionParams& params,
                                 const std::string& default_mssql_driver);
// The SQL Server ODBC driver to use by default: Microsoft's when registered, else FreeTDS.
std::string DefaultSqlServerOdbcDriver();

// A Microsoft Data Link file: UTF-16LE with a byte-order mark, an "[oledb]" line, a
// comment line, and an OLE DB connection string.
struct DataLink {
  std::string provider;                           // as written, e.g. "SQLOLEDB.1"
  std::map<std::string, std::string> properties;  // keys lower-cased, values unquoted
  std::string Get(const std::string& lower_key) const;
};

// Parses an OLE DB connection string ("Provider=...;Data Source=...;..."). Raises
// EDatabaseError "The connection string of the data-link file is not a valid OLE DB
// initialization string" when malformed.
DataLink ParseOleDbString(std::string_view text);
// Reads the file afresh; EFOpenError when missing or unreadable, EDatabaseError when it
// is not a data-link file.
DataLink ReadDataLinkFile(const std::string& path);

// Providers: SQLOLEDB, SQLNCLI*, MSOLEDBSQL* (SQL Server over ODBC), MSDASQL (its ODBC
// string or DSN passed on), SQLite (the embedded file named by Data Source, relative to
// the working directory). Raises EDatabaseError "Provider cannot be found. It may not be
// properly installed." for others.
std::unique_ptr<data::Backend> OpenDataLink(const DataLink& link);
// The ODBC connection string for the ODBC-reached providers (exposed for tests).
std::string OdbcConnectionString(const DataLink& link, const std::string& default_mssql_driver);

// Writes a data-link file naming the embedded SQLite database at `database_path`.
void WriteSqliteDataLinkFile(const std::string& udl_path, const std::string& database_path);

}  // namespace norvane
