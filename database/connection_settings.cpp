/*
 * Turns the server's two kinds of connection settings into open data backends: name=value lines
 * for the driver connection, and a data-link file holding an OLE DB initialization string for the
 * data-link connection. Each path ends either in a native SQLite file, opened and probed with a
 * first statement, or in an ODBC connection string built here and handed to ConnectOdbc. Errors
 * are thrown as EDatabaseError, or as EDatabaseUnavailable when the target cannot be reached, and
 * ODBC errors show the connection string without passwords. WriteSqliteDataLinkFile goes the other
 * way, writing a data-link file that names an SQLite database.
 */
#include "database/connection_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips bytes 0 to 32 (space and control characters) from both ends; bytes of UTF-8 sequences are
// above 127 and stay.
std::string TrimAscii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

// Compares ASCII letters without regard to case; a prefix longer than s never matches.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == Lower(prefix);
}

// An ODBC attribute value, braced when it holds characters that would end it early.
std::string OdbcValue(const std::string& v) {
  // A value is returned bare when it holds none of ; { } = and has no leading or trailing space.
  // Otherwise it is braced with each } doubled, so a;b} becomes {a;b}}}.
  if (v.find_first_of(";{}=") == std::string::npos &&
      (v.empty() || (v.front() != ' ' && v.back() != ' ')))
    return v;
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

void Add(std::string& cs, const char* key, const std::string& value) {
  // An empty value adds nothing, so an unset parameter leaves its key out of the string.
  if (value.empty()) return;
  cs += key;
  cs += '=';
  cs += OdbcValue(value);
  cs += ';';
}

// A relative path is joined to base and normalised, so ../db.sqlite with base /srv/app gives
// /srv/db.sqlite; an empty base leaves the path relative to the working folder.
std::string ResolvePath(const std::string& path, const std::string& base) {
  std::filesystem::path p(path);
  if (p.is_absolute() || base.empty()) return p.string();
  return (std::filesystem::path(base) / p).lexically_normal().string();
}

bool IsSqlServerProvider(const std::string& provider) {
  const std::string p = Lower(provider);
  return StartsWithNoCase(p, "sqloledb") || StartsWithNoCase(p, "sqlncli") ||
         StartsWithNoCase(p, "msoledbsql");
}

bool IsSqliteProvider(const std::string& provider) {
  const std::string p = Lower(provider);
  // Matches "sqlite" alone or followed by a dot and more text, in any case.
  return p == "sqlite" || StartsWithNoCase(p, "sqlite.");
}

bool IsMsdasql(const std::string& provider) { return StartsWithNoCase(provider, "msdasql"); }

void AddSqlServerExtras(std::string& cs, const std::string& driver) {
  // FreeTDS needs the protocol version and a character set to carry Latin-1 text faithfully.
  if (Lower(driver).find("freetds") != std::string::npos) {
    cs += "TDS_Version=7.4;ClientCharset=UTF-8;";
  }
}

// The attributes of an ODBC connection string in order, keys as written. A value in braces
// may hold ';' and '=', and "}}" in it stands for '}'.
std::vector<std::pair<std::string, std::string>> OdbcAttributes(std::string_view cs) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < cs.size()) {
    const size_t eq = cs.find('=', i);
    const size_t semi = cs.find(';', i);
    // Text up to the next ';' with no '=' before it is skipped whole, and trailing text with no
    // '=' ends the parse.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (semi == std::string_view::npos) break;
      i = semi + 1;  // an attribute without a value
      continue;
    }
    // The key is trimmed but keeps its case; callers compare it through Lower.
    std::string key = TrimAscii(cs.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    // A braced value is read up to a single }, with }} turned into }. Anything between the closing
    // brace and the next ; is dropped, and an unclosed brace takes the rest of the string.
    if (i < cs.size() && cs[i] == '{') {
      for (++i; i < cs.size(); ++i) {
        if (cs[i] == '}') {
          if (i + 1 < cs.size() && cs[i + 1] == '}') {
            value += '}';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        value += cs[i];
      }
      const size_t end = cs.find(';', i);
      i = end == std::string_view::npos ? cs.size() : end + 1;
    } else {
      // An unbraced value runs to the next ; and is not trimmed.
      const size_t end = cs.find(';', i);
      value = std::string(cs.substr(i, end == std::string_view::npos ? cs.size() - i : end - i));
      i = end == std::string_view::npos ? cs.size() : end + 1;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// The connection string as an error shows it: every attribute but the passwords.
std::string ShownOdbcString(std::string_view cs) {
  std::string out;
  for (const auto& [key, value] : OdbcAttributes(cs)) {
    // Keys are matched in any case, so Pwd and PASSWORD are left out too.
    if (Lower(key) == "pwd" || Lower(key) == "password") continue;
    if (!out.empty()) out += ';';
    // Values are quoted again with OdbcValue, so a braced value shows as it would be written.
    out += key + '=' + OdbcValue(value);
  }
  return out;
}

// The native connection to an SQLite file. SQLite reads the file only at the first
// statement: a file that is no database, or cannot be read, is found here and named.
std::unique_ptr<data::Backend> OpenSqliteFile(const data::SqliteSettings& settings) {
  std::unique_ptr<data::Backend> backend = data::OpenSqlite(settings);
  // The probe statement makes a file that is no database fail here, before any real query runs.
  backend->Select("SELECT 1 FROM sqlite_master LIMIT 1", {});
  return backend;
}

// Connects through ODBC. The SQLite ODBC drivers create a database file that is missing,
// which a server must never do: for them the file must be there, and the driver is told not
// to create it. An error names what was reached for (the connection string without passwords).
std::unique_ptr<data::Backend> ConnectOdbc(const std::string& connection_string) {
  data::OdbcSettings settings;
  settings.connection_string = connection_string;
  std::string driver, database;
  bool no_create_given = false;
  // When a key appears twice, the later value wins for driver and database.
  for (const auto& [key, value] : OdbcAttributes(connection_string)) {
    if (Lower(key) == "driver") driver = value;
    if (Lower(key) == "database") database = value;
    if (Lower(key) == "nocreat") no_create_given = true;
  }
  // Any driver name containing "sqlite", in any case, is treated as an SQLite ODBC driver.
  const bool sqlite = Lower(driver).find("sqlite") != std::string::npos;
  if (sqlite) {
    if (!database.empty()) {
      struct stat st {};
      // The path is checked as given, relative to the working folder when it is not absolute,
      // before the driver gets a chance to create the file.
      if (::stat(database.c_str(), &st) != 0) {
        throw EDatabaseUnavailable("Cannot open the database file \"" + database +
                                   "\": " + SysErrorMessage(errno));
      }
    }
    if (!no_create_given) {
      // A separator is added first so that NoCreat=1 starts an attribute of its own.
      if (!settings.connection_string.empty() && settings.connection_string.back() != ';') {
        settings.connection_string += ';';
      }
      settings.connection_string += "NoCreat=1;";
    }
  }
  std::unique_ptr<data::Backend> backend;
  try {
    backend = data::OpenOdbc(settings);
  } catch (const EDatabaseError& e) {
    throw EDatabaseUnavailable("Cannot connect through ODBC (" +
                               ShownOdbcString(connection_string) + "): " + e.what());
  }
  if (sqlite && !database.empty()) {
    // The driver reads the file only at the first statement: a file that is no database, or
    // cannot be read, is found here and named.
    try {
      backend->Select("SELECT 1 FROM sqlite_master LIMIT 1", {});
    } catch (const EDatabaseError& e) {
      throw EDatabaseUnavailable("Database file \"" + database + "\": " + e.what());
    }
  }
  return backend;
}

}  // namespace

// ----- driver connection -------------------------------------------------------------

ConnectionParams::ConnectionParams(const std::vector<UString>& lines) {
  // Lines without '=' are skipped; the name is trimmed and the value is kept as written after the
  // first '='.
  for (const UString& line : lines) {
    const std::string text = Utf8(line);
    const size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    items_.emplace_back(TrimAscii(text.substr(0, eq)), text.substr(eq + 1));
  }
}

bool ConnectionParams::Has(std::string_view name) const {
  const std::string key = Lower(name);
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return Lower(kv.first) == key; });
}

// Names match in any case and the first matching line wins; an absent name and an empty value both
// give an empty string, which Has tells apart.
std::string ConnectionParams::Value(std::string_view name) const {
  const std::string key = Lower(name);
  for (const auto& [k, v] : items_) {
    if (Lower(k) == key) return v;
  }
  return {};
}

// Only the first character decides: Y or T in any case turns the switch on, so Yes, True and t
// count, while anything else, including 1, is off.
bool ConnectionParams::Switch(std::string_view name) const {
  const std::string v = Value(name);
  if (v.empty()) return false;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
  return c == 'Y' || c == 'T';
}

// Among the installed ODBC drivers whose names hold both phrases, the one greatest by string
// comparison is chosen; FreeTDS is used when none is found.
std::string DefaultSqlServerOdbcDriver() {
  std::string found;
  for (const std::string& name : data::OdbcDrivers()) {
    if (name.find("ODBC Driver") != std::string::npos &&
        name.find("SQL Server") != std::string::npos && (found.empty() || name > found)) {
      found = name;  // the newest of Microsoft's drivers sorts last
    }
  }
  return found.empty() ? "FreeTDS" : found;
}

std::string OdbcConnectionString(const ConnectionParams& params,
                                 const std::string& default_mssql_driver) {
  const std::string driver_id = Lower(params.Value("DriverID"));
  std::string cs;
  if (driver_id == "mssql") {
    const std::string driver =
        params.Has("ODBCDriver") ? params.Value("ODBCDriver") : default_mssql_driver;
    Add(cs, "Driver", driver);
    Add(cs, "Server", params.Value("Server"));
    Add(cs, "Database", params.Value("Database"));
    // OS authentication replaces the user name and password, which are then left out.
    if (params.Switch("OSAuthent")) {
      cs += "Trusted_Connection=Yes;";
    } else {
      Add(cs, "UID", params.Value("User_Name"));
      Add(cs, "PWD", params.Value("Password"));
    }
    Add(cs, "APP", params.Value("ApplicationName"));
    Add(cs, "WSID", params.Value("Workstation"));
    Add(cs, "Language", params.Value("Language"));
    // Encrypt is written only when the parameter is given, as Yes or No by Switch.
    if (params.Has("Encrypt")) cs += params.Switch("Encrypt") ? "Encrypt=Yes;" : "Encrypt=No;";
    if (params.Switch("MARS")) cs += "MARS_Connection=Yes;";
    Add(cs, "Timeout", params.Value("LoginTimeout"));
    AddSqlServerExtras(cs, driver);
  } else if (driver_id == "pg") {
    Add(cs, "Driver", params.Has("ODBCDriver") ? params.Value("ODBCDriver") : kPostgreSqlDriver);
    Add(cs, "Server", params.Value("Server"));
    Add(cs, "Port", params.Value("Port"));
    Add(cs, "Database", params.Value("Database"));
    Add(cs, "UID", params.Value("User_Name"));
    Add(cs, "PWD", params.Value("Password"));
    const std::string timeout = params.Value("LoginTimeout");
    // The login timeout is passed as connect_timeout inside pqopt.
    if (!timeout.empty()) Add(cs, "pqopt", "connect_timeout=" + timeout);
    // Booleans as numbers rather than the texts "1" and "0".
    cs += "BoolsAsChar=0;";
  } else {
    // Any other DriverID names either a data source, which wins over ODBCDriver, or a driver.
    if (params.Has("DataSource")) {
      Add(cs, "DSN", params.Value("DataSource"));
    } else {
      Add(cs, "Driver", params.Value("ODBCDriver"));
    }
    Add(cs, "Database", params.Value("Database"));
    Add(cs, "UID", params.Value("User_Name"));
    Add(cs, "PWD", params.Value("Password"));
  }
  // ODBCAdvanced is appended as written after every built attribute, and closed with ';' when it
  // lacks one.
  const std::string advanced = params.Value("ODBCAdvanced");
  if (!advanced.empty()) {
    cs += advanced;
    if (cs.back() != ';') cs += ';';
  }
  return cs;
}

// Chooses the backend by DriverID. SQLite opens the file natively, with a relative path taken from
// the program folder; MSSQL, PG and ODBC go through ODBC; a missing or other ID throws
// EDatabaseError.
std::unique_ptr<data::Backend> OpenDriverConnection(const std::vector<UString>& lines,
                                                    const std::string& program_folder) {
  ConnectionParams params(lines);
  const std::string driver_id = TrimAscii(params.Value("DriverID"));
  if (driver_id.empty()) {
    throw EDatabaseError(
        "[FDConnection1] Driver ID is not defined. Set DriverID in the connection parameters "
        "(Configurar.txt): MSSQL, PG, SQLite or ODBC");
  }
  const std::string id = Lower(driver_id);
  if (id == "sqlite") {
    const std::string database = TrimAscii(params.Value("Database"));
    if (database.empty()) {
      throw EDatabaseError("[FDConnection1] Database is not defined for the SQLite driver");
    }
    data::SqliteSettings settings;
    settings.path = ResolvePath(database, program_folder);
    return OpenSqliteFile(settings);
  }
  if (id == "mssql" || id == "pg" || id == "odbc") {
    // The default driver is looked up only for MSSQL without ODBCDriver; the other IDs get an
    // empty default, which their branches do not use.
    return ConnectOdbc(OdbcConnectionString(
        params, id == "mssql" && !params.Has("ODBCDriver") ? DefaultSqlServerOdbcDriver() : ""));
  }
  throw EDatabaseError("[FDConnection1] Driver ID [" + driver_id +
                       "] is not supported: use MSSQL, PG, SQLite or ODBC");
}

// ----- data-link file ----------------------------------------------------------------

std::string DataLink::Get(const std::string& lower_key) const {
  auto it = properties.find(lower_key);
  return it == properties.end() ? std::string() : it->second;
}

// Parses key=value pairs separated by ';'. Keys are trimmed and lowered, and a value is either
// quoted with ' or " (the same quote doubled stands for itself) or runs trimmed to the next ';'.
// Provider goes to its own field and every other key to properties, where a later duplicate
// replaces an earlier one.
DataLink ParseOleDbString(std::string_view text) {
  static const char* kMalformed =
      "The connection string of the data-link file is not a valid OLE DB initialization string";
  DataLink link;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && (text[i] == ';' || static_cast<unsigned char>(text[i]) <= 32)) ++i;
    if (i >= n) break;
    const size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) throw EDatabaseError(kMalformed);
    const std::string key = Lower(TrimAscii(text.substr(i, eq - i)));
    if (key.empty()) throw EDatabaseError(kMalformed);
    i = eq + 1;
    while (i < n && text[i] == ' ') ++i;
    std::string value;
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      const char quote = text[i++];
      bool closed = false;
      while (i < n) {
        if (text[i] == quote) {
          if (i + 1 < n && text[i + 1] == quote) {  // doubled quote stands for itself
            value += quote;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += text[i++];
      }
      if (!closed) throw EDatabaseError(kMalformed);
      while (i < n && text[i] == ' ') ++i;
      // After a closing quote only spaces may come before ';' or the end, so Data Source="a"b is
      // malformed.
      if (i < n && text[i] != ';') throw EDatabaseError(kMalformed);
    } else {
      const size_t end = text.find(';', i);
      value = TrimAscii(text.substr(i, end == std::string_view::npos ? n - i : end - i));
      // i stops on the ';' itself, and the skip loop at the top of the next round steps over it.
      i = end == std::string_view::npos ? n : end;
    }
    if (key == "provider") {
      link.provider = value;
    } else {
      link.properties[key] = value;
    }
  }
  // A string without a Provider key, or with an empty one, is refused.
  if (link.provider.empty()) throw EDatabaseError(kMalformed);
  return link;
}

// Reads the first connection string after an [oledb] header. Blank lines, other headers and ';'
// comment lines are skipped, and a string before any [oledb] header ends the search with an error.
DataLink ReadDataLinkFile(const std::string& path) {
  const std::vector<UString> lines = LoadTextFileLines(path);
  bool seen_header = false;
  for (const UString& raw : lines) {
    const std::string line = TrimAscii(Utf8(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Once seen, the [oledb] header stays in effect even if other headers follow.
      seen_header = seen_header || Lower(line) == "[oledb]";
      continue;
    }
    if (line.front() == ';') continue;
    if (!seen_header) break;
    return ParseOleDbString(line);
  }
  throw EDatabaseError("File '" + path +
                       "' is not a valid data link file: expected an [oledb] section followed "
                       "by a connection string");
}

// Only SQL Server and MSDASQL providers produce attributes; any other provider gives an empty
// string.
std::string OdbcConnectionString(const DataLink& link, const std::string& default_mssql_driver) {
  std::string cs;
  if (IsSqlServerProvider(link.provider)) {
    Add(cs, "Driver", default_mssql_driver);
    Add(cs, "Server", link.Get("data source"));
    Add(cs, "Database", link.Get("initial catalog"));
    const std::string integrated = Lower(link.Get("integrated security"));
    // Integrated security given as sspi, true or yes, in any case, uses the OS login; any other
    // value sends the user id and password.
    if (integrated == "sspi" || integrated == "true" || integrated == "yes") {
      cs += "Trusted_Connection=Yes;";
    } else {
      Add(cs, "UID", link.Get("user id"));
      Add(cs, "PWD", link.Get("password"));
    }
    Add(cs, "APP", link.Get("application name"));
    Add(cs, "WSID", link.Get("workstation id"));
    AddSqlServerExtras(cs, default_mssql_driver);
    return cs;
  }
  if (IsMsdasql(link.provider)) {
    // The ODBC provider carries an ODBC string of its own, or names a data source.
    std::string extended = link.Get("extended properties");
    if (!extended.empty()) {
      cs = extended;
      if (cs.back() != ';') cs += ';';
    } else {
      Add(cs, "DSN", link.Get("data source"));
    }
    // A UID= or PWD= already in the string, matched in this exact case, keeps the link's own value
    // from being added.
    if (cs.find("UID=") == std::string::npos) Add(cs, "UID", link.Get("user id"));
    if (cs.find("PWD=") == std::string::npos) Add(cs, "PWD", link.Get("password"));
    return cs;
  }
  return cs;
}

std::unique_ptr<data::Backend> OpenDataLink(const DataLink& link) {
  if (IsSqliteProvider(link.provider)) {
    const std::string database = link.Get("data source");
    if (database.empty()) throw EDatabaseError("[ADOConnection1] Data Source is not defined");
    data::SqliteSettings settings;
    // A relative Data Source is taken from the current working folder, whereas the driver
    // connection uses the program folder.
    settings.path = ResolvePath(database, std::filesystem::current_path().string());
    return OpenSqliteFile(settings);
  }
  if (IsSqlServerProvider(link.provider) || IsMsdasql(link.provider)) {
    // MSDASQL carries its own driver or DSN, so no default driver is looked up for it.
    return ConnectOdbc(
        OdbcConnectionString(link, IsMsdasql(link.provider) ? "" : DefaultSqlServerOdbcDriver()));
  }
  throw EDatabaseError("Provider cannot be found. It may not be properly installed.");
}

// Writes UTF-16 little endian with a byte-order mark and CR LF line ends: the [oledb] header, a
// comment line and the connection string. Double quotes in the path are doubled, as
// ParseOleDbString reads a quoted value.
void WriteSqliteDataLinkFile(const std::string& udl_path, const std::string& database_path) {
  std::string quoted;
  for (char c : database_path) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  const std::u16string text =
      u"[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n" +
      U("Provider=SQLite;Data Source=\"" + quoted + "\"") + u"\r\n";
  std::ofstream out(udl_path, std::ios::binary | std::ios::trunc);
  if (!out) throw EFCreateError("Cannot create file \"" + udl_path + "\". Permission denied");
  out.put(static_cast<char>(0xFF));
  out.put(static_cast<char>(0xFE));
  // Each UTF-16 unit is written low byte first.
  for (char16_t c : text) {
    out.put(static_cast<char>(c & 0xFF));
    out.put(static_cast<char>(c >> 8));
  }
  // The stream is checked again so that a failed write is reported, not only a failed open.
  if (!out) throw EFCreateError("Cannot create file \"" + udl_path + "\". Write failed");
}

}  // namespace norvane
