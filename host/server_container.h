// ServerContainer1: the remote-call host. DSServer1 is started and stopped by the console
// (or the headless program); DSTCPServerTransport1 listens on its port and gives every
// connection a session of its own; each session creates its TServerMethods1 on its first
// call (running the creation routine on the session's thread) and destroys it when the
// connection ends. The calls of one session run one after another; sessions run at the
// same time.
//
// When HttpPort= is set in Servidor.txt, HTTPService1 serves the same methods over HTTP as
// JSON (rest/rest_service.h) on that port, started and stopped together with the TCP
// transport and checking the same credentials.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "console_seam/console_seam.h"
#include "host/credentials.h"
#include "net/tcp_server.h"

namespace norvane::rest {
class HttpService;
}

namespace norvane {

class TServerContainer1;

// The TCP transport's settings.
struct TDSTCPServerTransport {
  int Port = 211;      // written by the console before every start
  int PoolSize = 10;   // connection threads kept waiting
  int MaxThreads = 0;  // no limit
};

// The REST service's settings, taken from the server settings (HttpPort=,
// HttpSessionTimeoutSeconds=) when the container is made.
struct THTTPServiceSettings {
  bool Active = false;  // HttpPort set and not 0
  int Port = 0;         // with Active, 0 asks the system for a free port
  int SessionTimeoutSeconds = kDefaultHttpSessionTimeoutSeconds;
};

// The server object as the console sees it.
class TDSServer {
 public:
  explicit TDSServer(TServerContainer1& owner) : owner_(owner) {}
  // Starts the host on the transport's port, and the REST service on its own when active;
  // raises the platform's errors ("Could not bind socket. Address and port are already in
  // use.", or a port outside 1-65535 when not 0) and then leaves nothing listening. A start
  // while started does nothing.
  void Start();
  // Stops both and ends every session of either: new connections are refused at once, a
  // session waiting for its client ends at once, and every call running finishes and
  // answers (over HTTP with "Connection: close"). A call still running after the stop
  // bound (StopTimeoutSeconds= in Servidor.txt, 15 by default) is interrupted: it rolls
  // back and its connection is cut with no answer. Returns what it found and did; a stop
  // while stopped reports nothing.
  net::StopReport Stop();
  // Stop in two steps, for a caller that tells the operator what it waits for: BeginStop
  // returns the calls running, FinishStop waits for them (from BeginStop's moment, up to
  // the bound) and ends the stop.
  size_t BeginStop();
  net::StopReport FinishStop();
  // From another thread while FinishStop waits: interrupts the calls still running now.
  void HurryStop();
  bool Started() const;

 private:
  TServerContainer1& owner_;
  std::chrono::steady_clock::time_point deadline_;
};

// "Port N is outside the range 1 to 65535".
std::string PortOutsideRangeMessage(int port);
// The port an operator set (Porta.txt, the port box); raises the message above for one
// outside 1 to 65535. Port 0 (any free port) is for tests only.
int ListeningPortSetting(int port);

struct HostOptions {
  std::string program_folder;
  ConsoleSeam* console = nullptr;
  ServerSettings settings;  // credentials and the message size limit
};

class TServerContainer1 {
 public:
  explicit TServerContainer1(HostOptions options);
  ~TServerContainer1();  // stops the host: every session closes and its instance goes

  TDSServer DSServer1;
  TDSTCPServerTransport DSTCPServerTransport1;
  THTTPServiceSettings HTTPService1;

  // The port actually listened on (differs from the transport's Port only for port 0).
  uint16_t ListeningPort() const;
  // The REST service's port, 0 when it is not running; and its live sessions.
  uint16_t HttpListeningPort() const;
  size_t HttpSessions() const;
  // Sessions whose connection is open, and instances alive (for tests and figures).
  size_t OpenSessions() const;
  size_t CallsRunning() const;  // TCP sessions and REST requests inside a call
  static size_t LiveInstances();

  // The authentication hook: true exactly when the pair equals the host credentials and
  // the client's address (the context) is not held back after failed logins.
  bool DSAuthenticationManager1UserAuthenticate(const std::string& protocol,
                                                const std::string& address, const std::string& user,
                                                const std::string& password);
  // The authorisation hook: every call of an authenticated session is allowed.
  bool DSAuthenticationManager1UserAuthorize(const std::string& method) const;

  const HostOptions& Options() const { return options_; }

 private:
  friend class TDSServer;
  void ServeConnection(net::TcpConnection& connection);

  HostOptions options_;
  CredentialCheck credentials_;
  LoginThrottle throttle_;
  std::unique_ptr<net::TcpServer> transport_;
  std::unique_ptr<rest::HttpService> http_;
  std::once_flag refused_notice_;
  std::once_flag readable_notice_;
};

}  // namespace norvane
