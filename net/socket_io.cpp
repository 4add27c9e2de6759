#include "net/socket_io.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

namespace norvane::net {

namespace {

// Before a send under a deadline: false (errno ETIMEDOUT) once it has passed.
bool BeforeDeadline(const SendDeadline& deadline) {
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    errno = ETIMEDOUT;
    return false;
  }
  return true;
}

// After a send under a deadline found no room: waits for room until the deadline. False
// (errno ETIMEDOUT) when none came by then, or the wait failed.
bool WaitForRoom(int fd, const SendDeadline& deadline) {
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(
        &p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready > 0) return true;  // room, or an error the next send reports
  }
}

// A send under a deadline never blocks; the deadline's waits happen in WaitForRoom.
int SendFlags(const SendDeadline& deadline) { return MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0); }

bool NoRoomYet(const SendDeadline& deadline, ssize_t n) {
  return deadline && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

bool SendAll(int fd, std::string_view bytes, SendDeadline deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (!BeforeDeadline(deadline)) return false;
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, SendFlags(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (NoRoomYet(deadline, n)) {
      if (!WaitForRoom(fd, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool SendPieces(int fd, std::span<const std::string_view> pieces, SendDeadline deadline) {
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (std::string_view p : pieces) {
    if (!p.empty()) left.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < left.size()) {
    if (!BeforeDeadline(deadline)) return false;
    msghdr m{};
    m.msg_iov = left.data() + first;
    // One call takes at most IOV_MAX entries; the rest go in the next rounds.
    m.msg_iovlen = std::min<size_t>(left.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(fd, &m, SendFlags(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (NoRoomYet(deadline, n)) {
      if (!WaitForRoom(fd, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    // Past what went out: whole pieces, then the start of the next one.
    auto sent = static_cast<size_t>(n);
    while (first < left.size() && sent >= left[first].iov_len) sent -= left[first++].iov_len;
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + sent;
      left[first].iov_len -= sent;
    }
  }
  return true;
}

bool SendPieces(int fd, std::initializer_list<std::string_view> pieces, SendDeadline deadline) {
  return SendPieces(fd, std::span<const std::string_view>(pieces.begin(), pieces.size()), deadline);
}

bool PeerClosedFirst(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_CLOSE_WAIT;
}

Received ReceiveSome(int fd, char* buf, size_t size, int timeout_ms) {
  if (timeout_ms >= 0) {
    // A signal does not restart the wait: it goes on until the same deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd p{fd, POLLIN, 0};
    int ready;
    int wait_ms = timeout_ms;
    while ((ready = ::poll(&p, 1, wait_ms)) < 0 && errno == EINTR) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (ready == 0) return {Received::Kind::kTimeout, 0};
    if (ready < 0) return {Received::Kind::kError, 0};
  }
  ssize_t n;
  do {
    n = ::recv(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return {Received::Kind::kData, static_cast<size_t>(n)};
  if (n == 0) return {size == 0 ? Received::Kind::kData : Received::Kind::kClosed, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Received::Kind::kTimeout, 0};
  return {Received::Kind::kError, 0};
}

int ConnectTcp(const std::string& host, std::uint16_t port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = "Cannot resolve " + host + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  int err = EADDRNOTAVAIL;  // when no address came back at all
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      err = errno;
      continue;
    }
    if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd = s;
    } else {
      err = errno;
      ::close(s);
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) error = "Cannot connect to " + host + ":" + service + ": " + std::strerror(err);
  return fd;
}

}  // namespace norvane::net
