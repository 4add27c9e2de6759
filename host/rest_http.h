// HTTP/1.1 as the REST service speaks it: requests read from a connected socket within
// limits (the head's size, the body's size, how long a client may stay silent), responses
// written back. Knows nothing of the methods behind the requests.
//
// Bodies travel with Content-Length only (a transfer coding is refused with 501);
// "Expect: 100-continue" is answered before the body is read; persistent connections and
// pipelined requests are served in order.
//
// Threading: an HttpConnection belongs to the thread serving its socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::rest {

struct HttpLimits {
  std::size_t max_head_bytes = 16 * 1024;  // request line and headers
  std::uint64_t max_body_bytes = 64ull * 1024 * 1024;
  int idle_timeout_ms = 120000;  // waiting for the next request
  int read_timeout_ms = 30000;   // waiting for the rest of a started request
};

struct HttpRequest {
  std::string method;                                        // as sent ("GET")
  std::string target;                                        // as sent ("/datasnap/rest/...?a=b")
  int minor_version = 1;                                     // HTTP/1.<minor>
  std::vector<std::pair<std::string, std::string>> headers;  // in order; values trimmed
  std::string body;

  // The value of the first header of this name (compared without regard to case), or null.
  const std::string* Header(std::string_view name) const;
  // The values of every header of this name joined by ", " (a list split over lines).
  std::string HeaderList(std::string_view name) const;
  // Whether the client keeps the connection for another request.
  bool KeepAlive() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::string body;
  bool close = false;  // "Connection: close", then the connection ends
};

// What reading a request gave.
struct HttpRead {
  enum class Kind {
    kRequest,  // `request` holds it
    kRefused,  // the request cannot be served: answer `status` with `reason`, then close
    kClosed,   // the client went away, or stayed silent too long, between requests
  };
  Kind kind = Kind::kClosed;
  HttpRequest request;
  int status = 0;
  std::string reason;
};

class HttpConnection {
 public:
  HttpConnection(int socket_fd, HttpLimits limits) : fd_(socket_fd), limits_(limits) {}

  // The next request. Refusals: 400 for a malformed request line, header or length, or a
  // body cut short by the client; 408 when the client stalls inside a request; 413 for a
  // body over max_body_bytes; 431 for a head over max_head_bytes; 501 for a transfer
  // coding; 505 for an HTTP version other than 1.0 and 1.1.
  HttpRead Next();
  // Writes the response; false when the client is gone.
  bool Send(const HttpResponse& response);
  // After a response with close: stops sending and reads (and drops) what the client still
  // sends for a short while, so that the close does not reset the connection before the
  // client has read the response.
  void LingeringClose();

 private:
  enum class Received { kData, kClosed, kTimeout };
  Received Receive(int timeout_ms);
  bool SendAll(std::string_view bytes);
  HttpRead Refuse(int status, std::string reason);

  int fd_;
  HttpLimits limits_;
  std::string buffer_;  // received, not yet consumed
};

// The standard reason phrase of a status code ("Not Found").
const char* ReasonPhrase(int status);

// %XX sequences decoded (any other '%' is an error); '+' is left as it is. Nullopt when
// malformed.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace norvane::rest
