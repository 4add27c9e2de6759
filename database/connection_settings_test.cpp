/*
 * Checks, through the header's public functions, how parameter lines become ODBC connection
 * strings, how OLE DB strings and data-link files are parsed and mapped, and which exception and
 * message each failure raises. Pure string builders are compared exactly. OpenDriverConnection is
 * pointed at loopback port 1, which refuses at once, so the failure message can be searched for
 * the password. Data-link files are written into a temporary folder owned by a fixture, either by
 * WriteSqliteDataLinkFile or as raw bytes.
 */
#include "database/connection_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rtl/exception.h"
#include "test_support/temp_folder.h"

namespace norvane {
namespace {

// Turns UTF-16 literals into the UString lines that ConnectionParams takes, so each test can list
// its parameters inline.
ConnectionParams Params(std::initializer_list<const char16_t*> lines) {
  std::vector<UString> v;
  for (auto* l : lines) v.emplace_back(l);
  return ConnectionParams(v);
}

TEST(ConnectionParamsTest, NamesIgnoreCaseAndValueKeepsLaterEqualsSigns) {
  // Covers three rules at once: the name ends at the first '=' so "a=b;c" survives whole, names
  // match in any case, and the first of two Server lines wins.
  auto p = Params({u"driverid=MSSQL", u"Password=a=b;c", u"Server=first", u"SERVER=second"});
  EXPECT_EQ(p.Value("DriverID"), "MSSQL");
  EXPECT_EQ(p.Value("password"), "a=b;c");
  EXPECT_EQ(p.Value("Server"), "first");
  EXPECT_FALSE(p.Has("Database"));
  EXPECT_EQ(p.Value("Database"), "");
}

// Only the first character of the value counts, so a leading space, "1" or an empty value is off,
// and so is a name that is absent.
TEST(ConnectionParamsTest, SwitchIsOnWhenValueBeginsWithYOrT) {
  struct Case {
    const char16_t* line;
    bool on;
  } cases[] = {
      {u"OSAuthent=Yes", true}, {u"OSAuthent=yes", true}, {u"OSAuthent=True", true},
      {u"OSAuthent=t", true},   {u"OSAuthent=No", false}, {u"OSAuthent=False", false},
      {u"OSAuthent=1", false},  {u"OSAuthent=", false},   {u"OSAuthent= Yes", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Params({c.line}).Switch("OSAuthent"), c.on) << Utf8(c.line);
  }
  EXPECT_FALSE(Params({}).Switch("OSAuthent"));
}

// Login case: a password holding ';' or '}' is wrapped in braces with '}' doubled, "p;w}d"
// becoming "{p;w}}d}"; TDS_Version and ClientCharset follow the default FreeTDS driver.
TEST(OdbcConnectionStringTest, SqlServerLoginAndWindowsAccount) {
  auto login = Params({u"DriverID=MSSQL", u"Server=srv\\SQLEXPRESS", u"Database=Loja",
                       u"User_Name=sa", u"Password=p;w}d", u"LoginTimeout=5"});
  EXPECT_EQ(OdbcConnectionString(login, "FreeTDS"),
            "Driver=FreeTDS;Server=srv\\SQLEXPRESS;Database=Loja;UID=sa;PWD={p;w}}d};Timeout=5;"
            "TDS_Version=7.4;ClientCharset=UTF-8;");
  // With OSAuthent on, Trusted_Connection=Yes takes the place of UID and PWD even though a login
  // is given.
  auto windows = Params({u"DriverID=MSSQL", u"Server=srv", u"Database=Loja", u"User_Name=sa",
                         u"Password=x", u"OSAuthent=Yes"});
  EXPECT_EQ(
      OdbcConnectionString(windows, "ODBC Driver 18 for SQL Server"),
      "Driver=ODBC Driver 18 for SQL Server;Server=srv;Database=Loja;Trusted_Connection=Yes;");
  // A driver named by ODBCDriver gets no TDS extras; ODBCAdvanced is appended as written, after
  // the other keys.
  auto named = Params({u"DriverID=MSSQL", u"ODBCDriver=ODBC Driver 17 for SQL Server", u"Server=s",
                       u"ODBCAdvanced=TrustServerCertificate=yes"});
  EXPECT_EQ(OdbcConnectionString(named, "FreeTDS"),
            "Driver=ODBC Driver 17 for SQL Server;Server=s;TrustServerCertificate=yes;");
}

// A Database with a space is passed without braces. DataSource yields DSN= instead of Driver=, and
// no default driver is needed.
TEST(OdbcConnectionStringTest, GenericOdbcDriverOrDataSource) {
  auto driver = Params({u"DriverID=ODBC", u"ODBCDriver=SQLite3", u"Database=/tmp/a b.db"});
  EXPECT_EQ(OdbcConnectionString(driver, ""), "Driver=SQLite3;Database=/tmp/a b.db;");
  auto dsn = Params({u"DriverID=ODBC", u"DataSource=Loja", u"User_Name=u", u"Password=p"});
  EXPECT_EQ(OdbcConnectionString(dsn, ""), "DSN=Loja;UID=u;PWD=p;");
}

// Each row ends with BoolsAsChar=0. LoginTimeout becomes pqopt={connect_timeout=N}, Port is left
// out when not given, and ODBCAdvanced comes last.
TEST(OdbcConnectionStringTest, PostgreSqlLogin) {
  struct Case {
    const char* row;
    std::vector<UString> lines;
    const char* expected;
  };
  const Case cases[] = {
      {"login with port",
       {u"DriverID=PG", u"Server=db.local", u"Port=5433", u"Database=Loja", u"User_Name=caixa",
        u"Password=p;w}d"},
       "Driver=PostgreSQL Unicode;Server=db.local;Port=5433;Database=Loja;UID=caixa;"
       "PWD={p;w}}d};BoolsAsChar=0;"},
      {"default port, timeout, lower-case id",
       {u"DriverID=pg", u"Server=10.0.0.2", u"Database=Loja", u"User_Name=u", u"LoginTimeout=7"},
       "Driver=PostgreSQL Unicode;Server=10.0.0.2;Database=Loja;UID=u;"
       "pqopt={connect_timeout=7};BoolsAsChar=0;"},
      {"another driver and extras",
       {u"DriverID=PG", u"ODBCDriver=PostgreSQL ANSI", u"Server=s",
        u"ODBCAdvanced=SSLMode=require"},
       "Driver=PostgreSQL ANSI;Server=s;BoolsAsChar=0;SSLMode=require;"},
  };
  for (const Case& c : cases) {
    // The FreeTDS default must not leak into PG strings, which always name their own driver.
    EXPECT_EQ(OdbcConnectionString(ConnectionParams(c.lines), "FreeTDS"), c.expected) << c.row;
  }
}

// No fallback driver is chosen: a missing DriverID and an unknown one both raise EDatabaseError,
// the unknown one echoed in brackets.
TEST(OpenDriverConnectionTest, MissingOrUnknownDriverIdFailsWithoutDefault) {
  try {
    OpenDriverConnection({u"Server=srv", u"Database=Loja"}, "/tmp");
    FAIL() << "opened without DriverID";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Driver ID is not defined"), std::string::npos)
        << e.what();
  }
  try {
    OpenDriverConnection({u"DriverID=Oracle"}, "/tmp");
    FAIL() << "opened an unknown driver";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("[Oracle]"), std::string::npos) << e.what();
  }
}

TEST(OpenDriverConnectionTest, UnreachableServerKeepsThePasswordOutOfTheMessage) {
  // Port 1 on the loopback refuses at once; the message is the driver's, never the login.
  try {
    OpenDriverConnection(
        {u"DriverID=MSSQL", u"ODBCDriver=FreeTDS", u"Server=127.0.0.1,1", u"Database=Loja",
         u"User_Name=sa", u"Password=S3cr3tPw", u"LoginTimeout=2"},
        "/tmp");
    FAIL() << "connected to nothing";
  } catch (const EDatabaseError& e) {
    const std::string msg = e.what();
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg.find("S3cr3tPw"), std::string::npos) << msg;
  }
}

TEST(OpenDriverConnectionTest, UnreachablePostgreSqlKeepsThePasswordOutOfTheMessage) {
  // The test needs the PostgreSQL Unicode driver itself, so it is skipped rather than failed where
  // that driver is not registered.
  if (!data::OdbcDriverInstalled(kPostgreSqlDriver)) {
    GTEST_SKIP() << "the PostgreSQL Unicode ODBC driver is not registered with unixODBC "
                    "(odbcinst -q -d); install odbc-postgresql";
  }
  try {
    OpenDriverConnection({u"DriverID=PG", u"Server=127.0.0.1", u"Port=1", u"Database=Loja",
                          u"User_Name=caixa", u"Password=S3cr3tPw", u"LoginTimeout=2"},
                         "/tmp");
    FAIL() << "connected to nothing";
  } catch (const EDatabaseUnavailable& e) {
    const std::string msg = e.what();
    // The expected text runs straight from UID=caixa to pqopt=, which shows the connection string
    // is reported with its PWD key removed.
    EXPECT_NE(msg.find("Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=1;Database=Loja;"
                       "UID=caixa;pqopt="),
              std::string::npos)
        << msg;
    EXPECT_EQ(msg.find("S3cr3tPw"), std::string::npos) << msg;
  }
}

TEST(OleDbStringTest, ParsesProviderAndProperties) {
  // A value in double quotes may hold ';', and a doubled quote inside stands for one quote, so the
  // password parses to a;b"c.
  DataLink link = ParseOleDbString(
      "Provider=SQLOLEDB.1;Password=\"a;b\"\"c\";Persist Security Info=True;User ID=sa;"
      "Initial Catalog=Loja;Data Source=SRV\\SQLEXPRESS");
  EXPECT_EQ(link.provider, "SQLOLEDB.1");
  EXPECT_EQ(link.Get("password"), "a;b\"c");
  EXPECT_EQ(link.Get("user id"), "sa");
  EXPECT_EQ(link.Get("initial catalog"), "Loja");
  EXPECT_EQ(link.Get("data source"), "SRV\\SQLEXPRESS");
  // Data Source maps to Server, Initial Catalog to Database and User ID to UID; Persist Security
  // Info does not appear in the ODBC string.
  EXPECT_EQ(OdbcConnectionString(link, "FreeTDS"),
            "Driver=FreeTDS;Server=SRV\\SQLEXPRESS;Database=Loja;UID=sa;PWD={a;b\"c};"
            "TDS_Version=7.4;ClientCharset=UTF-8;");
}

TEST(OleDbStringTest, OdbcProviderPassesItsStringOn) {
  // The quoted Extended Properties of MSDASQL is passed on with a ';' added; a bare Data Source
  // instead becomes a DSN.
  DataLink link = ParseOleDbString(
      "Provider=MSDASQL.1;Extended Properties=\"Driver=SQLite3;Database=/x/y.db\"");
  EXPECT_EQ(OdbcConnectionString(link, ""), "Driver=SQLite3;Database=/x/y.db;");
  DataLink dsn = ParseOleDbString("Provider=MSDASQL;Data Source=Loja;User ID=u");
  EXPECT_EQ(OdbcConnectionString(dsn, ""), "DSN=Loja;UID=u;");
}

TEST(OleDbStringTest, MalformedStringsAreRefused) {
  // The cases in order: empty text, a name without '=', no Provider, an unclosed quote, an empty
  // name, and text after a closing quote. Each must raise the same message.
  for (const char* bad : {"", "Provider", "Data Source=x", "Provider=SQLOLEDB;Password=\"open",
                          "Provider=SQLOLEDB;=x", "Provider=SQLOLEDB;Password=\"a\"b"}) {
    try {
      ParseOleDbString(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(
          std::string(e.what()),
          "The connection string of the data-link file is not a valid OLE DB initialization string")
          << bad;
    }
  }
}

// Parsing accepts any provider; only OpenDataLink refuses one outside its list.
TEST(OleDbStringTest, UnknownProviderIsNotFound) {
  try {
    OpenDataLink(ParseOleDbString("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=x.mdb"));
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "Provider cannot be found. It may not be properly installed.");
  }
}

class DataLinkFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return folder_.File(name); }
  void WriteBytes(const std::string& path, const std::string& bytes) {
    // Binary mode writes the bytes untranslated, so the CR LF pairs and the UTF-16 bytes reach the
    // file exactly as built.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  test_support::TempFolder folder_{"norvane-udl"};
};

TEST_F(DataLinkFileTest, WrittenFileReadsBack) {
  // A path holding double quotes checks that the writer quotes the Data Source value and the
  // reader undoes it.
  WriteSqliteDataLinkFile(Path("Pelko.udl"), "/data/loja \"nova\".db");
  DataLink link = ReadDataLinkFile(Path("Pelko.udl"));
  EXPECT_EQ(link.provider, "SQLite");
  EXPECT_EQ(link.Get("data source"), "/data/loja \"nova\".db");
}

TEST_F(DataLinkFileTest, Utf16FileFromTheBackOffice) {
  // The form the back office's tools write: UTF-16LE with its byte-order mark.
  const std::u16string text =
      u"[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
      u"Provider=SQLOLEDB.1;Persist Security Info=False;User ID=sa;Initial Catalog=Loja;"
      u"Data Source=SRV\r\n";
  std::string bytes = "\xFF\xFE";
  // Builds UTF-16LE by hand: after the FF FE mark, each code unit is written low byte first, then
  // high byte.
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  WriteBytes(Path("Pelko.udl"), bytes);
  DataLink link = ReadDataLinkFile(Path("Pelko.udl"));
  EXPECT_EQ(link.provider, "SQLOLEDB.1");
  EXPECT_EQ(link.Get("initial catalog"), "Loja");
}

TEST_F(DataLinkFileTest, MissingAndMalformedFiles) {
  // A missing file raises EFOpenError, with the path in quotes and the system's error text after
  // it.
  try {
    ReadDataLinkFile(Path("absent.udl"));
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + Path("absent.udl") + "\". No such file or directory");
  }
  // The file fails for lack of the "[oledb]" line even though its connection string is valid.
  WriteBytes(Path("noheader.udl"), "Provider=SQLite;Data Source=x.db\r\n");
  EXPECT_THROW(ReadDataLinkFile(Path("noheader.udl")), EDatabaseError);
  WriteBytes(Path("nostring.udl"), "[oledb]\r\n; comment only\r\n");
  EXPECT_THROW(ReadDataLinkFile(Path("nostring.udl")), EDatabaseError);
  // Header and comment line are present, but the third line has no '=' and so is not an OLE DB
  // string.
  WriteBytes(Path("garbled.udl"), "[oledb]\r\n; c\r\nthis is not a connection string\r\n");
  EXPECT_THROW(ReadDataLinkFile(Path("garbled.udl")), EDatabaseError);
}

}  // namespace
}  // namespace norvane
