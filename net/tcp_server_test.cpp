#include "net/tcp_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "net/socket_io.h"
#include "rtl/exception.h"
#include "test_support/eventually.h"
#include "test_support/socket_peer.h"

namespace norvane::net {
namespace {

// Echoes every byte back until the peer closes.
void Echo(int fd) {
  char buf[512];
  for (;;) {
    const Received r = ReceiveSome(fd, buf, sizeof buf);
    if (r.kind != Received::Kind::kData || !SendAll(fd, std::string_view(buf, r.bytes))) return;
  }
}

using test_support::Eventually;
using test_support::SocketPeer;

// A client of the server on the loopback address `host` ("::1" for IPv6).
std::unique_ptr<SocketPeer> Connect(uint16_t port, const char* host = "127.0.0.1",
                                    int timeout_ms = 60000) {
  return std::make_unique<SocketPeer>(port, host, timeout_ms);
}

std::string RoundTrip(SocketPeer& peer, const std::string& text) {
  EXPECT_TRUE(peer.Send(text));
  return peer.ReadExact(text.size());
}

// Logs in to a LoginEcho handler; its answer.
std::string LogIn(SocketPeer& peer) {
  EXPECT_TRUE(peer.Send("L"));
  return peer.ReadExact(2);
}

// Five descriptors a connection (a logged-in session's socket and database files) after
// the 64 kept, within 16 and 1,000.
TEST(TcpServerTest, TheDefaultConnectionCapFitsTheDescriptorLimit) {
  const struct {
    size_t descriptors;
    size_t cap;
  } cases[] = {{0, 16},     {64, 16},     {143, 16},      {1024, 192},
               {4096, 806}, {5064, 1000}, {1048576, 1000}};
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultMaxConnections(c.descriptors), c.cap) << c.descriptors << " descriptors";
  }
}

TEST(TcpServerTest, ServesIpv4AndIpv6OnThePortTheSystemChose) {
  TcpServer server(Echo);
  server.Start(0);
  ASSERT_TRUE(server.Started());
  ASSERT_NE(server.Port(), 0);
  const auto v4 = Connect(server.Port());
  ASSERT_TRUE(v4->connected()) << v4->connect_error();
  EXPECT_EQ(RoundTrip(*v4, "olá"), "olá");
  const auto v6 = Connect(server.Port(), "::1");
  if (!v6->connected()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_EQ(RoundTrip(*v6, "mesa 12"), "mesa 12");
  v4->Close();
  v6->Close();
  server.Stop();
  EXPECT_FALSE(server.Started());
}

TEST(TcpServerTest, StopClosesLiveConnectionsAndAStartAfterwardsServesAgain) {
  TcpServer server(Echo);
  server.Start(0);
  const uint16_t port = server.Port();
  std::vector<std::unique_ptr<SocketPeer>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect(port));
    ASSERT_EQ(RoundTrip(*clients.back(), "x"), "x");
  }
  EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 3; }));
  server.Stop();
  for (const auto& c : clients) {
    EXPECT_EQ(c->Receive().kind, Received::Kind::kClosed) << "the server closed the connection";
  }
  clients.clear();
  EXPECT_EQ(server.OpenConnections(), 0u);
  server.Start(0);
  EXPECT_EQ(RoundTrip(*Connect(server.Port()), "y"), "y");
}

TEST(TcpServerTest, ManyConnectionsAtOnceAndAtMostPoolSizeThreadsKeptWaiting) {
  TcpServer server(Echo, 10);
  server.Start(0);
  std::vector<std::unique_ptr<SocketPeer>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(Connect(server.Port()));
  for (const auto& c : clients) EXPECT_EQ(RoundTrip(*c, "ok"), "ok");
  EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 40; }));
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }));
  EXPECT_TRUE(Eventually([&] { return server.WaitingThreads() == 10; }))
      << server.WaitingThreads() << " threads waiting";
  server.Stop();
}

// Connections arriving at once while pool threads are waiting: every one is served, none
// waits for a thread that another connection took.
TEST(TcpServerTest, ABurstOfConnectionsOnAWarmPoolIsServedWhole) {
  TcpServer server(Echo, 10);
  server.Start(0);
  // Warm the pool: ten threads left waiting.
  {
    std::vector<std::unique_ptr<SocketPeer>> warm;
    for (int i = 0; i < 10; ++i) warm.push_back(Connect(server.Port()));
    for (const auto& c : warm) EXPECT_EQ(RoundTrip(*c, "w"), "w");
  }
  ASSERT_TRUE(Eventually([&] { return server.WaitingThreads() == 10; }));
  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<SocketPeer>> burst;
    for (int i = 0; i < 64; ++i) burst.push_back(Connect(server.Port(), "127.0.0.1", 20000));
    for (const auto& c : burst) {
      ASSERT_EQ(RoundTrip(*c, "b"), "b") << "round " << round << ": a connection was never served";
    }
    burst.clear();
    ASSERT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }));
  }
  server.Stop();
}

TEST(TcpServerTest, TakenPortFailsWithTheBindMessageAndStaysStopped) {
  TcpServer first(Echo);
  first.Start(0);
  TcpServer second(Echo);
  try {
    second.Start(first.Port());
    FAIL() << "bound a taken port";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(second.Started());
  first.Start(first.Port());  // a start while started changes nothing
  EXPECT_TRUE(first.Started());
}

TEST(TcpServerTest, AHandlerThatThrowsEndsOnlyItsConnection) {
  TcpServer server([](int fd) {
    char c;
    if (::recv(fd, &c, 1, 0) == 1 && c == '!') throw std::runtime_error("bad peer");
    Echo(fd);
  });
  server.Start(0);
  const auto bad = Connect(server.Port());
  ASSERT_TRUE(bad->Send("!"));
  EXPECT_EQ(bad->Receive().kind, Received::Kind::kClosed);
  bad->Close();
  const auto good = Connect(server.Port());
  ASSERT_TRUE(good->Send("g"));
  EXPECT_EQ(RoundTrip(*good, "hi"), "hi");
}

// A call that the test lets finish (Open) or that a stop aborts, whichever comes first.
class Gate {
 public:
  // Waits; true when opened, false when aborted.
  bool Wait() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_ || aborted_; });
    return open_;
  }
  void Open() { Set(open_); }
  void Abort() {
    Set(aborted_);
    ++aborts_;
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int aborts() const { return aborts_; }

 private:
  void Set(bool& flag) {
    std::lock_guard lock(mutex_);
    flag = true;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool aborted_ = false;
  int entered_ = 0;
  std::atomic<int> aborts_{0};
};

// Serves one-byte requests: 'c' runs a call that waits for the gate and then answers
// "done" (or "aborted"); any other byte is echoed. Reads no more once the server stops.
void GatedCalls(TcpConnection& connection, Gate& gate) {
  char b;
  while (!connection.Stopping()) {
    if (ReceiveSome(connection.fd(), &b, 1).kind != Received::Kind::kData) return;
    if (b != 'c') {
      if (!SendAll(connection.fd(), std::string_view(&b, 1))) return;
      continue;
    }
    bool finished;
    {
      CallScope call(connection, [&gate] { gate.Abort(); });
      if (!call.started()) return;
      finished = gate.Wait();
    }
    // The answer goes out after the call has ended, as a session sends it, and a moment
    // later: a stop must wait for the handler, not only for its call.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!SendAll(connection.fd(), finished ? "done" : "aborted")) return;
  }
}

TEST(TcpServerStopTest, RunningCallsAnswerWhileIdleConnectionsCloseAndNewOnesAreRefused) {
  Gate gate;
  TcpServer server([&gate](TcpConnection& c) { GatedCalls(c, gate); });
  server.Start(0);
  const uint16_t port = server.Port();
  std::vector<std::unique_ptr<SocketPeer>> busy, idle;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(Connect(port));
    ASSERT_TRUE(busy.back()->Send("c"));
  }
  for (int i = 0; i < 2; ++i) {
    idle.push_back(Connect(port));
    ASSERT_EQ(RoundTrip(*idle.back(), "x"), "x");
  }
  ASSERT_TRUE(Eventually([&] { return gate.entered() == 3; }));

  std::future<StopReport> stopped =
      std::async(std::launch::async, [&] { return server.Stop(std::chrono::seconds(60)); });
  // While the calls still run: idle connections are closed, new ones refused.
  for (const auto& c : idle) EXPECT_TRUE(c->WaitClosed()) << "an idle connection stayed open";
  EXPECT_FALSE(Connect(port)->connected()) << "a connection was accepted after the stop began";
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  gate.Open();
  for (const auto& c : busy) {
    EXPECT_EQ(c->ReadExact(4), "done");
    EXPECT_TRUE(c->WaitClosed()) << "the connection stayed open after its answer";
  }
  const StopReport report = stopped.get();
  EXPECT_EQ(report.calls_running, 3u);
  EXPECT_EQ(report.calls_finished, 3u);
  EXPECT_EQ(report.calls_interrupted, 0u);
  EXPECT_EQ(gate.aborts(), 0);
  EXPECT_FALSE(server.Started());
  EXPECT_EQ(server.OpenConnections(), 0u);
}

// A call still running when the stop gives up is aborted, and its connection is cut with
// no answer: by the deadline, or at once when the stop is hurried.
TEST(TcpServerStopTest, ACallStillRunningIsAbortedAndItsConnectionCutWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    bool hurry;
  };
  for (const Case& c : {Case{"deadline", std::chrono::milliseconds(300), false},
                        Case{"hurried", std::chrono::milliseconds(60000), true}}) {
    SCOPED_TRACE(c.name);
    Gate gate;
    TcpServer server([&gate](TcpConnection& conn) { GatedCalls(conn, gate); });
    server.Start(0);
    const auto peer = Connect(server.Port());
    ASSERT_TRUE(peer->Send("c"));
    ASSERT_TRUE(Eventually([&] { return gate.entered() == 1; }));
    const auto began = std::chrono::steady_clock::now();
    StopReport report;
    if (c.hurry) {
      EXPECT_EQ(server.BeginStop(), 1u);
      std::thread hurry([&] { server.HurryStop(); });
      report = server.FinishStop(began + c.bound);
      hurry.join();
    } else {
      report = server.Stop(c.bound);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(gate.aborts(), 1);
    std::string extra;
    EXPECT_TRUE(peer->WaitClosed(&extra));
    EXPECT_EQ(extra, "") << "an aborted call answered";
    EXPECT_EQ(report.calls_running, 1u);
    EXPECT_EQ(report.calls_finished, 0u);
    EXPECT_EQ(report.calls_interrupted, 1u);
    if (!c.hurry) {
      EXPECT_GE(took, c.bound) << "the stop did not wait for the call";
    }
    EXPECT_LT(took, std::chrono::milliseconds(10000)) << "the stop waited far past its bound";
  }
}

// ----- connections the server cannot serve ---------------------------------------------

// Echoes what arrives; a piece holding 'L' is a login: the connection is marked logged in
// and "ok" is the answer.
void LoginEcho(TcpConnection& c) {
  char buf[512];
  for (;;) {
    const Received r = ReceiveSome(c.fd(), buf, sizeof buf);
    if (r.kind != Received::Kind::kData) return;
    const std::string_view got(buf, r.bytes);
    if (got.find('L') != std::string_view::npos) {
      c.MarkLoggedIn();
      if (!SendAll(c.fd(), "ok")) return;
    } else if (!SendAll(c.fd(), got)) {
      return;
    }
  }
}

// What the server told, in order.
struct Told {
  std::mutex mutex;
  std::vector<std::pair<Refusal, std::string>> items;
  void Hook(ServerLimits& limits) {
    limits.on_refusal = [this](Refusal cause, const std::string& text) {
      std::lock_guard lock(mutex);
      items.emplace_back(cause, text);
    };
  }
  std::vector<Refusal> Causes() {
    std::lock_guard lock(mutex);
    std::vector<Refusal> out;
    for (const auto& [cause, text] : items) out.push_back(cause);
    return out;
  }
};

TEST(TcpServerRefusalTest, AThreadThatCannotStartRefusesItsConnectionOnlyAndIsToldOnce) {
  std::atomic<int> failures_left{2};
  Told told;
  ServerLimits limits;
  told.Hook(limits);
  limits.start_thread = [&failures_left](std::function<void()> f) {
    if (failures_left.fetch_sub(1) > 0) {
      throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    }
    std::thread(std::move(f)).detach();
  };
  TcpServer server(Echo, /*pool_size=*/0);  // every connection needs a thread started
  server.SetLimits(std::move(limits));
  server.Start(0);
  const auto first = Connect(server.Port(), "127.0.0.1", 5000);
  const auto second = Connect(server.Port(), "127.0.0.1", 5000);
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_TRUE(second->WaitClosed());
  const auto third = Connect(server.Port(), "127.0.0.1", 5000);
  const auto fourth = Connect(server.Port(), "127.0.0.1", 5000);
  EXPECT_EQ(RoundTrip(*third, "mesa 3"), "mesa 3");
  EXPECT_EQ(RoundTrip(*fourth, "mesa 4"), "mesa 4");
  EXPECT_EQ(told.Causes(), std::vector<Refusal>{Refusal::kNoThread});
  EXPECT_NE(told.items.at(0).second.find("no thread could be started"), std::string::npos)
      << told.items.at(0).second;
  third->Close();
  fourth->Close();
  EXPECT_EQ(server.Stop().calls_running, 0u);
}

TEST(TcpServerRefusalTest, AtTheCapTheOldestConnectionNotLoggedInMakesRoomAndLoggedInOnesStay) {
  Told told;
  ServerLimits limits;
  limits.max_connections = 3;
  told.Hook(limits);
  TcpServer server(LoginEcho);
  server.SetLimits(std::move(limits));
  server.Start(0);
  std::vector<std::unique_ptr<SocketPeer>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(Connect(server.Port(), "127.0.0.1", 5000));
    ASSERT_TRUE(Eventually([&] { return server.OpenConnections() == idle.size(); }));
  }
  // A fourth logs in: the oldest idle one goes, the two others stay.
  const auto phone = Connect(server.Port(), "127.0.0.1", 5000);
  EXPECT_EQ(LogIn(*phone), "ok");
  EXPECT_TRUE(idle[0]->WaitClosed());
  EXPECT_EQ(RoundTrip(*idle[1], "x"), "x");
  EXPECT_EQ(RoundTrip(*idle[2], "y"), "y");
  // Once all three have logged in, a new connection is closed and they all stay.
  EXPECT_EQ(LogIn(*idle[1]), "ok");
  EXPECT_EQ(LogIn(*idle[2]), "ok");
  const auto late = Connect(server.Port(), "127.0.0.1", 5000);
  EXPECT_TRUE(late->WaitClosed());
  for (SocketPeer* p : {phone.get(), idle[1].get(), idle[2].get()}) {
    EXPECT_EQ(RoundTrip(*p, "z"), "z");
  }
  // The late connection's close reaches its client before the server has counted it out.
  EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 3; }));
  EXPECT_EQ(told.Causes(),
            (std::vector<Refusal>{Refusal::kConnectionLimit, Refusal::kAllLoggedIn}));
  server.Stop();
}

// A server serving LoginEcho in a child process whose soft descriptor limit is `limit`,
// with no connection cap, so that accepting runs out of descriptors. The child is killed
// at the end.
class ServerInLimitedChild {
 public:
  explicit ServerInLimitedChild(rlim_t limit) {
    int port_pipe[2];
    if (::pipe(port_pipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      rlimit r{};
      ::getrlimit(RLIMIT_NOFILE, &r);
      r.rlim_cur = limit;
      if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(2);
      try {
        auto* server = new TcpServer(LoginEcho);  // lives until the child is killed
        server->Start(0);
        const uint16_t port = server->Port();
        if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(3);
      } catch (...) {
        ::_exit(4);
      }
      for (;;) ::pause();
    }
    ::close(port_pipe[1]);
    if (::read(port_pipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(port_pipe[0]);
  }
  ~ServerInLimitedChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The child's processor time so far.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stoll(field);  // utime, stime
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

constexpr rlim_t kChildDescriptors = 64;
constexpr int kFlood = 150;  // well past what the child's descriptors hold

TEST(TcpServerRefusalTest, OutOfDescriptorsTheLoopWaitsInsteadOfSpinning) {
  ServerInLimitedChild child(kChildDescriptors);
  ASSERT_NE(child.port(), 0);
  // Every connection logs in as soon as it is accepted, so none can be dropped for room:
  // the connections left in the backlog cannot be accepted.
  std::vector<std::unique_ptr<SocketPeer>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(Connect(child.port(), "127.0.0.1", 5000));
    ASSERT_TRUE(flood.back()->connected());
    ASSERT_TRUE(flood.back()->Send("L"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double before = child.CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = child.CpuSeconds() - before;
  EXPECT_LT(used, 0.2) << "the server used " << used << " s of processor time in 1 s";
  // The first ones were accepted and served.
  EXPECT_EQ(flood.front()->ReadExact(2), "ok");
}

TEST(TcpServerRefusalTest, OutOfDescriptorsAPhoneStillLogsInPastAFloodOfIdleConnections) {
  ServerInLimitedChild child(kChildDescriptors);
  ASSERT_NE(child.port(), 0);
  std::vector<std::unique_ptr<SocketPeer>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(Connect(child.port(), "127.0.0.1", 5000));
    ASSERT_TRUE(flood.back()->connected());
  }
  const auto phone = Connect(child.port(), "127.0.0.1", 5000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LogIn(*phone), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(flood.front()->WaitClosed()) << "the oldest idle connection made room";
}

}  // namespace
}  // namespace norvane::net
