// norvane-provider-bench: how fast a client downloads the product catalogue through the
// product provider, against SQLite's own command-line tool dumping the same rows as CSV.
//
// Set-up (not measured): a demo database whose product table is filled with N products
// (default 20 000), every one of its columns holding a value. The host runs in a child
// process so that its memory can be read from /proc/<pid>/status apart from the client's.
//
// Measured, each several times in the same run, the best and the median kept:
//  - the download: one session fetching every row of dspProduto in packets of P rows
//    (default 500) through the TCP protocol, as a mobile client does, and reading every
//    packet back into rows; and the same without reading the packets back (the transfer);
//  - the floor: `sqlite3 -csv DB "select * from Cad_Prod"` writing to /dev/null.
// The host's resident memory is sampled every 5 ms during the downloads.
//
// Prints figures only; nothing is checked against a time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "senha-do-bench";

struct Options {
  int products = 20000;
  int packet = 500;
  int rounds = 5;
  std::string dir;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
  double seconds = 0;
  long rows = 0;
  long packets = 0;
  size_t bytes = 0;
};

// With `decode`, every packet is read back into rows as a client's data set would hold
// them; without, only the header's row count is read (the transfer alone).
Download DownloadCatalogue(uint16_t port, int packet_rows, bool decode) {
  norvane::RemoteClient client({"127.0.0.1", port, kUser, kPassword});
  norvane::ProviderClient providers(client);
  Download d;
  std::vector<norvane::packet::Column> columns;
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
  d.seconds = Seconds(Clock::now() - start);
  return d;
}

double SqliteCsvDump(const std::string& db) {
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
  ::waitpid(pid, &status, 0);
  const double seconds = Seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 failed");
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "norvane-provider-bench: %s\n", problem);
  std::fprintf(
      stderr,
      "usage: norvane-provider-bench [--products N] [--packet N] [--rounds N] [--dir PATH]\n");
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
      o.products = std::atoi(v.c_str());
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
  if (o.products <= 0 || o.packet == 0 || o.packet < -1) Usage("bad --products or --packet");
  return o;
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
  std::printf("preparing %d products with every column filled in %s ...\n", o.products, db.c_str());
  fs::remove(db);
  norvane::demo::CreateDatabase(db, true);
  FillProducts(db, o.products);
  {
    std::ofstream out(folder / "Configurar.txt", std::ios::binary);
    out << "DriverID=SQLite\r\nDatabase=" << db << "\r\n";
  }
  norvane::WriteSqliteDataLinkFile((folder / "Pelko.udl").string(), db);
  norvane::WriteCredentials(folder.string(), kUser, kPassword);

  HostProcess host = StartHost(folder);
  // Warm-up: the first session's connection and the file's pages.
  DownloadCatalogue(host.port, o.packet, true);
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
  std::vector<double> downloads, transfers, floors;
  Download last;
  for (int r = 0; r < o.rounds; ++r) {
    transfers.push_back(DownloadCatalogue(host.port, o.packet, false).seconds);
    last = DownloadCatalogue(host.port, o.packet, true);
    downloads.push_back(last.seconds);
    floors.push_back(SqliteCsvDump(db));
  }
  sampling = false;
  sampler.join();
  const long hwm = StatusField(host.pid, "VmHWM");
  StopHost(host);
  if (o.dir.empty()) fs::remove_all(folder);

  const double best = *std::min_element(downloads.begin(), downloads.end());
  const double floor_best = *std::min_element(floors.begin(), floors.end());
  std::printf(
      "\ndspProduto: %ld rows x %zu columns in %ld packets of %d rows, %.1f MiB of packets\n",
      last.rows, norvane::tables::CadProdColumns().size(), last.packets, o.packet,
      static_cast<double>(last.bytes) / (1024.0 * 1024.0));
  std::printf("  download through the host:   best %.3f s, median %.3f s (%.0f rows/s)\n", best,
              Median(downloads), static_cast<double>(last.rows) / best);
  const double transfer_best = *std::min_element(transfers.begin(), transfers.end());
  std::printf("  packets only, not read back:  best %.3f s, median %.3f s\n", transfer_best,
              Median(transfers));
  std::printf("  floor, sqlite3 -csv dump:     best %.3f s, median %.3f s\n", floor_best,
              Median(floors));
  std::printf("  download / floor (best):      %.2f (target: below 1, faster than the floor)\n",
              best / floor_best);
  std::printf("  packets only / floor (best):  %.2f\n", transfer_best / floor_best);
  std::printf(
      "  host memory: VmRSS %ld KiB before, peak %ld KiB during the downloads (+%ld KiB); VmHWM "
      "%ld KiB\n",
      rss_before, rss_peak.load(), rss_peak.load() - rss_before, hwm);
  return 0;
}
