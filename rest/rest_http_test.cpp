// The HTTP request parser: streams of requests fed whole, in every two-piece split and
// byte by byte give the same requests; malformed input gives the same answer wherever the
// reads split; limits, "100 Continue" and a stream that stops inside a request. Then the
// connection that reads it from a socket (a socketpair) under deadlines.
#include "rest/rest_http.h"

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket_io.h"
#include "platform/sockets.h"

namespace norvane::rest {
namespace {

using Kind = HttpParse::Kind;

// The limits are small so that short inputs reach them: the 307-byte kBigHeader line passes the
// 256-byte head limit, and a Content-Length of 65 is one byte past the 64-byte body limit.
HttpLimits TestLimits() {
  HttpLimits l;
  l.max_head_bytes = 256;
  l.max_body_bytes = 64;
  return l;
}

// One line per result: a request with everything the parser took from it, or the answer to
// a malformed one.
std::string Describe(const HttpParse& p) {
  // A malformed result is written as its status and reason, e.g. "505 only HTTP/1.0 and HTTP/1.1
  // are served". Because it starts with a digit, the split test can tell a final malformed answer
  // from a request.
  if (p.kind == Kind::kMalformed) return std::to_string(p.status) + " " + p.reason;
  // ParseAll filters out kNeedMore and kContinue, so they never get here. Any other kind gives a
  // string that no expectation holds, which makes the comparison fail.
  if (p.kind != Kind::kRequest) return "unexpected kind";
  const HttpRequest& r = p.request;
  // The version is rebuilt from minor_version alone, so only HTTP/1.x requests are described;
  // other versions are refused as malformed.
  std::string out = r.method + " " + r.target + " HTTP/1." + std::to_string(r.minor_version);
  // Headers come out in arrival order with duplicates kept, so a case that repeats Content-Length
  // expects both lines.
  for (const auto& [name, value] : r.headers) out += " {" + name + ": " + value + "}";
  return out + " body=" + r.body;
}

// Every field but continues must match across all the ways a stream is split. continues is kept
// apart because whether 100 Continue is asked depends on whether the body had already arrived.
struct Outcome {
  std::vector<std::string> results;  // requests and a final malformed answer, in order
  // Sums p.consumed over requests and the final malformed result alike.
  size_t consumed = 0;               // bytes the requests said they took
  int continues = 0;                 // kContinue results
};

// Feeds the pieces one after another, taking every result after each.
Outcome ParseAll(const std::vector<std::string_view>& pieces) {
  HttpRequestParser parser(TestLimits());
  Outcome out;
  for (std::string_view piece : pieces) {
    parser.Feed(piece);
    // Next is drained until kNeedMore after every Feed, since one piece may complete several
    // pipelined requests or none.
    for (HttpParse p = parser.Next(); p.kind != Kind::kNeedMore; p = parser.Next()) {
      // A kContinue does not finish a request, so it is neither described nor counted in consumed;
      // the following Next goes on with the same request.
      if (p.kind == Kind::kContinue) {
        ++out.continues;
        continue;
      }
      out.consumed += p.consumed;
      out.results.push_back(Describe(p));
      // Draining stops at a malformed result, because the parser keeps giving that same answer and
      // would never report kNeedMore.
      if (p.kind == Kind::kMalformed) return out;
    }
  }
  return out;
}

struct StreamCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> expected;
};

// One header line of 7 + 300 = 307 bytes, larger than the whole 256-byte head limit on its own.
const std::string kBigHeader = "X-Big: " + std::string(300, 'x');

std::vector<StreamCase> Streams() {
  // In "a POST with its body" the length of 11 covers the 10-byte array plus the "\r", so the body
  // ends in "\r" and the leftover "\n" is an empty line skipped before the GET. A malformed answer
  // is always the last expected result, since ParseAll stops there.
  return {
      {"one GET",
       "GET /datasnap/rest/TServerMethods1/EchoString/a/b HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET /datasnap/rest/TServerMethods1/EchoString/a/b HTTP/1.1 {Host: x} body="}},
      {"bare line feeds, empty lines first, values trimmed",
       "\r\n\n\r\nGET /a?b=c HTTP/1.0\nA:  one \t\nb:two\n\n",
       {"GET /a?b=c HTTP/1.0 {A: one} {b: two} body="}},
      {"a POST with its body, then a GET",
       "POST /p HTTP/1.1\r\nContent-Length: 11\r\n\r\n[\"a\",\"bc\"]\r\nGET /q HTTP/1.1\r\n\r\n",
       {"POST /p HTTP/1.1 {Content-Length: 11} body=[\"a\",\"bc\"]\r", "GET /q HTTP/1.1 body="}},
      {"a body holding a head of its own",
       "PUT /p HTTP/1.1\r\ncontent-length: 21\r\n\r\nGET /x HTTP/1.1\r\n\r\n\r\n",
       {"PUT /p HTTP/1.1 {content-length: 21} body=GET /x HTTP/1.1\r\n\r\n\r\n"}},
      {"the same Content-Length twice, and Expect with the body already there",
       "POST /p HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\nContent-Length: "
       "2\r\n\r\nok",
       {"POST /p HTTP/1.1 {Content-Length: 2} {Expect: 100-continue} {Content-Length: 2} "
        "body=ok"}},
      {"a body at the limit",
       "POST /p HTTP/1.1\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'b'),
       {"POST /p HTTP/1.1 {Content-Length: 64} body=" + std::string(64, 'b')}},
      {"a good request, then a malformed one",
       "GET /a HTTP/1.1\r\n\r\nGARBAGE\r\n\r\n",
       {"GET /a HTTP/1.1 body=", "400 the request line is not METHOD TARGET VERSION"}},
      // Malformed requests and the answers they get.
      {"no version", "GARBAGE\r\n\r\n", {"400 the request line is not METHOD TARGET VERSION"}},
      {"two spaces",
       "GET  / HTTP/1.1\r\n\r\n",
       {"400 the request line is not METHOD TARGET VERSION"}},
      {"a method that is not a token",
       "G@T / HTTP/1.1\r\n\r\n",
       {"400 the request method is not a token"}},
      {"target not a path",
       "GET datasnap HTTP/1.1\r\n\r\n",
       {"400 the request target must be a path beginning with '/'"}},
      {"control character in the target",
       "GET /a\x01z HTTP/1.1\r\n\r\n",
       {"400 the request target holds a control character"}},
      {"lower-case version",
       "GET / http/1.1\r\n\r\n",
       {"400 the request line ends in no HTTP version"}},
      {"version with more digits",
       "GET / HTTP/1.10\r\n\r\n",
       {"400 the request line ends in no HTTP version"}},
      {"another HTTP version",
       "GET / HTTP/2.0\r\n\r\n",
       {"505 only HTTP/1.0 and HTTP/1.1 are served"}},
      {"folded header",
       "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n",
       {"400 a header line is folded onto the next"}},
      {"header without a colon",
       "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
       {"400 a header line is not Name: value"}},
      {"header name with a space",
       "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
       {"400 a header line is not Name: value"}},
      {"control character in a value",
       "GET / HTTP/1.1\r\nA: b\x01z\r\n\r\n",
       {"400 a header value holds a control character"}},
      {"transfer coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"501 transfer codings are not supported: send the body with Content-Length"}},
      {"length not a number",
       "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       {"400 the Content-Length is not one whole number"}},
      {"negative length",
       "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       {"400 the Content-Length is not one whole number"}},
      {"empty length",
       "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
       {"400 the Content-Length is not one whole number"}},
      {"length of 20 digits",
       "POST / HTTP/1.1\r\nContent-Length: 10000000000000000000\r\n\r\n",
       {"400 the Content-Length is not one whole number"}},
      {"two different lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {"400 the Content-Length is not one whole number"}},
      {"body over the limit, refused before it is sent",
       "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n",
       {"413 the request body of 65 bytes is longer than the largest the server reads (64 bytes)"}},
      {"head over the limit",
       "GET / HTTP/1.1\r\n" + kBigHeader + "\r\n\r\n",
       {"431 the request's header is longer than 256 bytes"}},
      {"head over the limit and not ended",
       "GET / HTTP/1.1\r\n" + kBigHeader,
       {"431 the request's header is longer than 256 bytes"}},
  };
}

// Each stream is parsed whole, then in two pieces split at every offset, then one byte per Feed.
// Every way must give the same results and the same consumed total.
TEST(HttpRequestParser, EveryStreamGivesTheSameResultsWhereverTheReadsSplit) {
  for (const StreamCase& c : Streams()) {
    SCOPED_TRACE(c.name);
    const std::string_view bytes = c.bytes;
    const Outcome whole = ParseAll({bytes});
    ASSERT_EQ(whole.results, c.expected);
    // The requests account for every byte of a stream that ends with one.
    if (std::isdigit(static_cast<unsigned char>(c.expected.back().front())) == 0) {
      EXPECT_EQ(whole.consumed, bytes.size());
    }
    // split runs up to bytes.size() inclusive, so a case with an empty first piece and one with an
    // empty second piece are both fed.
    for (size_t split = 0; split <= bytes.size(); ++split) {
      const Outcome two = ParseAll({bytes.substr(0, split), bytes.substr(split)});
      ASSERT_EQ(two.results, c.expected) << "split at " << split;
      ASSERT_EQ(two.consumed, whole.consumed) << "split at " << split;
    }
    std::vector<std::string_view> one_by_one;
    // The one-byte views point into c.bytes, which outlives the loop.
    for (size_t i = 0; i < bytes.size(); ++i) one_by_one.push_back(bytes.substr(i, 1));
    const Outcome bytewise = ParseAll(one_by_one);
    EXPECT_EQ(bytewise.results, c.expected) << "byte by byte";
    EXPECT_EQ(bytewise.consumed, whole.consumed) << "byte by byte";
  }
}

// Three pieces go in at once: a POST preceded by an empty line, a GET, and the start of a third
// request, which must leave the parser waiting.
TEST(HttpRequestParser, EachRequestSaysHowManyBytesItTook) {
  const std::string first = "\r\nPOST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second = "GET /b HTTP/1.1\r\n\r\n";
  const std::string partial = "GET /c HT";
  HttpRequestParser parser(TestLimits());
  parser.Feed(first + second + partial);
  HttpParse p = parser.Next();
  ASSERT_EQ(p.kind, Kind::kRequest) << p.reason;
  // first.size() includes the leading "\r\n", so empty lines before a request are charged to that
  // request's consumed.
  EXPECT_EQ(p.consumed, first.size());
  p = parser.Next();
  ASSERT_EQ(p.kind, Kind::kRequest) << p.reason;
  EXPECT_EQ(p.consumed, second.size());
  EXPECT_EQ(parser.Next().kind, Kind::kNeedMore);
  // The stage is kHead rather than kIdle because bytes of the next request have already arrived.
  EXPECT_EQ(parser.stage(), HttpRequestParser::Stage::kHead);
}

// Once the parser has refused a request, every later answer is that refusal: a well-formed GET fed
// afterwards and Stop both still give 505.
TEST(HttpRequestParser, AMalformedRequestStaysTheAnswer) {
  HttpRequestParser parser(TestLimits());
  parser.Feed("GET / HTTP/3.0\r\n\r\n");
  EXPECT_EQ(parser.Next().status, 505);
  parser.Feed("GET / HTTP/1.1\r\n\r\n");
  const HttpParse again = parser.Next();
  EXPECT_EQ(again.kind, Kind::kMalformed);
  EXPECT_EQ(again.status, 505);
  EXPECT_EQ(parser.Stop(false).status, 505);
}

// The Expect value matches case-insensitively ("100-Continue"). It is honoured only for HTTP/1.1,
// only for 100-continue, and only when the body is not empty.
TEST(HttpRequestParser, ContinueIsAskedOnlyWhileTheBodyIsMissing) {
  const struct {
    const char* name;
    std::string head;
    std::string body;
    bool expect_continue;  // when the head arrives alone
  } cases[] = {
      {"HTTP/1.1 with Expect",
       "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", "abc", true},
      {"HTTP/1.0 with Expect",
       "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "abc", false},
      {"no body", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", "",
       false},
      {"another expectation", "POST / HTTP/1.1\r\nExpect: other\r\nContent-Length: 3\r\n\r\n",
       "abc", false},
      {"no Expect", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequestParser parser(TestLimits());
    parser.Feed(c.head);
    // Giving kContinue moves the parser into kBody before any body byte has arrived.
    if (c.expect_continue) {
      EXPECT_EQ(parser.Next().kind, Kind::kContinue);
      EXPECT_EQ(parser.stage(), HttpRequestParser::Stage::kBody);
    }
    if (!c.body.empty()) {
      // Without the body Next must wait. In the Expect case this is the second Next, so kContinue
      // is given only once.
      EXPECT_EQ(parser.Next().kind, Kind::kNeedMore);
      parser.Feed(c.body);
    }
    const HttpParse p = parser.Next();
    ASSERT_EQ(p.kind, Kind::kRequest);
    EXPECT_EQ(p.request.body, c.body);
    // With the body there at once there is nothing to wait for.
    EXPECT_EQ(ParseAll({c.head + c.body}).continues, 0);
  }
}

// Stop answers by stage. kIdle gives kNeedMore with no status, whether closed or quiet. kHead
// gives 400 when closed and 408 when timed out. kBody gives 400 with the bytes received against
// the length, or 408.
TEST(HttpRequestParser, AStreamThatStopsInsideARequestIsAnsweredByWhereItStopped) {
  const struct {
    const char* name;
    std::string bytes;
    HttpRequestParser::Stage stage;
    bool timed_out;
    Kind kind;
    int status;
    std::string reason;
  } cases[] = {
      {"nothing yet", "", HttpRequestParser::Stage::kIdle, false, Kind::kNeedMore, 0, ""},
      {"only empty lines", "\r\n\r\n", HttpRequestParser::Stage::kIdle, true, Kind::kNeedMore, 0,
       ""},
      {"closed in the head", "GET / HT", HttpRequestParser::Stage::kHead, false, Kind::kMalformed,
       400, "the request ended inside its header"},
      {"quiet in the head", "GET / HTTP/1.1\r\n", HttpRequestParser::Stage::kHead, true,
       Kind::kMalformed, 408, "the request's header did not arrive in time"},
      {"closed in the body", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n[\"abc",
       HttpRequestParser::Stage::kBody, false, Kind::kMalformed, 400,
       "the request body ended after 5 of 100 bytes"},
      {"quiet in the body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n",
       HttpRequestParser::Stage::kBody, true, Kind::kMalformed, 408,
       "the request body did not arrive in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpLimits limits = TestLimits();
    // Raised to 100 so that "Content-Length: 100" is within the limit. The 5 bytes `["abc` then
    // give "5 of 100".
    limits.max_body_bytes = 100;
    HttpRequestParser parser(limits);
    parser.Feed(c.bytes);
    // Every case stops partway through or before a request, so Next has to ask for more before
    // Stop is called.
    EXPECT_EQ(parser.Next().kind, Kind::kNeedMore);
    EXPECT_EQ(parser.stage(), c.stage);
    const HttpParse p = parser.Stop(c.timed_out);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.reason, c.reason);
  }
}

// An HTTP/1.1 request keeps the connection unless a Connection header lists close (any case, in a
// comma list, in any of several lines). An HTTP/1.0 request keeps it only with keep-alive.
TEST(HttpRequest, HeadersAndKeepAlive) {
  const struct {
    const char* name;
    std::string bytes;
    bool keep_alive;
  } cases[] = {
      {"HTTP/1.1 keeps by default", "GET / HTTP/1.1\r\n\r\n", true},
      {"HTTP/1.1 with close", "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
      {"close in a list over two lines",
       "GET / HTTP/1.1\r\nConnection: upgrade\r\nconnection: foo, close\r\n\r\n", false},
      {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequestParser parser(TestLimits());
    parser.Feed(c.bytes);
    const HttpParse p = parser.Next();
    ASSERT_EQ(p.kind, Kind::kRequest) << p.reason;
    EXPECT_EQ(p.request.KeepAlive(), c.keep_alive);
  }
  HttpRequestParser parser(TestLimits());
  // Header looks a name up case-insensitively and gives the first match ("a"). HeaderList joins
  // all the values of that name in order with ", ", leaving out other headers.
  parser.Feed("GET / HTTP/1.1\r\nAccept: a\r\nX: 1\r\naccept: b\r\n\r\n");
  const HttpRequest r = parser.Next().request;
  ASSERT_NE(r.Header("ACCEPT"), nullptr);
  EXPECT_EQ(*r.Header("ACCEPT"), "a");
  EXPECT_EQ(r.HeaderList("Accept"), "a, b");
  EXPECT_EQ(r.Header("Missing"), nullptr);
}

// ----- the connection: the parser over a socket, with deadlines ------------------------------

class HttpConnectionTest : public testing::Test {
 protected:
  // fds_[0] is the client's end; fds_[1] is given to the HttpConnection under test.
  void SetUp() override { ASSERT_TRUE(platform::SocketPair(fds_)); }
  void TearDown() override {
    for (int fd : fds_) platform::CloseSocket(fd);
  }
  int client() const { return fds_[0]; }
  // Timeouts default to 5000 ms so that only the stall test, which passes 50 ms, runs into them.
  HttpConnection Connection(int read_timeout_ms = 5000, int idle_timeout_ms = 5000) {
    HttpLimits limits = TestLimits();
    limits.read_timeout_ms = read_timeout_ms;
    limits.idle_timeout_ms = idle_timeout_ms;
    return HttpConnection(fds_[1], limits);
  }
  // What the server sent, up to `size` bytes or until it stops sending for a while.
  std::string ClientReads(size_t size) {
    std::string got;
    char buf[256];
    // Stops at `size` bytes, or at the first ReceiveSome that returns anything but data within
    // 5000 ms. A short reply comes back as far as it arrived instead of blocking.
    while (got.size() < size) {
      const net::Received r = net::ReceiveSome(client(), buf, sizeof buf, 5000);
      if (r.kind != net::Received::Kind::kData) break;
      got.append(buf, r.bytes);
    }
    return got;
  }

 private:
  // -1 until SetUp fills them with the pair.
  int fds_[2] = {-1, -1};
};

// The 100 Continue must come from the connection itself: the client reads it before it sends the
// body.
TEST_F(HttpConnectionTest, AnswersContinueBeforeTheBodyIsSent) {
  HttpConnection connection = Connection();
  ASSERT_TRUE(net::SendAll(
      client(), "POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // Next blocks until the body arrives, so it runs on another thread. read.get() joins it while
  // `connection` is still alive.
  std::future<HttpRead> read = std::async(std::launch::async, [&] { return connection.Next(); });
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(ClientReads(interim.size()), interim);
  ASSERT_TRUE(net::SendAll(client(), "abc"));
  const HttpRead r = read.get();
  ASSERT_EQ(r.kind, HttpRead::Kind::kRequest);
  EXPECT_EQ(r.request.body, "abc");
}

TEST_F(HttpConnectionTest, StallsAndClosesAreAnsweredByWhereTheRequestStood) {
  const struct {
    const char* name;
    std::string bytes;
    bool close;  // the client closes its side; otherwise it goes quiet
    HttpRead::Kind kind;
    int status;
    std::string reason;
  } cases[] = {
      {"quiet between requests", "", false, HttpRead::Kind::kClosed, 0, ""},
      {"gone between requests", "\r\n", true, HttpRead::Kind::kClosed, 0, ""},
      {"quiet inside the head", "GET / HTTP/1.1\r\n", false, HttpRead::Kind::kRefused, 408,
       "the request's header did not arrive in time"},
      {"gone inside the body", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabcd", true,
       HttpRead::Kind::kRefused, 400, "the request body ended after 4 of 9 bytes"},
      {"malformed", "GET / HTTP/2.0\r\n\r\n", false, HttpRead::Kind::kRefused, 505,
       "only HTTP/1.0 and HTTP/1.1 are served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh socketpair, since an earlier case may have shut down the client's
    // write side or left bytes unread.
    TearDown();
    SetUp();
    // 50 ms deadlines keep the quiet cases short. Between requests, a quiet or gone client ends in
    // kClosed with no status, so no answer is written.
    HttpConnection connection = Connection(50, 50);
    ASSERT_TRUE(net::SendAll(client(), c.bytes));
    // Shutting down only the write side ends the stream the server reads, while the client could
    // still read an answer.
    if (c.close) platform::Shutdown(client(), platform::Shut::kWrite);
    const HttpRead r = connection.Next();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
  }
}

// Both requests arrive in one send and Next gives them one at a time. The written response gets
// the reason phrase, the given headers, a Content-Length of 4 from the body, and Connection: close
// from `close`.
TEST_F(HttpConnectionTest, ServesPipelinedRequestsAndWritesResponses) {
  HttpConnection connection = Connection();
  ASSERT_TRUE(net::SendAll(client(), "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(connection.Next().request.target, "/a");
  EXPECT_EQ(connection.Next().request.target, "/b");
  HttpResponse response;
  response.status = 404;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body = "none";
  response.close = true;
  ASSERT_TRUE(connection.Send(response));
  const std::string expected =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\nnone";
  EXPECT_EQ(ClientReads(expected.size()), expected);
}

}  // namespace
}  // namespace norvane::rest
