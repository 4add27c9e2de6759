// HTTP/1.1 as the REST service speaks it: requests parsed from the bytes of a connection
// within limits (the head's size, the body's size), read from a connected socket within
// deadlines (how long a client may stay silent), responses written back. Knows nothing of
// the methods behind the requests.
//
// Bodies travel with Content-Length only (a transfer coding is refused with 501);
// "Expect: 100-continue" is answered before the body is read; persistent connections and
// pipelined requests are served in order.
//
// Threading: an HttpConnection (with its parser) belongs to the thread serving its socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// What the request parser found in the bytes fed to it.
struct HttpParse {
  enum class Kind {
    kNeedMore,   // no whole request yet: feed more bytes
    kContinue,   // the head of a request whose client waits for "100 Continue" before it
                 // sends the body: answer that, then feed the body
    kRequest,    // `request` holds one whole request, which took `consumed` bytes of the
                 // stream (blank lines before it, its head and its body)
    kMalformed,  // the request cannot be served: answer `status` with `reason`, then close
  };
  Kind kind = Kind::kNeedMore;
  HttpRequest request;
  std::size_t consumed = 0;
  int status = 0;
  std::string reason;
};

// HTTP requests from a stream of bytes split anywhere: bytes in, whole requests out, in
// stream order (pipelined requests one after another). Knows nothing of sockets or time;
// whoever reads the socket feeds it and asks Stop() for the answer when the client goes
// quiet or away inside a request.
//
// Malformed requests: 400 for a malformed request line, header or length; 413 for a body
// over max_body_bytes (before any of it is buffered); 431 for a head over max_head_bytes;
// 501 for a transfer coding; 505 for an HTTP version other than 1.0 and 1.1. Once a request
// is malformed, every later Next() gives the same answer: the stream cannot be read on.
//
// Threading: one parser per connection, used by one thread at a time.
class HttpRequestParser {
 public:
  // Only the size limits of `limits` apply here.
  explicit HttpRequestParser(const HttpLimits& limits);

  // Takes the next bytes received.
  void Feed(std::string_view bytes);
  // The next result; kNeedMore until a whole request (or a fault) is there.
  HttpParse Next();

  enum class Stage {
    kIdle,  // between requests: nothing of the next one yet (empty lines do not count)
    kHead,  // inside a request's line and headers
    kBody,  // inside a request's body
  };
  Stage stage() const;
  // In stage kBody: the request whose body is arriving, without its body; else null.
  const HttpRequest* Head() const { return in_body_ ? &head_request_ : nullptr; }
  // The answer when the stream stops inside a request (stage kHead or kBody): the client
  // closed its side (400), or stayed silent past the deadline (`timed_out`: 408). In stage
  // kIdle nothing was started and the result is kNeedMore.
  HttpParse Stop(bool timed_out) const;

 private:
  HttpParse Fail(int status, std::string reason);
  // Parses the head in buffer_[0, head_end) into head_request_; false after Fail().
  bool ParseHead(std::size_t head_end);

  std::size_t max_head_bytes_;
  std::uint64_t max_body_bytes_;
  std::string buffer_;          // received, not yet part of a returned request
  std::size_t skipped_ = 0;     // empty lines dropped before the current request
  std::size_t head_scan_ = 0;   // where the search for the head's end goes on
  bool in_body_ = false;        // head_request_ is parsed, its body is arriving
  HttpRequest head_request_;    // in_body_: the request without its body
  std::size_t head_bytes_ = 0;  // in_body_: its head's length, already taken from buffer_
  std::uint64_t body_length_ = 0;
  bool continue_due_ = false;  // in_body_: kContinue still to be returned
  bool failed_ = false;
  HttpParse failure_;
};

// What reading a request from the connection gave.
struct HttpRead {
  enum class Kind {
    kRequest,  // `request` holds it
    kRefused,  // the request cannot be served: answer `status` with `reason`, then close
    kClosed,   // the client went away, or stayed silent too long, between requests
  };
  Kind kind = Kind::kClosed;
  bool orderly = false;  // kClosed: the client closed its side in order between requests
  HttpRequest request;
  int status = 0;
  std::string reason;
};

// A connected socket read with an HttpRequestParser under the limits' deadlines.
class HttpConnection {
 public:
  HttpConnection(int socket_fd, HttpLimits limits)
      : fd_(socket_fd), limits_(limits), parser_(limits) {}

  // A refusal: the status and the reason.
  using Refusal = std::pair<int, std::string>;
  // Looks at the head of each request with a body before any more of the body is read (and
  // before "100 Continue"): a refusal it gives is Next()'s answer (kRefused), and the rest
  // of the body is never read. A request whose body came with its head is not shown.
  void CheckHeads(std::function<std::optional<Refusal>(const HttpRequest&)> check) {
    head_check_ = std::move(check);
  }

  // The next request. Refusals: those of HttpRequestParser, and 408 when the client stalls
  // inside a request, 400 when it closes inside one. "Expect: 100-continue" is answered here.
  HttpRead Next();
  // Writes the response; false when the client is gone.
  bool Send(const HttpResponse& response);
  // After a response with close: stops sending and reads (and drops) what the client still
  // sends for a short while, so that the close does not reset the connection before the
  // client has read the response.
  void LingeringClose();

 private:
  int fd_;
  HttpLimits limits_;
  HttpRequestParser parser_;
  std::function<std::optional<Refusal>(const HttpRequest&)> head_check_;
  bool head_checked_ = false;  // the head of the request being read was checked
};

// The standard reason phrase of a status code ("Not Found").
const char* ReasonPhrase(int status);

// %XX sequences decoded (any other '%' is an error); '+' is left as it is. Nullopt when
// malformed.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace norvane::rest
