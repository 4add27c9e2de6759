// Loopback tests of the REST service: a real TServerContainer1 with its HTTP service on a
// port the system chooses, spoken to over raw sockets. Each test has its own program
// folder, which is also the working directory, holding a demo database and the two
// settings files naming it.
//
// Synchronisation is by the protocol itself (a request's response, the end of a
// connection) and, where only the server's own bookkeeping can tell, by bounded polling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/order_text.h"
#include "console_seam/recording_console.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "dataset/backend.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "json/json.h"
#include "rest/rest_service.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"
#include "rtl/ustring.h"
#include "test_support/eventually.h"
#include "test_support/held_port.h"
#include "test_support/host_credentials.h"
#include "test_support/program_folder.h"
#include "test_support/socket_peer.h"
#include "test_support/sqlite_exec.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::Eventually;

std::string Base64(std::string_view bytes) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

std::string JsonString(std::string_view utf8) {
  std::string out;
  json::AppendString(out, utf8);
  return out;
}

// ----- a raw HTTP connection ----------------------------------------------------------

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  json::Value Json() const { return json::Parse(body); }
  // The "result" array's members.
  std::vector<json::Value> Result() const {
    const json::Value doc = Json();
    const json::Value* r = doc.Find("result");
    return r != nullptr ? r->items : std::vector<json::Value>{};
  }
  std::string Error() const {
    const json::Value doc = Json();
    const json::Value* e = doc.Find("error");
    return e != nullptr ? e->text : "<no error member>";
  }
  // The session id of the Pragma header.
  std::string Session() const {
    const std::string pragma = Header("pragma");
    const size_t at = pragma.find("dssession=");
    if (at == std::string::npos) return {};
    const size_t end = pragma.find(',', at);
    return pragma.substr(at + 10, end == std::string::npos ? end : end - at - 10);
  }
};

// A connection that reads HTTP responses off what it receives.
class Http : public test_support::SocketPeer {
 public:
  explicit Http(uint16_t port, bool ipv6 = false) : SocketPeer(port, ipv6 ? "::1" : "127.0.0.1") {}

  // The next response; nullopt when the connection ended first.
  std::optional<Reply> Read() {
    std::string& received = buffer();
    size_t head_end;
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive()) return std::nullopt;
    }
    Reply r;
    std::string head = received.substr(0, head_end);
    received.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.rfind("HTTP/1.1 ", 0) != 0) {
      ADD_FAILURE() << "not a status line: " << status_line;
      return std::nullopt;
    }
    r.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const size_t length = std::stoul(r.Header("content-length"));
    while (received.size() < length) {
      if (!Receive()) return std::nullopt;
    }
    r.body = received.substr(0, length);
    received.erase(0, length);
    return r;
  }

  // Whether the server ends the connection (in time) without sending anything more.
  bool Closed() { return WaitClosed(); }

 private:
  bool Receive() { return SocketPeer::Receive().kind == net::Received::Kind::kData; }
};

struct Request {
  std::string method = "GET";
  std::string path;  // after /datasnap/rest/TServerMethods1/
  std::string body;
  std::string session;                       // sent as Pragma when not empty
  std::optional<std::string> authorization;  // default: Basic joe:secret
  std::string extra_headers;

  std::string Bytes() const {
    std::string out =
        method + " /datasnap/rest/TServerMethods1/" + path + " HTTP/1.1\r\nHost: localhost\r\n";
    out += "Authorization: " + authorization.value_or("Basic " + Base64("joe:secret")) + "\r\n";
    if (authorization && authorization->empty()) out = out.substr(0, out.rfind("Authorization:"));
    if (!session.empty()) out += "Pragma: dssession=" + session + "\r\n";
    if (method != "GET") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + extra_headers + "\r\n" + body;
  }
};

Request GetRequest(std::string path) {
  Request r;
  r.path = std::move(path);
  return r;
}
Request WithSession(Request r, std::string session) {
  r.session = std::move(session);
  return r;
}

// ----- the fixture --------------------------------------------------------------------

// The order text the mobile application sends: one item, the given discount.
std::string OrderText(const std::string& desconto) {
  client::OrderText order;
  order.desconto = desconto;
  order.valor_total = "5,00";
  return order.Utf8Text();
}

const std::string kOk =
    "OK - Fa\xC3\xA7"
    "a o sincronismo novamente";
constexpr uint64_t kBodyLimit = 64 * 1024;

class RestTest : public test_support::DemoProgramFolderTest {
 protected:
  RestTest() : DemoProgramFolderTest("norvane-rest") {}
  void TearDown() override {
    host_.reset();
    DemoProgramFolderTest::TearDown();
  }

  // The host credentials joe / secret, with a small limit on bodies.
  static ServerSettings Settings() {
    ServerSettings s = test_support::JoeSecretCredentials();
    s.max_message_bytes = kBodyLimit;
    return s;
  }

  // The host with its REST service on a free port.
  void StartHost(ServerSettings settings = Settings()) {
    host_ = std::make_unique<TServerContainer1>(HostOptions{dir_.string(), &console_, settings});
    host_->DSTCPServerTransport1.Port = 0;
    host_->HTTPService1.Active = true;
    host_->HTTPService1.Port = 0;
    host_->DSServer1.Start();
    ASSERT_TRUE(host_->DSServer1.Started());
    port_ = host_->HttpListeningPort();
    ASSERT_NE(port_, 0);
  }

  // One request on a connection of its own.
  Reply Call(const Request& request) {
    Http h(port_);
    EXPECT_TRUE(h.connected());
    EXPECT_TRUE(h.Send(request.Bytes()));
    std::optional<Reply> r = h.Read();
    EXPECT_TRUE(r.has_value()) << "no response to " << request.Bytes().substr(0, 200);
    return r.value_or(Reply{});
  }
  Reply Get(const std::string& path, const std::string& session = "") {
    Request r;
    r.path = path;
    r.session = session;
    return Call(r);
  }
  Reply Post(const std::string& path, const std::string& body, const std::string& session = "") {
    Request r;
    r.method = "POST";
    r.path = path;
    r.body = body;
    r.session = session;
    return Call(r);
  }

  void ExpectEchoWorks() {
    const Reply r = Get("EchoString/a/b");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"result\":[" + JsonString(kOk) + "]}");
  }

  std::string Scalar(const std::string& sql) { return test_support::Scalar(db_, sql); }
  int64_t Count(const std::string& table_where) {
    return std::stoll(Scalar("SELECT COUNT(*) FROM " + table_where));
  }

  RecordingConsole console_;
  std::unique_ptr<TServerContainer1> host_;
  uint16_t port_ = 0;
};

// The index of a column in a packet's JSON form.
size_t ColumnIndex(const json::Value& packet, const std::string& name) {
  const auto& columns = packet.Find("columns")->items;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].Find("name")->text == name) return i;
  }
  ADD_FAILURE() << "no column " << name;
  return 0;
}

// ----- calls ------------------------------------------------------------------------------

TEST_F(RestTest, EchoStringAnswersAGetWithItsResultAndASession) {
  StartHost();
  const char* paths[] = {
      "EchoString/a/b",
      "echostring/ol%C3%A1%20mundo/%2F",  // names without regard to case; encoded parameters
      "ECHOSTRING//?ignored=1",           // empty texts; the query is not a parameter
  };
  std::set<std::string> sessions;
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const Reply r = Get(path);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r.body, "{\"result\":[" + JsonString(kOk) + "]}");
    const std::string id = r.Session();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(r.Header("pragma"), "dssession=" + id + ",dssessionexpires=1200000");
    sessions.insert(id);
  }
  EXPECT_EQ(sessions.size(), 3u) << "a request without a session gets a new one";
  EXPECT_EQ(host_->HttpSessions(), 3u);
  EXPECT_EQ(Utf8(console_.Label(ConsoleLabel::Label2)), "Conectado") << "the creation routine ran";

  // The same service on the IPv6 loopback, where the system has one.
  Http v6(port_, true);
  if (v6.connected()) {
    ASSERT_TRUE(v6.Send(GetRequest("EchoString/x/y").Bytes()));
    const std::optional<Reply> r = v6.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(RestTest, ReverseStringRecordsAnOrderSentInThePostBody) {
  StartHost();
  const int64_t sales = Count("Venda");
  const Reply ok = Post("ReverseString", "[" + JsonString(OrderText("0,00")) + "]");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::vector<json::Value> result = ok.Result();
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].text, Utf8(console_.LogPane() + u"\r\rEnviado com sucesso!"));
  EXPECT_EQ(Count("Venda"), sales + 1);

  // An exception of the method: 500 with its message; the session stays usable.
  const Reply bad = Post("ReverseString", "[" + JsonString(OrderText("1.5x")) + "]", ok.Session());
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"error":"'1.5x' is not a valid floating point value"})");
  EXPECT_EQ(bad.Session(), ok.Session());
  EXPECT_EQ(Count("Venda"), sales + 1);

  // Path parameters first, the body's after them; numbers for a floating-point input.
  const Reply mixed = Post("AtualizarBD/x", "[2.5]", ok.Session());
  EXPECT_EQ(mixed.status, 200) << mixed.body;
  EXPECT_EQ(mixed.body, "{\"result\":[" + JsonString(kOk) + "]}");
  // A procedure: no outputs.
  const Reply procedure = Post("Timer1Timer", "", ok.Session());
  EXPECT_EQ(procedure.status, 200) << procedure.body;
  EXPECT_EQ(procedure.body, R"({"result":[]})");
  EXPECT_EQ(host_->HttpSessions(), 1u);
}

// An order whose response was lost is sent again, on a new connection and even in the same
// session: the first answer, and one sale. A next request on the connection that carried
// an answer, or its orderly close, shows the answer arrived: the same text is then a new
// order.
TEST_F(RestTest, AnOrderSentAgainAfterALostResponseGetsTheFirstAnswerAndIsStoredOnce) {
  StartHost();
  const int64_t sales = Count("Venda");
  Request order;
  order.method = "POST";
  order.path = "ReverseString";
  order.body = "[" + JsonString(OrderText("0,00")) + "]";
  std::optional<Reply> first;
  {
    Http h(port_);
    ASSERT_TRUE(h.Send(order.Bytes()));
    first = h.Read();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    h.Reset();  // the response never reached the phone's application
  }
  const std::string session = first->Session();
  order.session = session;
  {
    Http h(port_);
    ASSERT_TRUE(h.Send(order.Bytes()));
    const std::optional<Reply> again = h.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, first->body) << "the first answer";
    EXPECT_EQ(Count("Venda"), sales + 1) << "one sale";
    EXPECT_EQ(Utf8(console_.LogPane()), "Pedido repetido: resposta anterior reenviada\r\n");
    // The next request on this connection: the answer arrived.
    ASSERT_TRUE(h.Send(WithSession(GetRequest("EchoString/a/b"), session).Bytes()));
    ASSERT_TRUE(h.Read());
  }
  {
    Http h(port_);
    ASSERT_TRUE(h.Send(order.Bytes()));
    const std::optional<Reply> second = h.Read();
    ASSERT_TRUE(second);
    EXPECT_NE(second->body, first->body) << "a new order";
    EXPECT_EQ(Count("Venda"), sales + 2);
    h.Close();  // in order, after reading the response
  }
  EXPECT_TRUE(Eventually([&] { return Count("NorvaneReenvio WHERE Recebida = 1") == 2; }))
      << "the orderly close marks the last answer received";
  const Reply third = Call(order);
  EXPECT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(Count("Venda"), sales + 3);
}

TEST_F(RestTest, WrongOrMissingCredentialsAreRefusedAndNothingRuns) {
  StartHost();
  const int64_t sales = Count("Venda");
  const struct {
    const char* what;
    std::string authorization;  // empty: none
  } attempts[] = {
      {"no credentials", ""},
      {"wrong password", "Basic " + Base64("joe:Secret")},
      {"wrong user", "Basic " + Base64("ann:secret")},
      {"no colon", "Basic " + Base64("joesecret")},
      {"not base64", "Basic !!!!"},
      {"another scheme", "Bearer " + Base64("joe:secret")},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.what);
    Request r;
    r.method = "POST";
    r.path = "ReverseString";
    r.body = "[" + JsonString(OrderText("0,00")) + "]";
    r.authorization = a.authorization;
    const Reply reply = Call(r);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.Header("www-authenticate"), "Basic realm=\"Norvane\"");
    EXPECT_EQ(reply.Error(), rest::kRejectedCredentials);
    EXPECT_EQ(reply.Header("pragma"), "");
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
  // Unknown methods are not told apart from known ones before authentication.
  Request unknown;
  unknown.path = "NoSuchMethod";
  unknown.authorization = "";
  EXPECT_EQ(Call(unknown).status, 401);

  EXPECT_EQ(Count("Venda"), sales) << "no order was recorded";
  EXPECT_EQ(host_->HttpSessions(), 0u);
  EXPECT_FALSE(console_.LabelWritten(ConsoleLabel::Label2)) << "no instance was created";
  ExpectEchoWorks();
}

// Credentials are checked from the head: a body announced by a client that has not proved
// who it is is never read, whatever its size; the answer comes at once and the connection
// closes (the rest of the body is not waited for).
TEST_F(RestTest, ABodyWithoutValidCredentialsIsRefusedBeforeItIsRead) {
  ServerSettings settings = Settings();
  settings.max_message_bytes = 64 << 20;  // the body announced is within the limit
  StartHost(settings);
  const int64_t sales = Count("Venda");
  const struct {
    const char* what;
    std::string headers;
  } cases[] = {
      {"wrong password", "Authorization: Basic " + Base64("joe:Secret") + "\r\n"},
      {"no credentials", ""},
      {"waiting for 100 Continue",
       "Authorization: Basic " + Base64("ann:secret") + "\r\nExpect: 100-continue\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Http h(port_);
    // 60 MiB announced, 1 KiB of it sent: the service must answer without the rest.
    ASSERT_TRUE(
        h.Send("POST /datasnap/rest/TServerMethods1/ReverseString HTTP/1.1\r\n"
               "Host: localhost\r\n" +
               k.headers + "Content-Length: " + std::to_string(60 << 20) + "\r\n\r\n" +
               std::string(1024, '[')));
    const std::optional<Reply> reply = h.Read();
    ASSERT_TRUE(reply) << "no answer before the body";
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->Header("www-authenticate"), "Basic realm=\"Norvane\"");
    EXPECT_EQ(reply->Header("connection"), "close");
    EXPECT_TRUE(h.Closed()) << "the connection stays open for the body";
  }
  EXPECT_EQ(Count("Venda"), sales);
  EXPECT_EQ(host_->HttpSessions(), 0u);
  // With valid credentials a body is read as always.
  ExpectEchoWorks();
}

// Failed logins over REST hold the client's address back as they do for sessions.
TEST_F(RestTest, FailedLoginsHoldTheAddressBack) {
  ServerSettings settings = Settings();
  settings.login_failures_before_delay = 1;
  settings.login_delay_max_seconds = 1;
  StartHost(settings);
  Request wrong;
  wrong.path = "EchoString/a/b";
  wrong.authorization = "Basic " + Base64("joe:Secret");
  EXPECT_EQ(Call(wrong).status, 401);
  const Reply held = Get("EchoString/a/b");  // the right password, held back
  EXPECT_EQ(held.status, 401);
  EXPECT_EQ(held.Error(), rest::kRejectedCredentials);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ExpectEchoWorks();
}

TEST_F(RestTest, WithoutCredentialsEveryRequestIsRefused) {
  ServerSettings none;
  StartHost(none);
  const Reply r = Get("EchoString/a/b");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Error(), rest::kNoCredentials);
  EXPECT_EQ(host_->HttpSessions(), 0u);
}

// ----- sessions -----------------------------------------------------------------------------

TEST_F(RestTest, ASessionKeepsItsInstanceSoProductsPageAcrossRequests) {
  StartHost();
  const int64_t all = Count("Cad_Prod");
  const int64_t active = Count("Cad_Prod WHERE Status LIKE 'Ativo'");
  ASSERT_LT(active, all) << "the demo data needs inactive products for this test";
  ASSERT_GT(active, 3);

  // EchoString leaves the active products in the session's product query object.
  const std::string session = Get("EchoString/a/b").Session();
  ASSERT_FALSE(session.empty());
  std::set<int64_t> codes;
  size_t width = 0;
  for (int page = 0; page < 100; ++page) {
    // The first page asks for the column descriptions; later ones get them too.
    const Reply r =
        Get("AS_GetRecords/dspProduto/3/" + std::string(page == 0 ? "1" : "0") + "/", session);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Session(), session);
    const std::vector<json::Value> result = r.Result();
    ASSERT_EQ(result.size(), 4u) << "packet, RecsOut, ParamReader, OwnerDataStream";
    const json::Value& packet = result[0];
    const auto& rows = packet.Find("rows")->items;
    width = packet.Find("columns")->items.size();
    EXPECT_EQ(result[1].text, std::to_string(rows.size()));
    const size_t indice = ColumnIndex(packet, "Indice");
    for (const json::Value& row : rows) {
      ASSERT_EQ(row.items.size(), width);
      EXPECT_TRUE(codes.insert(std::stoll(row.items[indice].text)).second) << "a row sent twice";
    }
    if (rows.size() < 3) break;
  }
  EXPECT_GT(width, 10u);
  EXPECT_EQ(static_cast<int64_t>(codes.size()), active);

  // Another session's product query object holds the whole table.
  const Reply fresh = Get("AS_GetRecords/dspProduto/-1/1/");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_NE(fresh.Session(), session);
  EXPECT_EQ(fresh.Result().at(1).text, std::to_string(all));
  EXPECT_EQ(host_->HttpSessions(), 2u);

  // A session the server does not know is refused, not replaced.
  const Reply unknown = Get("EchoString/a/b", std::string(32, '0'));
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.Error(), rest::kUnknownSession);
  EXPECT_EQ(host_->HttpSessions(), 2u);
}

TEST_F(RestTest, CallsOfOneSessionRunOneAtATime) {
  StartHost();
  const int64_t all = Count("Cad_Prod");
  const std::string session = Get("AS_GetRecords/dspProduto/0/1/").Session();
  // Two clients page one row at a time through the same session's provider at once, as
  // many requests between them as there are rows: every row arrives exactly once.
  std::mutex mutex;
  std::multiset<std::string> rows;
  std::atomic<int64_t> tickets{0};
  std::atomic<int> failures{0};
  auto client = [&] {
    Http h(port_);
    while (tickets.fetch_add(1) < all) {
      const std::optional<Reply> reply =
          h.Send(WithSession(GetRequest("AS_GetRecords/dspProduto/1/0/"), session).Bytes())
              ? h.Read()
              : std::nullopt;
      if (!reply || reply->status != 200) {
        ++failures;
        return;
      }
      const json::Value packet = reply->Result().at(0);
      std::lock_guard lock(mutex);
      for (const json::Value& row : packet.Find("rows")->items) rows.insert(json::Write(row));
    }
  };
  std::thread a(client), b(client);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(static_cast<int64_t>(rows.size()), all);
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), rows.size())
      << "a row sent twice";
}

TEST_F(RestTest, SessionsExpireWhenQuietAndStoppingTheHostEndsThemAll) {
  ServerSettings settings = Settings();
  settings.http_session_timeout_seconds = 1;
  StartHost(settings);
  const Reply first = Get("EchoString/a/b");
  EXPECT_EQ(first.Header("pragma"), "dssession=" + first.Session() + ",dssessionexpires=1000");
  EXPECT_EQ(host_->HttpSessions(), 1u);
  ASSERT_TRUE(Eventually([&] { return host_->HttpSessions() == 0; }));
  EXPECT_EQ(Get("EchoString/a/b", first.Session()).status, 403);

  Get("EchoString/a/b");
  Get("EchoString/a/b");
  host_->DSServer1.Stop();
  EXPECT_EQ(host_->HttpSessions(), 0u);
  EXPECT_EQ(host_->HttpListeningPort(), 0);
  Http refused(port_);
  EXPECT_FALSE(refused.connected());
  // And it starts again with the host.
  host_->DSServer1.Start();
  port_ = host_->HttpListeningPort();
  ExpectEchoWorks();
}

// The sessions of a user are bounded: a new one takes the place of the idle one used
// longest ago, so that requests without a session header cannot pile sessions up.
TEST_F(RestTest, ANewSessionAtTheCapEndsTheIdleOneUsedLongestAgo) {
  ServerSettings settings = Settings();
  settings.http_max_sessions_per_user = 2;
  StartHost(settings);
  const std::string first = Get("EchoString/a/b").Session();
  const std::string second = Get("EchoString/a/b").Session();
  EXPECT_EQ(Get("EchoString/a/b", first).status, 200);  // the first is now the more recent
  const std::string third = Get("EchoString/a/b").Session();
  EXPECT_EQ(host_->HttpSessions(), 2u);
  EXPECT_EQ(Get("EchoString/a/b", second).status, 403) << "the least recently used went";
  EXPECT_EQ(Get("EchoString/a/b", first).status, 200);
  EXPECT_EQ(Get("EchoString/a/b", third).status, 200);
  for (int i = 0; i < 20; ++i) ExpectEchoWorks();
  EXPECT_EQ(host_->HttpSessions(), 2u);
}

// A session made by a request without a session header lives the short unused timeout
// unless a later request names it; then it lives the full timeout.
TEST_F(RestTest, ASessionNeverNamedAgainEndsAfterTheUnusedTimeout) {
  ServerSettings settings = Settings();
  settings.http_unused_session_timeout_seconds = 1;
  StartHost(settings);
  const std::string unused = Get("EchoString/a/b").Session();
  const std::string named = Get("EchoString/a/b").Session();
  EXPECT_EQ(Get("EchoString/a/b", named).status, 200);
  EXPECT_EQ(host_->HttpSessions(), 2u);
  ASSERT_TRUE(Eventually([&] { return host_->HttpSessions() == 1; }));
  EXPECT_EQ(Get("EchoString/a/b", unused).status, 403);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Get("EchoString/a/b", named).status, 200) << "a named session keeps the long timeout";
}

// The caps in all and per user, with the store alone: the idle session used longest ago
// makes room (the user's own at the user's cap), and a session in a call is never dropped.
TEST(RestSessionStoreTest, CapsDropTheLeastRecentlyUsedIdleSession) {
  rest::SessionCaps caps;
  caps.max_sessions = 3;
  caps.max_sessions_per_user = 2;
  rest::SessionStore store(
      1h, [] { return std::unique_ptr<TServerMethods1>(); }, caps);
  auto create = [&](const std::string& user) {
    rest::SessionLease lease = store.Create(user);
    return lease ? lease->id : std::string();
  };
  auto alive = [&](const std::string& id, const std::string& user) {
    return static_cast<bool>(store.Acquire(id, user));
  };
  const std::string ann1 = create("ann");
  const std::string ann2 = create("ann");
  const std::string ann3 = create("ann");  // ann's cap: ann1 goes
  EXPECT_FALSE(alive(ann1, "ann"));
  EXPECT_TRUE(alive(ann2, "ann"));  // now ann2 is used more recently than ann3
  const std::string bob1 = create("bob");
  const std::string bob2 = create("bob");  // the total cap: ann3, used longest ago, goes
  EXPECT_EQ(store.Count(), 3u);
  EXPECT_FALSE(alive(ann3, "ann"));
  EXPECT_TRUE(alive(ann2, "ann"));
  EXPECT_TRUE(alive(bob1, "bob"));
  // Every session in a call: a new one is refused and none is dropped.
  {
    rest::SessionLease a = store.Acquire(ann2, "ann");
    rest::SessionLease b = store.Acquire(bob1, "bob");
    rest::SessionLease c = store.Acquire(bob2, "bob");
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(store.Create("carl"));
    EXPECT_FALSE(store.Create("bob"));
  }
  EXPECT_EQ(store.Count(), 3u);
  EXPECT_FALSE(create("carl").empty());
  EXPECT_EQ(store.Count(), 3u);
}

// A stop answers the request running, with "Connection: close", and closes a connection
// waiting for its next request at once.
TEST_F(RestTest, AStopAnswersTheRunningCallAndClosesTheConnection) {
  StartHost();
  const int64_t sales = Count("Venda");
  Http idle(port_);
  ASSERT_TRUE(idle.Send(GetRequest("EchoString/a/b").Bytes()));
  ASSERT_EQ(idle.Read().value_or(Reply{}).status, 200);
  auto holder = data::OpenSqlite({db_});
  holder->BeginTransaction();  // the order waits for the write lock inside its call
  Http busy(port_);
  Request order;
  order.method = "POST";
  order.path = "ReverseString";
  order.body = "[" + JsonString(OrderText("0,00")) + "]";
  ASSERT_TRUE(busy.Send(order.Bytes()));
  ASSERT_TRUE(Eventually([&] { return host_->CallsRunning() == 1; }));

  EXPECT_EQ(host_->DSServer1.BeginStop(), 1u);
  std::future<net::StopReport> stopped =
      std::async(std::launch::async, [&] { return host_->DSServer1.FinishStop(); });
  EXPECT_TRUE(idle.Closed()) << "a connection waiting for a request stayed open";
  holder->Rollback();
  const std::optional<Reply> answer = busy.Read();
  ASSERT_TRUE(answer.has_value()) << "the running call got no answer";
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_NE(answer->body.find("Enviado com sucesso!"), std::string::npos) << answer->body;
  EXPECT_EQ(answer->Header("connection"), "close");
  EXPECT_TRUE(busy.Closed());
  const net::StopReport report = stopped.get();
  EXPECT_EQ(report.calls_finished, 1u);
  EXPECT_EQ(report.calls_interrupted, 0u);
  EXPECT_EQ(Count("Venda"), sales + 1);
}

// ----- the provider calls ---------------------------------------------------------------------

TEST_F(RestTest, ApplyUpdatesWritesAChangesDocumentAndReportsAStaleUpdate) {
  StartHost();
  const Reply fetched = Get("AS_GetRecords/dspClientes/-1/1/");
  ASSERT_EQ(fetched.status, 200) << fetched.body.substr(0, 500);
  const json::Value packet = fetched.Result().at(0);
  const auto& rows = packet.Find("rows")->items;
  ASSERT_FALSE(rows.empty());
  const json::Value& client = rows.front();
  const std::string id = client.items.at(ColumnIndex(packet, "ID")).text;
  const std::string old_cpf = json::Write(client.items.at(ColumnIndex(packet, "CPF-CNPJ")));
  const std::string changes = R"({"changes":[{"update":{"old":{"ID":)" + id + R"(,"CPF-CNPJ":)" +
                              old_cpf + R"(},"new":{"CPF-CNPJ":"123.456.789-09"}}}]})";

  const Reply applied = Post("AS_ApplyUpdates/dspClientes/0", changes, fetched.Session());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body, R"({"result":[null,0]})");
  const std::string stored = "SELECT \"CPF-CNPJ\" FROM Cli_fornec WHERE ID = " + id;
  EXPECT_EQ(Scalar(stored), "123.456.789-09");

  // The same change again: its original values no longer match the row.
  const Reply stale = Post("AS_ApplyUpdates/dspClientes/-1", changes);
  ASSERT_EQ(stale.status, 200) << stale.body;
  EXPECT_EQ(
      stale.body,
      R"({"result":[{"errorCount":1,"errors":[{"recordNo":2,"message":"Record not found or changed by another user"}]},1]})");
  EXPECT_EQ(Scalar(stored), "123.456.789-09");

  // A document that names no column of the provider changes nothing.
  const Reply bad = Post("AS_ApplyUpdates/dspClientes/0", R"({"changes":[{"update":{"old":{"ID":)" +
                                                              id + R"(},"new":{"CPF":"1"}}}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "change 1 (update), column \"CPF\": no such column");
  const Reply unknown = Post("AS_ApplyUpdates/dspNada/0", changes);
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.Error(), "Provider not exported: dspNada");
  EXPECT_EQ(Scalar(stored), "123.456.789-09");
}

TEST_F(RestTest, ProviderNamesAndAResetAnswerAsTheirTypesSay) {
  StartHost();
  const Reply names = Get("AS_GetProviderNames");
  ASSERT_EQ(names.status, 200) << names.body;
  EXPECT_EQ(names.Result().at(0).text,
            "dspClientes,dspFormaPGTO,dspGrupos,dspParcelas,dspProduto,dspVenda,dspVendaDados");
  // A pure reset answers no packet, and leaves RecsOut unset.
  const Reply reset = Get("AS_GetRecords/dspGrupos/0/2/");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, R"({"result":[null,null,null,null]})");
}

// ----- bad requests ------------------------------------------------------------------------

TEST_F(RestTest, MalformedRequestsAreAnsweredAndTheServiceGoesOn) {
  StartHost();
  const std::string auth = "Authorization: Basic " + Base64("joe:secret") + "\r\n";
  const std::string prefix = "/datasnap/rest/TServerMethods1/";
  auto get = [&](const std::string& path) {
    return "GET " + prefix + path + " HTTP/1.1\r\n" + auth + "\r\n";
  };
  auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + prefix + path + " HTTP/1.1\r\n" + auth +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const struct {
    const char* what;
    std::string bytes;
    int status;
    bool closes;
    const char* message;  // part of the error, or null
    bool half_close = false;
  } cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", 400, true, "request line"},
      {"target not a path", "GET datasnap HTTP/1.1\r\n\r\n", 400, true, "request target"},
      {"another HTTP version", "GET / HTTP/2.0\r\n\r\n", 505, true, nullptr},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, true, "header line"},
      {"bad percent-encoding", get("EchoString/%zz/b"), 400, false, "percent-encoding"},
      {"truncated percent-encoding", get("EchoString/a/%4"), 400, false, "percent-encoding"},
      {"not UTF-8", get("EchoString/%C3%28/b"), 400, false, "UTF-8"},
      {"unknown method", get("NoSuchMethod/a"), 404, false, "NoSuchMethod"},
      {"unknown class", "GET /datasnap/rest/TOther/EchoString/a/b HTTP/1.1\r\n" + auth + "\r\n",
       404, false, "TOther"},
      {"outside the service", "GET /index.html HTTP/1.1\r\n" + auth + "\r\n", 404, false, nullptr},
      {"a parameter missing", get("EchoString/a"), 400, false, "needs the parameter QTD"},
      {"a parameter too many", get("EchoString/a/b/c"), 400, false, "takes 2 parameters"},
      {"not a whole number", get("AS_GetRecords/dspProduto/abc/1/"), 400, false, "Count"},
      {"another HTTP method", "DELETE " + prefix + "EchoString/a/b HTTP/1.1\r\n" + auth + "\r\n",
       405, false, nullptr},
      {"bad JSON body", post("ReverseString", "[1,"), 400, false, "not JSON"},
      {"body not an array", post("ReverseString", R"({"Value":"x"})"), 400, false, "array"},
      {"wrong kind in the body", post("ReverseString", "[[1]]"), 400, false, "expected a string"},
      {"changes not given", post("AS_ApplyUpdates/dspClientes/0", ""), 400, false,
       "changes document"},
      {"body over the limit",
       "POST " + prefix + "ReverseString HTTP/1.1\r\n" + auth +
           "Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n",
       413, true, nullptr},
      {"header over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n",
       431, true, nullptr},
      {"chunked body",
       "POST " + prefix + "ReverseString HTTP/1.1\r\n" + auth +
           "Transfer-Encoding: chunked\r\n\r\n",
       501, true, nullptr},
      {"truncated body",
       "POST " + prefix + "ReverseString HTTP/1.1\r\n" + auth + "Content-Length: 100\r\n\r\n[\"abc",
       400, true, "ended after 5 of 100 bytes", true},
  };
  const int64_t sales = Count("Venda");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Http h(port_);
    ASSERT_TRUE(h.Send(c.bytes));
    if (c.half_close) h.ShutdownWrite();
    const std::optional<Reply> r = h.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->Header("content-type"), "application/json; charset=UTF-8");
    if (c.message != nullptr) {
      EXPECT_NE(r->Error().find(c.message), std::string::npos) << r->Error();
    }
    if (c.closes) {
      EXPECT_EQ(r->Header("connection"), "close");
      EXPECT_TRUE(h.Closed());
    } else {
      // The connection serves the next request.
      ASSERT_TRUE(h.Send(get("EchoString/a/b")));
      const std::optional<Reply> next = h.Read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
    ExpectEchoWorks();
  }
  EXPECT_EQ(Count("Venda"), sales);
}

TEST_F(RestTest, PipelinedRequestsAreAnsweredInOrderAndCloseIsHonoured) {
  StartHost();
  Http h(port_);
  const Request first = GetRequest("EchoString/a/b");
  Request second = GetRequest("AS_GetProviderNames");
  second.extra_headers = "Connection: close\r\n";
  ASSERT_TRUE(h.Send(first.Bytes() + second.Bytes()));
  const std::optional<Reply> a = h.Read();
  const std::optional<Reply> b = h.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "{\"result\":[" + JsonString(kOk) + "]}");
  EXPECT_NE(b->body.find("dspClientes"), std::string::npos);
  EXPECT_EQ(b->Header("connection"), "close");
  EXPECT_TRUE(h.Closed());
}

// ----- settings ------------------------------------------------------------------------------

TEST_F(RestTest, TheServiceIsOffWithoutHttpPort) {
  host_ = std::make_unique<TServerContainer1>(HostOptions{dir_.string(), &console_, Settings()});
  EXPECT_FALSE(host_->HTTPService1.Active);
  host_->DSTCPServerTransport1.Port = 0;
  host_->DSServer1.Start();
  ASSERT_TRUE(host_->DSServer1.Started());
  EXPECT_EQ(host_->HttpListeningPort(), 0);
  host_->DSServer1.Stop();
}

TEST_F(RestTest, HttpSettingsAreReadAndKeptWhenCredentialsChange) {
  const struct {
    const char* lines;
    int port;
    int timeout;
    bool valid;
  } cases[] = {
      {"", 0, 1200, true},
      {"HttpPort=8080\r\n", 8080, 1200, true},
      {"HttpPort=0\r\nHttpSessionTimeoutSeconds=60\r\n", 0, 60, true},
      {"HttpPort=65536\r\n", 0, 0, false},
      {"HttpPort=-1\r\n", 0, 0, false},
      {"HttpPort=80x\r\n", 0, 0, false},
      {"HttpSessionTimeoutSeconds=0\r\n", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::ofstream(dir_ / kServerSettingsFile, std::ios::binary | std::ios::trunc) << c.lines;
    if (!c.valid) {
      EXPECT_THROW(ReadServerSettings(dir_.string()), Exception);
      continue;
    }
    const ServerSettings s = ReadServerSettings(dir_.string());
    EXPECT_EQ(s.http_port, c.port);
    EXPECT_EQ(s.http_session_timeout_seconds, c.timeout);
    TServerContainer1 host(HostOptions{dir_.string(), &console_, s});
    EXPECT_EQ(host.HTTPService1.Active, c.port != 0);
    EXPECT_EQ(host.HTTPService1.Port, c.port);
  }
  std::ofstream(dir_ / kServerSettingsFile, std::ios::binary | std::ios::trunc)
      << "HttpPort=8081\r\nHttpSessionTimeoutSeconds=30\r\n";
  WriteCredentials(dir_.string(), "u", "p");
  const ServerSettings kept = ReadServerSettings(dir_.string());
  EXPECT_EQ(kept.http_port, 8081);
  EXPECT_EQ(kept.http_session_timeout_seconds, 30);
}

TEST_F(RestTest, ATakenPortFailsTheWholeStartWithTheHostsError) {
  // A listener of the test's own holds a port.
  test_support::HeldPort taken;
  ASSERT_NE(taken.port(), 0);

  host_ = std::make_unique<TServerContainer1>(HostOptions{dir_.string(), &console_, Settings()});
  host_->DSTCPServerTransport1.Port = 0;
  host_->HTTPService1.Active = true;
  host_->HTTPService1.Port = taken.port();
  try {
    host_->DSServer1.Start();
    ADD_FAILURE() << "started on a taken port";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(host_->DSServer1.Started()) << "the TCP transport does not stay up alone";
  taken.Release();
  host_->DSServer1.Start();
  EXPECT_TRUE(host_->DSServer1.Started());
  EXPECT_EQ(host_->HttpListeningPort(), taken.port());
}

}  // namespace
}  // namespace norvane
