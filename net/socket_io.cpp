#include "net/socket_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/sockets.h"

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
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    const int ready = platform::Poll(
        &p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (ready < 0 && platform::LastSocketError() == EINTR) continue;
    if (ready < 0) return false;
    if (ready > 0) return true;  // room, or an error the next send reports
  }
}

// A send under a deadline never blocks; the deadline's waits happen in WaitForRoom.
platform::SendWait WaitOf(const SendDeadline& deadline) {
  return deadline ? platform::SendWait::kNo : platform::SendWait::kYes;
}

bool NoRoomYet(const SendDeadline& deadline, ptrdiff_t n) {
  if (!deadline || n >= 0) return false;
  const int err = platform::LastSocketError();
  return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

bool SendAll(int fd, std::string_view bytes, SendDeadline deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (!BeforeDeadline(deadline)) return false;
    const ptrdiff_t n =
        platform::Send(fd, bytes.data() + sent, bytes.size() - sent, WaitOf(deadline));
    if (n < 0 && platform::LastSocketError() == EINTR) continue;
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
  std::vector<std::string_view> left;
  left.reserve(pieces.size());
  for (std::string_view p : pieces) {
    if (!p.empty()) left.push_back(p);
  }
  size_t first = 0;
  while (first < left.size()) {
    if (!BeforeDeadline(deadline)) return false;
    // One call may take only the first pieces; the rest go in the next rounds.
    const ptrdiff_t n =
        platform::SendGather(fd, left.data() + first, left.size() - first, WaitOf(deadline));
    if (n < 0 && platform::LastSocketError() == EINTR) continue;
    if (NoRoomYet(deadline, n)) {
      if (!WaitForRoom(fd, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    // Past what went out: whole pieces, then the start of the next one.
    auto sent = static_cast<size_t>(n);
    while (first < left.size() && sent >= left[first].size()) sent -= left[first++].size();
    if (first < left.size()) left[first].remove_prefix(sent);
  }
  return true;
}

bool SendPieces(int fd, std::initializer_list<std::string_view> pieces, SendDeadline deadline) {
  return SendPieces(fd, std::span<const std::string_view>(pieces.begin(), pieces.size()), deadline);
}

bool PeerClosedFirst(int fd) { return platform::PeerClosedFirst(fd); }

Received ReceiveSome(int fd, char* buf, size_t size, int timeout_ms) {
  if (timeout_ms >= 0) {
    // A signal does not restart the wait: it goes on until the same deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    int ready;
    int wait_ms = timeout_ms;
    while ((ready = platform::Poll(&p, 1, wait_ms)) < 0 && platform::LastSocketError() == EINTR) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (ready == 0) return {Received::Kind::kTimeout, 0};
    if (ready < 0) return {Received::Kind::kError, 0};
  }
  ptrdiff_t n;
  do {
    n = platform::Receive(fd, buf, size);
  } while (n < 0 && platform::LastSocketError() == EINTR);
  if (n > 0) return {Received::Kind::kData, static_cast<size_t>(n)};
  if (n == 0) return {size == 0 ? Received::Kind::kData : Received::Kind::kClosed, 0};
  const int err = platform::LastSocketError();
  if (err == EAGAIN || err == EWOULDBLOCK) return {Received::Kind::kTimeout, 0};
  return {Received::Kind::kError, 0};
}

int ConnectTcp(const std::string& host, std::uint16_t port, std::string& error) {
  platform::StartSockets();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = "Cannot resolve " + host + ": " + platform::AddressErrorText(rc);
    return -1;
  }
  int fd = -1;
  int err = EADDRNOTAVAIL;  // when no address came back at all
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    const int s = platform::OpenSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s < 0) {
      err = platform::LastSocketError();
      continue;
    }
    if (platform::Connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      platform::SetNoDelay(s);
      fd = s;
    } else {
      err = platform::LastSocketError();
      platform::CloseSocket(s);
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) error = "Cannot connect to " + host + ":" + service + ": " + std::strerror(err);
  return fd;
}

void CloseSocket(int fd) { platform::CloseSocket(fd); }

void ShutdownSending(int fd) { platform::Shutdown(fd, platform::Shut::kWrite); }

void SetReceiveTimeout(int fd, int timeout_ms) { platform::SetReceiveTimeout(fd, timeout_ms); }

void SetSendTimeout(int fd, int timeout_ms) { platform::SetSendTimeout(fd, timeout_ms); }

}  // namespace norvane::net
