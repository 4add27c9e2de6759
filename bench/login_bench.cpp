// norvane-login-bench: logins per second for the one host user right after a start.
//
// For each password-hash cost (libsodium's "interactive" cost, 2 passes over 64 MiB, which
// set-credentials wrote before; and the cost it writes now, 2 passes over 19 MiB) and for
// 1, 8 and 24 clients:
//
//  - host: a fresh host in this process (nothing verified yet), n clients connect over
//    loopback at the same moment with the right password; the time until every one is in.
//  - hash each: the same n logins when each pays its own hash, two at a time (how the host
//    checked concurrent logins of one password before they waited for one hash).
//
// Prints logins per second and the slowest client's wait. Nothing fails on a time.
// --rounds=R repeats each level R times (default 3) and prints the median.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "client/remote_client.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "test_support/temp_folder.h"

namespace norvane {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// n clients log in at once on a fresh host; the time until the last is in (or -1 when one
// was refused).
double HostLogins(const ServerSettings& settings, const std::string& folder, int n) {
  TServerContainer1 host(HostOptions{folder, nullptr, settings});
  host.DSTCPServerTransport1.Port = 0;
  host.DSTCPServerTransport1.PoolSize = std::max(n, 10);
  host.DSServer1.Start();
  ClientOptions o;
  o.port = host.ListeningPort();
  o.user = "garcom";
  o.password = "Senha#123";
  std::latch start(n + 1);
  std::vector<std::thread> clients;
  std::vector<int> ok(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        RemoteClient client(o);
        ok[static_cast<size_t>(i)] = 1;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "login failed: %s\n", e.what());
      }
    });
  }
  const Clock::time_point t0 = Clock::now();
  start.arrive_and_wait();
  for (auto& t : clients) t.join();
  const double took = Seconds(Clock::now() - t0);
  host.DSServer1.Stop();
  return std::count(ok.begin(), ok.end(), 1) == n ? took : -1;
}

// n verifications of the stored hash, each its own, at most two at a time.
double HashEach(const std::string& hash, int n) {
  std::counting_semaphore<2> slots(2);
  std::latch start(n + 1);
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i) {
    clients.emplace_back([&] {
      start.arrive_and_wait();
      slots.acquire();
      const char password[] = "Senha#123";
      if (crypto_pwhash_str_verify(hash.c_str(), password, std::strlen(password)) != 0) {
        std::fprintf(stderr, "the hash did not verify\n");
      }
      slots.release();
    });
  }
  const Clock::time_point t0 = Clock::now();
  start.arrive_and_wait();
  for (auto& t : clients) t.join();
  return Seconds(Clock::now() - t0);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Run(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      std::fprintf(stderr, "usage: norvane-login-bench [--rounds=R]\n");
      return 2;
    }
  }
  if (sodium_init() < 0) return 1;
  std::printf("logins of one user right after a start (median of %d rounds, %u cores)\n", rounds,
              std::thread::hardware_concurrency());
  std::printf("%-26s %8s %14s %12s %16s %12s\n", "hash cost", "clients", "host logins/s",
              "host last s", "hash-each /s", "each last s");
  const struct {
    const char* name;
    PasswordHashCost cost;
  } costs[] = {{"before: t=2 m=64 MiB", kInteractivePasswordHashCost},
               {"now:    t=2 m=19 MiB", kPasswordHashCost}};
  for (const auto& c : costs) {
    test_support::TempFolder folder("norvane-login-bench");
    WriteCredentials(folder.path().string(), "garcom", "Senha#123", c.cost);
    const ServerSettings settings = ReadServerSettings(folder.path().string());
    for (int n : {1, 8, 24}) {
      std::vector<double> host, each;
      for (int r = 0; r < rounds; ++r) {
        host.push_back(HostLogins(settings, folder.path().string(), n));
        each.push_back(HashEach(settings.password_hash, n));
      }
      const double h = Median(host), e = Median(each);
      std::printf("%-26s %8d %14.1f %12.3f %16.1f %12.3f\n", c.name, n, h > 0 ? n / h : 0.0, h,
                  n / e, e);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) { return norvane::Run(argc, argv); }
