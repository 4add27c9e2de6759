#include "net/tcp_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

}  // namespace
}  // namespace norvane::net
