// norvane-order-bench: how fast one mobile client's orders are recorded through
// ReverseString on the embedded SQLite database, against a floor of the same rows written
// with plain prepared statements.
//
// Set-up (not measured): a demo database is created and filled in bulk with stored, closed
// sales and with clients (through the schema's triggers, so the client-name index and its
// trigram counts are filled as they would be in use); a copy of it serves the floor. Measured:
// table orders (5 items, stock deduction, tables 1..40 so that later orders reuse the table's open
// sale) and counter orders (no table, 5 items), alternating on one session. The floor writes the
// same rows per order, each statement committed on its own as the server's are.
//
// The measurement runs twice on fresh copies of the filled database: with the disk's
// flushes on, as the server runs, and with PRAGMA synchronous=OFF on every connection
// (server and floor alike), which leaves the processor's side alone. Each pass prints the
// wall-clock figures and the processor time per order of the server and of the floor
// (both run on this process's one thread, so each order's thread time is its own).
//
// With --pgsql, the same passes also run on PostgreSQL through its ODBC driver: a demo
// database on that server is filled in bulk (multi-row inserts and rows made on the server),
// and each pass copies it twice (CREATE DATABASE ... TEMPLATE), one for the server's session
// and one for the floor. There the floor writes the same rows with statements prepared once
// on a psqlODBC connection of its own, the order's statements in one transaction, and
// "flushes off" is synchronous_commit=off for every connection to the pass's two databases.
//
// Prints figures only; nothing is checked against a time.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/order_rows.h"
#include "bench/pg_order_rows.h"
#include "client/order_text.h"
#include "console_seam/recording_console.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "database/server_methods.h"
#include "dataset/backend.h"
#include "order_service/order_service.h"
#include "order_service/resend_guard.h"
#include "platform/files.h"
#include "platform/process.h"
#include "rtl/sysutils.h"
#include "rtl/ustring.h"
#include "test_support/pg_database.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using namespace norvane::bench;

// ----- options ---------------------------------------------------------------------------

struct Options {
  int64_t sales = 10000;
  int64_t clients = 100000;
  int64_t orders = 2000;
  std::string dir;
  bool keep = false;
  bool trace = false;           // profile every SQL statement of the server's connections
  bool explain = false;         // query plans of the statements the server ran (implies trace)
  bool with_flushes = true;     // run the pass with the disk's flushes
  bool without_flushes = true;  // run the pass with synchronous=OFF on every connection
  int resend_window = 600;      // the server's ResendWindowSeconds; 0: the resend guard off
  std::string pgsql;            // ODBC connection string to a PostgreSQL server; empty: none
  bool sqlite = true;           // run the passes on the embedded database
};

[[noreturn]] void Usage(const char* message) {
  if (message != nullptr) std::fprintf(stderr, "norvane-order-bench: %s\n", message);
  std::fprintf(stderr,
               "usage: norvane-order-bench [--sales N] [--clients N] [--orders N] [--dir PATH]\n"
               "                           [--keep] [--trace] [--explain] [--no-fsync | --fsync]\n"
               "                           [--pgsql CONNECTION [--no-sqlite]]\n"
               "  --sales N    stored (closed) sales before measuring (default 10000)\n"
               "  --clients N  clients in Cli_fornec (default 100000)\n"
               "  --orders N   measured orders, table and counter alternating (default 2000)\n"
               "  --dir PATH   work folder (default a new temporary folder)\n"
               "  --keep       keep the work folder\n"
               "  --trace      time every SQL statement the server runs, by statement\n"
               "  --resend-window N  the server's ResendWindowSeconds (default 600; 0: the\n"
               "               resend guard off, to see what it costs)\n"
               "  --explain    also print the query plan of each statement (implies --trace)\n"
               "  --no-fsync   only the pass with PRAGMA synchronous=OFF on every connection\n"
               "               (server and floor alike): the cost without the disk's flushes\n"
               "  --fsync      only the pass with the disk's flushes (by default both run)\n"
               "  --pgsql CONNECTION  also run the passes on PostgreSQL: an ODBC connection\n"
               "               string to the server's maintenance database, as\n"
               "               scripts/pg-test-cluster.sh start prints it (flushes off there:\n"
               "               synchronous_commit=off); --trace and --explain cover SQLite only\n"
               "  --no-sqlite  only the PostgreSQL passes\n");
  std::exit(2);
}

int64_t Count(const char* text, const char* option) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) {
    std::fprintf(stderr, "norvane-order-bench: %s needs a number, got '%s'\n", option, text);
    std::exit(2);
  }
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) Usage((std::string(a) + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--sales") {
      o.sales = Count(next(), "--sales");
    } else if (a == "--clients") {
      o.clients = Count(next(), "--clients");
    } else if (a == "--orders") {
      o.orders = Count(next(), "--orders");
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--explain") {
      o.explain = true;
      o.trace = true;
    } else if (a == "--no-fsync") {
      o.with_flushes = false;
      o.without_flushes = true;
    } else if (a == "--fsync") {
      o.with_flushes = true;
      o.without_flushes = false;
    } else if (a == "--resend-window") {
      o.resend_window = static_cast<int>(Count(next(), "--resend-window"));
    } else if (a == "--pgsql") {
      o.pgsql = next();
      if (o.pgsql.empty()) Usage("--pgsql needs a connection string");
    } else if (a == "--no-sqlite") {
      o.sqlite = false;
    } else if (a == "--help" || a == "-h") {
      Usage(nullptr);
    } else {
      Usage(("unknown option " + std::string(a)).c_str());
    }
  }
  if (o.clients < 1) Usage("--clients must be at least 1");
  if (!o.sqlite && o.pgsql.empty()) Usage("--no-sqlite needs --pgsql");
  return o;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ----- SQL statement profile of the server's connections ----------------------------------

struct StatementStats {
  int64_t count = 0;
  int64_t total_ns = 0;
  int64_t max_ns = 0;
  bool writes = false;
  std::string example;  // the first run with its parameter values in place
};

struct Profile {
  bool active = false;  // set while the server's session runs
  std::map<std::string, StatementStats> by_sql;
  int64_t statements = 0;
  int64_t writes = 0;
};

Profile g_profile;

// SQLite's own profile time has millisecond steps on this platform, so each statement is
// timed here from its first step (TRACE_STMT) to its end (TRACE_PROFILE). Preparing the
// statement is not included.
std::map<sqlite3_stmt*, Clock::time_point> g_started;

int OnTrace(unsigned type, void*, void* p, void* x) {
  if (!g_profile.active) return 0;
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  if (type == SQLITE_TRACE_STMT) {
    // Fired again for each trigger program; only the statement's own start counts.
    const char* text = static_cast<const char*>(x);
    if (text == nullptr || std::strncmp(text, "--", 2) != 0) g_started.emplace(stmt, Clock::now());
    return 0;
  }
  if (type != SQLITE_TRACE_PROFILE) return 0;
  const auto started = g_started.find(stmt);
  if (started == g_started.end()) return 0;
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started->second).count();
  g_started.erase(started);
  const char* text = sqlite3_sql(stmt);
  StatementStats& s = g_profile.by_sql[text != nullptr ? text : "?"];
  if (s.count == 0) {
    s.writes = sqlite3_stmt_readonly(stmt) == 0;
    if (char* expanded = sqlite3_expanded_sql(stmt)) {
      s.example = expanded;
      sqlite3_free(expanded);
    }
  }
  ++s.count;
  s.total_ns += ns;
  s.max_ns = std::max(s.max_ns, ns);
  ++g_profile.statements;
  if (s.writes) ++g_profile.writes;
  return 0;
}

bool g_hook_trace = false;
bool g_hook_no_fsync = false;

// Called by SQLite for every connection opened in this process, the server's among them:
// installs the statement timer (it records only while the profile is active) and, for the
// diagnostic run, turns the flushes off.
int ConnectionHook(sqlite3* db, const char**, const sqlite3_api_routines*) {
  if (g_hook_trace)
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &OnTrace, nullptr);
  if (g_hook_no_fsync) sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  return SQLITE_OK;
}

// ----- latency figures -------------------------------------------------------------------

struct Latencies {
  std::vector<double> ms;
  double total_ms = 0;

  void Add(double v) {
    ms.push_back(v);
    total_ms += v;
  }
  double PerSecond() const {
    return total_ms > 0 ? 1000.0 * static_cast<double>(ms.size()) / total_ms : 0;
  }
  double Percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
  }
  void Print(const char* label) const {
    std::printf("  %-8s %6zu orders  %9.1f orders/s  p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n",
                label, ms.size(), PerSecond(), Percentile(0.5), Percentile(0.99),
                ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
  }
};

struct Run3 {
  Latencies table, counter, all;
  void Add(bool table_order, double v) {
    (table_order ? table : counter).Add(v);
    all.Add(v);
  }
  void Print(const char* title) const {
    std::printf("%s\n", title);
    table.Print("table");
    counter.Print("counter");
    all.Print("overall");
  }
};

// ----- the server run --------------------------------------------------------------------

// A recording console that stamps the moments the order command reaches: the request
// arrives, the header is read (its last log line is the table), the sale is found or
// inserted (the sale code is logged), the items start, the answer leaves.
class TimingConsole : public norvane::RecordingConsole {
 public:
  void SetRequestPane(const norvane::UString& text) override {
    start_ = Clock::now();
    header_ = sale_ = items_ = start_;
    norvane::RecordingConsole::SetRequestPane(text);
  }
  void AppendLogLine(const norvane::UString& line) override {
    if (line.starts_with(u"Mesa: ")) {
      header_ = Clock::now();
    } else if (line.starts_with(u"C\u00f3digo da venda interna: ")) {
      sale_ = Clock::now();
    } else if (line.starts_with(u"Quantidade Produtos: ")) {
      items_ = Clock::now();
    }
    norvane::RecordingConsole::AppendLogLine(line);
  }
  void RequestCompleted(const norvane::UString&, const norvane::UString&) override {
    const auto end = Clock::now();
    header_ms += Millis(header_ - start_);
    lookup_sale_ms += Millis(sale_ - header_);
    items_ms += Millis(end - items_);
  }

  double header_ms = 0;       // request text to header fields
  double lookup_sale_ms = 0;  // client lookup, open-sales list, sale found or inserted (+payments)
  double items_ms = 0;        // product reads, stock updates, item rows, table fix-up

 private:
  Clock::time_point start_, header_, sale_, items_;
};

// One session, as one mobile client holds it, fed the orders one by one. The folder holds
// the session's connection settings.
class ServerRunner {
 public:
  ServerRunner(const fs::path& folder, const Options& o, TimingConsole& console)
      : console_(console), trace_(o.trace), old_cwd_(fs::current_path()) {
    fs::current_path(folder);  // the data-link file is looked up in the working directory
    console_.SetOption(norvane::ConsoleOption::CHEstoque, true);
    g_profile.active = trace_;
    session_ = norvane::TServerMethods1::Create({folder.string(), &console_, o.resend_window});
    g_profile.active = false;
    for (const auto& box : console_.ErrorBoxes()) {
      std::fprintf(stderr, "session error box: %s\n", norvane::Utf8(box).c_str());
    }
  }
  ~ServerRunner() {
    g_profile.active = trace_;
    session_.reset();
    g_profile.active = false;
    std::error_code ignored;
    fs::current_path(old_cwd_, ignored);
  }
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;

  // Returns the call's latency in milliseconds.
  double Send(const norvane::UString& text, size_t index) {
    g_profile.active = trace_;
    const auto t0 = Clock::now();
    // The phone read the last answer: the host marks it received when the next call comes.
    norvane::AnswerReceived(*session_);
    const norvane::UString answer = norvane::ReverseString(*session_, text);
    const auto t1 = Clock::now();
    g_profile.active = false;
    if (answer.empty() || answer.find(u"FALHA AO ENVIAR") != norvane::UString::npos) {
      if (failures++ < 3) {
        std::fprintf(stderr, "order %zu failed: %s\n", index,
                     norvane::Utf8(answer).substr(0, 300).c_str());
      }
    }
    return Millis(t1 - t0);
  }

  int64_t failures = 0;

 private:
  TimingConsole& console_;
  bool trace_;
  fs::path old_cwd_;
  std::unique_ptr<norvane::TServerMethods1> session_;
};

// ----- query plans -----------------------------------------------------------------------

void PrintPlans(const fs::path& database) {
  Db db = OpenDb(database.string());
  std::printf(
      "\nQuery plans of the statements the server ran (first run's values in place),\n"
      "and of the floor's read of a table's open sale:\n");
  std::vector<std::string> statements;
  for (const auto& [sql, stats] : g_profile.by_sql) {
    if (!sql.starts_with("INSERT")) statements.push_back(stats.example);  // no plan to see
  }
  std::string floor_read = kFloorOpenSale;
  floor_read.replace(floor_read.find('?'), 1, "12");
  statements.push_back(floor_read);
  for (const std::string& sql : statements) {
    std::printf("\n  %s\n", sql.c_str());
    sqlite3_stmt* raw = nullptr;
    const std::string eqp = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(db.get(), eqp.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      std::printf("    (no plan: %s)\n", sqlite3_errmsg(db.get()));
      continue;
    }
    Stmt s(raw);
    std::map<int, int> depth;
    while (sqlite3_step(raw) == SQLITE_ROW) {
      const int id = sqlite3_column_int(raw, 0);
      const int parent = sqlite3_column_int(raw, 1);
      depth[id] = depth.count(parent) != 0 ? depth[parent] + 1 : 0;
      const char* detail = reinterpret_cast<const char*>(sqlite3_column_text(raw, 3));
      std::printf("    %*s%s\n", 2 * depth[id], "", detail != nullptr ? detail : "");
    }
  }
}

void PrintProfile(int64_t orders, double server_ms) {
  std::vector<std::pair<std::string, StatementStats>> rows(g_profile.by_sql.begin(),
                                                           g_profile.by_sql.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.total_ns > b.second.total_ns; });
  double sql_ms = 0;
  for (const auto& r : rows) sql_ms += static_cast<double>(r.second.total_ns) / 1e6;
  std::printf(
      "\nServer SQL profile: %lld statements (%.1f per order), %lld writes (%.1f commits "
      "per order); %.0f ms of %.0f ms measured inside SQLite (%.0f%%)\n",
      static_cast<long long>(g_profile.statements),
      static_cast<double>(g_profile.statements) / static_cast<double>(std::max<int64_t>(orders, 1)),
      static_cast<long long>(g_profile.writes),
      static_cast<double>(g_profile.writes) / static_cast<double>(std::max<int64_t>(orders, 1)),
      sql_ms, server_ms, server_ms > 0 ? 100.0 * sql_ms / server_ms : 0.0);
  std::printf(
      "  (a statement's time runs from its first step to its end; the data set layer keeps a\n"
      "  statement open while its rows are read as they are reached, so times overlap and\n"
      "  include work done between steps)\n");
  std::printf("  %8s %10s %9s %9s  %s\n", "runs", "total ms", "avg ms", "max ms", "statement");
  for (const auto& [sql, s] : rows) {
    std::string shown = sql.size() > 150 ? sql.substr(0, 147) + "..." : sql;
    std::printf("  %8lld %10.1f %9.3f %9.3f  %s%s\n", static_cast<long long>(s.count),
                static_cast<double>(s.total_ns) / 1e6,
                static_cast<double>(s.total_ns) / 1e6 / static_cast<double>(s.count),
                static_cast<double>(s.max_ns) / 1e6, s.writes ? "[w] " : "", shown.c_str());
  }
}

// What one pass measured.
struct PassResult {
  const char* name = "";
  const char* label = "";  // for the summary line
  Run3 server, floor;
  double server_cpu_ms = 0, floor_cpu_ms = 0;  // processor time of all the orders
  int64_t failures = 0;

  double CpuPerOrder(double cpu_ms) const {
    return cpu_ms / static_cast<double>(std::max<size_t>(server.all.ms.size(), 1));
  }
  double Ratio() const {
    const double y = floor.all.PerSecond();
    return y > 0 ? server.all.PerSecond() / y : 0.0;
  }
  // In the sense of Ratio: the floor's processor time over the server's.
  double CpuRatio() const { return server_cpu_ms > 0 ? floor_cpu_ms / server_cpu_ms : 0.0; }
};

// The figures of a pass: latencies of the server and the floor, the server's phases and
// the processor time per order.
void PrintPass(const PassResult& r, const TimingConsole& console, const char* floor_title) {
  std::printf("\n== %s ==\n", r.name);
  r.server.Print("server (ReverseString, one session):");
  if (r.failures != 0)
    std::printf("  !! %lld orders answered with a failure\n", static_cast<long long>(r.failures));
  r.floor.Print(floor_title);
  const double n = static_cast<double>(std::max<size_t>(r.server.all.ms.size(), 1));
  std::printf(
      "server phases per order: header %.3f ms, client lookup + open sales + sale row "
      "%.3f ms, items + stock + table fix-up %.3f ms\n",
      console.header_ms / n, console.lookup_sale_ms / n, console.items_ms / n);
  std::printf("processor time per order: server %.3f ms, floor %.3f ms\n",
              r.CpuPerOrder(r.server_cpu_ms), r.CpuPerOrder(r.floor_cpu_ms));
}

// One pass on fresh copies of the filled database: the server and the floor take turns
// in blocks of orders, so that both see the same state of the machine (the disk's flush
// times drift from minute to minute).
PassResult RunPass(const char* name, const char* label, bool flushes, const fs::path& work,
                   const fs::path& filled, const Setup& setup, const std::vector<Order>& orders,
                   const std::vector<norvane::UString>& texts, const Options& o, bool profile) {
  const fs::path server_dir = work / "server", floor_dir = work / "floor";
  fs::remove_all(server_dir);
  fs::remove_all(floor_dir);
  fs::create_directories(server_dir);
  fs::create_directories(floor_dir);
  const fs::path server_db = server_dir / "norvane.db", floor_db = floor_dir / "norvane.db";
  fs::copy_file(filled, server_db);
  fs::copy_file(filled, floor_db);
  for (const fs::path& db : {server_db, floor_db}) {
    Db check = OpenDb(db.string());
    Exec(check.get(), "PRAGMA journal_mode=WAL");
  }

  g_hook_no_fsync = !flushes;
  Options pass_options = o;
  pass_options.trace = profile;
  PassResult r;
  r.name = name;
  r.label = label;
  TimingConsole console;
  WriteConfigurar(server_dir / "Configurar.txt", server_db.string());
  norvane::WriteSqliteDataLinkFile((server_dir / "Pelko.udl").string(), server_db.string());
  {
    ServerRunner server_runner(server_dir, pass_options, console);
    FloorRunner floor_runner(floor_db, setup.products);
    constexpr size_t kBlock = 20;
    for (size_t first = 0; first < orders.size(); first += kBlock) {
      const size_t last = std::min(orders.size(), first + kBlock);
      double c0 = norvane::platform::ThreadCpuMillis();
      for (size_t i = first; i < last; ++i)
        r.server.Add(orders[i].table, server_runner.Send(texts[i], i));
      double c1 = norvane::platform::ThreadCpuMillis();
      r.server_cpu_ms += c1 - c0;
      for (size_t i = first; i < last; ++i)
        r.floor.Add(orders[i].table, floor_runner.Write(orders[i]));
      r.floor_cpu_ms += norvane::platform::ThreadCpuMillis() - c1;
    }
    r.failures = server_runner.failures;
  }

  PrintPass(r, console, "floor (prepared statements, each autocommitted):");
  {
    Db db = OpenDb(server_db.string());
    std::printf(
        "rows after the server run: Venda %lld, Vendadados %lld, pagamentos %lld, open "
        "table sales %lld\n",
        static_cast<long long>(ScalarInt(db.get(), "SELECT COUNT(*) FROM Venda")),
        static_cast<long long>(ScalarInt(db.get(), "SELECT COUNT(*) FROM Vendadados")),
        static_cast<long long>(ScalarInt(db.get(), "SELECT COUNT(*) FROM pagamentos")),
        static_cast<long long>(
            ScalarInt(db.get(), "SELECT COUNT(*) FROM Venda WHERE Status = 'Aberta'")));
  }
  if (profile) PrintProfile(o.orders, r.server.all.total_ms);
  if (profile && o.explain) PrintPlans(server_db);
  return r;
}

// ----- PostgreSQL ------------------------------------------------------------------------

std::string QuotedName(const std::string& name) { return "\"" + name + "\""; }

// One pass on PostgreSQL: two copies of the filled database, one for the server's session
// and one for the floor, taking turns in blocks of orders as on SQLite. Both databases get
// synchronous_commit on (with the flushes) or off for every connection made to them.
PassResult RunPgPass(const char* name, const char* label, bool flushes, const fs::path& work,
                     const std::string& admin_cs, const std::string& filled, const Setup& setup,
                     const std::vector<Order>& orders, const std::vector<norvane::UString>& texts,
                     const Options& o) {
  using norvane::test_support::OdbcStringValue;
  using norvane::test_support::WithOdbcValue;
  const std::string server_name = filled + "_server", floor_name = filled + "_floor";
  std::unique_ptr<norvane::data::Backend> admin = norvane::data::OpenOdbc({admin_cs});
  for (const std::string& db : {server_name, floor_name}) {
    admin->Execute("DROP DATABASE IF EXISTS " + QuotedName(db) + " WITH (FORCE)", {});
    admin->Execute("CREATE DATABASE " + QuotedName(db) + " TEMPLATE " + QuotedName(filled), {});
    admin->Execute("ALTER DATABASE " + QuotedName(db) +
                       " SET synchronous_commit = " + (flushes ? "on" : "off"),
                   {});
  }

  const fs::path server_dir = work / "pg-server";
  fs::remove_all(server_dir);
  fs::create_directories(server_dir);
  std::string user = OdbcStringValue(admin_cs, "Uid");
  if (user.empty()) user = OdbcStringValue(admin_cs, "Username");
  std::string password = OdbcStringValue(admin_cs, "Pwd");
  if (password.empty()) password = OdbcStringValue(admin_cs, "Password");
  {
    std::ofstream out(server_dir / "Configurar.txt", std::ios::binary | std::ios::trunc);
    out << "DriverID=PG\r\nServer=" << OdbcStringValue(admin_cs, "Server")
        << "\r\nPort=" << OdbcStringValue(admin_cs, "Port") << "\r\nDatabase=" << server_name
        << "\r\nUser_Name=" << user << "\r\nPassword=" << password << "\r\n";
    if (!out) throw std::runtime_error("cannot write the server's Configurar.txt");
  }
  fs::permissions(server_dir / "Configurar.txt", fs::perms::owner_read | fs::perms::owner_write);
  const std::string server_cs = WithOdbcValue(admin_cs, "Database", server_name);
  {
    std::ofstream out(server_dir / "Pelko.udl", std::ios::binary | std::ios::trunc);
    out << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
        << "Provider=MSDASQL.1;Extended Properties=\"" << server_cs << "\"\r\n";
  }

  Options pass_options = o;
  pass_options.trace = false;
  PassResult r;
  r.name = name;
  r.label = label;
  TimingConsole console;
  {
    ServerRunner server_runner(server_dir, pass_options, console);
    PgFloorRunner floor_runner(WithOdbcValue(admin_cs, "Database", floor_name), setup.products);
    constexpr size_t kBlock = 20;
    for (size_t first = 0; first < orders.size(); first += kBlock) {
      const size_t last = std::min(orders.size(), first + kBlock);
      double c0 = norvane::platform::ThreadCpuMillis();
      for (size_t i = first; i < last; ++i)
        r.server.Add(orders[i].table, server_runner.Send(texts[i], i));
      double c1 = norvane::platform::ThreadCpuMillis();
      r.server_cpu_ms += c1 - c0;
      for (size_t i = first; i < last; ++i)
        r.floor.Add(orders[i].table, floor_runner.Write(orders[i]));
      r.floor_cpu_ms += norvane::platform::ThreadCpuMillis() - c1;
    }
    r.failures = server_runner.failures;
  }

  PrintPass(r, console, "floor (prepared statements through ODBC, one transaction per order):");
  {
    std::unique_ptr<norvane::data::Backend> db = norvane::data::OpenOdbc({server_cs});
    auto count = [&](const std::string& sql) -> long long {
      const norvane::data::ResultSet rs = db->Select(sql, {});
      if (rs.rows.empty() || rs.rows[0].empty()) return 0;
      const norvane::data::Variant& v = rs.rows[0][0];
      return v.IsInt() ? v.Int() : static_cast<long long>(v.IsDouble() ? v.Double() : 0);
    };
    std::printf(
        "rows after the server run: Venda %lld, Vendadados %lld, pagamentos %lld, open "
        "table sales %lld\n",
        count("SELECT COUNT(*) FROM venda"), count("SELECT COUNT(*) FROM vendadados"),
        count("SELECT COUNT(*) FROM pagamentos"),
        count("SELECT COUNT(*) FROM venda WHERE status = 'Aberta'"));
  }
  for (const std::string& db : {server_name, floor_name})
    admin->Execute("DROP DATABASE IF EXISTS " + QuotedName(db) + " WITH (FORCE)", {});
  fs::remove_all(server_dir);
  return r;
}

// The passes on PostgreSQL: a demo database on the server of `o.pgsql`, filled in bulk,
// then a pass with the flushes and one without, as asked.
std::vector<PassResult> RunPostgreSql(const fs::path& work, const Options& o) {
  using norvane::test_support::ServerDatabase;
  std::string why;
  const auto s0 = Clock::now();
  std::unique_ptr<ServerDatabase> filled = ServerDatabase::MakeOn(
      ServerDatabase::Kind::kPostgreSql, o.pgsql, ServerDatabase::Contents::kDemoData, why);
  if (!filled) throw std::runtime_error(why);
  const auto s1 = Clock::now();
  Setup setup;
  {
    std::unique_ptr<norvane::data::Backend> db = filled->Open();
    setup = PopulatePostgreSql(*db, o.sales, o.clients, 0);
  }
  const auto s2 = Clock::now();
  std::string fsync = "?";
  {
    std::unique_ptr<norvane::data::Backend> admin = norvane::data::OpenOdbc({o.pgsql});
    const norvane::data::ResultSet r = admin->Select("SHOW fsync", {});
    if (!r.rows.empty() && !r.rows[0].empty() && r.rows[0][0].IsText())
      fsync = norvane::Utf8(r.rows[0][0].Text());
  }
  std::printf(
      "\nPostgreSQL set-up: demo database %.2f s, bulk fill %.2f s; the server runs with "
      "fsync=%s%s\n",
      Seconds(s1 - s0), Seconds(s2 - s1), fsync.c_str(),
      fsync == "off" ? " (no pass waits for the disk)" : "");

  std::vector<Order> orders =
      MakeOrders(o.orders, o.clients, setup.client_ids, setup.products.size());
  SetTotals(orders, setup.products);
  std::vector<norvane::UString> texts;
  texts.reserve(orders.size());
  for (const Order& order : orders) texts.push_back(norvane::U(OrderText(order, setup.products)));

  std::vector<PassResult> passes;
  if (o.with_flushes) {
    passes.push_back(RunPgPass("PostgreSQL, flushes on (as the server runs)", "pg flushes on:",
                               true, work, o.pgsql, filled->name(), setup, orders, texts, o));
  }
  if (o.without_flushes) {
    passes.push_back(RunPgPass("PostgreSQL, flushes off (synchronous_commit=off)",
                               "pg flushes off:", false, work, o.pgsql, filled->name(), setup,
                               orders, texts, o));
  }
  return passes;
}

int Main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  norvane::SetFormatSettings(norvane::BrazilianFormatSettings());
  g_hook_trace = o.trace;
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&ConnectionHook));

  fs::path work;
  if (o.dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "norvane-order-bench-XXXXXX").string();
    if (!norvane::platform::MakeUniqueFolder(pattern))
      throw std::runtime_error("cannot make a temporary folder");
    work = pattern;
  } else {
    work = fs::absolute(o.dir);
    fs::create_directories(work);
  }
  const fs::path filled = work / "filled.db";
  fs::remove(filled);

  std::printf("norvane-order-bench: sales=%lld clients=%lld orders=%lld work=%s\n",
              static_cast<long long>(o.sales), static_cast<long long>(o.clients),
              static_cast<long long>(o.orders), work.string().c_str());

  std::vector<PassResult> passes;
  if (o.sqlite) {
    // Set-up, not measured.
    const auto s0 = Clock::now();
    norvane::demo::CreateDatabase(filled.string(), true);
    const auto s1 = Clock::now();
    Setup setup = Populate(filled.string(), o.sales, o.clients, 0);
    const auto s2 = Clock::now();
    std::printf("set-up: demo database %.2f s, bulk fill %.2f s, database %.1f MB\n",
                Seconds(s1 - s0), Seconds(s2 - s1),
                static_cast<double>(fs::file_size(filled)) / 1e6);

    std::vector<Order> orders =
        MakeOrders(o.orders, o.clients, setup.client_ids, setup.products.size());
    SetTotals(orders, setup.products);
    std::vector<norvane::UString> texts;
    texts.reserve(orders.size());
    for (const Order& order : orders) texts.push_back(norvane::U(OrderText(order, setup.products)));

    // The statement profile, when asked for, is taken in the first pass.
    if (o.with_flushes) {
      passes.push_back(RunPass("flushes on (as the server runs)", "flushes on:", true, work, filled,
                               setup, orders, texts, o, o.trace));
    }
    if (o.without_flushes) {
      passes.push_back(RunPass("flushes off (synchronous=OFF on every connection)",
                               "flushes off:", false, work, filled, setup, orders, texts, o,
                               o.trace && passes.empty()));
    }
  }
  if (!o.pgsql.empty()) {
    for (PassResult& r : RunPostgreSql(work, o)) passes.push_back(std::move(r));
  }

  std::printf("\nsales=%lld clients=%lld orders=%lld\n", static_cast<long long>(o.sales),
              static_cast<long long>(o.clients), static_cast<long long>(o.orders));
  int64_t failures = 0;
  for (const PassResult& r : passes) {
    std::printf(
        "%-12s server=%.1f orders/s floor=%.1f orders/s ratio=%.3f p50=%.3f p99=%.3f | "
        "processor per order: server %.3f ms floor %.3f ms ratio=%.3f\n",
        r.label, r.server.all.PerSecond(), r.floor.all.PerSecond(), r.Ratio(),
        r.server.all.Percentile(0.5), r.server.all.Percentile(0.99), r.CpuPerOrder(r.server_cpu_ms),
        r.CpuPerOrder(r.floor_cpu_ms), r.CpuRatio());
    failures += r.failures;
  }
  std::printf(
      "(ratio: the server's orders per second over the floor's; processor ratio: the floor's "
      "processor time per order over the server's)\n");
  if (!o.pgsql.empty()) {
    std::printf(
        "(on PostgreSQL the processor time is this process's alone: the database server's own "
        "work is not in it)\n");
  }

  if (!o.keep) {
    fs::remove_all(work / "server");
    fs::remove_all(work / "floor");
    fs::remove(filled);
    if (o.dir.empty()) fs::remove_all(work);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  norvane::data::ConfigureSqliteLibrary();  // as the server does, before the demo database is made
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvane-order-bench: %s\n", e.what());
    return 1;
  }
}
