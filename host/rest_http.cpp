/*
 * Reads HTTP/1.x requests from a connected socket and writes responses back. Next drives each
 * read: it pulls bytes into buffer_ through Receive, finds the end of the head with HeadEnd,
 * parses the request line and headers, checks Content-Length, then waits for the body. Bytes past
 * one request stay in buffer_ for the next call, so pipelined requests come out in order. A broken
 * rule becomes a kRefused result built by Refuse. Send adds the status line from ReasonPhrase and
 * a Content-Length, and LingeringClose drains the socket after a closing response.
 */
#include "host/rest_http.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "rtl/sysutils.h"

namespace norvane::rest {

namespace {

// Letters, digits and the listed punctuation are the characters allowed in a method or a header
// name.
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty method or header name is rejected here.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The end of the head (just past its empty line) in `buffer`, or npos. Lines end in CRLF
// or a bare LF.
size_t HeadEnd(std::string_view buffer) {
  size_t line_start = 0;
  while (true) {
    const size_t lf = buffer.find('\n', line_start);
    if (lf == std::string_view::npos) return std::string_view::npos;
    const size_t length = lf - line_start;
    // A blank line (LF or CR LF) ends the head only when a line came before it. For "GET /
    // HTTP/1.1\r\n\r\n" the first LF is at 15, the next line starts at 16, its LF is at 17 with
    // length 1, so 18 is returned.
    if (length == 0 || (length == 1 && buffer[line_start] == '\r')) {
      if (line_start > 0) return lf + 1;
    }
    line_start = lf + 1;
  }
}

bool ParseLength(std::string_view text, std::uint64_t& out) {
  // Nineteen digits at most keep out from overflowing: 9999999999999999999 is below the uint64
  // maximum. Signs, spaces and empty text fail.
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A linear scan in arrival order, so a repeated header yields its first value.
const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameTextAscii(n, name)) return &v;
  }
  return nullptr;
}

// Returns an empty string when no header has the name.
std::string HttpRequest::HeaderList(std::string_view name) const {
  std::string out;
  for (const auto& [n, v] : headers) {
    if (!SameTextAscii(n, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// "close" wins over "keep-alive" in any order, so "keep-alive, close" gives false. Without either,
// HTTP/1.1 keeps the connection and HTTP/1.0 does not.
bool HttpRequest::KeepAlive() const {
  const std::string connection = HeaderList("Connection");
  bool close = false, keep_alive = false;
  size_t start = 0;
  // Using <= also examines the text after the last comma, or the whole value when there is no
  // comma. An empty value gives one empty option that matches nothing.
  while (start <= connection.size()) {
    size_t comma = connection.find(',', start);
    if (comma == std::string::npos) comma = connection.size();
    const std::string_view option = Trim(std::string_view(connection).substr(start, comma - start));
    if (SameTextAscii(option, "close")) close = true;
    if (SameTextAscii(option, "keep-alive")) keep_alive = true;
    start = comma + 1;
  }
  if (close) return false;
  return minor_version >= 1 || keep_alive;
}

HttpRead HttpConnection::Refuse(int status, std::string reason) {
  HttpRead r;
  r.kind = HttpRead::Kind::kRefused;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

// Retries poll and recv when a signal interrupts them. A poll error, an orderly shutdown (recv 0)
// or a recv error all count as kClosed. One call appends at most 16384 bytes.
HttpConnection::Received HttpConnection::Receive(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Received::kTimeout;
  if (ready < 0) return Received::kClosed;
  char chunk[16384];
  ssize_t n;
  do {
    n = ::recv(fd_, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return Received::kClosed;
  buffer_.append(chunk, static_cast<size_t>(n));
  return Received::kData;
}

HttpRead HttpConnection::Next() {
  // Empty lines before a request line are tolerated.
  auto skip_blank_lines = [&] {
    // Only CR and LF are stripped, so a request starting with spaces fails later as a malformed
    // request line.
    size_t i = 0;
    while (i < buffer_.size() && (buffer_[i] == '\r' || buffer_[i] == '\n')) ++i;
    buffer_.erase(0, i);
  };
  skip_blank_lines();
  size_t head_end;
  while ((head_end = HeadEnd(buffer_)) == std::string::npos) {
    if (buffer_.size() > limits_.max_head_bytes) {
      return Refuse(431, "the request's header is longer than " +
                             std::to_string(limits_.max_head_bytes) + " bytes");
    }
    // Bytes already buffered mean a request has begun, so the shorter read timeout applies instead
    // of the idle one.
    const bool started = !buffer_.empty();
    const Received r = Receive(started ? limits_.read_timeout_ms : limits_.idle_timeout_ms);
    if (r == Received::kData) {
      skip_blank_lines();
      continue;
    }
    // A default HttpRead is kClosed, so the caller sends nothing and ends the connection.
    if (!started) return {};  // closed or quiet between requests
    if (r == Received::kTimeout) return Refuse(408, "the request's header did not arrive in time");
    return Refuse(400, "the request ended inside its header");
  }
  // One receive can finish an oversized head before the size check inside the loop runs, so the
  // length is checked again here.
  if (head_end > limits_.max_head_bytes) {
    return Refuse(431, "the request's header is longer than " +
                           std::to_string(limits_.max_head_bytes) + " bytes");
  }

  // The head, line by line.
  std::vector<std::string_view> lines;
  {
    const std::string_view head = std::string_view(buffer_).substr(0, head_end);
    size_t start = 0;
    // The head ends just past an LF, so every find here succeeds and lf is never npos.
    while (start < head.size()) {
      const size_t lf = head.find('\n', start);
      std::string_view line = head.substr(start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Only the head's final blank line is empty at this point, and it is dropped.
      if (!line.empty()) lines.push_back(line);
      start = lf + 1;
    }
  }
  if (lines.empty()) return Refuse(400, "the request has no request line");
  HttpRead out;
  out.kind = HttpRead::Kind::kRequest;
  HttpRequest& req = out.request;
  {
    const std::string_view line = lines.front();
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are required: fewer, or a third one, refuses the line.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      return Refuse(400, "the request line is not METHOD TARGET VERSION");
    }
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(method)) return Refuse(400, "the request method is not a token");
    if (target.empty() || target.front() != '/') {
      return Refuse(400, "the request target must be a path beginning with '/'");
    }
    for (char c : target) {
      // Spaces, control characters and DEL are refused, so the target cannot hide whitespace.
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
        return Refuse(400, "the request target holds a control character");
      }
    }
    // Accepts exactly "HTTP/d.d" with single digits.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' ||
        version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9') {
      return Refuse(400, "the request line ends in no HTTP version");
    }
    // Any HTTP/1.x minor digit is served, and minor_version records it for KeepAlive and the
    // 100-continue check.
    if (version[5] != '1') return Refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
    req.method = std::string(method);
    req.target = std::string(target);
    req.minor_version = version[7] - '0';
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A line beginning with whitespace would continue the previous header, and that is refused.
    if (line.front() == ' ' || line.front() == '\t') {
      return Refuse(400, "a header line is folded onto the next");
    }
    const size_t colon = line.find(':');
    // The name must be a token right up to the colon, so "Name : v" is refused because of its
    // space.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Refuse(400, "a header line is not Name: value");
    }
    const std::string_view value = Trim(line.substr(colon + 1));
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        return Refuse(400, "a header value holds a control character");
      }
    }
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  // Any Transfer-Encoding is refused before Content-Length is looked at.
  if (req.Header("Transfer-Encoding") != nullptr) {
    return Refuse(501, "transfer codings are not supported: send the body with Content-Length");
  }
  std::uint64_t length = 0;
  bool have_length = false;
  // Repeated Content-Length headers pass only when they all agree. With none, the body is empty.
  for (const auto& [name, value] : req.headers) {
    if (!SameTextAscii(name, "Content-Length")) continue;
    std::uint64_t n;
    if (!ParseLength(value, n) || (have_length && n != length)) {
      return Refuse(400, "the Content-Length is not one whole number");
    }
    length = n;
    have_length = true;
  }
  if (length > limits_.max_body_bytes) {
    return Refuse(413, "the request body of " + std::to_string(length) +
                           " bytes is longer than the largest the server reads (" +
                           std::to_string(limits_.max_body_bytes) + " bytes)");
  }
  // The head leaves the buffer only after every check passes. After a refusal the connection is
  // closed anyway.
  buffer_.erase(0, head_end);

  // 100 Continue is sent only to HTTP/1.1 clients that asked for it and whose body has not already
  // arrived.
  if (length > 0 && buffer_.size() < length && req.minor_version >= 1) {
    if (const std::string* expect = req.Header("Expect");
        expect != nullptr && SameTextAscii(*expect, "100-continue")) {
      // A failed send reports kClosed, so no refusal is written.
      if (!SendAll("HTTP/1.1 100 Continue\r\n\r\n")) return {};
    }
  }
  while (buffer_.size() < length) {
    const Received r = Receive(limits_.read_timeout_ms);
    if (r == Received::kData) continue;
    if (r == Received::kTimeout) return Refuse(408, "the request body did not arrive in time");
    return Refuse(400, "the request body ended after " + std::to_string(buffer_.size()) + " of " +
                           std::to_string(length) + " bytes");
  }
  // Bytes beyond the body stay in buffer_ as the start of the next pipelined request.
  req.body = buffer_.substr(0, static_cast<size_t>(length));
  buffer_.erase(0, static_cast<size_t>(length));
  return out;
}

bool HttpConnection::SendAll(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. Partial sends
    // are repeated until everything is out.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send is treated as failure so the loop cannot spin.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool HttpConnection::Send(const HttpResponse& response) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  // Content-Length always comes from the body's size and follows the caller's headers.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (response.close) out += "Connection: close\r\n";
  out += "\r\n";
  out += response.body;
  return SendAll(out);
}

void HttpConnection::LingeringClose() {
  ::shutdown(fd_, SHUT_WR);
  // Bounded in time and bytes: a client that keeps sending is cut off anyway.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t dropped = 0;
  // Stops after 1 MiB dropped, after two seconds, or when the peer closes or goes quiet.
  while (dropped < (size_t{1} << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The buffer is cleared before each receive so dropped counts only bytes that are new.
    buffer_.clear();
    if (Receive(static_cast<int>(left.count())) != Received::kData) break;
    dropped += buffer_.size();
  }
  buffer_.clear();
}

// A code with no case here gives "Unknown".
const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// "a%2Fb" becomes "a/b"; "%2" or "%G1" gives nullopt.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the '%'. For "%41" (size 3, i 0) the test 2 >= 3 fails, so
    // decoding goes on.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace norvane::rest
