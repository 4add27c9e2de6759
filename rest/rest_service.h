// The REST service: the host's published methods and providers over HTTP, as JSON.
//
//   GET  /datasnap/rest/TServerMethods1/<method>/<param>/<param>...
//   POST /datasnap/rest/TServerMethods1/<method>/<param>...   body: [<more params>...]
//
// Path parameters are percent-decoded UTF-8, in the order of the method's inputs (its in
// and in/out parameters, method_list.h); a POST or PUT body that is a JSON array gives the
// inputs that follow. Text, whole-number and floating-point inputs must all be given;
// object, stream and variant inputs may be left out (null). The answer is
// {"result":[<return value>, <out and in/out values in order>]}; variant results that hold
// a data packet come as the packet's JSON form (provider/packet_json.h).
//
// Two provider calls have a form of their own: AS_GetRecords answers the packet's JSON
// form (read with the provider's columns, so follow-up packets have them too), and
// AS_ApplyUpdates/<provider>/<maxErrors> takes a changes document as its body and answers
// {"result":[<errors object or null>, <errorCount>]}.
//
// Every request authenticates with HTTP Basic against the host credentials before anything
// runs. Answers carry "Pragma: dssession=<id>,dssessionexpires=<ms>"; a request that sends
// that session id back runs on the same TServerMethods1 instance. Errors: 400 malformed,
// 401 authentication, 403 unknown or expired session, 404 no such method, 405 other HTTP
// methods, 413/431 too large, 500 the method raised, 503 a request that arrives while the
// service stops; always {"error":"<message>"}.
//
// A ReverseString answer counts as received (order_service/resend_guard.h) once the client
// sends its next request on the same connection, or closes that connection in order after
// it. A next request of the same session on another connection does not count: a client
// whose response was lost sends the same request again in its session on a new connection.
//
// docs/rest-json.md describes the service for its users.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "console_seam/console_seam.h"
#include "net/tcp_server.h"
#include "rest/rest_http.h"
#include "rest/rest_sessions.h"

namespace norvane::rest {

inline constexpr const char* kRealm = "Norvane";
inline constexpr const char* kRejectedCredentials =
    "Authentication manager rejected user credentials. This may due to invalid combination of "
    "DS user name and password";
inline constexpr const char* kNoCredentials =
    "The server has no credentials configured (Servidor.txt): every request is refused until "
    "they are set with norvane-cli set-credentials";
inline constexpr const char* kUnknownSession = "The session does not exist or has expired";
inline constexpr const char* kTooManySessions =
    "Too many sessions are in a call at this moment; send the request again later";
inline constexpr const char* kStopping = "The server is stopping; send the request again later";

struct ServiceOptions {
  std::string program_folder;  // handed to every session's instance
  ConsoleSeam* console = nullptr;
  std::uint64_t max_body_bytes = 64ull * 1024 * 1024;
  std::chrono::milliseconds session_timeout{1200 * 1000};
  SessionCaps session_caps;
  int pool_size = 10;
  int resend_window_seconds = 600;  // handed to every session's instance
  // Whether the host has credentials at all.
  bool credentials_configured = false;
  // The check of one pair, with the address of the client that sent it.
  std::function<bool(const std::string& address, const std::string& user,
                     const std::string& password)>
      authenticate;
};

class HttpService {
 public:
  explicit HttpService(ServiceOptions options);
  ~HttpService();  // Stop()
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Listens on every local IPv4 and IPv6 address of the port (0: one the system chooses).
  // Raises norvane::Exception "Could not bind socket. Address and port are already in
  // use." when it is taken. A start while started does nothing.
  void Start(std::uint16_t port);
  // Stops listening, ends every connection once its running call has answered (with
  // "Connection: close"), and destroys every session with its instance. A call still
  // running after `bound` is interrupted (it rolls back) and its connection cut, as for
  // net::TcpServer::Stop.
  net::StopReport Stop(std::chrono::milliseconds bound = net::kDefaultStopBound);
  // Stop in two steps against one deadline (see net::TcpServer).
  std::size_t BeginStop();
  net::StopReport FinishStop(std::chrono::steady_clock::time_point deadline);
  void HurryStop();
  bool Started() const;
  std::uint16_t Port() const;
  std::size_t Sessions() const { return sessions_.Count(); }
  std::size_t CallsRunning() const { return server_ ? server_->CallsRunning() : 0; }

 private:
  // A session whose last answer was sent on a connection and is not yet known received.
  struct Unheard {
    std::string session_id;
    std::string user;
  };
  void Serve(net::TcpConnection& tcp);
  // `unheard` is set when the call's answer waits to be heard received (see
  // order_service/resend_guard.h).
  HttpResponse Handle(const HttpRequest& request, net::TcpConnection& tcp,
                      std::optional<Unheard>& unheard);
  void Heard(const Unheard& unheard);

  ServiceOptions options_;
  SessionStore sessions_;
  std::unique_ptr<net::TcpServer> server_;
};

}  // namespace norvane::rest
