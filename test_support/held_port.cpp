#include "test_support/held_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "platform/sockets.h"

namespace norvane::test_support {
namespace {

// A listening socket on every IPv4 address at `port` (0: the system chooses); -1 when the
// port is taken. `bound` receives the port it listens on.
int ListenIpv4(std::uint16_t port, std::uint16_t& bound) {
  const int fd = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int why = platform::LastSocketError();
    platform::CloseSocket(fd);
    errno = why;
    return -1;
  }
  bound = ntohs(addr.sin_port);
  return fd;
}

// Whether `port` is free on every IPv4 and IPv6 address, as the host listens on both; the
// IPv4 check alone where the machine has no IPv6.
bool FreeEverywhere(std::uint16_t port) {
  const int fd = platform::OpenSocket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {
    std::uint16_t bound = 0;
    const int v4 = ListenIpv4(port, bound);
    if (v4 < 0) return false;
    platform::CloseSocket(v4);
    return true;
  }
  platform::SetV6Only(fd, false);  // dual stack: the IPv4 addresses too
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  const bool free =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  platform::CloseSocket(fd);  // a listener never accepted from leaves no connection state behind
  return free;
}

}  // namespace

HeldPort::HeldPort() {
  fd_ = ListenIpv4(0, port_);
  if (fd_ < 0) ADD_FAILURE() << "cannot listen on a port of the system's choosing";
}

HeldPort::HeldPort(std::uint16_t port) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::uint16_t bound = 0;
    fd_ = ListenIpv4(port, bound);
    if (fd_ >= 0) {
      port_ = bound;
      error_ = 0;
      return;
    }
    error_ = errno;
    if (error_ != EADDRINUSE) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

HeldPort::~HeldPort() { Release(); }

void HeldPort::Release() {
  if (fd_ >= 0) platform::CloseSocket(fd_);
  fd_ = -1;
}

std::uint16_t UnusedPortBelowEphemeralRange() {
  int low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    if (range >> first && first > 2048) low = first;
  }
  // Tests running at the same time try different numbers.
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> among(1024, low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(among(pick));
    if (FreeEverywhere(port)) return port;
  }
  return 0;
}

}  // namespace norvane::test_support
