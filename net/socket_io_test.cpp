// The shared socket I/O over socketpairs and loopback: whole sends against a slow reader,
// pieces sent with partial sendmsg calls, receiving with and without a deadline, connecting.
#include "net/socket_io.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace norvane::net {
namespace {

using Kind = Received::Kind;

std::atomic<int> g_interruptions{0};
extern "C" void CountInterruption(int) { g_interruptions.fetch_add(1); }

// While alive, sends SIGUSR1 to the thread that made it every half millisecond. The handler
// is installed without SA_RESTART, so a send blocked on a full socket returns early: with
// what it had sent by then (a partial send), or with EINTR when it had sent nothing. The
// handler stays installed: a signal still on its way must never meet the default action.
class Interrupter {
 public:
  Interrupter() {
    struct sigaction sa {};
    sa.sa_handler = CountInterruption;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, nullptr);
    const pthread_t target = ::pthread_self();
    thread_ = std::thread([this, target] {
      while (!stop_) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~Interrupter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A connected pair of stream sockets with small buffers, so that a few hundred KiB do not
// fit and every send has to wait for the reader.
class SocketPair : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    const int small = 4096;
    ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  void TearDown() override {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  void CloseWriter() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }
  int writer() const { return fds_[0]; }
  int reader() const { return fds_[1]; }

  // Reads `size` bytes in small reads with pauses, the way a slow client drains.
  std::string DrainSlowly(size_t size) {
    std::string got;
    char buf[1000];
    while (got.size() < size) {
      const Received r = ReceiveSome(reader(), buf, sizeof buf, 5000);
      if (r.kind != Kind::kData) break;
      got.append(buf, r.bytes);
      if (got.size() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return got;
  }

  // Runs `send` on a thread of its own under an Interrupter while this thread drains `size`
  // bytes slowly; what arrived.
  std::string SendInterrupted(const std::function<bool()>& send, size_t size) {
    bool sent = false;
    std::thread sender([&] {
      Interrupter interrupter;
      sent = send();
    });
    std::string got = DrainSlowly(size);
    sender.join();
    EXPECT_TRUE(sent);
    return got;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Pieces to send, their views and what they make together.
struct Pieces {
  explicit Pieces(std::vector<std::string> list) : strings(std::move(list)) {
    for (const std::string& p : strings) {
      joined += p;
      views.emplace_back(p);
    }
  }
  std::vector<std::string> strings;
  std::vector<std::string_view> views;
  std::string joined;
};

// Bytes that show a piece out of place or a byte lost: every position differs from its
// neighbours, and each piece has its own tag.
std::string Pattern(size_t size, char tag) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 7 + static_cast<size_t>(tag)) % 251);
  return s;
}

TEST_F(SocketPair, SendAllDeliversALargeBufferToASlowReader) {
  const std::string big = Pattern(512 * 1024, 'a');
  const int interruptions = g_interruptions.load();
  const std::string got = SendInterrupted([&] { return SendAll(writer(), big); }, big.size());
  EXPECT_GT(g_interruptions.load(), interruptions) << "the send was never interrupted";
  EXPECT_TRUE(got == big) << "received " << got.size() << " of " << big.size() << " bytes";
}

TEST_F(SocketPair, SendsWithADeadlineDeliverEveryByteToAReaderThatKeepsUp) {
  // Signals interrupt the waits for room; the sends go on until all is there.
  const Pieces pieces({Pattern(300 * 1024, 'a'), "", Pattern(5, 'b'), Pattern(200 * 1024, 'c')});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  EXPECT_TRUE(SendInterrupted([&] { return SendAll(writer(), pieces.joined, deadline); },
                              pieces.joined.size()) == pieces.joined);
  EXPECT_TRUE(SendInterrupted([&] { return SendPieces(writer(), pieces.views, deadline); },
                              pieces.joined.size()) == pieces.joined);
}

// A reader that takes a little every few milliseconds makes room before any single wait
// could time out, yet the whole send ends at its deadline.
TEST_F(SocketPair, ASendWithADeadlineEndsThereThoughThePeerKeepsReading) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> read{0};
  std::thread trickle([&] {
    char buf[1000];
    while (!stop) {
      const Received r = ReceiveSome(reader(), buf, sizeof buf, 100);
      if (r.kind == Kind::kData) read += r.bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const std::string big = Pattern(8 * 1024 * 1024, 'x');  // some 80 s at this pace
  const std::string_view halves[] = {std::string_view(big).substr(0, big.size() / 2),
                                     std::string_view(big).substr(big.size() / 2)};
  const std::function<bool(SendDeadline)> sends[] = {
      [&](SendDeadline d) { return SendAll(writer(), big, d); },
      [&](SendDeadline d) { return SendPieces(writer(), halves, d); }};
  for (const auto& send : sends) {
    const size_t read_before = read;
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_FALSE(send(start + std::chrono::milliseconds(400)));
    EXPECT_EQ(errno, ETIMEDOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_GT(read.load(), read_before) << "the reader took nothing meanwhile";
  }
  stop = true;
  trickle.join();
}

TEST_F(SocketPair, SendPiecesArriveWholeAndInOrder) {
  // Small pieces, an empty one, and pieces many times the socket buffer, sent while signals
  // interrupt sendmsg, so that calls stop inside a piece and the next starts from there.
  const Pieces pieces({Pattern(10, 'a'), "", Pattern(300 * 1024, 'b'), Pattern(1, 'c'),
                       Pattern(200 * 1024, 'd'), Pattern(3000, 'e')});
  const int interruptions = g_interruptions.load();
  const std::string got =
      SendInterrupted([&] { return SendPieces(writer(), pieces.views); }, pieces.joined.size());
  EXPECT_GT(g_interruptions.load(), interruptions) << "the send was never interrupted";
  EXPECT_TRUE(got == pieces.joined) << "received " << got.size() << " of " << pieces.joined.size();
}

TEST_F(SocketPair, SendPiecesTakesMorePiecesThanOneSendmsgCallAccepts) {
  // More entries than IOV_MAX: the pieces go in several calls, still as one stream.
  std::vector<std::string> numbers;
  for (int i = 0; i < 3000; ++i) numbers.push_back(std::to_string(i) + ",");
  const Pieces pieces(std::move(numbers));
  EXPECT_EQ(
      SendInterrupted([&] { return SendPieces(writer(), pieces.views); }, pieces.joined.size()),
      pieces.joined);
}

TEST_F(SocketPair, SendPiecesFromAListOfViews) {
  ASSERT_TRUE(SendPieces(writer(), {"head:", "", "body", ";"}));
  EXPECT_EQ(DrainSlowly(10), "head:body;");
}

TEST_F(SocketPair, SendsFailWhenThePeerIsGone) {
  ::close(reader());  // no SIGPIPE: the test would die of it
  EXPECT_FALSE(SendAll(writer(), "lost"));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(SendPieces(writer(), {"lost", "too"}));
}

TEST_F(SocketPair, ReceiveSomeReportsDataTimeoutAndClose) {
  char buf[64];
  // Nothing there yet: a zero timeout answers at once, a short one after about its time.
  EXPECT_EQ(ReceiveSome(reader(), buf, sizeof buf, 0).kind, Kind::kTimeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReceiveSome(reader(), buf, sizeof buf, 50).kind, Kind::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

  ASSERT_TRUE(SendAll(writer(), "hello"));
  Received r = ReceiveSome(reader(), buf, 3, 1000);
  ASSERT_EQ(r.kind, Kind::kData);
  EXPECT_EQ(std::string(buf, r.bytes), "hel");
  r = ReceiveSome(reader(), buf, sizeof buf);  // no deadline: what is there is returned
  ASSERT_EQ(r.kind, Kind::kData);
  EXPECT_EQ(std::string(buf, r.bytes), "lo");

  // Data that arrives while waiting ends the wait.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SendAll(writer(), "x");
  });
  r = ReceiveSome(reader(), buf, sizeof buf, 5000);
  late.join();
  ASSERT_EQ(r.kind, Kind::kData);
  EXPECT_EQ(std::string(buf, r.bytes), "x");

  CloseWriter();
  EXPECT_EQ(ReceiveSome(reader(), buf, sizeof buf, 1000).kind, Kind::kClosed);
  EXPECT_EQ(ReceiveSome(reader(), buf, sizeof buf).kind, Kind::kClosed);
}

// Signals arriving every half millisecond for three seconds while nothing comes: the wait
// still ends at its deadline of 200 ms (a wait that started over after each signal would
// last until the signals stop).
TEST_F(SocketPair, ReceiveSomeKeepsItsDeadlineWhileSignalsArrive) {
  struct sigaction sa {};
  sa.sa_handler = CountInterruption;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGUSR1, &sa, nullptr);
  const int before = g_interruptions.load();
  std::atomic<bool> done{false};
  const pthread_t receiver = ::pthread_self();
  const auto start = std::chrono::steady_clock::now();
  std::thread signals([&] {
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
      ::pthread_kill(receiver, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  char buf[16];
  const Received r = ReceiveSome(reader(), buf, sizeof buf, 200);
  const auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  signals.join();
  EXPECT_EQ(r.kind, Kind::kTimeout);
  EXPECT_GT(g_interruptions.load() - before, 10) << "the wait was not interrupted";
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST_F(SocketPair, ReceiveSomeHonoursTheSocketsOwnReceiveTimeout) {
  timeval t{0, 30 * 1000};
  ASSERT_EQ(::setsockopt(reader(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t), 0);
  char buf[8];
  EXPECT_EQ(ReceiveSome(reader(), buf, sizeof buf).kind, Kind::kTimeout);
}

// A listening loopback socket on a port the system chose.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(ConnectTcp, ConnectsToAListeningPortWithNagleOff) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  std::string error;
  const int fd = ConnectTcp("127.0.0.1", listener.port, error);
  ASSERT_GE(fd, 0) << error;
  EXPECT_TRUE(error.empty());
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_NE(nodelay, 0);

  const int accepted = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(SendAll(fd, "ping"));
  char buf[8];
  const Received r = ReceiveSome(accepted, buf, sizeof buf, 5000);
  ASSERT_EQ(r.kind, Kind::kData);
  EXPECT_EQ(std::string(buf, r.bytes), "ping");
  ::close(accepted);
  ::close(fd);
}

TEST(ConnectTcp, AResetConnectionIsAnErrorForTheReceiver) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  std::string error;
  const int fd = ConnectTcp("127.0.0.1", listener.port, error);
  ASSERT_GE(fd, 0) << error;
  const int accepted = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const linger reset{1, 0};  // close sends a reset instead of an orderly end
  ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(accepted);
  char buf[8];
  EXPECT_EQ(ReceiveSome(fd, buf, sizeof buf, 5000).kind, Kind::kError);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);
}

TEST(ConnectTcp, AClosedPortOrAnUnknownHostIsAnError) {
  std::uint16_t closed_port;
  {
    Listener gone;  // a port that was free a moment ago and has no listener now
    closed_port = gone.port;
  }
  ASSERT_NE(closed_port, 0);
  std::string error;
  EXPECT_EQ(ConnectTcp("127.0.0.1", closed_port, error), -1);
  EXPECT_EQ(error, "Cannot connect to 127.0.0.1:" + std::to_string(closed_port) + ": " +
                       std::strerror(ECONNREFUSED));

  error.clear();
  EXPECT_EQ(ConnectTcp("no-such-host.invalid", 211, error), -1);
  EXPECT_EQ(error.rfind("Cannot resolve no-such-host.invalid: ", 0), 0u) << error;
}

}  // namespace
}  // namespace norvane::net
