// norvane-cli: the operator's and developer's command-line tool.
//
//   norvane-cli schema --dialect sqlite|mssql|pgsql
//   norvane-cli init-db (FILE | --odbc CONN) [--demo]
//   norvane-cli add-resend-table (--print [--dialect mssql|sqlite|pgsql] | --odbc CONN |
//                                 --sqlite FILE)
//   norvane-cli check --home DIR
//   norvane-cli request --home DIR [--option NAME ...] < request.txt
//   norvane-cli call --host H --port P --user U [--password-file F] METHOD [ARG ...]
//   norvane-cli set-credentials --home DIR --user NAME [--password-file F | --password-stdin]
//   norvane-cli fetch [REMOTE] PROVIDER [--packet N] [--format csv|json] [--call METHOD ...]
//   norvane-cli apply [REMOTE] PROVIDER FILE [--max-errors N]
//   norvane-cli record --listen PORT --to HOST:PORT --out FILE [--max-message BYTES]
//   norvane-cli replay FILE [REMOTE] [--timeout SECONDS]
//   norvane-cli replay --explain FILE

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "client/remote_client.h"
#include "console_seam/recording_console.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "database/server_methods.h"
#include "database/tables/schema_sql.h"
#include "host/credentials.h"
#include "order_service/order_service.h"
#include "order_service/resend_guard.h"
#include "platform/process.h"
#include "relay/explain.h"
#include "relay/recorder.h"
#include "relay/replay.h"
#include "relay/transcript.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"
#include "tools/cli/provider_commands.h"

namespace fs = std::filesystem;

namespace norvane {
namespace {

// The full help text: written to standard error after an argument error, and to standard output
// for help, -h or --help.
constexpr const char* kUsage =
    "usage:\n"
    "  norvane-cli schema --dialect sqlite|mssql|pgsql\n"
    "      print the tables' DDL\n"
    "  norvane-cli init-db FILE [--demo]\n"
    "      create the embedded SQLite database FILE (with --demo: and fill it with demo data),\n"
    "      and write Configurar.txt and Pelko.udl naming it into FILE's folder\n"
    "  norvane-cli init-db --odbc CONNECTION-STRING [--demo]\n"
    "      create the tables (with --demo: and the demo data) in the empty database the ODBC\n"
    "      connection string names (PostgreSQL), in its dialect; all or nothing\n"
    "  norvane-cli add-resend-table --print [--dialect mssql|sqlite|pgsql]\n"
    "  norvane-cli add-resend-table --odbc CONNECTION-STRING | --sqlite FILE\n"
    "      add the server's table of answers given (NorvaneReenvio), which lets a request sent\n"
    "      again get its first answer, and nothing else, to an existing database: print its DDL\n"
    "      (SQL Server's dialect by default), or run it through ODBC or on an embedded file\n"
    "  norvane-cli check --home DIR\n"
    "      open a session as the server would, with DIR as the program's folder (Configurar.txt)\n"
    "      and the working directory's Pelko.udl; open every query object and show its rows\n"
    "  norvane-cli request --home DIR [--option NAME ...] < request.txt\n"
    "      run one request text through ReverseString against DIR's database and print the answer\n"
    "  norvane-cli set-credentials --home DIR --user NAME [--password-file F | --password-stdin]\n"
    "      store the host's user name and password hash in DIR/Servidor.txt\n"
    "  norvane-cli call [REMOTE] METHOD [ARG ...]\n"
    "      call a method of a running server (an ARG @FILE is the file's text) and print its "
    "answer\n"
    "  norvane-cli fetch [REMOTE] PROVIDER [--packet N] [--format csv|json] [--call METHOD ...]\n"
    "      download a provider's rows in packets of N rows (default 500; -1: one packet) and\n"
    "      print them; progress on the terminal. --call: call METHOD (with empty arguments) in\n"
    "      the same session first, as EchoString before a catalogue fetch\n"
    "  norvane-cli apply [REMOTE] PROVIDER FILE [--max-errors N]\n"
    "      send the changes in FILE (a JSON changes document, or a binary delta packet) and print\n"
    "      the rows that failed; --max-errors: failures allowed before all is rolled back (default "
    "0,\n"
    "      -1: no limit)\n"
    "  norvane-cli record --listen PORT --to HOST:PORT --out FILE [--max-message BYTES]\n"
    "      relay phones on PORT to the server at HOST:PORT, passing every byte unchanged, and\n"
    "      write every connection's messages to the transcript FILE (passwords masked) until\n"
    "      Ctrl-C; --max-message: the most of one message kept (default 64 MiB)\n"
    "  norvane-cli replay FILE [REMOTE] [--timeout SECONDS]\n"
    "      send the phones' messages of the transcript FILE to a running server, connection by\n"
    "      connection, and compare every answer with the recorded one; the login uses REMOTE's\n"
    "      user (default: the recorded one) and password; exit status 0 only when all match\n"
    "      (5 when an answer differs or a connection cannot be replayed);\n"
    "      --timeout: the longest wait for one answer (default 15)\n"
    "  norvane-cli replay --explain FILE\n"
    "      list each point where this server chose a reading of the protocol and what the\n"
    "      transcript (recorded against another server) shows for it\n"
    "  REMOTE: --host H (default 127.0.0.1) --port P (default 211) --user U [--password-file F]\n"
    "      (without a password file the password is asked for without echo)\n";

// Every argument error ends the tool with status 2, so scripts can tell it from a failed run (1),
// a remote error (3) or a replay mismatch (5).
int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "norvane-cli: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

// Takes exactly "--dialect NAME"; any other count or order of arguments is a usage error.
int Schema(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--dialect")
    return Usage("schema needs --dialect sqlite|mssql|pgsql");
  // An unknown name gives a null dialect, which is reported as an argument error.
  const data::SqlDialect* dialect = data::DialectNamed(args[1]);
  if (dialect == nullptr) return Usage("unknown dialect (use sqlite, mssql or pgsql)");
  std::fputs(tables::SchemaScript(*dialect).c_str(), stdout);
  return 0;
}

// Configurar.txt is read in the system's code page unless it starts with a byte-order
// mark, so it is written with the UTF-8 mark to carry any path faithfully.
void WriteConfigurar(const fs::path& file, const std::vector<std::string>& lines) {
  // It may hold the database server's password: readable by its owner only.
  std::string text = "\xEF\xBB\xBF";
  // Windows line endings are used for each line, the last one included.
  for (const auto& line : lines) text += line + "\r\n";
  WriteOwnerOnlyFile(file.string(), text);
}

// --demo may appear anywhere; the target is either one FILE or one --odbc string, never both and
// never two of either.
int InitDb(const std::vector<std::string>& args) {
  std::string file;
  std::string odbc;
  bool demo_rows = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--demo") {
      demo_rows = true;
    } else if (a == "--odbc" && i + 1 < args.size() && odbc.empty() && file.empty()) {
      odbc = args[++i];
    } else if (file.empty() && odbc.empty() && !a.starts_with("--")) {
      file = a;
    } else {
      return Usage(("unexpected argument: " + a).c_str());
    }
  }
  if (!odbc.empty()) {
    // The ODBC target gets only the tables and, with --demo, the demo rows; no Configurar.txt or
    // Pelko.udl is written for it.
    std::unique_ptr<data::Backend> backend = data::OpenOdbc({odbc});
    demo::CreateInDatabase(*backend, demo_rows);
    std::printf("created the tables%s in the ODBC database (%s dialect)\n",
                demo_rows ? " and demo data" : "", backend->dialect().Name());
    return 0;
  }
  if (file.empty()) return Usage("init-db needs a database file or --odbc CONNECTION-STRING");
  // The path is made absolute and normalised so that the settings files name the database in a
  // form that works from any working directory: "data/../loja.db" run in /home/u becomes
  // /home/u/loja.db.
  const fs::path db = fs::absolute(file).lexically_normal();
  // Missing folders on the way to the database are created first, so init-db can name a file in a
  // new folder.
  if (!db.parent_path().empty()) fs::create_directories(db.parent_path());
  demo::CreateDatabase(db.string(), demo_rows);
  const fs::path folder = db.parent_path();
  // Configurar.txt and Pelko.udl both go next to the database and both name its absolute path.
  WriteConfigurar(folder / "Configurar.txt", {"DriverID=SQLite", "Database=" + db.string()});
  WriteSqliteDataLinkFile((folder / "Pelko.udl").string(), db.string());
  std::printf("created %s%s\nwrote %s\nwrote %s\n", db.string().c_str(),
              demo_rows ? " with demo data" : "", (folder / "Configurar.txt").string().c_str(),
              (folder / "Pelko.udl").string().c_str());
  return 0;
}

// Either prints the table's statements for a dialect or adds the table to a real database; the two
// forms do not mix.
int AddResendTable(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("add-resend-table needs --print, --odbc or --sqlite");
  if (args[0] == "--print") {
    // SQL Server is the dialect printed by default.
    const data::SqlDialect* dialect = &data::SqlServerDialect();
    if (args.size() == 3 && args[1] == "--dialect") dialect = data::DialectNamed(args[2]);
    // With three arguments whose second is --dialect, the third picks the dialect, and an unknown
    // name leaves it null; a count other than one or three is a usage error.
    if (dialect == nullptr || !(args.size() == 1 || args.size() == 3)) {
      return Usage("add-resend-table --print takes only --dialect mssql|sqlite|pgsql");
    }
    for (const std::string& statement : tables::ResendTableStatements(*dialect)) {
      std::fputs(statement.c_str(), stdout);
      // The dialect's separator follows every statement; for SQL Server that is a GO line, for
      // SQLite nothing.
      std::fputs(dialect->ScriptSeparator().c_str(), stdout);
    }
    return 0;
  }
  // Besides --print, the only forms are exactly "--odbc CONNECTION-STRING" and "--sqlite FILE".
  if (args.size() != 2 || (args[0] != "--odbc" && args[0] != "--sqlite")) {
    return Usage("add-resend-table needs --print, --odbc CONNECTION-STRING or --sqlite FILE");
  }
  std::unique_ptr<data::Backend> backend;
  std::string where;
  if (args[0] == "--odbc") {
    backend = data::OpenOdbc({args[1]});
    where = "the ODBC database";
  } else {
    // The SQLite file must already exist; a missing one throws, which Main reports with exit
    // status 1.
    if (!fs::exists(args[1])) throw Exception("No database file " + args[1]);
    backend = data::OpenSqlite({args[1]});
    where = args[1];
  }
  // Running the command twice is harmless: when the table is already there, nothing is created and
  // the exit status is still 0.
  if (ResendTablePresent(*backend)) {
    std::printf("%s already has the table %s: nothing changed\n", where.c_str(),
                tables::kResendTable);
    return 0;
  }
  CreateResendTable(*backend);
  std::printf("added the table %s to %s\n", tables::kResendTable, where.c_str());
  return 0;
}

// Builds a session the way the server does, with the given folder as the program's folder, then
// tries every query object in turn, listing its columns, rows and SQL.
int Check(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--home") return Usage("check needs --home DIR");
  RecordingConsole console;
  auto session = TServerMethods1::Create({fs::absolute(args[1]).string(), &console});
  // Error boxes raised while the session was being made are collected by the recording console and
  // printed here instead of being shown.
  for (const auto& box : console.ErrorBoxes()) std::printf("error box: %s\n", Utf8(box).c_str());
  std::printf("Label2: %s\n", Utf8(console.Label(ConsoleLabel::Label2)).c_str());
  int failures = 0;
  for (data::Query* q : session->QueryObjects()) {
    // A query that fails to open is counted and reported, and the loop goes on with the next one,
    // so one bad query does not hide the others.
    try {
      q->Open();
      std::printf("%-18s %4d columns %6d rows   %s\n", q->Name().c_str(), q->FieldCount(),
                  q->RecordCount(), q->SQL().c_str());
      q->Close();
    } catch (const std::exception& e) {
      ++failures;
      std::printf("%-18s failed: %s\n", q->Name().c_str(), e.what());
    }
  }
  // Exit status 1 when at least one query failed, 0 when all opened.
  return failures == 0 ? 0 : 1;
}

// Runs one request read from standard input against the database of the given folder and writes
// the answer to standard output unchanged.
int Request(const std::vector<std::string>& args) {
  std::string home;
  RecordingConsole console;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--home" && i + 1 < args.size()) {
      home = args[++i];
    } else if (args[i] == "--option" && i + 1 < args.size()) {
      ConsoleOption option;
      if (!ConsoleOptionByName(args[++i], option)) {
        return Usage(("unknown option box: " + args[i]).c_str());
      }
      console.SetOption(option, true);
    } else {
      return Usage(("unexpected argument: " + args[i]).c_str());
    }
  }
  if (home.empty()) return Usage("request needs --home DIR");
  std::string bytes;
  char chunk[65536];
  // All of standard input is read as bytes until fread returns 0, at end of input or on a read
  // error.
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) bytes.append(chunk, n);
  auto session = TServerMethods1::Create({fs::absolute(home).string(), &console});
  // Error boxes go to standard error so that standard output carries only the answer bytes.
  for (const auto& box : console.ErrorBoxes()) {
    std::fprintf(stderr, "error box: %s\n", Utf8(box).c_str());
  }
  const std::string answer = Utf8(ReverseString(*session, U(bytes)));
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  return 0;
}

// Reads a password from the terminal without echoing it.
std::string AskPassword(const char* prompt) {
  std::fputs(prompt, stderr);
  std::string line;
  bool tty = false;
  {
    // Echo is off only while NoEcho lives, so it is back on before the newline is printed.
    const platform::NoEcho quiet;
    tty = quiet.terminal();
    std::getline(std::cin, line);
  }
  // The user's Enter was not echoed on a terminal, so a newline is written for it; when input is
  // not a terminal nothing is added.
  if (tty) std::fputs("\n", stderr);
  return line;
}

// Takes the first line of the stream and drops one trailing carriage return, so a password file
// saved with Windows line endings gives the same password; an empty stream gives an empty string.
std::string FirstLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The password comes from --password-file when given, else from standard input with
// --password-stdin, else from two prompts that must agree; the file wins when both of the first
// two are given.
int SetCredentials(const std::vector<std::string>& args) {
  std::string home, user, password_file;
  bool from_stdin = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--home" && i + 1 < args.size()) {
      home = args[++i];
    } else if (args[i] == "--user" && i + 1 < args.size()) {
      user = args[++i];
    } else if (args[i] == "--password-file" && i + 1 < args.size()) {
      password_file = args[++i];
    } else if (args[i] == "--password-stdin") {
      from_stdin = true;
    } else {
      return Usage(("unexpected argument: " + args[i]).c_str());
    }
  }
  if (home.empty() || user.empty())
    return Usage("set-credentials needs --home DIR and --user NAME");
  std::string password;
  if (!password_file.empty()) {
    std::ifstream in(password_file, std::ios::binary);
    if (!in) {
      throw EFOpenError("Cannot open file \"" + password_file + "\". " + std::strerror(errno));
    }
    password = FirstLine(in);
  } else if (from_stdin) {
    password = FirstLine(std::cin);
  } else {
    password = AskPassword("Password: ");
    if (AskPassword("Password again: ") != password) {
      std::fprintf(stderr, "norvane-cli: the two passwords differ; nothing was changed\n");
      return 1;
    }
  }
  // An empty password from any source is refused with exit status 1 and nothing written.
  if (password.empty()) {
    std::fprintf(stderr, "norvane-cli: an empty password is not accepted\n");
    return 1;
  }
  // The user name and a hash of the password go to the server settings file in the given folder,
  // which the message below names.
  WriteCredentials(fs::absolute(home).string(), user, password);
  std::printf("credentials for user %s written to %s\n", user.c_str(),
              (fs::absolute(home) / kServerSettingsFile).string().c_str());
  return 0;
}

// Reads a file in chunks of 64 KiB; the read that reaches the end fails but still reports its
// count, so the tail is kept: a 70000-byte file gives 65536 and then 4464 bytes, and the third
// read with a count of 0 ends the loop.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFOpenError("Cannot open file \"" + path + "\". " + std::strerror(errno));
  std::string bytes;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    bytes.append(chunk, static_cast<size_t>(in.gcount()));
  return bytes;
}

// The options that say which server to reach and as whom: --host, --port, --user,
// --password-file. Reads them from args[i] on; stops at the first other argument. Returns
// an error text, or empty.
std::string ParseRemote(const std::vector<std::string>& args, size_t& i, ClientOptions& options,
                        std::string& password_file) {
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    // The first option this parser does not know ends it with no error and leaves i there, so the
    // caller can handle that option itself.
    if (args[i] != "--host" && args[i] != "--port" && args[i] != "--user" &&
        args[i] != "--password-file") {
      return "";
    }
    // An option given as the last argument lacks its value and is the only error besides a bad
    // port; a value that itself starts with "--" is taken as it stands.
    if (i + 1 >= args.size()) return "missing value after " + args[i];
    if (args[i] == "--host") {
      options.host = args[++i];
    } else if (args[i] == "--port") {
      const auto port = TryStrToInt(U(args[++i]));
      if (!port || *port < 1 || *port > 65535) return "--port needs a number from 1 to 65535";
      options.port = static_cast<uint16_t>(*port);
    } else if (args[i] == "--user") {
      options.user = args[++i];
    } else {
      password_file = args[++i];
    }
  }
  return "";
}

// Reads the first line of the password file, or asks on the terminal when none was given; callers
// do this only after their arguments have all been accepted, so a usage error never prompts first.
void ReadPassword(ClientOptions& options, const std::string& password_file) {
  if (!password_file.empty()) {
    std::ifstream in(password_file, std::ios::binary);
    if (!in)
      throw EFOpenError("Cannot open file \"" + password_file + "\". " + std::strerror(errno));
    options.password = FirstLine(in);
  } else {
    options.password = AskPassword("Password: ");
  }
}

// Remote options must come before METHOD; every argument after it is a call argument, even one
// beginning with "--", and an argument "@FILE" becomes the whole text of FILE.
int Call(const std::vector<std::string>& args) {
  ClientOptions options;
  std::string password_file;
  size_t i = 0;
  if (const std::string problem = ParseRemote(args, i, options, password_file); !problem.empty()) {
    return Usage(problem.c_str());
  }
  if (i < args.size() && args[i].starts_with("--")) {
    return Usage(("unexpected argument: " + args[i]).c_str());
  }
  if (i >= args.size()) return Usage("call needs a METHOD");
  const std::string method = args[i++];
  // The password is asked for before any @FILE is read, so a missing file fails only after the
  // prompt.
  ReadPassword(options, password_file);
  std::vector<CallArg> call_args;
  for (; i < args.size(); ++i) {
    call_args.emplace_back(
        U(args[i].starts_with("@") ? ReadWholeFile(args[i].substr(1)) : args[i]));
  }
  try {
    RemoteClient client(options);
    const std::optional<UString> result = client.Call(method, call_args);
    // A call with no result prints nothing and still exits with 0.
    if (result) {
      const std::string out = Utf8(*result);
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
  } catch (const RemoteError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
}

// Remote options may come before, between or after the fetch options, because each turn of the
// loop first lets ParseRemote take what it can.
int Fetch(const std::vector<std::string>& args) {
  ClientOptions options;
  std::string password_file;
  FetchOptions fetch;
  size_t i = 0;
  std::string provider;
  while (i < args.size()) {
    if (const std::string problem = ParseRemote(args, i, options, password_file);
        !problem.empty()) {
      return Usage(problem.c_str());
    }
    if (i >= args.size()) break;
    if (args[i] == "--call") {
      if (i + 1 >= args.size()) return Usage("missing METHOD after --call");
      // Each --call adds one more method to call in the session before the rows are fetched, in
      // the order given.
      fetch.calls_first.push_back(args[i + 1]);
      i += 2;
    } else if (args[i] == "--packet" || args[i] == "--format") {
      if (i + 1 >= args.size()) return Usage(("missing value after " + args[i]).c_str());
      const std::string value = args[i + 1];
      if (args[i] == "--packet") {
        const auto n = TryStrToInt(U(value));
        // --packet accepts -1 (all rows in one packet) or any positive count; 0 and anything below
        // -1 are refused.
        if (!n || *n == 0 || *n < -1)
          return Usage("--packet needs a number of rows (-1: all at once)");
        fetch.packet_rows = *n;
      } else if (value == "csv" || value == "json") {
        fetch.json = value == "json";
      } else {
        return Usage("--format is json or csv");
      }
      i += 2;
    } else if (args[i].starts_with("--") || !provider.empty()) {
      return Usage(("unexpected argument: " + args[i]).c_str());
    } else {
      provider = args[i++];
    }
  }
  if (provider.empty()) return Usage("fetch needs a PROVIDER");
  ReadPassword(options, password_file);
  try {
    RemoteClient client(options);
    // FetchRows chooses the exit status; only a RemoteError is turned into 3 here.
    return FetchRows(client, provider, fetch, stdout, stderr);
  } catch (const RemoteError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
}

// Takes exactly two bare words, PROVIDER and then FILE, with remote options and --max-errors
// anywhere among them.
int Apply(const std::vector<std::string>& args) {
  ClientOptions options;
  std::string password_file;
  int32_t max_errors = 0;
  std::vector<std::string> positional;
  size_t i = 0;
  while (i < args.size()) {
    if (const std::string problem = ParseRemote(args, i, options, password_file);
        !problem.empty()) {
      return Usage(problem.c_str());
    }
    if (i >= args.size()) break;
    if (args[i] == "--max-errors") {
      // A --max-errors with no value, a value that is not a number or one below -1 is refused; -1
      // means any number of failures is allowed.
      const auto n = i + 1 < args.size() ? TryStrToInt(U(args[i + 1])) : std::nullopt;
      if (!n || *n < -1) return Usage("--max-errors needs a number (-1: no limit)");
      max_errors = *n;
      i += 2;
    } else if (args[i].starts_with("--")) {
      return Usage(("unexpected argument: " + args[i]).c_str());
    } else {
      positional.push_back(args[i++]);
    }
  }
  if (positional.size() != 2) return Usage("apply needs a PROVIDER and a FILE of changes");
  // The changes file is read before the password is asked for, so a missing file fails without a
  // prompt.
  const std::string changes = ReadWholeFile(positional[1]);
  ReadPassword(options, password_file);
  try {
    RemoteClient client(options);
    return ApplyChanges(client, positional[0], changes, max_errors, stdout);
  } catch (const RemoteError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
}

// Every option of record takes a value, so an option at the very end is reported as missing its
// value before its name is even checked.
int Record(const std::vector<std::string>& args) {
  relay::RecorderOptions options;
  std::string to;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return Usage(("missing value after " + args[i]).c_str());
    if (args[i] == "--listen") {
      const auto port = TryStrToInt(U(args[++i]));
      if (!port || *port < 1 || *port > 65535)
        return Usage("--listen needs a port from 1 to 65535");
      options.listen_port = static_cast<uint16_t>(*port);
    } else if (args[i] == "--to") {
      to = args[++i];
      // The port is what follows the last colon: "db.local:211" gives host "db.local" and port
      // 211; no colon, a bad port or an empty host is a usage error.
      const size_t colon = to.rfind(':');
      const auto port =
          colon == std::string::npos ? std::nullopt : TryStrToInt(U(to.substr(colon + 1)));
      if (!port || *port < 1 || *port > 65535 || colon == 0) {
        return Usage("--to needs HOST:PORT, the server the phones reach through the relay");
      }
      options.server_host = to.substr(0, colon);
      options.server_port = static_cast<uint16_t>(*port);
    } else if (args[i] == "--out") {
      options.transcript = args[++i];
    } else if (args[i] == "--max-message") {
      const auto n = TryStrToInt(U(args[++i]));
      // A limit below 1024 bytes is refused.
      if (!n || *n < 1024) return Usage("--max-message needs a number of bytes, at least 1024");
      options.max_kept = static_cast<size_t>(*n);
    } else {
      return Usage(("unexpected argument: " + args[i]).c_str());
    }
  }
  // --listen never stores 0, so a zero port here means no --listen was given; the target and the
  // transcript are required too.
  if (options.listen_port == 0 || to.empty() || options.transcript.empty()) {
    return Usage("record needs --listen PORT, --to HOST:PORT and --out FILE");
  }
  // Ctrl-C and the other stop requests are taken by Wait below, not by a handler.
  platform::StopRequests stop_requests;
  relay::Recorder recorder(options);
  // The recorder runs on its own after Start; this thread only waits for a stop request and then
  // stops it, after which the connection count is final.
  recorder.Start();
  std::printf("relaying port %u to %s, writing %s; Ctrl-C stops\n", recorder.port(), to.c_str(),
              options.transcript.c_str());
  // Flushed so that the line shows at once even when standard output is a pipe.
  std::fflush(stdout);
  stop_requests.Wait();
  recorder.Stop();
  std::printf("stopped: %zu connections recorded in %s\n", recorder.connections(),
              options.transcript.c_str());
  return 0;
}

// "--explain FILE" only prints the explanation of the transcript and talks to no server; otherwise
// FILE comes first and remote options and --timeout follow it.
int Replay(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "--explain") {
    relay::Explain(relay::ReadTranscriptFile(args[1]), stdout);
    return 0;
  }
  if (args.empty() || args[0].starts_with("--")) return Usage("replay needs a transcript FILE");
  ClientOptions remote;
  std::string password_file;
  relay::ReplayOptions options;
  // Parsing starts after the transcript's name, which was checked above not to be an option.
  size_t i = 1;
  while (i < args.size()) {
    if (const std::string problem = ParseRemote(args, i, remote, password_file); !problem.empty()) {
      return Usage(problem.c_str());
    }
    if (i >= args.size()) break;
    if (args[i] == "--timeout" && i + 1 < args.size()) {
      const auto n = TryStrToInt(U(args[i + 1]));
      if (!n || *n < 1) return Usage("--timeout needs a number of seconds");
      // Seconds become milliseconds: --timeout 15 gives 15000.
      options.answer_timeout_ms = *n * 1000;
      i += 2;
    } else {
      return Usage(("unexpected argument: " + args[i]).c_str());
    }
  }
  const std::vector<relay::Entry> entries = relay::ReadTranscriptFile(args[0]);
  // A transcript holds a login when an entry was masked on recording or carries a
  // DSAuthenticationPassword value; only then is a password read, so replaying a transcript
  // without a login never prompts.
  const bool has_login = std::any_of(entries.begin(), entries.end(), [](const relay::Entry& e) {
    return e.masked || !relay::FindStringValue(e.bytes, "DSAuthenticationPassword").empty();
  });
  if (has_login) {
    ReadPassword(remote, password_file);
    options.password = remote.password;
  }
  options.host = remote.host;
  options.port = remote.port;
  // Without --user the replay keeps its own user setting, which the usage text says is the
  // recorded one.
  if (!remote.user.empty()) options.user = remote.user;
  const relay::ReplayReport report = relay::Replay(entries, options, stdout);
  // Exit status 0 only when every answer matched the recorded one, 5 otherwise.
  return report.matched() ? 0 : 5;
}

// Dispatches on the first argument; any exception a command lets through is printed with the
// tool's name and gives exit status 1, while argument errors give 2 through Usage.
int Main(int argc, char** argv) {
  // Requests and answers go through standard input and output byte for byte.
  platform::BinaryStandardStreams();
  InitFormatSettings();
  // With no command at all only the usage text is printed, with exit status 2.
  if (argc < 2) return Usage(nullptr);
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "schema") return Schema(args);
    if (command == "init-db") return InitDb(args);
    if (command == "add-resend-table") return AddResendTable(args);
    if (command == "check") return Check(args);
    if (command == "request") return Request(args);
    if (command == "set-credentials") return SetCredentials(args);
    if (command == "call") return Call(args);
    if (command == "fetch") return Fetch(args);
    if (command == "apply") return Apply(args);
    if (command == "record") return Record(args);
    if (command == "replay") return Replay(args);
    // Help is the only case that prints the usage text to standard output and exits with 0.
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Any other first word is an unknown command and a usage error.
    return Usage(("unknown command: " + command).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvane-cli: %s\n", e.what());
    return 1;
  }
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) { return norvane::Main(argc, argv); }
