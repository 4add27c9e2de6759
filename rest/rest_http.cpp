/*
 * Turns a socket's bytes into HTTP/1.x requests and writes responses back. HttpRequestParser
 * buffers what Feed() gives it, drops blank lines before a request, finds the head's end without
 * rescanning finished lines, and has ParseHead() check the request line, the headers and
 * Content-Length into head_request_; it then waits until body_length_ bytes are buffered before
 * handing out the whole request. A failure is stored in failure_ and repeated by every later call.
 * HttpConnection loops over the parser: it runs the optional head check once per request, answers
 * "100 Continue", and reads the socket with the idle or the read deadline depending on the
 * parser's stage.
 */
#include "rest/rest_http.h"

#include <algorithm>
#include <chrono>

#include "net/socket_io.h"
#include "rtl/sysutils.h"

namespace norvane::rest {

namespace {

// The token characters of HTTP: letters, digits and the listed symbols.
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Empty is not a token; used for the method and for header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

// Only space and tab are trimmed, not CR or LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The end of the head (just past its empty line) in `buffer`, or npos. Lines end in CRLF
// or a bare LF. The search starts at `line_start`, the start of a line, and leaves it at the
// start of the first unfinished line when there is no end yet.
size_t HeadEnd(std::string_view buffer, size_t& line_start) {
  while (true) {
    const size_t lf = buffer.find('\n', line_start);
    // No full line left: line_start stays at the unfinished line, so the next call scans only from
    // there.
    if (lf == std::string_view::npos) return std::string_view::npos;
    const size_t length = lf - line_start;
    // For "GET / HTTP/1.1\r\n\r\n" the first line ends at 15; the next starts at 16 and is just
    // "\r", so 18, the whole buffer, is returned.
    if (length == 0 || (length == 1 && buffer[line_start] == '\r')) {
      // An empty line at offset 0 is not an end; Next() strips leading line ends before calling,
      // so the first line is never empty.
      if (line_start > 0) return lf + 1;
    }
    line_start = lf + 1;
  }
}

// Whether `buffer` holds nothing but the line ends that may come before a request line.
bool OnlyLineEnds(std::string_view buffer) {
  // An empty buffer counts too.
  return buffer.find_first_not_of("\r\n") == std::string_view::npos;
}

std::string HeadTooLong(size_t max_head_bytes) {
  return "the request's header is longer than " + std::to_string(max_head_bytes) + " bytes";
}

// Digits only, no sign or spaces; nineteen digits at most keep out * 10 within 64 bits.
bool ParseLength(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// -1 for anything that is not a hex digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The pointer goes into headers and stays valid only while headers is unchanged.
const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameTextAscii(n, name)) return &v;
  }
  return nullptr;
}

// "Connection: a" and "connection: b" give "a, b"; no such header gives an empty string.
std::string HttpRequest::HeaderList(std::string_view name) const {
  std::string out;
  for (const auto& [n, v] : headers) {
    if (!SameTextAscii(n, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool HttpRequest::KeepAlive() const {
  const std::string connection = HeaderList("Connection");
  bool close = false, keep_alive = false;
  size_t start = 0;
  // The <= makes the text after the last comma (or an empty list) be looked at once; the loop ends
  // when start passes the end.
  while (start <= connection.size()) {
    size_t comma = connection.find(',', start);
    if (comma == std::string::npos) comma = connection.size();
    const std::string_view option = Trim(std::string_view(connection).substr(start, comma - start));
    if (SameTextAscii(option, "close")) close = true;
    if (SameTextAscii(option, "keep-alive")) keep_alive = true;
    start = comma + 1;
  }
  // close wins over keep-alive; otherwise HTTP/1.1 persists by default and HTTP/1.0 only with
  // keep-alive.
  if (close) return false;
  return minor_version >= 1 || keep_alive;
}

HttpRequestParser::HttpRequestParser(const HttpLimits& limits)
    : max_head_bytes_(limits.max_head_bytes), max_body_bytes_(limits.max_body_bytes) {}

void HttpRequestParser::Feed(std::string_view bytes) {
  // After a failure the buffer was cleared and the stream is never read on, so new bytes are
  // dropped.
  if (!failed_) buffer_.append(bytes);
}

// failure_ is kept so that every later Next() and Stop() returns the same answer.
HttpParse HttpRequestParser::Fail(int status, std::string reason) {
  failed_ = true;
  buffer_.clear();
  failure_.kind = HttpParse::Kind::kMalformed;
  failure_.status = status;
  failure_.reason = std::move(reason);
  return failure_;
}

HttpRequestParser::Stage HttpRequestParser::stage() const {
  if (in_body_) return Stage::kBody;
  // A buffer of only CR/LF is idle, so blank lines between requests do not make a timeout count as
  // one inside a request.
  return OnlyLineEnds(buffer_) ? Stage::kIdle : Stage::kHead;
}

HttpParse HttpRequestParser::Stop(bool timed_out) const {
  if (failed_) return failure_;
  HttpParse out;
  switch (stage()) {
    case Stage::kIdle:
      return out;
    case Stage::kHead:
      out.status = timed_out ? 408 : 400;
      out.reason = timed_out ? "the request's header did not arrive in time"
                             : "the request ended inside its header";
      break;
    case Stage::kBody:
      out.status = timed_out ? 408 : 400;
      out.reason = timed_out ? "the request body did not arrive in time"
                             : "the request body ended after " + std::to_string(buffer_.size()) +
                                   " of " + std::to_string(body_length_) + " bytes";
      break;
  }
  out.kind = HttpParse::Kind::kMalformed;
  return out;
}

HttpParse HttpRequestParser::Next() {
  if (failed_) return failure_;
  if (!in_body_) {
    // Empty lines before a request line are tolerated.
    const size_t blank = std::min(buffer_.find_first_not_of("\r\n"), buffer_.size());
    if (blank > 0) {
      buffer_.erase(0, blank);
      // Dropped bytes still count in the request's consumed total.
      skipped_ += blank;
      // Erasing shifted the offsets, so the head search restarts from 0.
      head_scan_ = 0;
    }
    const size_t head_end = HeadEnd(buffer_, head_scan_);
    if (head_end == std::string::npos) {
      // No end yet but already over the limit: refused without waiting for more.
      if (buffer_.size() > max_head_bytes_) return Fail(431, HeadTooLong(max_head_bytes_));
      return {};
    }
    if (head_end > max_head_bytes_) return Fail(431, HeadTooLong(max_head_bytes_));
    // ParseHead reads buffer_, so it must run before the head is erased.
    if (!ParseHead(head_end)) return failure_;
    buffer_.erase(0, head_end);
    head_bytes_ = head_end;
    head_scan_ = 0;
    in_body_ = true;
    // 100-continue is honoured only for HTTP/1.1 and later and a non-empty body.
    if (body_length_ > 0 && head_request_.minor_version >= 1) {
      const std::string* expect = head_request_.Header("Expect");
      continue_due_ = expect != nullptr && SameTextAscii(*expect, "100-continue");
    }
  }
  // kContinue is given at most once, and not at all when the body came with the head.
  if (buffer_.size() < body_length_) {
    HttpParse out;
    if (continue_due_) {
      continue_due_ = false;
      out.kind = HttpParse::Kind::kContinue;
    }
    return out;
  }
  HttpParse out;
  out.kind = HttpParse::Kind::kRequest;
  out.request = std::move(head_request_);
  // Later pipelined bytes stay in buffer_ for the next call.
  out.request.body = buffer_.substr(0, static_cast<size_t>(body_length_));
  // E.g. 2 blank bytes, an 18-byte head and a 5-byte body give 25.
  out.consumed = skipped_ + head_bytes_ + static_cast<size_t>(body_length_);
  buffer_.erase(0, static_cast<size_t>(body_length_));
  // Every per-request field is reset so the next request starts clean.
  head_request_ = HttpRequest();
  in_body_ = false;
  continue_due_ = false;
  skipped_ = 0;
  head_bytes_ = 0;
  body_length_ = 0;
  return out;
}

bool HttpRequestParser::ParseHead(size_t head_end) {
  // The head, line by line.
  std::vector<std::string_view> lines;
  {
    const std::string_view head = std::string_view(buffer_).substr(0, head_end);
    size_t start = 0;
    // The head ends in '\n', so lf is never npos inside it.
    while (start < head.size()) {
      const size_t lf = head.find('\n', start);
      std::string_view line = head.substr(start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The only empty line in the head is its last, which is dropped here.
      if (!line.empty()) lines.push_back(line);
      start = lf + 1;
    }
  }
  // Returns false so that each check can end with return fail(...).
  auto fail = [this](int status, std::string reason) {
    Fail(status, std::move(reason));
    return false;
  };
  if (lines.empty()) return fail(400, "the request has no request line");
  HttpRequest req;
  {
    const std::string_view line = lines.front();
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two single spaces: a missing, doubled or extra space gives 400.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      return fail(400, "the request line is not METHOD TARGET VERSION");
    }
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(method)) return fail(400, "the request method is not a token");
    // Only a path is taken; an absolute URI or "*" is refused.
    if (target.empty() || target.front() != '/') {
      return fail(400, "the request target must be a path beginning with '/'");
    }
    for (char c : target) {
      // Space is refused as well as controls, being <= 0x20.
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
        return fail(400, "the request target holds a control character");
      }
    }
    // Exactly "HTTP/" plus digit, dot, digit, eight characters.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' ||
        version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9') {
      return fail(400, "the request line ends in no HTTP version");
    }
    // Any major version other than 1 gets 505; the minor digit is kept as sent.
    if (version[5] != '1') return fail(505, "only HTTP/1.0 and HTTP/1.1 are served");
    req.method = std::string(method);
    req.target = std::string(target);
    req.minor_version = version[7] - '0';
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Lines are never empty here, so front() is valid.
    if (line.front() == ' ' || line.front() == '\t') {
      return fail(400, "a header line is folded onto the next");
    }
    const size_t colon = line.find(':');
    // Whitespace before the colon makes the name fail the token check.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return fail(400, "a header line is not Name: value");
    }
    const std::string_view value = Trim(line.substr(colon + 1));
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        return fail(400, "a header value holds a control character");
      }
    }
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  // Any Transfer-Encoding header is refused, whatever its value.
  if (req.Header("Transfer-Encoding") != nullptr) {
    return fail(501, "transfer codings are not supported: send the body with Content-Length");
  }
  std::uint64_t length = 0;
  bool have_length = false;
  for (const auto& [name, value] : req.headers) {
    if (!SameTextAscii(name, "Content-Length")) continue;
    std::uint64_t n;
    // Repeats are allowed only with equal values: 5 and 5 pass, 5 and 6 give 400.
    if (!ParseLength(value, n) || (have_length && n != length)) {
      return fail(400, "the Content-Length is not one whole number");
    }
    length = n;
    have_length = true;
  }
  // Checked before any body is buffered; no Content-Length means a body of 0.
  if (length > max_body_bytes_) {
    return fail(413, "the request body of " + std::to_string(length) +
                         " bytes is longer than the largest the server reads (" +
                         std::to_string(max_body_bytes_) + " bytes)");
  }
  head_request_ = std::move(req);
  body_length_ = length;
  return true;
}

HttpRead HttpConnection::Next() {
  auto refused = [](HttpParse&& p) {
    HttpRead r;
    r.kind = HttpRead::Kind::kRefused;
    r.status = p.status;
    r.reason = std::move(p.reason);
    return r;
  };
  while (true) {
    HttpParse p = parser_.Next();
    // The check runs only while a body is still due, before "100 Continue" is sent and before more
    // of the body is read.
    if ((p.kind == HttpParse::Kind::kNeedMore || p.kind == HttpParse::Kind::kContinue) &&
        head_check_ && !head_checked_ && parser_.Head() != nullptr) {
      head_checked_ = true;
      if (std::optional<Refusal> no = head_check_(*parser_.Head())) {
        HttpRead r;
        r.kind = HttpRead::Kind::kRefused;
        r.status = no->first;
        r.reason = std::move(no->second);
        return r;
      }
    }
    switch (p.kind) {
      case HttpParse::Kind::kRequest: {
        // Re-armed so the next request's head is checked too.
        head_checked_ = false;
        HttpRead r;
        r.kind = HttpRead::Kind::kRequest;
        r.request = std::move(p.request);
        return r;
      }
      case HttpParse::Kind::kMalformed:
        return refused(std::move(p));
      case HttpParse::Kind::kContinue:
        // A failed send gives a default HttpRead, which is kClosed.
        if (!net::SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return {};
        continue;
      case HttpParse::Kind::kNeedMore:
        break;
    }
    const bool idle = parser_.stage() == HttpRequestParser::Stage::kIdle;
    char chunk[16384];
    const net::Received r = net::ReceiveSome(
        fd_, chunk, sizeof chunk, idle ? limits_.idle_timeout_ms : limits_.read_timeout_ms);
    if (r.kind == net::Received::Kind::kData) {
      parser_.Feed(std::string_view(chunk, r.bytes));
      continue;
    }
    // Closed, timed out or failed between requests ends the connection without a response.
    if (idle) {  // closed or quiet between requests
      HttpRead closed;
      // orderly is set only for a close, not a timeout or error, that net::PeerClosedFirst also
      // confirms.
      closed.orderly = r.kind == net::Received::Kind::kClosed && net::PeerClosedFirst(fd_);
      return closed;
    }
    // Inside a request a timeout gives 408, anything else 400.
    return refused(parser_.Stop(r.kind == net::Received::Kind::kTimeout));
  }
}

bool HttpConnection::Send(const HttpResponse& response) {
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  // Content-Length is always added from the body, so headers must not carry one.
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (response.close) head += "Connection: close\r\n";
  head += "\r\n";
  // The body goes from where it lies, after the head.
  return net::SendPieces(fd_, {head, response.body});
}

void HttpConnection::LingeringClose() {
  net::ShutdownSending(fd_);
  // Bounded in time and bytes: a client that keeps sending is cut off anyway.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t dropped = 0;
  char chunk[16384];
  // At most 1 MiB is dropped and for at most 2 seconds; a close, error or timeout ends it sooner.
  while (dropped < (size_t{1} << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const net::Received r =
        net::ReceiveSome(fd_, chunk, sizeof chunk, static_cast<int>(left.count()));
    if (r.kind != net::Received::Kind::kData) break;
    dropped += r.bytes;
  }
}

// Codes outside this list get "Unknown".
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
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two characters after it: a trailing "%" or "%4" is malformed.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a%2Fb" gives "a/b"; %00 yields a NUL byte.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace norvane::rest
