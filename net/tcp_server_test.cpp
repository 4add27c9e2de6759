#include "net/tcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rtl/exception.h"

namespace norvane::net {
namespace {

// Echoes every byte back until the peer closes.
void Echo(int fd) {
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
  }
}

int Connect(int family, uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RoundTrip(int fd, const std::string& text) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  std::string got;
  char buf[512];
  while (got.size() < text.size()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(TcpServerTest, ServesIpv4AndIpv6OnThePortTheSystemChose) {
  TcpServer server(Echo);
  server.Start(0);
  ASSERT_TRUE(server.Started());
  ASSERT_NE(server.Port(), 0);
  const int v4 = Connect(AF_INET, server.Port());
  ASSERT_GE(v4, 0);
  EXPECT_EQ(RoundTrip(v4, "olá"), "olá");
  const int v6 = Connect(AF_INET6, server.Port());
  if (v6 < 0) {
    ::close(v4);
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  EXPECT_EQ(RoundTrip(v6, "mesa 12"), "mesa 12");
  ::close(v4);
  ::close(v6);
  server.Stop();
  EXPECT_FALSE(server.Started());
}

TEST(TcpServerTest, StopClosesLiveConnectionsAndAStartAfterwardsServesAgain) {
  TcpServer server(Echo);
  server.Start(0);
  const uint16_t port = server.Port();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect(AF_INET, port));
    ASSERT_EQ(RoundTrip(clients.back(), "x"), "x");
  }
  EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 3; }));
  server.Stop();
  for (int fd : clients) {
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the server closed the connection";
    ::close(fd);
  }
  EXPECT_EQ(server.OpenConnections(), 0u);
  server.Start(0);
  const int again = Connect(AF_INET, server.Port());
  EXPECT_EQ(RoundTrip(again, "y"), "y");
  ::close(again);
}

TEST(TcpServerTest, ManyConnectionsAtOnceAndAtMostPoolSizeThreadsKeptWaiting) {
  TcpServer server(Echo, 10);
  server.Start(0);
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(Connect(AF_INET, server.Port()));
  for (int fd : clients) EXPECT_EQ(RoundTrip(fd, "ok"), "ok");
  EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 40; }));
  for (int fd : clients) ::close(fd);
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
    std::vector<int> warm;
    for (int i = 0; i < 10; ++i) warm.push_back(Connect(AF_INET, server.Port()));
    for (int fd : warm) EXPECT_EQ(RoundTrip(fd, "w"), "w");
    for (int fd : warm) ::close(fd);
  }
  ASSERT_TRUE(Eventually([&] { return server.WaitingThreads() == 10; }));
  for (int round = 0; round < 5; ++round) {
    std::vector<int> burst;
    for (int i = 0; i < 64; ++i) burst.push_back(Connect(AF_INET, server.Port()));
    for (int fd : burst) {
      const timeval limit{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ASSERT_EQ(RoundTrip(fd, "b"), "b") << "round " << round << ": a connection was never served";
    }
    for (int fd : burst) ::close(fd);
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
  const int bad = Connect(AF_INET, server.Port());
  ::send(bad, "!", 1, MSG_NOSIGNAL);
  char c;
  EXPECT_EQ(::recv(bad, &c, 1, 0), 0);
  ::close(bad);
  const int good = Connect(AF_INET, server.Port());
  ::send(good, "g", 1, MSG_NOSIGNAL);
  EXPECT_EQ(RoundTrip(good, "hi"), "hi");
  ::close(good);
}

}  // namespace
}  // namespace norvane::net
