// Memory, threads and descriptors of the remote-call host holding many idle connections
// that have not logged in (what a crowd of phones that joined the Wi-Fi and said nothing,
// or a stranger, costs it): the host runs in a child process, and its VmRSS, thread count
// and open descriptors (/proc/<pid>/fd) are read after 0, 1,000 and 3,000 connections.
// Then the descriptors of logged-in sessions: a second host on the demo database (the
// embedded one, WAL journal), with 0 and 100 clients logged in, first with no call made,
// then after each saved an order (its instance's two database connections open). Each
// figure is also given per connection; it is what the default of MaxConnections= assumes.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_host.h"
#include "bench/order_rows.h"
#include "client/order_text.h"
#include "client/remote_client.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "dataset/backend.h"
#include "host/credentials.h"
#include "net/socket_io.h"
#include "net/tcp_server.h"
#include "rtl/sysutils.h"
#include "rtl/ustring.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSteps[] = {1000, 3000};

constexpr int kLoggedIn = 100;

// Open descriptors of process `pid`.
long Descriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// The descriptors added per connection since `base` (with none).
double PerConnection(long now, long base, int connections) {
  return connections == 0 ? 0.0 : static_cast<double>(now - base) / connections;
}

void Report(pid_t pid, int connections, long base_descriptors) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // every connection has its thread
  const long fds = Descriptors(pid);
  std::printf(
      "%6d idle connections: VmRSS %7ld kB, threads %5ld, descriptors %5ld (%.2f per "
      "connection)\n",
      connections, norvane::bench::StatusField(pid, "VmRSS"),
      norvane::bench::StatusField(pid, "Threads"), fds,
      PerConnection(fds, base_descriptors, connections));
}

// Descriptors of a host on the demo database with kLoggedIn clients logged in, before and
// after each saved one order.
int LoggedInSessions() {
  // Amounts as a shop's phones send them, with a decimal comma (the host is forked from here).
  norvane::SetFormatSettings(norvane::BrazilianFormatSettings());
  const fs::path folder =
      fs::temp_directory_path() / ("norvane-idle-bench-db-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path database = folder / "loja.db";
  norvane::demo::CreateDatabase(database.string(), true);
  norvane::bench::HostProcess host = norvane::bench::StartHost(folder, [&] {
    norvane::bench::WriteConfigurar(folder / "Configurar.txt", database.string());
    fs::permissions(folder / "Configurar.txt", fs::perms::owner_read | fs::perms::owner_write);
    norvane::WriteSqliteDataLinkFile((folder / "Pelko.udl").string(), database.string());
    norvane::WriteCredentials(folder.string(), "bench", "bench");
  });
  const long base = Descriptors(host.pid);
  std::printf("%6d logged-in sessions: descriptors %5ld\n", 0, base);
  std::vector<std::unique_ptr<norvane::RemoteClient>> clients;
  for (int i = 0; i < kLoggedIn; ++i) {
    clients.push_back(std::make_unique<norvane::RemoteClient>(
        norvane::ClientOptions{"127.0.0.1", host.port, "bench", "bench"}));
  }
  const long logged_in = Descriptors(host.pid);
  std::printf("%6d logged-in sessions, no call yet: descriptors %5ld (%.2f per session)\n",
              kLoggedIn, logged_in, PerConnection(logged_in, base, kLoggedIn));
  norvane::client::OrderText order;
  order.valor_total = "5,00";
  const norvane::UString text = order.Text();
  int failures = 0;
  for (auto& client : clients) {
    try {
      client->Call("ReverseString", {text});
    } catch (const std::exception& e) {
      if (failures++ == 0) std::fprintf(stderr, "order failed: %s\n", e.what());
    }
  }
  const long with_database = Descriptors(host.pid);
  std::printf(
      "%6d logged-in sessions, each after saving an order: descriptors %5ld (%.2f per "
      "session)\n",
      kLoggedIn, with_database, PerConnection(with_database, base, kLoggedIn));
  clients.clear();
  norvane::bench::StopHost(host);
  fs::remove_all(folder);
  return failures == 0 ? 0 : 1;
}

int Main() {
  // Both ends of every connection are in this machine: this process needs one descriptor
  // per connection, the host another.
  const size_t limit = norvane::net::RaiseDescriptorLimit();
  std::printf("descriptor limit (soft, raised to the hard one): %zu\n", limit);
  const fs::path folder =
      fs::temp_directory_path() / ("norvane-idle-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  norvane::bench::HostProcess host = norvane::bench::StartHost(folder, [folder] {
    norvane::WriteCredentials(folder.string(), "bench", "bench");
    // Above the largest step, so that none is dropped for room while measured.
    std::ofstream(folder / norvane::kServerSettingsFile, std::ios::app)
        << "MaxConnections=4000\r\n";
  });
  const long base = Descriptors(host.pid);
  Report(host.pid, 0, base);
  std::vector<int> sockets;
  int status = 0;
  for (const int step : kSteps) {
    if (static_cast<size_t>(step) + 64 > limit) {
      std::printf("%6d idle connections: skipped, the descriptor limit %zu is too low\n", step,
                  limit);
      status = 1;
      continue;
    }
    while (sockets.size() < static_cast<size_t>(step)) {
      std::string error;
      const int fd = norvane::net::ConnectTcp("127.0.0.1", host.port, error);
      if (fd < 0) throw std::runtime_error(error);
      sockets.push_back(fd);
    }
    Report(host.pid, step, base);
  }
  for (int fd : sockets) ::close(fd);
  norvane::bench::StopHost(host);
  fs::remove_all(folder);
  return LoggedInSessions() == 0 ? status : 1;
}

}  // namespace

int main() {
  norvane::data::ConfigureSqliteLibrary();  // as the server does, before the demo database is made
  try {
    return Main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvane-idle-connections-bench: %s\n", e.what());
    return 1;
  }
}
