// norvane-provider-bench: how fast a client downloads the product catalogue through the
// product provider, against the floor of reading the same rows straight from the database.
//
// Set-up (not measured), for each catalogue size N (--products, a list; by default 2 000,
// 20 000 and 200 000): a demo database whose product table is filled with N products, every
// one of its columns holding a value. The host runs in a child process so that its memory and
// processor time can be read from /proc/<pid> apart from the client's.
//
// Measured, each several times in the same run, the best and the median kept, wall-clock time
// and processor time (the host's and the client's for a download):
//  - the download: one session fetching every row of dspProduto in packets of P rows
//    (default 500) through the TCP protocol, as a mobile client does, and reading every
//    packet back into rows; and the same without reading the packets back (the transfer);
//  - `norvane-cli fetch dspProduto` as CSV: the download, each packet written out as CSV
//    lines to /dev/null by the command-line tool's own writer;
//  - the floor: the provider's statement ("Select * from Cad_Prod") prepared and stepped
//    through in this process with SQLite's own interface, every column of every row read into
//    a value as the least a consumer of the rows does (numbers read, texts and blobs copied);
//  - for reference, `sqlite3 -csv DB "select * from Cad_Prod"` writing to /dev/null.
// The host's resident memory is sampled every 5 ms during the downloads.
//
// Prints figures only; nothing is checked against a time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_host.h"
#include "client/provider_client.h"
#include "client/remote_client.h"
#include "console_seam/recording_console.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "database/tables/tables.h"
#include "dataset/backend.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "packet/packet.h"
#include "rtl/ustring.h"
#include "tools/cli/provider_commands.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "senha-do-bench";

struct Options {
  std::vector<int> products = {2000, 20000, 200000};
  int packet = 500;
  int rounds = 5;
  std::string dir;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the calling thread.
double ThreadSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Processor time (user and system, every thread) of another process so far.
double ProcessSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One measurement: wall-clock and processor time.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

// ----- the catalogue ---------------------------------------------------------------------

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// Fills Cad_Prod with products whose every column holds a value of its type.
void FillProducts(const std::string& path, int products) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
  Check(sqlite3_exec(db, "DELETE FROM Cad_Prod; BEGIN", nullptr, nullptr, nullptr), db, "begin");
  std::vector<const norvane::data::ColumnDef*> columns;
  std::string names, markers;
  for (const auto& c : norvane::tables::CadProdColumns()) {
    if (c.type == norvane::data::FieldType::Identity) continue;
    columns.push_back(&c);
    names += (names.empty() ? "\"" : ", \"") + c.name + "\"";
    markers += markers.empty() ? "?" : ", ?";
  }
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(
            db, ("INSERT INTO Cad_Prod (" + names + ") VALUES (" + markers + ")").c_str(), -1, &st,
            nullptr),
        db, "prepare");
  const std::string picture(2048, '\x5A');
  for (int p = 1; p <= products; ++p) {
    sqlite3_reset(st);
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto& c = *columns[i];
      const int slot = static_cast<int>(i) + 1;
      using norvane::data::FieldType;
      switch (c.type) {
        case FieldType::Text:
        case FieldType::FixedText: {
          std::string v = c.name == "Status"
                              ? "Ativo"
                              : "Produto " + std::to_string(p) + " " + c.name + " Açaí";
          if (c.size > 0 && static_cast<int>(v.size()) > c.size)
            v.resize(static_cast<size_t>(c.size));
          sqlite3_bind_text(st, slot, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          break;
        }
        case FieldType::Integer:
          sqlite3_bind_int(st, slot, p % 1000);
          break;
        case FieldType::Money:
          sqlite3_bind_double(st, slot, p * 1.2575);
          break;
        case FieldType::Real:
          sqlite3_bind_double(st, slot, 0.5 + p % 7);
          break;
        case FieldType::Float:
        case FieldType::FloatingPoint:
          sqlite3_bind_double(st, slot, p / 3.0);
          break;
        case FieldType::DateTime:
          sqlite3_bind_text(st, slot, "2024-01-15 10:30:00.250", -1, SQLITE_STATIC);
          break;
        case FieldType::LongText:
        case FieldType::Xml: {
          const std::string v = "<obs>Observação do produto " + std::to_string(p) + "</obs>";
          sqlite3_bind_text(st, slot, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          break;
        }
        case FieldType::Binary:
          sqlite3_bind_blob(st, slot, picture.data(), static_cast<int>(picture.size()),
                            SQLITE_STATIC);
          break;
        case FieldType::Identity:
          break;
      }
    }
    Check(sqlite3_step(st), db, "insert");
  }
  sqlite3_finalize(st);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

using norvane::bench::HostProcess;
using norvane::bench::StartHost;
using norvane::bench::StatusField;
using norvane::bench::StopHost;

// ----- the two measurements --------------------------------------------------------------

struct Download {
  Timing time;
  long rows = 0;
  long packets = 0;
  size_t bytes = 0;
};

// With `decode`, every packet is read back into rows as a client's data set would hold
// them; without, only the header's row count is read (the transfer alone). The processor
// time is the host's and this thread's.
Download DownloadCatalogue(uint16_t port, pid_t host, int packet_rows, bool decode) {
  norvane::RemoteClient client({"127.0.0.1", port, kUser, kPassword});
  norvane::ProviderClient providers(client);
  Download d;
  std::vector<norvane::packet::Column> columns;
  const double host_cpu = ProcessSeconds(host);
  const double cpu = ThreadSeconds();
  const auto start = Clock::now();
  for (bool first = true;; first = false) {
    const auto r = providers.GetRecords("dspProduto", packet_rows, first ? 1 : 0);
    if (!r.packet) break;
    if (decode) {
      const norvane::packet::Packet p =
          norvane::packet::ReadPacket(*r.packet, first ? nullptr : &columns);
      if (first) columns = p.columns;
      d.rows += static_cast<long>(p.rows.size());
    } else {
      d.rows += r.recs_out;
    }
    d.bytes += r.packet->size();
    ++d.packets;
    if (r.recs_out != packet_rows) break;
  }
  d.time.wall = Seconds(Clock::now() - start);
  d.time.cpu = ThreadSeconds() - cpu + ProcessSeconds(host) - host_cpu;
  return d;
}

// `norvane-cli fetch dspProduto` (CSV) to /dev/null, through the tool's own code.
Timing CliFetch(uint16_t port, pid_t host, int packet_rows) {
  norvane::RemoteClient client({"127.0.0.1", port, kUser, kPassword});
  std::FILE* out = std::fopen("/dev/null", "wb");
  if (out == nullptr) throw std::runtime_error("cannot open /dev/null");
  norvane::FetchOptions options;
  options.packet_rows = packet_rows;
  Timing t;
  const double host_cpu = ProcessSeconds(host);
  const double cpu = ThreadSeconds();
  const auto start = Clock::now();
  norvane::FetchRows(client, "dspProduto", options, out, nullptr);
  std::fflush(out);
  t.wall = Seconds(Clock::now() - start);
  t.cpu = ThreadSeconds() - cpu + ProcessSeconds(host) - host_cpu;
  std::fclose(out);
  return t;
}

// The floor: the provider's statement read through SQLite's own interface, every column of
// every row read into a value of its kind.
Timing PlainRead(const std::string& path, long& rows) {
  const double cpu = ThreadSeconds();
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open " + path);
  }
  // The host's last connection to the file checkpoints it as it closes, as a session ends.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, "Select * from Cad_Prod", -1, &st, nullptr), db, "prepare");
  const int columns = sqlite3_column_count(st);
  std::vector<std::string> texts(static_cast<size_t>(columns));
  std::vector<double> numbers(static_cast<size_t>(columns));
  std::vector<sqlite3_int64> integers(static_cast<size_t>(columns));
  size_t seen = 0;  // what was read, so that no read can be left out
  rows = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      const auto i = static_cast<size_t>(c);
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          integers[i] = sqlite3_column_int64(st, c);
          break;
        case SQLITE_FLOAT:
          numbers[i] = sqlite3_column_double(st, c);
          break;
        case SQLITE_TEXT:
          texts[i].assign(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                          static_cast<size_t>(sqlite3_column_bytes(st, c)));
          seen += texts[i].size();
          break;
        case SQLITE_BLOB: {
          const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, c));
          texts[i].assign(bytes, static_cast<size_t>(sqlite3_column_bytes(st, c)));
          seen += texts[i].size();
          break;
        }
        default:
          break;
      }
    }
    ++rows;
  }
  Check(rc, db, "step");
  sqlite3_finalize(st);
  sqlite3_close(db);
  Timing t;
  t.wall = Seconds(Clock::now() - start);
  t.cpu = ThreadSeconds() - cpu;
  if (seen == 0) throw std::runtime_error("the plain read read nothing");
  return t;
}

Timing SqliteCsvDump(const std::string& db) {
  const char* argv[] = {"sqlite3", "-csv", db.c_str(), "select * from Cad_Prod", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    throw std::runtime_error("cannot run sqlite3 (Debian package sqlite3)");
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Timing t;
  t.wall = Seconds(Clock::now() - start);
  auto seconds = [](const timeval& v) {
    return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) * 1e-6;
  };
  t.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 failed");
  return t;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The rounds of one measurement.
struct Rounds {
  std::vector<Timing> runs;
  void Add(Timing t) { runs.push_back(t); }
  double BestWall() const {
    double best = runs.front().wall;
    for (const Timing& t : runs) best = std::min(best, t.wall);
    return best;
  }
  double MedianWall() const {
    std::vector<double> v;
    for (const Timing& t : runs) v.push_back(t.wall);
    return Median(v);
  }
  double BestCpu() const {
    double best = runs.front().cpu;
    for (const Timing& t : runs) best = std::min(best, t.cpu);
    return best;
  }
};

void PrintLine(const char* what, const Rounds& r) {
  std::printf("  %-32s %7.3f s %7.3f s %9.3f s\n", what, r.BestWall(), r.MedianWall(), r.BestCpu());
}

[[noreturn]] void Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "norvane-provider-bench: %s\n", problem);
  std::fprintf(
      stderr,
      "usage: norvane-provider-bench [--products N[,N...]] [--packet N] [--rounds N] [--dir PATH]\n"
      "  --products: catalogue sizes, each measured in turn (default 2000,20000,200000)\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") Usage(nullptr);
    if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--products") {
      o.products.clear();
      std::istringstream list(v);
      for (std::string n; std::getline(list, n, ',');) o.products.push_back(std::atoi(n.c_str()));
    } else if (a == "--packet") {
      o.packet = std::atoi(v.c_str());
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--dir") {
      o.dir = v;
    } else {
      Usage(("unknown option " + a).c_str());
    }
  }
  const bool bad_size =
      o.products.empty() || *std::min_element(o.products.begin(), o.products.end()) <= 0;
  if (bad_size || o.packet == 0 || o.packet < -1) Usage("bad --products or --packet");
  return o;
}

// The figures of one catalogue size, for the summary.
struct SizeFigures {
  int products = 0;
  Rounds download, transfer, cli, plain, csv;
};

SizeFigures MeasureSize(const fs::path& folder, int products, const Options& o) {
  const std::string db = (folder / "norvane.db").string();
  std::printf("\npreparing %d products with every column filled in %s ...\n", products, db.c_str());
  std::fflush(stdout);
  fs::remove(db);
  fs::remove(db + "-wal");
  fs::remove(db + "-shm");
  norvane::demo::CreateDatabase(db, true);
  FillProducts(db, products);

  HostProcess host = StartHost(folder);
  // Warm-up: the first session's connection and the file's pages.
  DownloadCatalogue(host.port, host.pid, o.packet, true);
  long plain_rows = 0;
  PlainRead(db, plain_rows);
  SqliteCsvDump(db);
  const long rss_before = StatusField(host.pid, "VmRSS");

  std::atomic<bool> sampling{true};
  std::atomic<long> rss_peak{rss_before};
  std::thread sampler([&] {
    while (sampling) {
      const long rss = StatusField(host.pid, "VmRSS");
      if (rss > rss_peak) rss_peak = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  SizeFigures f;
  f.products = products;
  Download last;
  // The rounds interleave the measurements, so that a change in the machine's load falls on
  // all of them alike.
  for (int r = 0; r < o.rounds; ++r) {
    f.transfer.Add(DownloadCatalogue(host.port, host.pid, o.packet, false).time);
    last = DownloadCatalogue(host.port, host.pid, o.packet, true);
    f.download.Add(last.time);
    f.plain.Add(PlainRead(db, plain_rows));
    f.cli.Add(CliFetch(host.port, host.pid, o.packet));
    f.csv.Add(SqliteCsvDump(db));
  }
  sampling = false;
  sampler.join();
  const long hwm = StatusField(host.pid, "VmHWM");
  StopHost(host);
  if (plain_rows != last.rows) throw std::runtime_error("the plain read and the download differ");

  std::printf("dspProduto: %ld rows x %zu columns in %ld packets of %d rows, %.1f MiB of packets\n",
              last.rows, norvane::tables::CadProdColumns().size(), last.packets, o.packet,
              static_cast<double>(last.bytes) / (1024.0 * 1024.0));
  std::printf("  %-32s %9s %9s %11s\n", "", "best", "median", "processor");
  PrintLine("download through the host", f.download);
  PrintLine("packets only, not read back", f.transfer);
  PrintLine("norvane-cli fetch as CSV", f.cli);
  PrintLine("floor: plain prepared read", f.plain);
  PrintLine("sqlite3 -csv dump", f.csv);
  std::printf("  download / plain read (best):    wall %.2f (%+.3f s), processor %.2f\n",
              f.download.BestWall() / f.plain.BestWall(),
              f.download.BestWall() - f.plain.BestWall(), f.download.BestCpu() / f.plain.BestCpu());
  std::printf("  cli fetch / download (best):     wall %.2f, processor %.2f\n",
              f.cli.BestWall() / f.download.BestWall(), f.cli.BestCpu() / f.download.BestCpu());
  std::printf(
      "  host memory: VmRSS %ld KiB before, peak %ld KiB during the downloads (+%ld KiB); VmHWM "
      "%ld KiB\n",
      rss_before, rss_peak.load(), rss_peak.load() - rss_before, hwm);
  std::fflush(stdout);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  norvane::data::ConfigureSqliteLibrary();  // as the server does, before the demo database is made
  const Options o = ParseOptions(argc, argv);
  const fs::path folder =
      o.dir.empty()
          ? fs::temp_directory_path() / ("norvane-provider-bench-" + std::to_string(::getpid()))
          : fs::path(o.dir);
  fs::create_directories(folder);
  const std::string db = (folder / "norvane.db").string();
  {
    std::ofstream out(folder / "Configurar.txt", std::ios::binary);
    out << "DriverID=SQLite\r\nDatabase=" << db << "\r\n";
  }
  // Settings files are kept from other users, as the host asks.
  fs::permissions(folder / "Configurar.txt", fs::perms::owner_read | fs::perms::owner_write);
  norvane::WriteSqliteDataLinkFile((folder / "Pelko.udl").string(), db);
  norvane::WriteCredentials(folder.string(), kUser, kPassword);

  std::vector<SizeFigures> sizes;
  for (int products : o.products) sizes.push_back(MeasureSize(folder, products, o));
  if (o.dir.empty()) fs::remove_all(folder);

  std::printf("\nsummary (best of %d rounds; wall-clock, processor in brackets)\n", o.rounds);
  std::printf("  %9s %17s %17s %17s %13s %13s\n", "products", "download", "plain read", "cli fetch",
              "dl/plain", "cli/dl");
  for (const SizeFigures& f : sizes) {
    std::printf("  %9d %7.3f (%6.3f) %7.3f (%6.3f) %7.3f (%6.3f) %5.2f (%5.2f) %5.2f (%5.2f)\n",
                f.products, f.download.BestWall(), f.download.BestCpu(), f.plain.BestWall(),
                f.plain.BestCpu(), f.cli.BestWall(), f.cli.BestCpu(),
                f.download.BestWall() / f.plain.BestWall(),
                f.download.BestCpu() / f.plain.BestCpu(), f.cli.BestWall() / f.download.BestWall(),
                f.cli.BestCpu() / f.download.BestCpu());
  }
  return 0;
}
