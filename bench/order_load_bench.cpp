// norvane-order-load-bench: orders recorded over TCP by 1, 4, 16 and 64 phones at once on the
// embedded SQLite database, against a floor of the same rows written from as many threads.
//
// Set-up (not measured): a demo database filled with products, clients and stored sales
// (bench/order_rows.h); a copy of it serves the floor. The host runs in a child process
// with stock deduction ticked.
//
// Measured at each level n: n sessions, each on its own connection and thread, logged in
// and past their first order beforehand (a phone's session prepares its statements once,
// long before; those first orders are shown apart), send their share of the level's orders
// through ReverseString one after another, all starting at once (table and counter orders
// alternating, as MakeOrders makes them). Then the floor, likewise past a first order: n threads,
// each with its own SQLite connection, write the same orders' rows with statements prepared once,
// one transaction per order (BEGIN IMMEDIATE ... COMMIT), on the copy. Printed per level: orders
// per second, p50 and p99 of an order's latency, the ratio server/floor, and the processor time per
// order: of the host process and of the clients for the server, of the writing threads for the
// floor.
//
// With --hosts N the server side is N host processes on the same database file, each in a
// program folder of its own, and session s of a level talks to host s mod N; the host
// processor time is then the sum over the hosts.
//
// Prints figures only; nothing is checked against a time.
#include <sqlite3.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/child_host.h"
#include "bench/order_rows.h"
#include "client/remote_client.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "dataset/backend.h"
#include "host/credentials.h"
#include "rtl/sysutils.h"
#include "rtl/ustring.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using namespace norvane::bench;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "senha-do-bench";

struct Options {
  std::vector<int> levels = {1, 4, 16, 64};
  int64_t orders = 640;  // per level and side
  int64_t products = 20000;
  int64_t clients = 100000;
  int64_t sales = 10000;
  int hosts = 1;
  std::string dir;
  bool keep = false;
};

[[noreturn]] void Usage(const char* message) {
  if (message != nullptr) std::fprintf(stderr, "norvane-order-load-bench: %s\n", message);
  std::fprintf(
      stderr,
      "usage: norvane-order-load-bench [--levels N,N,...] [--orders N] [--products N]\n"
      "                                [--clients N] [--sales N] [--hosts N] [--dir PATH]\n"
      "                                [--keep]\n"
      "  --levels    sessions of each level (default 1,4,16,64)\n"
      "  --orders    orders per level, on each side (default 640)\n"
      "  --products  products in Cad_Prod (default 20000)\n"
      "  --clients   clients in Cli_fornec (default 100000)\n"
      "  --sales     stored, closed sales before measuring (default 10000)\n"
      "  --hosts     host processes on the one database file (default 1)\n"
      "  --dir PATH  work folder (default a new temporary folder); --keep keeps it\n"
      "The environment variable NORVANE_SQLITE_WRITE_QUEUE=0 runs the host without the\n"
      "write queue, its writers meeting in SQLite's busy handler only.\n");
  std::exit(2);
}

int64_t Count(const std::string& text, const char* option) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1) {
    Usage((std::string(option) + " needs a positive number, got '" + text + "'").c_str());
  }
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage((std::string(a) + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--levels") {
      o.levels.clear();
      std::stringstream list(next());
      std::string item;
      while (std::getline(list, item, ',')) {
        o.levels.push_back(static_cast<int>(Count(item, "--levels")));
      }
      if (o.levels.empty()) Usage("--levels needs at least one level");
    } else if (a == "--orders") {
      o.orders = Count(next(), "--orders");
    } else if (a == "--products") {
      o.products = Count(next(), "--products");
    } else if (a == "--clients") {
      o.clients = Count(next(), "--clients");
    } else if (a == "--sales") {
      o.sales = Count(next(), "--sales");
    } else if (a == "--hosts") {
      o.hosts = static_cast<int>(std::min<int64_t>(Count(next(), "--hosts"), 16));
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--help" || a == "-h") {
      Usage(nullptr);
    } else {
      Usage(("unknown option " + std::string(a)).c_str());
    }
  }
  return o;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of this process, in seconds.
double ProcessCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processor time of another process (user and system), in seconds; -1 when unreadable.
double ChildCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k == 14) utime = std::stoull(field);
    if (k == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(ms.size())));
  return ms[std::min(ms.size() - 1, rank == 0 ? 0 : rank - 1)];
}

struct Figures {
  int64_t orders = 0;
  int64_t failures = 0;
  double seconds = 0;
  double cpu_ms_per_order = 0;         // the server's host process; the floor's threads
  double client_cpu_ms_per_order = 0;  // server side only: the clients' process
  std::vector<double> ms;
  std::vector<double> first_ms;  // the first order of each session, before the measured ones
  double PerSecond() const { return seconds > 0 ? static_cast<double>(orders) / seconds : 0; }
  double P50() const { return Percentile(ms, 0.50); }
  double P99() const { return Percentile(ms, 0.99); }
};

// The indexes of the level's orders that session s of n sends: its first order (the level's
// orders begin with one for each session), then its share of the `count` measured ones.
std::vector<size_t> Share(size_t first, size_t count, int s, int n) {
  std::vector<size_t> mine{first + static_cast<size_t>(s)};
  for (size_t i = static_cast<size_t>(s); i < count; i += static_cast<size_t>(n)) {
    mine.push_back(first + static_cast<size_t>(n) + i);
  }
  return mine;
}

// Processor time of every host, in seconds.
double HostsCpu(const std::vector<HostProcess>& hosts) {
  double sum = 0;
  for (const HostProcess& h : hosts) sum += ChildCpu(h.pid);
  return sum;
}

Figures RunServer(const std::vector<HostProcess>& hosts, int n, size_t first, size_t count,
                  const std::vector<norvane::UString>& texts) {
  std::vector<std::unique_ptr<norvane::RemoteClient>> clients;
  for (int s = 0; s < n; ++s) {
    const HostProcess& host = hosts[static_cast<size_t>(s) % hosts.size()];
    clients.push_back(std::make_unique<norvane::RemoteClient>(
        norvane::ClientOptions{"127.0.0.1", host.port, kUser, kPassword}));
  }
  std::vector<std::vector<double>> ms(static_cast<size_t>(n)), first_ms(static_cast<size_t>(n));
  std::vector<int64_t> failures(static_cast<size_t>(n), 0);
  std::barrier warmed(n + 1), start(n + 1), done(n + 1);
  std::vector<std::thread> threads;
  for (int s = 0; s < n; ++s) {
    threads.emplace_back([&, s] {
      const auto k = static_cast<size_t>(s);
      const std::vector<size_t> mine = Share(first, count, s, n);
      for (size_t m = 0; m < mine.size(); ++m) {
        if (m == 1) {
          warmed.arrive_and_wait();
          start.arrive_and_wait();
        }
        const size_t i = mine[m];
        const auto t0 = Clock::now();
        bool ok = false;
        try {
          const std::optional<norvane::UString> answer =
              clients[k]->Call("ReverseString", {texts[i]});
          ok = answer && !answer->empty() &&
               answer->find(u"FALHA AO ENVIAR") == norvane::UString::npos;
          if (!ok && failures[k] == 0) {
            std::fprintf(stderr, "order %zu: %s\n", i,
                         answer ? norvane::Utf8(*answer).substr(0, 200).c_str() : "(no answer)");
          }
        } catch (const std::exception& e) {
          if (failures[k] == 0) std::fprintf(stderr, "order %zu: %s\n", i, e.what());
        }
        (m == 0 ? first_ms[k] : ms[k])
            .push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!ok) ++failures[k];
      }
      if (mine.size() == 1) {
        warmed.arrive_and_wait();
        start.arrive_and_wait();
      }
      done.arrive_and_wait();
    });
  }
  warmed.arrive_and_wait();
  const double host_cpu0 = HostsCpu(hosts), cpu0 = ProcessCpu();
  const auto t0 = Clock::now();
  start.arrive_and_wait();
  done.arrive_and_wait();
  const auto t1 = Clock::now();
  const double host_cpu1 = HostsCpu(hosts), cpu1 = ProcessCpu();
  for (std::thread& t : threads) t.join();
  clients.clear();

  Figures f;
  f.orders = static_cast<int64_t>(count);
  f.seconds = Seconds(t1 - t0);
  for (int s = 0; s < n; ++s) {
    f.failures += failures[static_cast<size_t>(s)];
    f.ms.insert(f.ms.end(), ms[static_cast<size_t>(s)].begin(), ms[static_cast<size_t>(s)].end());
    f.first_ms.insert(f.first_ms.end(), first_ms[static_cast<size_t>(s)].begin(),
                      first_ms[static_cast<size_t>(s)].end());
  }
  const auto orders = static_cast<double>(count);
  f.cpu_ms_per_order = 1000 * (host_cpu1 - host_cpu0) / orders;
  f.client_cpu_ms_per_order = 1000 * (cpu1 - cpu0) / orders;
  return f;
}

Figures RunFloor(const fs::path& database, const Setup& setup, const std::vector<Order>& orders,
                 int n, size_t first, size_t count) {
  std::vector<std::unique_ptr<FloorRunner>> runners;
  for (int s = 0; s < n; ++s) {
    runners.push_back(std::make_unique<FloorRunner>(database, setup.products, true));
  }
  std::vector<std::vector<double>> ms(static_cast<size_t>(n)), first_ms(static_cast<size_t>(n));
  std::vector<int64_t> failures(static_cast<size_t>(n), 0);
  std::barrier warmed(n + 1), start(n + 1), done(n + 1);
  std::vector<std::thread> threads;
  for (int s = 0; s < n; ++s) {
    threads.emplace_back([&, s] {
      const auto k = static_cast<size_t>(s);
      const std::vector<size_t> mine = Share(first, count, s, n);
      for (size_t m = 0; m < mine.size(); ++m) {
        if (m == 1) {
          warmed.arrive_and_wait();
          start.arrive_and_wait();
        }
        const size_t i = mine[m];
        try {
          (m == 0 ? first_ms[k] : ms[k]).push_back(runners[k]->Write(orders[i]));
        } catch (const std::exception& e) {
          if (failures[k]++ == 0) std::fprintf(stderr, "floor order %zu: %s\n", i, e.what());
        }
      }
      if (mine.size() == 1) {
        warmed.arrive_and_wait();
        start.arrive_and_wait();
      }
      done.arrive_and_wait();
    });
  }
  warmed.arrive_and_wait();
  const double cpu0 = ProcessCpu();
  const auto t0 = Clock::now();
  start.arrive_and_wait();
  done.arrive_and_wait();
  const auto t1 = Clock::now();
  const double cpu1 = ProcessCpu();
  for (std::thread& t : threads) t.join();

  Figures f;
  f.orders = static_cast<int64_t>(count);
  f.seconds = Seconds(t1 - t0);
  for (int s = 0; s < n; ++s) {
    f.failures += failures[static_cast<size_t>(s)];
    f.ms.insert(f.ms.end(), ms[static_cast<size_t>(s)].begin(), ms[static_cast<size_t>(s)].end());
    f.first_ms.insert(f.first_ms.end(), first_ms[static_cast<size_t>(s)].begin(),
                      first_ms[static_cast<size_t>(s)].end());
  }
  f.cpu_ms_per_order = 1000 * (cpu1 - cpu0) / static_cast<double>(count);
  return f;
}

int Main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  norvane::SetFormatSettings(norvane::BrazilianFormatSettings());

  fs::path work;
  if (o.dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "norvane-order-load-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary folder");
    work = pattern;
  } else {
    work = fs::absolute(o.dir);
    fs::create_directories(work);
  }
  const fs::path server_dir = work / "server", floor_dir = work / "floor";
  fs::remove_all(server_dir);
  fs::remove_all(floor_dir);
  fs::create_directories(server_dir);
  fs::create_directories(floor_dir);
  const fs::path server_db = server_dir / "norvane.db", floor_db = floor_dir / "norvane.db";
  const char* queue_switch = std::getenv("NORVANE_SQLITE_WRITE_QUEUE");
  const bool queue_off = queue_switch != nullptr && std::string_view(queue_switch) == "0";

  int64_t total = 0;
  for (int n : o.levels) total += o.orders + n;
  std::printf(
      "norvane-order-load-bench: products=%lld clients=%lld sales=%lld orders per level=%lld "
      "hosts=%d write queue %s\n",
      static_cast<long long>(o.products), static_cast<long long>(o.clients),
      static_cast<long long>(o.sales), static_cast<long long>(o.orders), o.hosts,
      queue_off ? "OFF (NORVANE_SQLITE_WRITE_QUEUE=0)" : "on");

  // Set-up, not measured; before any thread, since the host is forked.
  const auto s0 = Clock::now();
  norvane::demo::CreateDatabase(server_db.string(), true);
  const Setup setup = Populate(server_db.string(), o.sales, o.clients, o.products);
  {
    Db db = OpenDb(server_db.string());
    Exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::copy_file(server_db, floor_db);
  const auto s1 = Clock::now();
  std::printf("set-up: %.1f s, %zu products, database %.1f MB\n", Seconds(s1 - s0),
              setup.products.size(), static_cast<double>(fs::file_size(server_db)) / 1e6);
  std::fflush(stdout);

  std::vector<HostProcess> hosts;
  for (int h = 0; h < o.hosts; ++h) {
    const fs::path folder = h == 0 ? server_dir : server_dir / ("host-" + std::to_string(h));
    fs::create_directories(folder);
    hosts.push_back(StartHost(folder,
                              [&] {
                                WriteConfigurar(folder / "Configurar.txt", server_db.string());
                                norvane::WriteSqliteDataLinkFile((folder / "Pelko.udl").string(),
                                                                 server_db.string());
                                norvane::WriteCredentials(folder.string(), kUser, kPassword);
                              },
                              {"CHEstoque"}));
  }

  std::vector<Order> orders = MakeOrders(total, o.clients, setup.client_ids, setup.products.size());
  SetTotals(orders, setup.products);
  std::vector<norvane::UString> texts;
  texts.reserve(orders.size());
  for (const Order& order : orders) texts.push_back(norvane::U(OrderText(order, setup.products)));

  struct Row {
    int n;
    Figures server, floor;
  };
  std::vector<Row> rows;
  size_t first = 0;
  for (int n : o.levels) {
    const auto count = static_cast<size_t>(o.orders);
    Row r{n, RunServer(hosts, n, first, count, texts), {}};
    r.floor = RunFloor(floor_db, setup, orders, n, first, count);
    std::printf(
        "  %2d sessions: server %7.1f orders/s p50 %7.2f p99 %7.2f ms | floor %7.1f orders/s "
        "p50 %7.2f p99 %7.2f ms\n",
        n, r.server.PerSecond(), r.server.P50(), r.server.P99(), r.floor.PerSecond(), r.floor.P50(),
        r.floor.P99());
    std::printf(
        "              first order of each session, apart: server p50 %7.2f max %7.2f ms | "
        "floor p50 %7.2f max %7.2f ms\n",
        Percentile(r.server.first_ms, 0.5), Percentile(r.server.first_ms, 1.0),
        Percentile(r.floor.first_ms, 0.5), Percentile(r.floor.first_ms, 1.0));
    std::fflush(stdout);
    rows.push_back(std::move(r));
    first += static_cast<size_t>(n) + count;
  }
  for (HostProcess& host : hosts) StopHost(host);

  std::printf(
      "\n| sessions | server orders/s | p50 ms | p99 ms | p99/p50 | floor orders/s | p50 ms | "
      "p99 ms | server/floor | host cpu ms/order | client cpu ms/order | floor cpu ms/order |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  int64_t failures = 0;
  for (const Row& r : rows) {
    const double ratio = r.floor.PerSecond() > 0 ? r.server.PerSecond() / r.floor.PerSecond() : 0;
    std::printf(
        "| %d | %.1f | %.2f | %.2f | %.1f | %.1f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
        r.n, r.server.PerSecond(), r.server.P50(), r.server.P99(),
        r.server.P50() > 0 ? r.server.P99() / r.server.P50() : 0.0, r.floor.PerSecond(),
        r.floor.P50(), r.floor.P99(), ratio, r.server.cpu_ms_per_order,
        r.server.client_cpu_ms_per_order, r.floor.cpu_ms_per_order);
    failures += r.server.failures + r.floor.failures;
  }
  std::printf("\ntargets:\n");
  for (const Row& r : rows) {
    const double ratio = r.floor.PerSecond() > 0 ? r.server.PerSecond() / r.floor.PerSecond() : 0;
    const double spread = r.server.P50() > 0 ? r.server.P99() / r.server.P50() : 0;
    std::printf("  %2d sessions: p99 <= 4 x p50: %s (%.1f)", r.n, spread <= 4 ? "met" : "NOT met",
                spread);
    if (r.n == 16) {
      std::printf("; server >= half the floor: %s (%.2f)", ratio >= 0.5 ? "met" : "NOT met", ratio);
    }
    std::printf("\n");
  }
  if (failures != 0) {
    std::printf("!! %lld orders failed (server and floor)\n", static_cast<long long>(failures));
  }

  if (!o.keep) {
    fs::remove_all(server_dir);
    fs::remove_all(floor_dir);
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
    std::fprintf(stderr, "norvane-order-load-bench: %s\n", e.what());
    return 1;
  }
}
