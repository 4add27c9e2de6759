// norvane-cli: the operator's and developer's command-line tool.
//
//   norvane-cli schema --dialect sqlite|mssql
//   norvane-cli init-db FILE [--demo]
//   norvane-cli check --home DIR
//   norvane-cli request --home DIR [--option NAME ...] < request.txt
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/recording_console.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "database/server_methods.h"
#include "order_service/order_service.h"
#include "database/tables/schema_sql.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace fs = std::filesystem;

namespace norvane {
namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  norvane-cli schema --dialect sqlite|mssql\n"
    "      print the tables' DDL\n"
    "  norvane-cli init-db FILE [--demo]\n"
    "      create the embedded SQLite database FILE (with --demo: and fill it with demo data),\n"
    "      and write Configurar.txt and Pelko.udl naming it into FILE's folder\n"
    "  norvane-cli check --home DIR\n"
    "      open a session as the server would, with DIR as the program's folder (Configurar.txt)\n"
    "      and the working directory's Pelko.udl; open every query object and show its rows\n";

int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "norvane-cli: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

int Schema(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--dialect") return Usage("schema needs --dialect sqlite|mssql");
  tables::SqlDialect dialect;
  if (args[1] == "sqlite") {
    dialect = tables::SqlDialect::Sqlite;
  } else if (args[1] == "mssql") {
    dialect = tables::SqlDialect::Mssql;
  } else {
    return Usage("unknown dialect (use sqlite or mssql)");
  }
  std::fputs(tables::SchemaScript(dialect).c_str(), stdout);
  return 0;
}

// Configurar.txt is read in the system's code page unless it starts with a byte-order
// mark, so it is written with the UTF-8 mark to carry any path faithfully.
void WriteConfigurar(const fs::path& file, const std::vector<std::string>& lines) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw EFCreateError("Cannot create file \"" + file.string() + "\". " + std::strerror(errno));
  }
  out << "\xEF\xBB\xBF";
  for (const auto& line : lines) out << line << "\r\n";
  if (!out) throw EFCreateError("Cannot create file \"" + file.string() + "\". Write failed");
}

int InitDb(const std::vector<std::string>& args) {
  std::string file;
  bool demo_rows = false;
  for (const auto& a : args) {
    if (a == "--demo") {
      demo_rows = true;
    } else if (file.empty() && !a.starts_with("--")) {
      file = a;
    } else {
      return Usage(("unexpected argument: " + a).c_str());
    }
  }
  if (file.empty()) return Usage("init-db needs a database file");
  const fs::path db = fs::absolute(file).lexically_normal();
  if (!db.parent_path().empty()) fs::create_directories(db.parent_path());
  demo::CreateDatabase(db.string(), demo_rows);
  const fs::path folder = db.parent_path();
  WriteConfigurar(folder / "Configurar.txt", {"DriverID=SQLite", "Database=" + db.string()});
  WriteSqliteDataLinkFile((folder / "Pelko.udl").string(), db.string());
  std::printf("created %s%s\nwrote %s\nwrote %s\n", db.c_str(), demo_rows ? " with demo data" : "",
              (folder / "Configurar.txt").c_str(), (folder / "Pelko.udl").c_str());
  return 0;
}

int Check(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--home") return Usage("check needs --home DIR");
  RecordingConsole console;
  auto session = TServerMethods1::Create({fs::absolute(args[1]).string(), &console});
  for (const auto& box : console.ErrorBoxes()) std::printf("error box: %s\n", Utf8(box).c_str());
  std::printf("Label2: %s\n", Utf8(console.Label(ConsoleLabel::Label2)).c_str());
  int failures = 0;
  for (data::Query* q : session->QueryObjects()) {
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
  return failures == 0 ? 0 : 1;
}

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
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) bytes.append(chunk, n);
  auto session = TServerMethods1::Create({fs::absolute(home).string(), &console});
  for (const auto& box : console.ErrorBoxes()) {
    std::fprintf(stderr, "error box: %s\n", Utf8(box).c_str());
  }
  const std::string answer = Utf8(ReverseString(*session, U(bytes)));
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  return 0;
}

int Main(int argc, char** argv) {
  InitFormatSettings();
  if (argc < 2) return Usage(nullptr);
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "schema") return Schema(args);
    if (command == "init-db") return InitDb(args);
    if (command == "check") return Check(args);
    if (command == "request") return Request(args);
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    return Usage(("unknown command: " + command).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvane-cli: %s\n", e.what());
    return 1;
  }
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) { return norvane::Main(argc, argv); }
