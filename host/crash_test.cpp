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
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

bool Listening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The server program in a child process, started in the program folder (its working
// directory, where the data-link file is read), its output in a log file of the folder.
class ServerProcess {
 public:
  ServerProcess(const fs::path& folder, uint16_t port) : folder_(folder), port_(port) {}
  ~ServerProcess() {
    if (pid_ > 0) Kill();
  }

  // Starts the program and waits until it listens; false when it did not.
  bool Start() {
    const std::string log = (folder_ / ("server-" + std::to_string(++starts_) + ".log")).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Brazilian regional settings, as in a shop: amounts come with a decimal comma.
      ::setenv("LC_ALL", "pt_BR.UTF-8", 1);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execl(NORVANE_SERVER_PROGRAM, "norvane-server", "--headless", "--home", folder_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (Listening(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // SIGTERM, and the exit status once it ended (-1 when it did not end by itself).
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path folder_;
  uint16_t port_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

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

  ServerProcess server(dir_, port_);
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
