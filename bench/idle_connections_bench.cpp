// Memory and threads of the remote-call host holding many idle connections that have not
// logged in (what a crowd of phones that joined the Wi-Fi and said nothing, or a stranger,
// costs it): the host runs in a child process, and its VmRSS and thread count are read
// from /proc after 0, 1,000 and 3,000 connections.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_host.h"
#include "host/credentials.h"
#include "net/socket_io.h"
#include "net/tcp_server.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSteps[] = {1000, 3000};

void Report(pid_t pid, int connections) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // every connection has its thread
  std::printf("%6d idle connections: VmRSS %7ld kB, threads %5ld\n", connections,
              norvane::bench::StatusField(pid, "VmRSS"),
              norvane::bench::StatusField(pid, "Threads"));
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
  Report(host.pid, 0);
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
    Report(host.pid, step);
  }
  for (int fd : sockets) ::close(fd);
  norvane::bench::StopHost(host);
  fs::remove_all(folder);
  return status;
}

}  // namespace

int main() {
  try {
    return Main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvane-idle-connections-bench: %s\n", e.what());
    return 1;
  }
}
