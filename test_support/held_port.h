// Ports for loopback tests. A test that needs a server binds port 0 and reads the port
// back; these are for the two cases that cannot: a port that must stay taken while the
// test needs it, and a number to hand a server that takes only a number.
#pragma once

#include <cstdint>

namespace norvane::test_support {

// A port held by a listening socket of the test's own on every IPv4 address, chosen by
// the system: nobody else can listen there until Release() or the object goes.
class HeldPort {
 public:
  // A port that cannot be held is a failure of the running test; port() is then 0.
  HeldPort();
  // Holds this very port, waiting up to five seconds while another process has it. Where
  // it cannot be held, error() is the errno of the last attempt (EACCES: a port this
  // account may not bind) and port() is 0; the test decides what that means.
  explicit HeldPort(std::uint16_t port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops listening: the port is free from here on (port() still names it).
  void Release();
  int error() const { return error_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int error_ = 0;
};

// A port nobody listens on right now, for a server that must be given a number. It lies
// below the system's range of ephemeral ports (net.ipv4.ip_local_port_range), which port-0
// binds and outgoing connections take from, so other tests running meanwhile do not get
// it by chance; only a program that asks for that very number could take it before the
// server binds it. 0 when no free one was found.
std::uint16_t UnusedPortBelowEphemeralRange();

}  // namespace norvane::test_support
