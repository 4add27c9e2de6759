/*
 * Runs the remote-call host. The container holds the settings, the credential check and the login
 * throttle. Its TDSServer member starts, stops and reports on a TCP transport and an optional HTTP
 * service; both are created on the first start and kept for later ones. Start checks the ports,
 * shows one-time notices, sets the connection limits and starts the HTTP service after the TCP
 * transport, stopping the transport again if that fails. Stopping is split into BeginStop, which
 * sets one deadline for both, and FinishStop, which waits on both and sums their reports;
 * HurryStop may run between them from another thread.
 */
#include "host/server_container.h"

#include <chrono>
#include <cstdio>

#include "host/memory_trim.h"
#include "host/session.h"
#include "platform/files.h"
#include "rest/rest_service.h"
#include "rtl/exception.h"

namespace norvane {

std::string PortOutsideRangeMessage(int port) {
  return "Port " + std::to_string(port) + " is outside the range 1 to 65535";
}

int ListeningPortSetting(int port) {
  // Unlike Start, this also rejects 0: both 0 and 70000 throw here.
  if (port <= 0 || port > 65535) throw Exception(PortOutsideRangeMessage(port));
  return port;
}

TServerContainer1::TServerContainer1(HostOptions options)
    : DSServer1(*this),
      options_(std::move(options)),
      credentials_(options_.settings),
      throttle_(options_.settings.login_failures_before_delay,
                std::chrono::seconds(options_.settings.login_delay_max_seconds)) {
  // An HTTP port of 0 in the settings leaves the REST service off; the port is copied either way.
  HTTPService1.Active = options_.settings.http_port != 0;
  HTTPService1.Port = options_.settings.http_port;
  HTTPService1.SessionTimeoutSeconds = options_.settings.http_session_timeout_seconds;
}

// The transport's handler and the HTTP service's authenticate hook refer to this container, so the
// host is stopped before its members go.
TServerContainer1::~TServerContainer1() { DSServer1.Stop(); }

void TDSServer::Start() {
  TServerContainer1& c = owner_;
  // A second Start while the transport runs returns here, before any port check or notice.
  if (Started()) return;
  StartMemoryTrimmer();
  const int port = c.DSTCPServerTransport1.Port;
  if (port < 0 || port > 65535) throw Exception(PortOutsideRangeMessage(port));
  // The once_flags belong to the container, so a console that stops and starts again does not
  // repeat the notices.
  std::call_once(c.readable_notice_, [&] {
    // Said once, where the operator sees it: these files hold passwords.
    for (const std::string& path : SecretFilesReadableByOthers(c.options_.program_folder)) {
      const UString text = U(path +
                             " holds a password and other users can read it; make it "
                             "readable by its owner only: " +
                             platform::OwnerOnlyCommand(path));
      if (c.options_.console != nullptr) {
        c.options_.console->ShowErrorBox(text);
      } else {
        std::fprintf(stderr, "%s\n", Utf8(text).c_str());
      }
    }
  });
  if (!c.credentials_.Configured()) {
    // Said once, where the operator sees it; every client is refused until set.
    std::call_once(c.refused_notice_, [&] {
      const UString text =
          U("No host credentials are configured (Servidor.txt in " + c.options_.program_folder +
            "): every client will be refused. Set them with: norvane-cli set-credentials --home " +
            c.options_.program_folder + " --user NAME");
      if (c.options_.console != nullptr) c.options_.console->ShowErrorBox(text);
    });
  }
  // The transport is built once and kept after a stop, so its limits and refusal handler are set
  // on the first start only.
  if (!c.transport_) {
    c.transport_ = std::make_unique<net::TcpServer>(
        [&c](net::TcpConnection& connection) { c.ServeConnection(connection); },
        c.DSTCPServerTransport1.PoolSize);
    // Every phone's connection holds descriptors: the process takes all the system lets
    // it, and the cap keeps the connections within them.
    const size_t descriptors = net::RaiseDescriptorLimit();
    net::ServerLimits limits;
    // A positive MaxConnections setting wins; otherwise the cap is derived from the descriptor
    // limit just raised.
    limits.max_connections = c.options_.settings.max_connections > 0
                                 ? static_cast<size_t>(c.options_.settings.max_connections)
                                 : net::DefaultMaxConnections(descriptors);
    limits.on_refusal = [&c](net::Refusal, const std::string& text) {
      if (c.options_.console != nullptr) {
        c.options_.console->ShowErrorBox(U(text));
      } else {
        std::fprintf(stderr, "%s\n", text.c_str());
      }
    };
    c.transport_->SetLimits(std::move(limits));
  }
  const int http_port = c.HTTPService1.Port;
  // Checked before the transport starts, so a bad HTTP port leaves nothing listening.
  if (c.HTTPService1.Active && (http_port < 0 || http_port > 65535)) {
    throw Exception(PortOutsideRangeMessage(http_port));
  }
  c.transport_->Start(static_cast<uint16_t>(port));
  if (!c.HTTPService1.Active) return;
  if (!c.http_) {
    rest::ServiceOptions o;
    o.program_folder = c.options_.program_folder;
    o.console = c.options_.console;
    o.max_body_bytes = c.options_.settings.max_message_bytes;
    o.session_timeout = std::chrono::seconds(c.HTTPService1.SessionTimeoutSeconds);
    o.session_caps.max_sessions = static_cast<size_t>(c.options_.settings.http_max_sessions);
    o.session_caps.max_sessions_per_user =
        static_cast<size_t>(c.options_.settings.http_max_sessions_per_user);
    o.session_caps.unused_timeout =
        std::chrono::seconds(c.options_.settings.http_unused_session_timeout_seconds);
    o.pool_size = c.DSTCPServerTransport1.PoolSize;
    o.resend_window_seconds = c.options_.settings.resend_window_seconds;
    // Read when the service is built on the first active start, and kept for later starts.
    o.credentials_configured = c.credentials_.Configured();
    o.authenticate = [&c](const std::string& address, const std::string& user,
                          const std::string& password) {
      return c.DSAuthenticationManager1UserAuthenticate("http", address, user, password);
    };
    c.http_ = std::make_unique<rest::HttpService>(std::move(o));
  }
  try {
    c.http_->Start(static_cast<uint16_t>(http_port));
  } catch (...) {
    // Both or neither: a host half started would look started to the console.
    c.transport_->Stop();
    throw;
  }
}

net::StopReport TDSServer::Stop() {
  BeginStop();
  return FinishStop();
}

size_t TDSServer::BeginStop() {
  TServerContainer1& c = owner_;
  // The deadline is fixed here, so the wait in FinishStop counts from BeginStop: with a 15 s bound
  // and FinishStop called 2 s later, 13 s are left.
  deadline_ = std::chrono::steady_clock::now() +
              std::chrono::seconds(c.options_.settings.stop_timeout_seconds);
  size_t running = 0;
  // Both refuse new connections before either waits.
  if (c.transport_) running += c.transport_->BeginStop();
  if (c.http_) running += c.http_->BeginStop();
  return running;
}

net::StopReport TDSServer::FinishStop() {
  TServerContainer1& c = owner_;
  net::StopReport report;
  // Each service's FinishStop runs in turn against the same deadline; a service never built adds
  // an empty report to the sums.
  for (const net::StopReport& part :
       {c.transport_ ? c.transport_->FinishStop(deadline_) : net::StopReport{},
        c.http_ ? c.http_->FinishStop(deadline_) : net::StopReport{}}) {
    report.calls_running += part.calls_running;
    report.calls_finished += part.calls_finished;
    report.calls_interrupted += part.calls_interrupted;
  }
  return report;
}

void TDSServer::HurryStop() {
  TServerContainer1& c = owner_;
  if (c.transport_) c.transport_->HurryStop();
  if (c.http_) c.http_->HurryStop();
}

bool TDSServer::Started() const {
  const TServerContainer1& c = owner_;
  // Only the TCP transport decides, since the HTTP service runs only after it has started.
  return c.transport_ && c.transport_->Started();
}

uint16_t TServerContainer1::ListeningPort() const { return transport_ ? transport_->Port() : 0; }

uint16_t TServerContainer1::HttpListeningPort() const {
  // http_ outlives a stop, so Started is checked to report 0 for a stopped service.
  return http_ && http_->Started() ? http_->Port() : 0;
}

size_t TServerContainer1::HttpSessions() const { return http_ ? http_->Sessions() : 0; }

size_t TServerContainer1::OpenSessions() const {
  return transport_ ? transport_->OpenConnections() : 0;
}

size_t TServerContainer1::CallsRunning() const {
  return (transport_ ? transport_->CallsRunning() : 0) + (http_ ? http_->CallsRunning() : 0);
}

size_t TServerContainer1::LiveInstances() { return Session::LiveInstances(); }

bool TServerContainer1::DSAuthenticationManager1UserAuthenticate(const std::string& /*protocol*/,
                                                                 const std::string& address,
                                                                 const std::string& user,
                                                                 const std::string& password) {
  // An address held back after failed logins is refused before the slow hash.
  if (!throttle_.Admit(address)) return false;
  // The password check runs only for an admitted address; a success clears that address's
  // failures.
  if (credentials_.Verify(user, password)) {
    throttle_.Succeeded(address);
    return true;
  }
  // A positive delay means the address is now held back; it is logged on the console and on
  // stderr, with an empty address shown as "?".
  const std::chrono::seconds delay = throttle_.Failed(address);
  if (delay.count() > 0) {
    const std::string line = "Failed logins from " + (address.empty() ? "?" : address) +
                             ": its logins are refused for the next " +
                             std::to_string(delay.count()) + " s";
    if (options_.console != nullptr) options_.console->AppendLogLine(U(line));
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return false;
}

bool TServerContainer1::DSAuthenticationManager1UserAuthorize(const std::string& /*method*/) const {
  return true;
}

void TServerContainer1::ServeConnection(net::TcpConnection& connection) {
  // The session lives on the connection's thread for the whole connection; its destructor releases
  // the instance when Run returns.
  Session session(*this, connection);
  session.Run();
}

}  // namespace norvane
