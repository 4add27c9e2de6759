// Crash test of the server program: sixteen phones record orders with stock deduction on
// through the real norvane-server, which is killed (SIGKILL) twice in the middle of the
// load and started again. A phone whose call got no answer (the connection broke) connects
// again and sends the same text, as the mobile application does; then it goes on with its
// next order. Afterwards every order must be in the database exactly once, whole: its sale,
// items, payments and stock changes, read directly and matched against the
// requests and the sale codes the answers named. An order cut off by the kill left nothing
// behind (its transaction never committed) and is stored by its resend; an order committed
// whose answer was lost is answered again from the record of its first answer. On the
// embedded database and on PostgreSQL.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/remote_client.h"
#include "console_seam/console_seam.h"
#include "host/credentials.h"
#include "host/order_ledger.h"
#include "rtl/ustring.h"
#include "test_support/held_port.h"
#include "test_support/program_folder.h"
#include "test_support/server_process.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace order_ledger;
using Clock = std::chrono::steady_clock;

constexpr int kPhones = 16;
constexpr int kOrdersPerPhone = 12;
constexpr int kKills = 2;
constexpr const char* kUser = "carga";
constexpr const char* kPassword = "senha-de-carga";

class HostCrashTest : public LedgerTest {
 protected:
  HostCrashTest() : LedgerTest("norvane-host-crash") {}
  void SetUp() override {
    LedgerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteCredentials(dir_.string(), kUser, kPassword);
    std::ofstream(dir_ / OptionMarkerFile(ConsoleOption::CHEstoque)).put('\n');
    port_ = test_support::UnusedPortBelowEphemeralRange();
    ASSERT_NE(port_, 0);
    std::ofstream(dir_ / "Porta.txt") << port_;
  }

  uint16_t port_ = 0;
};

TEST_P(HostCrashTest, OrdersCutOffByAKillAreStoredOnceAndWholeAfterTheirResend) {
  const Before before = ReadBefore(db_);
  ASSERT_GE(before.products.size(), static_cast<size_t>(kHotProducts));
  std::vector<std::vector<Order>> plans;
  std::vector<std::vector<std::string>> texts;
  for (int p = 0; p < kPhones; ++p) {
    plans.push_back(PlanOrders(p, kOrdersPerPhone, before.products));
    std::vector<std::string> t;
    for (const Order& o : plans.back()) t.push_back(OrderText(o, before.products));
    texts.push_back(std::move(t));
  }

  test_support::ServerProcess server(NORVANE_SERVER_PROGRAM, dir_, port_);
  ASSERT_TRUE(server.Start()) << "the server did not start; see " << dir_;

  std::atomic<int> answered{0};
  std::atomic<int> resends{0};
  std::atomic<bool> server_down{false};
  std::atomic<int> phones_done{0};
  std::vector<std::vector<std::string>> answers(kPhones, std::vector<std::string>(kOrdersPerPhone));
  std::vector<std::string> failures(kPhones);
  const auto give_up = Clock::now() + std::chrono::seconds(180);

  std::vector<std::thread> phones;
  for (int p = 0; p < kPhones; ++p) {
    phones.emplace_back([&, p] {
      std::unique_ptr<RemoteClient> client;
      int k = 0;
      bool resend = false;
      while (k < kOrdersPerPhone && Clock::now() < give_up) {
        try {
          if (!client) {
            client =
                std::make_unique<RemoteClient>(ClientOptions{"127.0.0.1", port_, kUser, kPassword});
          }
          if (resend) ++resends;
          const std::optional<UString> answer = client->Call(
              "ReverseString", {U(texts[static_cast<size_t>(p)][static_cast<size_t>(k)])});
          answers[static_cast<size_t>(p)][static_cast<size_t>(k)] =
              answer ? Utf8(*answer) : std::string();
          ++answered;
          ++k;
          resend = false;
        } catch (const RemoteError& e) {
          // The server answered with an error: no resend makes that a success.
          failures[static_cast<size_t>(p)] = "order " + std::to_string(k) + ": " + e.what();
          ++phones_done;
          return;
        } catch (const std::exception&) {
          // No answer: the connection broke or could not be made. Send the same text again
          // on a new connection once the server is back.
          client.reset();
          resend = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(server_down ? 50 : 5));
        }
      }
      if (k < kOrdersPerPhone)
        failures[static_cast<size_t>(p)] = "gave up at order " + std::to_string(k);
    });
  }

  // Kills land while every phone has an order in flight: at a third and two thirds of
  // the orders.
  constexpr int kTotal = kPhones * kOrdersPerPhone;
  for (int kill = 1; kill <= kKills; ++kill) {
    while (answered < kTotal * kill / (kKills + 1) && phones_done < kPhones &&
           Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_down = true;
    server.Kill();
    std::printf("[host-crash] kill %d after %d answers\n", kill, answered.load());
    ASSERT_TRUE(server.Start()) << "the server did not start again; see " << dir_;
    server_down = false;
  }
  for (std::thread& t : phones) t.join();
  EXPECT_EQ(server.Terminate(), 0) << "the server's exit after SIGTERM";

  for (int p = 0; p < kPhones; ++p) {
    EXPECT_EQ(failures[static_cast<size_t>(p)], "") << "phone " << p;
  }
  std::printf("[host-crash] phones=%d orders=%d kills=%d resends=%d\n", kPhones, kTotal, kKills,
              resends.load());
  EXPECT_GT(resends.load(), 0) << "no order was cut off by a kill";
  ExpectEveryOrderStoredOnce(db_, before, plans, answers, "[host-crash]");
}

INSTANTIATE_TEST_SUITE_P(Backends, HostCrashTest,
                         ::testing::Values(test_support::Backend::Native,
                                           test_support::Backend::Pgsql),
                         test_support::BackendName);

}  // namespace
}  // namespace norvane
