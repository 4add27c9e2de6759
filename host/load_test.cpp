// Load test of the remote-call host: 64 clients at once, each on its own session, record
// orders through ReverseString on one embedded database with stock deduction ticked, many
// of them selling the same products, on the embedded database and on PostgreSQL. Afterwards
// every sale, item, payment and stock change must be accounted for, read directly (never
// through the code under test), and no call may have failed.
//
// Orders per client come from NORVANE_LOAD_ORDERS (default 5, the short run for CI; the
// full run is 50). Figures are printed with the prefix "[host-load]"; nothing is checked
// against a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/remote_client.h"
#include "console_seam/recording_console.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "host/credentials.h"
#include "host/order_ledger.h"
#include "host/server_container.h"
#include "rtl/sysutils.h"
#include "rtl/ustring.h"
#include "test_support/program_folder.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr const char* kUser = "carga";
constexpr const char* kPassword = "senha-de-carga";

using namespace order_ledger;

int OrdersPerClient() {
  const char* text = std::getenv("NORVANE_LOAD_ORDERS");
  if (text == nullptr || *text == '\0') return 5;
  const int n = std::atoi(text);
  return std::clamp(n, 1, 1000);  // bounded whatever the environment says
}

struct Outcome {
  std::string answer;  // UTF-8
  std::string error;   // the exception's message when the call failed
  double ms = 0;
};

class HostLoadTest : public LedgerTest {
 protected:
  HostLoadTest() : LedgerTest("norvane-host-load") {}
  void SetUp() override {
    LedgerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteCredentials(dir_.string(), kUser, kPassword);
    console_.SetOption(ConsoleOption::CHEstoque, true);
  }

  RecordingConsole console_;
};

TEST_P(HostLoadTest,
       SixtyFourClientsRecordOrdersAndEverySaleItemPaymentAndStockChangeIsAccountedFor) {
  const int per_client = OrdersPerClient();

  const Before before = ReadBefore(db_);
  const std::map<int64_t, Product>& products = before.products;
  ASSERT_GE(products.size(), static_cast<size_t>(kHotProducts));

  std::vector<std::vector<Order>> plan;
  std::vector<std::vector<std::string>> texts;
  for (int c = 0; c < kClients; ++c) {
    plan.push_back(PlanOrders(c, per_client, products));
    std::vector<std::string> t;
    for (const Order& o : plan.back()) t.push_back(OrderText(o, products));
    texts.push_back(std::move(t));
  }

  std::vector<std::vector<Outcome>> outcomes(kClients,
                                             std::vector<Outcome>(static_cast<size_t>(per_client)));
  std::vector<std::string> connect_errors(kClients);
  double seconds = 0;
  {
    TServerContainer1 container(
        HostOptions{dir_.string(), &console_, ReadServerSettings(dir_.string())});
    container.DSTCPServerTransport1.Port = 0;
    container.DSServer1.Start();
    const uint16_t port = container.ListeningPort();
    ASSERT_NE(port, 0);

    // Every client connects and logs in first; the clock starts when all are ready.
    std::barrier ready(kClients + 1);
    std::barrier finished(kClients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        std::unique_ptr<RemoteClient> client;
        try {
          client =
              std::make_unique<RemoteClient>(ClientOptions{"127.0.0.1", port, kUser, kPassword});
        } catch (const std::exception& e) {
          connect_errors[static_cast<size_t>(c)] = e.what();
        }
        ready.arrive_and_wait();
        for (int k = 0; client && k < per_client; ++k) {
          Outcome& out = outcomes[static_cast<size_t>(c)][static_cast<size_t>(k)];
          const auto t0 = Clock::now();
          try {
            const std::optional<UString> answer = client->Call(
                "ReverseString", {U(texts[static_cast<size_t>(c)][static_cast<size_t>(k)])});
            out.answer = answer ? Utf8(*answer) : std::string();
          } catch (const std::exception& e) {
            out.error = e.what();
          }
          out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
        finished.arrive_and_wait();
        client.reset();  // disconnects after every client has finished
      });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    finished.arrive_and_wait();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : threads) t.join();
  }  // the host stops: every session ends and its instance goes

  // ----- figures ---------------------------------------------------------------------
  std::vector<double> latencies;
  for (const auto& per : outcomes) {
    for (const Outcome& o : per) latencies.push_back(o.ms);
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double q) {
    if (latencies.empty()) return 0.0;
    const size_t i = std::min(latencies.size() - 1,
                              static_cast<size_t>(q * static_cast<double>(latencies.size())));
    return latencies[i];
  };
  const double total_orders = static_cast<double>(latencies.size());
  std::printf(
      "[host-load] clients=%d orders/client=%d orders=%.0f time=%.3f s orders/s=%.1f "
      "p50=%.2f ms p99=%.2f ms max=%.2f ms\n",
      kClients, per_client, total_orders, seconds, seconds > 0 ? total_orders / seconds : 0.0,
      percentile(0.50), percentile(0.99), latencies.empty() ? 0.0 : latencies.back());
  std::fflush(stdout);

  // ----- every call succeeded, and every order is stored once --------------------------
  std::vector<std::vector<std::string>> answers(kClients);
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(connect_errors[static_cast<size_t>(c)], "") << "client " << c << " could not connect";
    for (const Outcome& o : outcomes[static_cast<size_t>(c)]) {
      EXPECT_EQ(o.error, "") << "client " << c;
      answers[static_cast<size_t>(c)].push_back(o.answer);
    }
  }
  for (const UString& box : console_.ErrorBoxes()) ADD_FAILURE() << "error box: " << Utf8(box);
  ExpectEveryOrderStoredOnce(db_, before, plan, answers, "[host-load]");
}

INSTANTIATE_TEST_SUITE_P(Backends, HostLoadTest,
                         ::testing::Values(test_support::Backend::Native,
                                           test_support::Backend::Pgsql),
                         test_support::BackendName);

}  // namespace
}  // namespace norvane
