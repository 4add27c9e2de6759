// Loopback tests of the remote-call host: a real TServerContainer1 listening on a port the
// system chooses, spoken to over raw sockets (byte-exact exchanges of the protocol, bad
// input) and through the client library (sessions, long values). Each test has its own
// program folder, which is also the working directory, holding a demo database and the
// two settings files naming it.
//
// Synchronisation is by the protocol itself (a request's reply, or the end of the
// connection) and, where only the server's own bookkeeping can tell, by bounded polling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/order_text.h"
#include "client/provider_client.h"
#include "client/remote_client.h"
#include "console_seam/recording_console.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "database/tables/tables.h"
#include "dataset/backend.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "packet/packet.h"
#include "remote/messages.h"
#include "remote/olevariant.h"
#include "remote/reader.h"
#include "remote/row.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"
#include "rtl/ustring.h"
#include "test_support/eventually.h"
#include "test_support/held_port.h"
#include "test_support/host_credentials.h"
#include "test_support/program_folder.h"
#include "test_support/socket_peer.h"
#include "test_support/temp_folder.h"
#include "tools/cli/provider_commands.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::Eventually;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// ----- a raw connection ---------------------------------------------------------------

// A socket to the host that sends exactly the bytes given and hands back the exact bytes
// of each message received.
class Raw : public test_support::SocketPeer {
 public:
  explicit Raw(uint16_t port, int timeout_ms = 60000) : SocketPeer(port, "127.0.0.1", timeout_ms) {}
  Raw(uint16_t port, NarrowLink link) : SocketPeer(port, link) {}

  // The exact bytes of the next whole message; nullopt when the connection ended (or
  // nothing came in time, which is reported as a failure).
  std::optional<std::string> NextMessage() {
    remote::MessageReader reader(size_t{256} << 20, remote::MessageReader::Role::kPlain);
    std::string& received = buffer();
    size_t used = 0;
    while (true) {
      while (used < received.size()) {
        reader.Feed(std::string_view(received).substr(used, 1));
        ++used;
        remote::ReadResult r = reader.Next();
        if (r.kind == remote::ReadResult::Kind::kMessage) {
          std::string message = received.substr(0, used);
          received.erase(0, used);
          return message;
        }
        if (r.kind == remote::ReadResult::Kind::kError) {
          ADD_FAILURE() << "the host sent something that is not a message: " << r.error;
          return std::nullopt;
        }
      }
      if (Receive().kind != net::Received::Kind::kData) return std::nullopt;
    }
  }
};

// ----- the protocol's messages as literal bytes ------------------------------------------

const std::string kHandshakeQuery = Bytes({5, 5, 5, 5, 5});
const std::string kHandshakeAnswer = Bytes({6, 0, 0, 0, 0});
const std::string kConnected = R"({"result":[0,"DataSnap",2]})";
const std::string kRefused =
    R"({"error":{"name":"TDBXError","code":0,"message":"Remote error: Authentication manager rejected user credentials. This may due to invalid combination of DS user name and password"}})";
const std::string kGetDatabase =
    R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]})";
const std::string kReaderClose = R"({"method":"reader_close","params":[1,0]})";
const std::string kDisconnect = R"({"method":"disconnect","params":[0]})";

std::string ConnectBytes(const std::string& user, const std::string& password) {
  return R"({"method":"connect","params":[{"DriverName":"DataSnap","HostName":"127.0.0.1","Port":"211",)"
         R"("CommunicationProtocol":"tcp/ip","DatasnapContext":"datasnap/","DSAuthenticationUser":")" +
         user + R"(","DSAuthenticationPassword":")" + password +
         R"(","DriverUnit":"Data.DBXDataSnap","UNLICENSED_DRIVERS":"0"}]})";
}
std::string PrepareBytes(const std::string& method) {
  return R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","TServerMethods1.)" +
         method + R"("]})";
}
std::string ExecuteBytes(int64_t handle, const std::string& row) {
  return R"({"method":"execute","params":[{"handle":[)" + std::to_string(handle) +
         R"(]},{"data":[)" + std::to_string(row.size()) + "," + row + "]}]}";
}
std::string CommandCloseBytes(int64_t handle) {
  return R"({"method":"command_close","params":[)" + std::to_string(handle) + "]}";
}
std::string ErrorBytes(const std::string& name, int code, const std::string& message) {
  return R"({"error":{"name":")" + name + R"(","code":)" + std::to_string(code) +
         R"(,"message":")" + message + R"("}})";
}

const std::string kReverseStringParams =
    R"({"parameters":[2,[26,0,1,0,0,"Value",0,0,0],[26,0,4,0,0,"ReturnParameter",0,0,0]]})";
const std::string kEchoStringParams =
    R"({"parameters":[3,[26,0,1,0,0,"Value",0,0,0],[26,0,1,0,0,"QTD",0,0,0],[26,0,4,0,0,"ReturnParameter",0,0,0]]})";
std::string PrepareReplyBytes(int64_t handle, const std::string& parameters) {
  return R"({"result":[{"handle":[)" + std::to_string(handle) + R"(]},{"fields":[0,false]},)" +
         parameters + "]}";
}

// The fixed answer of EchoString and AtualizarBD, as a row field: 33 bytes, Latin-1.
const std::string kOkText =
    "OK - Fa\xE7"
    "a o sincronismo novamente";
const std::string kEchoReply = R"({"result":[{"rows":[0]},{"data":[38,)" +
                               Bytes({0xC0, 0xC0, 0x10, 0x00, 0x21}) + kOkText + "]}]}";

// A text as a row field of a string parameter (the codec's string form).
std::string StringField(const UString& text) {
  remote::RowWriter w;
  w.AddString(text);
  return w.bytes();
}

// A client's blob chunk: the count left-aligned in nine characters, as the phones write it.
std::string PaddedChunk(int64_t count, std::string_view bytes) {
  std::string n = std::to_string(count);
  n.resize(9, ' ');
  return R"({"data":[)" + n + "," + std::string(bytes) + "]}";
}

UString LongObservation(size_t size, bool wide) {
  UString s = wide ? u"inicio \u20AC " : u"";
  for (size_t i = 0; s.size() < size; ++i) {
    s += wide ? UString(u"caf\u00E9 \u20AC5 ")
              : UString(1, static_cast<char16_t>(i % 7 == 0 ? 0xE7 : 'a' + i % 26));
  }
  return s;
}

// Asks for the rest of a long result with more_blob, piece after piece, until the piece
// with a count of 0 or less (the last); appends each piece's bytes to `result` and counts
// the pieces in `pieces`. Each answer must be one whole piece: its head, exactly its count
// of bytes, and its end. Fails after 100 pieces, for a host whose pieces never end.
void PullResultPieces(Raw& r, std::string& result, int& pieces) {
  const std::string piece_head = R"({"result":[{"data":[)";
  pieces = 0;
  while (true) {
    ASSERT_LT(++pieces, 100) << "the pieces never end";
    ASSERT_TRUE(r.Send(R"({"method":"more_blob","params":[0,1,0,1,true,0]})"));
    const std::optional<std::string> piece = r.NextMessage();
    ASSERT_TRUE(piece) << "no answer to piece " << pieces;
    ASSERT_EQ(piece->substr(0, piece_head.size()), piece_head) << piece->substr(0, 60);
    const size_t comma = piece->find(',', piece_head.size());
    ASSERT_NE(comma, std::string::npos);
    const int64_t count = std::stoll(piece->substr(piece_head.size(), comma - piece_head.size()));
    const size_t n = static_cast<size_t>(count < 0 ? -count : count);
    ASSERT_EQ(piece->size(), comma + 1 + n + 4);
    EXPECT_EQ(piece->substr(comma + 1 + n), "]}]}");
    result += piece->substr(comma + 1, n);
    if (count <= 0) return;
  }
}

// After an execute that carried the first `sent` bytes of `encoded` inline: sends the rest
// in pieces of `piece` bytes, each only when the host asks for it with a more_blob request,
// the last with a negative count. Leaves in `reply` the first message that is not such a
// request (nullopt: the connection ended) and advances `sent` and `requests`.
void SendArgumentWhenAsked(Raw& r, const std::string& encoded, size_t piece, size_t& sent,
                           size_t& requests, std::optional<std::string>& reply) {
  while (true) {
    reply = r.NextMessage();
    ASSERT_TRUE(reply) << "no request nor result after " << sent << " of " << encoded.size()
                       << " bytes";
    if (*reply != R"({"more_blob":[0,1,0,0,0]})") return;
    ++requests;
    ASSERT_LT(sent, encoded.size()) << "a request after the last piece";
    const size_t n = std::min(piece, encoded.size() - sent);
    const bool last = sent + n == encoded.size();
    ASSERT_TRUE(r.Send(PaddedChunk(last ? -static_cast<int64_t>(n) : static_cast<int64_t>(n),
                                   std::string_view(encoded).substr(sent, n))));
    sent += n;
  }
}

// ----- order texts ------------------------------------------------------------------

// One order in the layout the mobile application sends: one item, the given discount
// and observation.
UString OrderText(const std::string& desconto, const UString& observacao) {
  client::OrderText order;
  order.desconto = desconto;
  order.valor_total = "5,00";
  order.observacao = Utf8(observacao);
  return order.Text();
}
UString GoodOrder() { return OrderText("0,00", u"SEM CEBOLA"); }
UString BadDiscountOrder() { return OrderText("1.5x", u"SEM CEBOLA"); }
const std::string kBadDiscountMessage = "Remote error: '1.5x' is not a valid floating point value";

// ----- the fixture --------------------------------------------------------------------

class HostTest : public test_support::DemoProgramFolderTest {
 protected:
  HostTest() : DemoProgramFolderTest("norvane-host") {}
  void SetUp() override {
    DemoProgramFolderTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(TServerContainer1::LiveInstances(), 0u) << "an earlier test left an instance alive";
  }
  void TearDown() override {
    host_.reset();
    DemoProgramFolderTest::TearDown();
  }

  // The host credentials joe / secret.
  static const ServerSettings& Credentials() { return test_support::JoeSecretCredentials(); }

  void StartHost(const ServerSettings& settings = Credentials()) {
    host_ = std::make_unique<TServerContainer1>(HostOptions{dir_.string(), &console_, settings});
    host_->DSTCPServerTransport1.Port = 0;
    host_->DSServer1.Start();
    ASSERT_TRUE(host_->DSServer1.Started());
    port_ = host_->ListeningPort();
    ASSERT_NE(port_, 0);
  }

  std::unique_ptr<RemoteClient> Client(const std::string& user = "joe",
                                       const std::string& password = "secret") {
    ClientOptions o;
    o.port = port_;
    o.user = user;
    o.password = password;
    return std::make_unique<RemoteClient>(o);
  }

  // A well-behaved client works on the host: connect, a call, its answer.
  void ExpectFreshClientWorks() {
    auto c = Client();
    EXPECT_EQ(c->Call("EchoString", {UString(u"a"), UString(u"b")}),
              U("OK - Faça o sincronismo novamente"));
  }

  // Handshake and a successful connect, byte-exact.
  void LogIn(Raw& r) {
    ASSERT_TRUE(r.connected());
    ASSERT_TRUE(r.Send(kHandshakeQuery));
    ASSERT_EQ(r.ReadExact(5), kHandshakeAnswer);
    ASSERT_TRUE(r.Send(ConnectBytes("joe", "secret")));
    ASSERT_EQ(r.NextMessage(), kConnected);
  }

  int64_t Count(const std::string& table_where) {
    auto db = data::OpenSqlite({db_});
    return db->Select("SELECT COUNT(*) FROM " + table_where, {}).rows.at(0).at(0).Int();
  }

  RecordingConsole console_;
  std::unique_ptr<TServerContainer1> host_;
  uint16_t port_ = 0;
};

// The GetDatabase reply as the protocol lays it out: a result holding a one-row table of
// 17 columns, immediately followed by the object with its row.
std::string GetDatabaseReplyBytes() {
  struct Column {
    const char* name;
    int type;
    int size;
  } columns[] = {{"QuoteChar", 26, 16},
                 {"ProcedureQuoteChar", 26, 16},
                 {"MaxCommands", 6, 0},
                 {"SupportsTransactions", 4, 0},
                 {"SupportsNestedTransactions", 4, 0},
                 {"SupportsRowSetSize", 4, 0},
                 {"ProductVersion", 26, 128},
                 {"ProductName", 26, 128},
                 {"QuotePrefix", 26, 16},
                 {"QuoteSuffix", 26, 16},
                 {"SupportsLowerCaseIdentifiers", 4, 0},
                 {"SupportsUpperCaseIdentifiers", 4, 0},
                 {"SupportsSPReturnCode", 4, 0},
                 {"SupportsParameterMetadata", 4, 0},
                 {"SupportsCatalogFunctions", 4, 0},
                 {"SupportsCatalogs", 4, 0},
                 {"SupportsSchemas", 4, 0}};
  std::string out = R"({"result":[{"rows":[0]},{"data":[1,)" + Bytes({0x60}) +
                    R"(]},{"table":[{"fields":[0,false,1,0,true]},{"columns":[17)";
  for (const Column& c : columns) {
    out += ",[\"" + std::string(c.name) + "\"," + std::to_string(c.type) + ",0,0,0," +
           std::to_string(c.size) + ",0,0]";
  }
  out += "]}]}]}";
  out += R"({"data":[-37,)" +
         Bytes({0x21, 0x22, 0x21, 0x22, 0x64, 0x7F, 0xFF, 0xFF, 0xFF, 0x20, 0x20, 0x20, 0x24,
                0x32, 0x30, 0x30, 0x38, 0x28, 0x44, 0x61, 0x74, 0x61, 0x53, 0x6E, 0x61, 0x70,
                0x21, 0x22, 0x21, 0x22, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20}) +
         "]}";
  return out;
}

// ----- byte-exact exchanges -------------------------------------------------------------

TEST_F(HostTest, HandshakeConnectAndGetDatabaseAreByteExact) {
  StartHost();
  ASSERT_EQ(GetDatabaseReplyBytes(), remote::GetDatabaseReply(0))
      << "the codec's reply is the protocol's";

  Raw r(port_);
  ASSERT_TRUE(r.Send(kHandshakeQuery));
  EXPECT_EQ(r.ReadExact(5), kHandshakeAnswer);
  ASSERT_TRUE(r.Send(ConnectBytes("joe", "secret")));
  EXPECT_EQ(r.NextMessage(), kConnected);
  ASSERT_TRUE(r.Send(kGetDatabase));
  const std::optional<std::string> first = r.NextMessage();
  const std::optional<std::string> second = r.NextMessage();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first + *second, remote::GetDatabaseReply(0));
  // reader_close gets no reply: the next bytes are the answer to the next request.
  ASSERT_TRUE(r.Send(kReaderClose + PrepareBytes("ReverseString")));
  EXPECT_EQ(r.NextMessage(), PrepareReplyBytes(1, kReverseStringParams))
      << "GetDatabase took handle 0, so the first prepared method gets 1";

  // A client may skip the handshake: its first bytes start the plain stream.
  Raw skipping(port_);
  ASSERT_TRUE(skipping.Send(ConnectBytes("joe", "secret")));
  EXPECT_EQ(skipping.NextMessage(), kConnected);
  ASSERT_TRUE(skipping.Send(PrepareBytes("EchoString")));
  EXPECT_EQ(skipping.NextMessage(), PrepareReplyBytes(0, kEchoStringParams));
}

TEST_F(HostTest, PrepareExecuteAndErrorRepliesAreByteExact) {
  StartHost();
  const int64_t sales = Count("Venda");
  Raw r(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(r));
  ASSERT_TRUE(r.Send(kGetDatabase));
  ASSERT_TRUE(r.NextMessage() && r.NextMessage());

  // A whole call on the wire: prepare ReverseString, execute it with "abc".
  ASSERT_TRUE(r.Send(
      R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","TServerMethods1.ReverseString"]})"));
  ASSERT_EQ(
      r.NextMessage(),
      R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[2,[26,0,1,0,0,"Value",0,0,0],[26,0,4,0,0,"ReturnParameter",0,0,0]]}]})");
  ASSERT_TRUE(r.Send(R"({"method":"execute","params":[{"handle":[1]},{"data":[5,)" +
                     Bytes({0x23, 0x61, 0x62, 0x63, 0xC0}) + "]}]}"));
  {
    const std::optional<std::string> reply = r.NextMessage();
    ASSERT_TRUE(reply);
    const std::string head = R"({"result":[{"rows":[0]},{"data":[)";
    ASSERT_EQ(reply->substr(0, head.size()), head) << *reply;
    const size_t comma = reply->find(',', head.size());
    ASSERT_NE(comma, std::string::npos);
    const size_t n = std::stoul(reply->substr(head.size(), comma - head.size()));
    ASSERT_EQ(reply->size(), comma + 1 + n + 4) << "one row, then ]}]}";
    EXPECT_EQ(reply->substr(comma + 1 + n), "]}]}");
    const std::string row = reply->substr(comma + 1, n);
    EXPECT_EQ(static_cast<unsigned char>(row[0]), 0xC0) << "the input parameter goes back as null";
    remote::RowReader reader(row);
    reader.NextRaw();
    const remote::FieldValue value = reader.Next(remote::DataType::kString);
    EXPECT_TRUE(reader.AtEnd());
    ASSERT_TRUE(std::holds_alternative<UString>(value));
    const UString answer = std::get<UString>(value);
    EXPECT_EQ(console_.RequestPane(), u"abc") << "the method received the argument";
    EXPECT_EQ(answer, console_.LogPane() + u"\r\rEnviado com sucesso!");
    EXPECT_EQ(*reply, remote::ExecuteReply(Bytes({0xC0}) + StringField(answer)));
  }

  struct Exchange {
    const char* what;
    std::string request;
    std::string reply;
  } exchanges[] = {
      {"prepare EchoString", PrepareBytes("EchoString"), PrepareReplyBytes(2, kEchoStringParams)},
      {"execute EchoString", ExecuteBytes(2, Bytes({0x21, 0x61, 0x20, 0xC0})), kEchoReply},
      {"the same handle again", ExecuteBytes(2, Bytes({0x20, 0x20, 0xC0})), kEchoReply},
      {"a procedure: no data block in its reply", PrepareBytes("DSServerModuleCreate"),
       PrepareReplyBytes(3, R"({"parameters":[1,[37,40,1,0,0,"Sender",0,0,0]]})")},
      {"execute the procedure", ExecuteBytes(3, Bytes({0x40, 0, 0, 0, 4}) + "null"),
       R"({"result":[{"rows":[0]}]})"},
      {"case-insensitive lookup, trailing colon", PrepareBytes("echostring:"),
       PrepareReplyBytes(4, kEchoStringParams)},
      {"exception inside the method",
       ExecuteBytes(1, StringField(BadDiscountOrder()) + Bytes({0xC0})),
       ErrorBytes("EConvertError", 5, kBadDiscountMessage)},
      {"unknown method", PrepareBytes("Foo"),
       ErrorBytes("TDBXError", 105,
                  "Remote error: TServerMethods1.Foo method not found in the server method list")},
      {"unknown command type", R"({"method":"prepare","params":[-1,false,"Dbx.SQL","select 1"]})",
       ErrorBytes("TDBXError", 30, "Remote error: Dbx.SQL is an unrecognized command type")},
      {"handle never issued", ExecuteBytes(7, Bytes({0x20, 0x20, 0xC0})),
       ErrorBytes("TDBXError", 29, "Remote error: Invalid command handle:  7")},
      {"negative handle", ExecuteBytes(-1, Bytes({0x20, 0x20, 0xC0})),
       ErrorBytes("TDBXError", 4, "Remote error: Command closed or executed again")},
      {"GetDatabase's handle is no method", ExecuteBytes(0, Bytes({0x20, 0x20, 0xC0})),
       ErrorBytes("TDBXError", 29, "Remote error: Invalid command handle:  0")},
  };
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.what);
    ASSERT_TRUE(r.Send(e.request));
    EXPECT_EQ(r.NextMessage(), e.reply);
  }
  EXPECT_EQ(Count("Venda"), sales + 1) << "only the call with \"abc\" recorded a sale";
}

TEST_F(HostTest, CloseRequestsAndDisconnectGetNoReply) {
  StartHost();
  Raw r(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(r));
  ASSERT_TRUE(r.Send(PrepareBytes("EchoString")));
  ASSERT_EQ(r.NextMessage(), PrepareReplyBytes(0, kEchoStringParams));
  ASSERT_TRUE(r.Send(PrepareBytes("EchoString")));
  ASSERT_EQ(r.NextMessage(), PrepareReplyBytes(1, kEchoStringParams));
  // None of these is answered, whatever the handle: the next bytes are the reply to the
  // execute that follows them, and it shows that handle 0 is closed.
  ASSERT_TRUE(r.Send(CommandCloseBytes(0) + CommandCloseBytes(42) + kReaderClose +
                     R"({"method":"reader_close","params":[9,9]})" +
                     ExecuteBytes(0, Bytes({0x20, 0x20, 0xC0}))));
  EXPECT_EQ(r.NextMessage(),
            ErrorBytes("TDBXError", 29, "Remote error: Invalid command handle:  0"));
  ASSERT_TRUE(r.Send(ExecuteBytes(1, Bytes({0x20, 0x20, 0xC0}))));
  EXPECT_EQ(r.NextMessage(), kEchoReply) << "the other handle still works";
  // A closed handle is given again.
  ASSERT_TRUE(r.Send(PrepareBytes("ReverseString")));
  EXPECT_EQ(r.NextMessage(), PrepareReplyBytes(0, kReverseStringParams));
  // disconnect: no reply, the host ends the session.
  ASSERT_TRUE(r.Send(kDisconnect));
  std::string extra;
  EXPECT_TRUE(r.WaitClosed(&extra)) << "bytes after disconnect: " << extra;
  EXPECT_TRUE(Eventually(
      [&] { return host_->OpenSessions() == 0 && TServerContainer1::LiveInstances() == 0; }));
}

TEST_F(HostTest, RefusedCredentialsGetTheErrorAndTheConnectionCloses) {
  StartHost();
  struct Pair {
    const char* user;
    const char* password;
  } pairs[] = {{"joe", "wrong"}, {"bob", "secret"}, {"", ""}, {"joe", "secret "}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.user) + "/" + p.password);
    Raw r(port_);
    ASSERT_TRUE(r.Send(kHandshakeQuery));
    ASSERT_EQ(r.ReadExact(5), kHandshakeAnswer);
    ASSERT_TRUE(r.Send(ConnectBytes(p.user, p.password)));
    EXPECT_EQ(r.NextMessage(), kRefused);
    std::string extra;
    EXPECT_TRUE(r.WaitClosed(&extra)) << extra;
  }
  EXPECT_FALSE(console_.LabelWritten(ConsoleLabel::Label2)) << "no instance was created";
  EXPECT_EQ(TServerContainer1::LiveInstances(), 0u);
  ExpectFreshClientWorks();
}

// ----- stream handling -----------------------------------------------------------------

// A whole session: what it sends and the exact bytes it must get back.
struct Script {
  std::string sent;
  std::string expected;
};
Script WholeSession() {
  Script s;
  s.sent = kHandshakeQuery + ConnectBytes("joe", "secret") + kGetDatabase + kReaderClose +
           PrepareBytes("EchoString") + ExecuteBytes(1, Bytes({0x21, 0x61, 0x20, 0xC0})) +
           PrepareBytes("Nope") + ExecuteBytes(1, Bytes({0x20, 0x20, 0xC0})) +
           CommandCloseBytes(1) + kDisconnect;
  s.expected =
      kHandshakeAnswer + kConnected + remote::GetDatabaseReply(0) +
      PrepareReplyBytes(1, kEchoStringParams) + kEchoReply +
      ErrorBytes("TDBXError", 105,
                 "Remote error: TServerMethods1.Nope method not found in the server method list") +
      kEchoReply;
  return s;
}

TEST_F(HostTest, AWholeSessionSentOneByteAtATimeGetsTheSameBytes) {
  StartHost();
  const Script s = WholeSession();
  Raw r(port_);
  ASSERT_TRUE(r.SendByteByByte(s.sent));
  EXPECT_EQ(r.ReadExact(s.expected.size()), s.expected);
  std::string extra;
  EXPECT_TRUE(r.WaitClosed(&extra)) << "after disconnect: " << extra;
}

TEST_F(HostTest, SeveralRequestsInOneWriteAreAnsweredInOrder) {
  StartHost();
  {
    // The whole session in a single write.
    const Script s = WholeSession();
    Raw r(port_);
    ASSERT_TRUE(r.Send(s.sent));
    EXPECT_EQ(r.ReadExact(s.expected.size()), s.expected);
    EXPECT_TRUE(r.WaitClosed());
  }
  // prepare + execute in one write, twice over, with a failing call between.
  Raw r(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(r));
  ASSERT_TRUE(r.Send(PrepareBytes("EchoString") + ExecuteBytes(0, Bytes({0x20, 0x20, 0xC0})) +
                     PrepareBytes("ReverseString") +
                     ExecuteBytes(1, StringField(BadDiscountOrder()) + Bytes({0xC0})) +
                     ExecuteBytes(0, Bytes({0x20, 0x20, 0xC0}))));
  EXPECT_EQ(r.NextMessage(), PrepareReplyBytes(0, kEchoStringParams));
  EXPECT_EQ(r.NextMessage(), kEchoReply);
  EXPECT_EQ(r.NextMessage(), PrepareReplyBytes(1, kReverseStringParams));
  EXPECT_EQ(r.NextMessage(), ErrorBytes("EConvertError", 5, kBadDiscountMessage));
  EXPECT_EQ(r.NextMessage(), kEchoReply);
}

// ----- sessions and instances ------------------------------------------------------------

TEST_F(HostTest, EachSessionHasItsOwnInstanceAndAReconnectGetsAFreshOne) {
  StartHost();
  auto a = Client();
  auto b = Client();
  EXPECT_EQ(TServerContainer1::LiveInstances(), 0u)
      << "an instance is made by the first call, not by connect";
  EXPECT_EQ(a->Call("EchoString", {UString(u"1"), UString(u"1")}),
            U("OK - Faça o sincronismo novamente"));
  EXPECT_EQ(TServerContainer1::LiveInstances(), 1u);
  EXPECT_EQ(Utf8(console_.Label(ConsoleLabel::Label2)), "Conectado") << "the creation routine ran";
  EXPECT_EQ(b->Call("ReverseString", {GoodOrder()}).value_or(u"").substr(0, 4), u"Data");
  EXPECT_EQ(TServerContainer1::LiveInstances(), 2u);
  EXPECT_EQ(host_->OpenSessions(), 2u);
  // Both go on answering, each on its own instance.
  EXPECT_EQ(a->Call("AtualizarBD", {UString(u"x"), 2.5}), U("OK - Faça o sincronismo novamente"));
  EXPECT_EQ(b->Call("EchoString", {UString(u""), UString(u"")}),
            U("OK - Faça o sincronismo novamente"));
  EXPECT_EQ(TServerContainer1::LiveInstances(), 2u);

  // The session of a client that goes away ends with its instance.
  a.reset();
  EXPECT_TRUE(Eventually([] { return TServerContainer1::LiveInstances() == 1; }));
  EXPECT_TRUE(Eventually([&] { return host_->OpenSessions() == 1; }));

  // A reconnect gets a new instance: its creation routine writes Label2 again.
  console_.SetLabel(ConsoleLabel::Label2, u"marcado");
  auto c = Client();
  EXPECT_EQ(Utf8(console_.Label(ConsoleLabel::Label2)), "marcado");
  EXPECT_EQ(c->Call("EchoString", {UString(u"1"), UString(u"1")}),
            U("OK - Faça o sincronismo novamente"));
  EXPECT_EQ(Utf8(console_.Label(ConsoleLabel::Label2)), "Conectado");
  EXPECT_EQ(TServerContainer1::LiveInstances(), 2u);
  // b's instance is still the one it had: its next call does not run a creation routine.
  console_.SetLabel(ConsoleLabel::Label2, u"marcado");
  EXPECT_EQ(b->Call("EchoString", {UString(u"1"), UString(u"1")}),
            U("OK - Faça o sincronismo novamente"));
  EXPECT_EQ(Utf8(console_.Label(ConsoleLabel::Label2)), "marcado");
}

TEST_F(HostTest, StopClosesLiveSessionsAndALaterStartServesAgain) {
  StartHost();
  auto a = Client();
  auto b = Client();
  ASSERT_TRUE(a->Call("EchoString", {UString(u"1"), UString(u"1")}));
  ASSERT_TRUE(b->Call("EchoString", {UString(u"1"), UString(u"1")}));
  Raw idle(port_);
  Raw half(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(half));
  ASSERT_TRUE(half.Send(R"({"method":"prepare","params":[-1,fal)"));
  ASSERT_TRUE(Eventually([&] { return host_->OpenSessions() == 4; }));
  ASSERT_EQ(TServerContainer1::LiveInstances(), 2u);

  // A start while started changes nothing.
  host_->DSServer1.Start();
  EXPECT_EQ(host_->ListeningPort(), port_);

  host_->DSServer1.Stop();
  EXPECT_FALSE(host_->DSServer1.Started());
  EXPECT_EQ(TServerContainer1::LiveInstances(), 0u) << "Stop returns after every instance is gone";
  EXPECT_EQ(host_->OpenSessions(), 0u);
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(half.WaitClosed());
  EXPECT_THROW(a->Call("EchoString", {UString(u"1"), UString(u"1")}), Exception);
  EXPECT_FALSE(Raw(port_).connected()) << "nothing listens after Stop";
  host_->DSServer1.Stop();  // a stop while stopped does nothing

  host_->DSServer1.Start();
  ASSERT_TRUE(host_->DSServer1.Started());
  port_ = host_->ListeningPort();
  ExpectFreshClientWorks();
  EXPECT_TRUE(Eventually([] { return TServerContainer1::LiveInstances() == 0; }));
}

// ----- stopping with calls in flight ---------------------------------------------------

// Orders sent from threads of their own, each with a text of its own (the same text from
// two phones would be one request sent again): each keeps its client's answer, or the
// error the call ended with.
class OrdersInFlight {
 public:
  OrdersInFlight(std::vector<std::unique_ptr<RemoteClient>> clients)
      : clients_(std::move(clients)), outcomes_(clients_.size()) {
    for (size_t i = 0; i < clients_.size(); ++i) {
      threads_.emplace_back([this, i] {
        try {
          const UString order = OrderText("0,00", u"MESA DO CANTO " + U(std::to_string(i)));
          outcomes_[i] = Utf8(clients_[i]->Call("ReverseString", {order}).value_or(u""));
        } catch (const std::exception& e) {
          outcomes_[i] = std::string("failed: ") + e.what();
        }
      });
    }
  }
  ~OrdersInFlight() { Join(); }
  const std::vector<std::string>& Join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    return outcomes_;
  }

 private:
  std::vector<std::unique_ptr<RemoteClient>> clients_;
  std::vector<std::string> outcomes_;
  std::vector<std::thread> threads_;
};

class HostStopTest : public HostTest {
 protected:
  // Holds the database's write lock, as a back-office program in a long transaction would:
  // every order waits for it inside its call.
  void HoldWriteLock() {
    holder_ = data::OpenSqlite({db_});
    holder_->BeginTransaction();
  }
  void ReleaseWriteLock() { holder_->Rollback(); }

  // Connected clients that have made one call, so that the orders are the next calls.
  std::vector<std::unique_ptr<RemoteClient>> ReadyClients(int n) {
    std::vector<std::unique_ptr<RemoteClient>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(Client());
      EXPECT_TRUE(clients.back()->Call("EchoString", {UString(u"1"), UString(u"1")}));
    }
    return clients;
  }

  // Sales above `after` without an item or without a payment.
  int64_t IncompleteSales(int64_t after) {
    const std::string newer = "Venda v WHERE v.Codigo > " + std::to_string(after);
    return Count(newer +
                 " AND (NOT EXISTS (SELECT 1 FROM VendaDados d WHERE d.CodigoVenda = v.Codigo)"
                 " OR NOT EXISTS (SELECT 1 FROM pagamentos p WHERE p.NumVenda = v.Codigo))");
  }
  int64_t LastSale() {
    auto db = data::OpenSqlite({db_});
    const data::Variant v = db->Select("SELECT COALESCE(MAX(Codigo), 0) FROM Venda", {}).rows[0][0];
    return v.Int();
  }

  std::unique_ptr<data::Backend> holder_;
};

TEST_F(HostStopTest, AStopAnswersEveryOrderInFlightAndEachSaleIsWhole) {
  ServerSettings settings = Credentials();
  settings.stop_timeout_seconds = 120;
  ASSERT_NO_FATAL_FAILURE(StartHost(settings));
  const int64_t last_sale = LastSale();
  constexpr int kOrders = 4;
  auto clients = ReadyClients(kOrders);
  Raw idle(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(idle));
  HoldWriteLock();
  OrdersInFlight orders(std::move(clients));
  ASSERT_TRUE(Eventually([&] { return host_->CallsRunning() == kOrders; }));

  EXPECT_EQ(host_->DSServer1.BeginStop(), static_cast<size_t>(kOrders));
  std::future<net::StopReport> stopped =
      std::async(std::launch::async, [&] { return host_->DSServer1.FinishStop(); });
  // The stop has begun while every order still waits for the database.
  EXPECT_TRUE(idle.WaitClosed()) << "a session waiting for its client stayed open";
  EXPECT_FALSE(Raw(port_).connected()) << "a connection was taken after the stop began";
  ReleaseWriteLock();

  for (const std::string& outcome : orders.Join()) {
    EXPECT_TRUE(outcome.ends_with("\r\rEnviado com sucesso!")) << outcome;
  }
  const net::StopReport report = stopped.get();
  EXPECT_EQ(report.calls_running, static_cast<size_t>(kOrders));
  EXPECT_EQ(report.calls_finished, static_cast<size_t>(kOrders));
  EXPECT_EQ(report.calls_interrupted, 0u);
  EXPECT_EQ(LastSale() - last_sale, kOrders) << "one sale per order, none twice";
  EXPECT_EQ(IncompleteSales(last_sale), 0);
  EXPECT_EQ(TServerContainer1::LiveInstances(), 0u);
  EXPECT_FALSE(host_->DSServer1.Started());
}

// An order still waiting when the stop bound runs out is rolled back, and its client gets
// no answer but the end of the connection; it sends the order again later.
TEST_F(HostStopTest, AnOrderStillRunningAtTheStopBoundIsRolledBackAndItsConnectionCut) {
  ServerSettings settings = Credentials();
  settings.stop_timeout_seconds = 1;
  ASSERT_NO_FATAL_FAILURE(StartHost(settings));
  const int64_t last_sale = LastSale();
  const int64_t items = Count("VendaDados");
  const int64_t payments = Count("pagamentos");
  auto clients = ReadyClients(1);
  HoldWriteLock();
  OrdersInFlight orders(std::move(clients));
  ASSERT_TRUE(Eventually([&] { return host_->CallsRunning() == 1; }));

  const auto began = std::chrono::steady_clock::now();
  const net::StopReport report = host_->DSServer1.Stop();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s) << "the interrupted order held the stop";
  EXPECT_EQ(report.calls_running, 1u);
  EXPECT_EQ(report.calls_interrupted, 1u);
  const std::string outcome = orders.Join()[0];
  EXPECT_TRUE(outcome.starts_with("failed: ")) << "the interrupted order answered: " << outcome;
  ReleaseWriteLock();
  EXPECT_EQ(LastSale(), last_sale) << "the interrupted order left a sale";
  EXPECT_EQ(Count("VendaDados"), items);
  EXPECT_EQ(Count("pagamentos"), payments);
  EXPECT_EQ(TServerContainer1::LiveInstances(), 0u);
}

// ----- the headless program -------------------------------------------------------------

// norvane-server --headless running in a child process with the tests' regional settings,
// its standard output and error read line by line.
class ServerProgram {
 public:
  explicit ServerProgram(const fs::path& folder) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::string program = NORVANE_SERVER_PROGRAM;
    std::string headless = "--headless", home = "--home", dir = folder.string();
    char* argv[] = {program.data(), headless.data(), home.data(), dir.data(), nullptr};
    const TFormatSettings brazil = BrazilianFormatSettings();
    std::vector<std::string> settings = {
        "NORVANE_DECIMAL_SEPARATOR=" + Utf8(UString(1, brazil.DecimalSeparator)),
        "NORVANE_SHORT_DATE_FORMAT=" + Utf8(brazil.ShortDateFormat),
        "NORVANE_LONG_TIME_FORMAT=" + Utf8(brazil.LongTimeFormat)};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (std::string& s : settings) env.push_back(s.data());
    env.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~ServerProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }
  // Everything printed so far.
  const std::string& output() const { return output_; }

  // Reads the output until a line holds `text`; that line, or "" when the program ended or
  // stayed silent for a minute first.
  std::string LineWith(const std::string& text) {
    while (true) {
      size_t start = 0;
      for (size_t end; (end = output_.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = output_.substr(start, end - start);
        if (start >= seen_ && line.find(text) != std::string::npos) {
          seen_ = end + 1;
          return line;
        }
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return "";
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      output_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads what the program prints for `wait` (less when it ends first).
  void ReadFor(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return;
      output_.append(buf, static_cast<size_t>(n));
    }
  }

  // Threads of the program inside one of these system calls now.
  int ThreadsIn(std::initializer_list<long> calls) const {
    int found = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      std::ifstream in(task.path() / "syscall");
      long number = -1;
      if (in >> number && std::find(calls.begin(), calls.end(), number) != calls.end()) ++found;
    }
    return found;
  }

  // The exit status; -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  size_t seen_ = 0;
};

// The program stops on SIGTERM the way the host does: the orders in flight are answered
// and stored whole, it says what it waits for and what became of the calls, and exits 0.
// Its log file (LogFile=, relative to the program's folder) has a line for each order.
TEST_F(HostStopTest, TheHeadlessProgramAnswersTheOrdersInFlightOnSigterm) {
  fs::create_directories(dir_ / "log");
  std::ofstream(dir_ / kServerSettingsFile) << "LogFile=log/server.log\r\n";
  WriteCredentials(dir_.string(), "joe", "secret");
  const uint16_t port = test_support::UnusedPortBelowEphemeralRange();
  ASSERT_NE(port, 0);
  std::ofstream(dir_ / "Porta.txt") << port;
  ServerProgram program(dir_);
  ASSERT_GT(program.pid(), 0) << "cannot start " << NORVANE_SERVER_PROGRAM;
  ASSERT_NE(program.LineWith("listening on port"), "") << program.output();
  port_ = port;
  const int64_t last_sale = LastSale();
  constexpr int kOrders = 3;
  auto clients = ReadyClients(kOrders);
  HoldWriteLock();
  OrdersInFlight orders(std::move(clients));
  // Every order is inside its call: no session waits for its client any more, and the
  // first order sleeps between its tries at the lock (the others wait for their turn).
  const auto all_in_calls = [&] {
    return program.ThreadsIn({SYS_recvfrom}) == 0 &&
           program.ThreadsIn({SYS_nanosleep, SYS_clock_nanosleep}) >= 1;
  };
  ASSERT_TRUE(Eventually([&] {
    if (!all_in_calls()) return false;
    std::this_thread::sleep_for(100ms);
    return all_in_calls();
  }));

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_NE(program.LineWith("stopping: waiting for 3 calls to finish"), "") << program.output();
  ReleaseWriteLock();
  for (const std::string& outcome : orders.Join()) {
    EXPECT_TRUE(outcome.ends_with("\r\rEnviado com sucesso!")) << outcome;
  }
  EXPECT_NE(program.LineWith("stopping: 3 calls answered, 0 interrupted"), "") << program.output();
  EXPECT_NE(program.LineWith("stopped: every session closed"), "") << program.output();
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(LastSale() - last_sale, kOrders);
  EXPECT_EQ(IncompleteSales(last_sale), 0);
  std::ifstream log(dir_ / "log" / "server.log");
  int logged = 0;
  for (std::string line; std::getline(log, line);) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )"))) << line;
    logged += line.ends_with("Enviado com sucesso!");
  }
  EXPECT_EQ(logged, kOrders);
}

TEST_F(HostTest, ARefusedClientRunsNothingAndIsDisconnected) {
  StartHost();
  const int64_t sales = Count("Venda");
  const std::string order_row = StringField(GoodOrder()) + Bytes({0xC0});
  struct Attempt {
    const char* what;
    std::string bytes;
  } attempts[] = {
      {"wrong password, then prepare and execute in the same write",
       kHandshakeQuery + ConnectBytes("joe", "wrong") + PrepareBytes("ReverseString") +
           ExecuteBytes(0, order_row)},
      {"no connect at all",
       kHandshakeQuery + PrepareBytes("ReverseString") + ExecuteBytes(0, order_row)},
      {"no connect, unprepared execute",
       kHandshakeQuery +
           R"({"method":"execute","params":[{"fields":[-1,false,"DataSnap.ServerMethod","TServerMethods1.ReverseString"]},{"data":[)" +
           std::to_string(order_row.size()) + "," + order_row + "]}]}"},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    Raw r(port_);
    ASSERT_TRUE(r.Send(a.bytes));
    EXPECT_EQ(r.ReadExact(5), kHandshakeAnswer);
    EXPECT_EQ(r.NextMessage(), kRefused);
    std::string extra;
    EXPECT_TRUE(r.WaitClosed(&extra)) << extra;
  }
  EXPECT_EQ(Count("Venda"), sales) << "no order was recorded";
  EXPECT_FALSE(console_.LabelWritten(ConsoleLabel::Label2)) << "no instance was created";
  EXPECT_EQ(console_.RequestPane(), u"");
  // The wrong client through the library: the refusal, as the protocol words it.
  try {
    Client("joe", "wrong");
    ADD_FAILURE() << "connected with a wrong password";
  } catch (const RemoteError& e) {
    EXPECT_EQ(e.Code(), 0);
    EXPECT_EQ(e.Name(), "TDBXError");
    EXPECT_EQ(
        std::string(e.what()),
        "Remote error: Authentication manager rejected user credentials. This may due to invalid "
        "combination of DS user name and password");
  }
  ExpectFreshClientWorks();
}

// A guesser's address is held back after a few failures: its next attempts are refused
// without the slow hash, other addresses are not, and a success clears the count.
TEST_F(HostTest, FailedLoginsHoldBackTheirAddressOnly) {
  ServerSettings settings = Credentials();
  settings.login_failures_before_delay = 2;
  settings.login_delay_max_seconds = 1;
  ASSERT_NO_FATAL_FAILURE(StartHost(settings));
  const auto refused = [&](const std::string& password) {
    try {
      Client("joe", password);
      return false;
    } catch (const RemoteError& e) {
      EXPECT_EQ(e.Name(), "TDBXError") << e.what();
      return true;
    }
  };
  EXPECT_TRUE(refused("wrong1"));
  EXPECT_TRUE(refused("wrong2"));  // the second: 127.0.0.1 is held back for a second
  EXPECT_NE(Utf8(console_.LogPane())
                .find("Failed logins from 127.0.0.1: its logins are refused "
                      "for the next 1 s"),
            std::string::npos)
      << Utf8(console_.LogPane());
  const uint64_t hashes = CredentialCheck::HashComputations();
  EXPECT_TRUE(refused("secret"));
  EXPECT_EQ(CredentialCheck::HashComputations(), hashes) << "a held-back attempt paid the hash";
  EXPECT_TRUE(host_->DSAuthenticationManager1UserAuthenticate("tcp", "192.0.2.7", "joe", "secret"))
      << "another address was held back";
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(refused("secret"));
  EXPECT_TRUE(refused("wrong3"));
  EXPECT_FALSE(refused("secret")) << "the success before did not clear the count";
}

// A file with a password that others can read is named to the operator once.
TEST_F(HostTest, ASecretFileOthersCanReadIsReportedOnce) {
  fs::permissions(dir_ / "Configurar.txt", fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  ASSERT_NO_FATAL_FAILURE(StartHost());
  host_->DSServer1.Stop();
  host_->DSServer1.Start();
  ASSERT_EQ(console_.ErrorBoxes().size(), 1u);
  const std::string box = Utf8(console_.ErrorBoxes()[0]);
  EXPECT_NE(box.find((dir_ / "Configurar.txt").string() + " holds a password and other users can "
                                                          "read it"),
            std::string::npos)
      << box;
  EXPECT_NE(box.find("chmod 600"), std::string::npos) << box;
}

TEST_F(HostTest, WithoutCredentialsEveryClientIsRefusedAndTheOperatorIsToldOnce) {
  ASSERT_NO_FATAL_FAILURE(StartHost(ServerSettings{}));
  ASSERT_EQ(console_.ErrorBoxes().size(), 1u);
  const std::string box = Utf8(console_.ErrorBoxes()[0]);
  EXPECT_NE(box.find("No host credentials are configured"), std::string::npos) << box;
  EXPECT_NE(box.find(kServerSettingsFile), std::string::npos) << box;
  EXPECT_NE(box.find("refused"), std::string::npos) << box;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const auto& [user, password] :
         {std::pair<std::string, std::string>{"joe", "secret"}, {"", ""}}) {
      try {
        Client(user, password);
        ADD_FAILURE() << "a client was let in with no credentials configured";
      } catch (const RemoteError& e) {
        EXPECT_EQ(e.Code(), 0);
      }
    }
    host_->DSServer1.Stop();
    host_->DSServer1.Start();
    port_ = host_->ListeningPort();
  }
  EXPECT_EQ(console_.ErrorBoxes().size(), 1u) << "said once, not per start or per client";
  EXPECT_FALSE(console_.LabelWritten(ConsoleLabel::Label2));
}

TEST_F(HostTest, AnExceptionInAMethodIsTheErrorReplyAndTheSessionGoesOn) {
  StartHost();
  const int64_t sales = Count("Venda");
  auto c = Client();
  for (int round = 0; round < 2; ++round) {
    try {
      c->Call("ReverseString", {BadDiscountOrder()});
      ADD_FAILURE() << "answered";
    } catch (const RemoteError& e) {
      EXPECT_EQ(e.Name(), "EConvertError");
      EXPECT_EQ(e.Code(), 5);
      EXPECT_EQ(std::string(e.what()), kBadDiscountMessage);
    }
    // Same connection, same instance, same prepared handle.
    const std::optional<UString> answer = c->Call("ReverseString", {GoodOrder()});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, console_.LogPane() + u"\r\rEnviado com sucesso!");
    EXPECT_EQ(TServerContainer1::LiveInstances(), 1u);
  }
  EXPECT_EQ(Count("Venda"), sales + 2);
}

TEST_F(HostTest, ADatabaseFileRemovedOrReplacedFailsTheCallsUntilItIsBackAndIsShownOnce) {
  StartHost();
  auto c = Client();
  ASSERT_TRUE(c->Call("ReverseString", {GoodOrder()}));
  int64_t sales = Count("Venda");
  const std::string gone = "The database file \"" + db_ +
                           "\" was removed or replaced while the server was running; it is "
                           "opened again when it is back";
  struct Case {
    const char* name;
    std::function<void(const std::string& db, const std::string& kept)> take_away;
  } cases[] = {
      {"removed",
       [](const std::string& db, const std::string& kept) {
         std::filesystem::create_hard_link(db, kept);
         std::filesystem::remove(db);
       }},
      {"replaced",
       [](const std::string& db, const std::string& kept) {
         std::filesystem::rename(db, kept);
         for (const char* suffix : {"-wal", "-shm"}) {
           if (std::filesystem::exists(db + suffix)) {
             std::filesystem::rename(db + suffix, kept + suffix);
           }
         }
         demo::ApplySchema(db);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string kept = db_ + ".kept";
    k.take_away(db_, kept);
    for (const char* method : {"ReverseString", "EchoString"}) {
      try {
        if (std::string(method) == "ReverseString") {
          c->Call(method, {GoodOrder()});
        } else {
          c->Call(method, {UString(u"a"), UString(u"b")});
        }
        ADD_FAILURE() << method << " answered";
      } catch (const RemoteError& e) {
        EXPECT_EQ(e.Name(), "EDatabaseError");
        EXPECT_EQ(std::string(e.what()), "Remote error: " + gone);
      }
    }
    const bool replaced = std::filesystem::exists(db_);
    if (replaced) {
      EXPECT_EQ(Count("Venda"), 0) << "written into the new file";
      std::filesystem::remove(db_);
    }
    // Back in place with its WAL files: it holds what it held, and the same session goes on.
    std::filesystem::rename(kept, db_);
    for (const char* suffix : {"-wal", "-shm"}) {
      if (std::filesystem::exists(kept + suffix))
        std::filesystem::rename(kept + suffix, db_ + suffix);
    }
    EXPECT_EQ(Count("Venda"), sales);
    const std::optional<UString> answer = c->Call("ReverseString", {GoodOrder()});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, console_.LogPane() + u"\r\rEnviado com sucesso!");
    EXPECT_EQ(Count("Venda"), ++sales);
    EXPECT_EQ(TServerContainer1::LiveInstances(), 1u);
  }
  // Shown once each time, though both calls met it each time.
  const std::vector<UString> boxes = console_.ErrorBoxes();
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), ErrorBoxText(U(gone))), 2) << boxes.size();
}

// ----- bad input ---------------------------------------------------------------------

// After each, the same connection (when it stays) and a fresh client still work.
TEST_F(HostTest, MalformedRequestsGetAnErrorAndNeverBreakTheHost) {
  StartHost();
  enum class After { kStays, kClosed };
  struct Case {
    const char* what;
    std::string bytes;
    After after;
  } cases[] = {
      {"malformed JSON", R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",]})",
       After::kClosed},
      {"not an object", R"(["method","prepare"])", After::kClosed},
      {"plain garbage", "hello world", After::kClosed},
      {"a fraction", R"({"method":"prepare","params":[1.5]})", After::kClosed},
      {"nesting far too deep", "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
       After::kClosed},
      {"a block count past every limit",
       R"({"method":"execute","params":[{"handle":[0]},{"data":[99999999999999999999,)",
       After::kClosed},
      {"first key is not method", R"({"params":[],"method":"prepare"})", After::kStays},
      {"method is not text", R"({"method":5,"params":[]})", After::kStays},
      {"unknown request", R"({"method":"frobnicate","params":[]})", After::kStays},
      {"prepare without params", R"({"method":"prepare"})", After::kStays},
      {"prepare with too few params", R"({"method":"prepare","params":[-1]})", After::kStays},
      {"prepare params not an array",
       R"({"method":"prepare","params":"TServerMethods1.EchoString"})", After::kStays},
      {"prepare with a number for the text",
       R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",7]})", After::kStays},
      {"execute without params", R"({"method":"execute","params":[]})", After::kStays},
      {"execute handle not an array", R"({"method":"execute","params":[{"handle":"x"}]})",
       After::kStays},
      {"execute fields too short", R"({"method":"execute","params":[{"fields":[-1]}]})",
       After::kStays},
      {"execute neither handle nor fields", R"({"method":"execute","params":[{"rows":[0]}]})",
       After::kStays},
      {"more_blob with nothing pending", R"({"method":"more_blob","params":[0,1,0,7,true,0]})",
       After::kStays},
      {"more_blob without params", R"({"method":"more_blob","params":[]})", After::kStays},
      {"a second connect without properties", R"({"method":"connect","params":[]})", After::kStays},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Raw r(port_);
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_TRUE(r.Send(k.bytes));
    const std::optional<std::string> reply = r.NextMessage();
    ASSERT_TRUE(reply) << "no reply";
    const std::string head = R"({"error":{"name":"TDBXError","code":2,"message":"Remote error: )";
    EXPECT_EQ(reply->substr(0, head.size()), head) << *reply;
    if (k.after == After::kStays) {
      ASSERT_TRUE(r.Send(PrepareBytes("EchoString")));
      ASSERT_EQ(r.NextMessage(), PrepareReplyBytes(0, kEchoStringParams));
      ASSERT_TRUE(r.Send(ExecuteBytes(0, Bytes({0x20, 0x20, 0xC0}))));
      EXPECT_EQ(r.NextMessage(), kEchoReply);
    } else {
      std::string extra;
      EXPECT_TRUE(r.WaitClosed(&extra)) << extra;
    }
    ExpectFreshClientWorks();
  }
}

TEST_F(HostTest, RowsThatDoNotFitTheParametersAreRefusedAndRunNothing) {
  StartHost();
  const int64_t sales = Count("Venda");
  Raw r(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(r));
  // Handles: 0 ReverseString, 1 DSServerModuleCreate (a JSON value), 2 AtualizarBD
  // (a Double).
  for (const char* m : {"ReverseString", "DSServerModuleCreate", "AtualizarBD"}) {
    ASSERT_TRUE(r.Send(PrepareBytes(m)));
    ASSERT_TRUE(r.NextMessage());
  }
  console_.SetLabel(ConsoleLabel::Label2, u"marcado");
  struct Case {
    const char* what;
    int64_t handle;
    std::string row;
  } cases[] = {
      {"a JSON value where a string is declared", 0, Bytes({0x40, 0, 0, 0, 2, 0x7B, 0x7D, 0xC0})},
      {"an unknown field header", 0, Bytes({0x0F, 0x61, 0xC0})},
      {"a field cut short", 0, Bytes({0x10, 0x00, 0x28, 0x61, 0x62})},
      {"a header cut short", 0, Bytes({0x10, 0x00})},
      {"a string with a broken UTF-16 tail", 0, Bytes({0x23, 0x61, 0xFF, 0x20, 0xC0})},
      {"a Double where a JSON value is declared", 1, Bytes({0x62, 0x3F, 0xF8})},
      {"a string where a JSON value is declared", 1, Bytes({0x24}) + "null"},
      {"a string where a Double is declared", 2,
       Bytes({0x20, 0x10, 0x00, 0x03, 0x61, 0x62, 0x63, 0xC0})},
      {"a Double of nine bytes", 2, Bytes({0x20, 0x69, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xC0})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(r.Send(ExecuteBytes(k.handle, k.row)));
    const std::optional<std::string> reply = r.NextMessage();
    ASSERT_TRUE(reply);
    const std::string head = R"({"error":{"name":"TDBXError","code":2,"message":"Remote error: )";
    EXPECT_EQ(reply->substr(0, head.size()), head) << *reply;
  }
  // A positive Double where a string is declared reads, by the protocol, as a string
  // whose rest follows: the host asks for it. A client that answers with anything but a
  // blob chunk gets an error, and the session goes on.
  ASSERT_TRUE(r.Send(ExecuteBytes(0, Bytes({0x62, 0x3F, 0xF8, 0xC0}))));
  EXPECT_EQ(r.NextMessage(), R"({"more_blob":[0,1,0,0,0]})");
  ASSERT_TRUE(r.Send(PrepareBytes("EchoString")));
  {
    const std::optional<std::string> reply = r.NextMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->substr(0, 20), R"({"error":{"name":"TD)") << *reply;
  }
  EXPECT_EQ(Count("Venda"), sales) << "no call ran";
  EXPECT_EQ(Utf8(console_.Label(ConsoleLabel::Label2)), "marcado")
      << "DSServerModuleCreate did not run";
  EXPECT_EQ(console_.RequestPane(), u"");
  // The session still works.
  ASSERT_TRUE(r.Send(ExecuteBytes(2, Bytes({0x20, 0x62, 0x3F, 0xF8, 0xC0}))));
  EXPECT_EQ(r.NextMessage(), kEchoReply);
  ExpectFreshClientWorks();
}

// A row must hold a field per parameter (inputs with their values). A row that lacks an
// input value is not a call of the method: the method must not run on made-up empty
// values (an empty order text still records a sale).
TEST_F(HostTest, ARowMissingAnInputValueRunsNothing) {
  StartHost();
  const int64_t sales = Count("Venda");
  Raw r(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(r));
  for (const char* m : {"ReverseString", "AtualizarBD"}) {
    ASSERT_TRUE(r.Send(PrepareBytes(m)));
    ASSERT_TRUE(r.NextMessage());
  }
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"no data block", R"({"method":"execute","params":[{"handle":[0]}]})"},
      {"an empty data block", R"({"method":"execute","params":[{"handle":[0]},{"data":[0]}]})"},
      {"AtualizarBD without its Qtd", ExecuteBytes(1, Bytes({0x20}))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(r.Send(k.request));
    const std::optional<std::string> reply = r.NextMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->substr(0, 10), R"({"error":{)") << *reply;
  }
  EXPECT_EQ(Count("Venda"), sales) << "ReverseString ran without its argument";
  EXPECT_EQ(console_.RequestPane(), u"");
  // The session goes on.
  ASSERT_TRUE(r.Send(ExecuteBytes(1, Bytes({0x20, 0x62, 0x3F, 0xF8, 0xC0}))));
  EXPECT_EQ(r.NextMessage(), kEchoReply);
}

TEST_F(HostTest, AMessageOverTheSizeLimitEndsTheConnectionBeforeAnythingRuns) {
  ServerSettings small = Credentials();
  small.max_message_bytes = 4096;
  ASSERT_NO_FATAL_FAILURE(StartHost(small));
  const int64_t sales = Count("Venda");
  const UString big = OrderText("0,00", UString(10000, u'x'));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a 10 KB row", ExecuteBytes(0, StringField(big) + Bytes({0xC0}))},
      {"a 10 KB JSON string", PrepareBytes("ReverseString" + std::string(10000, ' '))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Raw r(port_);
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_TRUE(r.Send(PrepareBytes("ReverseString")));
    ASSERT_EQ(r.NextMessage(), PrepareReplyBytes(0, kReverseStringParams));
    r.Send(k.bytes);  // the host may close before it has all of it
    // The host may tell why before it closes; a reset can take that reply away.
    std::string extra;
    r.WaitClosed(&extra);
    if (!extra.empty()) {
      const std::string head = R"({"error":{"name":"TDBXError","code":2,"message":"Remote error: )";
      EXPECT_EQ(extra.substr(0, head.size()), head) << extra;
    }
    EXPECT_TRUE(Eventually([&] { return host_->OpenSessions() == 0; }));
    ExpectFreshClientWorks();
  }
  EXPECT_EQ(Count("Venda"), sales);
  EXPECT_EQ(console_.RequestPane(), u"");
}

// The resident memory of this process (where the host runs), in KiB.
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Before a client has logged in, a message is at most MaxLoginMessageBytes long: clients
// that never finish a first message hold little each, and each is closed at that limit.
TEST_F(HostTest, UnfinishedMessagesBeforeLoginAreCutAtTheLoginLimit) {
  StartHost();
  ASSERT_EQ(Credentials().max_login_message_bytes, 64u * 1024);
  const long before = ResidentKib();
  const std::string start = R"({"method":"connect","params":[{"DSAuthenticationUser":")";
  const std::string block(64 * 1024, 'a');
  const size_t announced = 10 * 1024 * 1024;
  std::vector<std::unique_ptr<Raw>> clients;
  std::vector<size_t> accepted;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<Raw>(port_, 3000));
    Raw& r = *clients.back();
    ASSERT_TRUE(r.Send(kHandshakeQuery));
    ASSERT_EQ(r.ReadExact(5), kHandshakeAnswer);
    size_t sent = 0;
    if (r.Send(start)) {
      for (sent = start.size(); sent < announced && r.Send(block); sent += block.size()) {
      }
    }
    accepted.push_back(sent);
  }
  const long grown = ResidentKib() - before;
  std::printf("16 unfinished pre-login messages: resident memory grew by %ld KiB\n", grown);
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_LT(accepted[i], announced) << "the host took all of a 10 MB message before login";
    std::string extra;
    EXPECT_TRUE(clients[i]->WaitClosed(&extra) || !extra.empty()) << "the connection stayed open";
  }
  // Sixteen messages held whole would be 160 MB.
  EXPECT_LT(grown, 48 * 1024);
  EXPECT_TRUE(Eventually([&] { return host_->OpenSessions() == 0; }));
  // After a login the full limit applies: arguments of 200 KB in one message.
  auto c = Client();
  EXPECT_EQ(c->Call("EchoString", {UString(100 * 1024, u'z'), UString(100 * 1024, u'y')}),
            U("OK - Faça o sincronismo novamente"));
}

// The limit bounds what one request makes the host hold: an argument assembled from
// more_blob chunks, each small, must not grow past it either.
TEST_F(HostTest, AnArgumentAssembledPastTheSizeLimitIsRefused) {
  ServerSettings small = Credentials();
  small.max_message_bytes = 4096;
  ASSERT_NO_FATAL_FAILURE(StartHost(small));
  const int64_t sales = Count("Venda");
  Raw r(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(r));
  ASSERT_TRUE(r.Send(PrepareBytes("ReverseString")));
  ASSERT_EQ(r.NextMessage(), PrepareReplyBytes(0, kReverseStringParams));
  const std::string encoded = remote::EncodeFieldString(OrderText("0,00", UString(30000, u'x')));
  ASSERT_TRUE(
      r.Send(ExecuteBytes(0, Bytes({0x50, 0x03, 0xE8}) + encoded.substr(0, 1000) + Bytes({0xC0}))));
  ASSERT_EQ(r.NextMessage(), R"({"more_blob":[0,1,0,0,0]})");
  for (size_t pos = 1000; pos < encoded.size(); pos += 3000) {
    const size_t n = std::min<size_t>(3000, encoded.size() - pos);
    const bool last = pos + n == encoded.size();
    if (!r.Send(PaddedChunk(last ? -static_cast<int64_t>(n) : static_cast<int64_t>(n),
                            std::string_view(encoded).substr(pos, n)))) {
      break;  // the host has closed
    }
  }
  // Either an error reply or the end of the connection; never the method's answer.
  std::optional<std::string> reply = r.NextMessage();
  while (reply == R"({"more_blob":[0,1,0,0,0]})") reply = r.NextMessage();
  if (reply) {
    EXPECT_EQ(reply->substr(0, 10), R"({"error":{)") << reply->substr(0, 200);
  }
  EXPECT_EQ(Count("Venda"), sales)
      << "the method ran on an argument of " << encoded.size() << " bytes";
  ExpectFreshClientWorks();
}

TEST_F(HostTest, SilentAndHalfSentClientsDoNotHoldOthersOrStop) {
  StartHost();
  Raw silent(port_);
  Raw handshake_only(port_);
  ASSERT_TRUE(handshake_only.Send(kHandshakeQuery));
  ASSERT_EQ(handshake_only.ReadExact(5), kHandshakeAnswer);
  Raw half_message(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(half_message));
  ASSERT_TRUE(half_message.SendCut(PrepareBytes("EchoString"), 30, Raw::Then::kStayOpen));
  Raw half_block(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(half_block));
  ASSERT_TRUE(half_block.Send(R"({"method":"execute","params":[{"handle":[0]},{"data":[100,abc)"));
  ASSERT_TRUE(Eventually([&] { return host_->OpenSessions() == 4; }));

  ExpectFreshClientWorks();
  auto c = Client();
  EXPECT_EQ(c->Call("EchoString", {UString(u"1"), UString(u"1")}),
            U("OK - Faça o sincronismo novamente"));

  host_->DSServer1.Stop();  // returns although four sessions are blocked reading
  EXPECT_EQ(host_->OpenSessions(), 0u);
  EXPECT_EQ(TServerContainer1::LiveInstances(), 0u);
  for (Raw* r : {&silent, &handshake_only, &half_message, &half_block}) {
    std::string extra;
    EXPECT_TRUE(r->WaitClosed(&extra)) << extra;
  }
}

// Sends the bytes one at a time, `every` apart, until they run out or the host closes.
std::thread Drip(Raw& r, std::string bytes, std::chrono::milliseconds every) {
  return std::thread([&r, bytes = std::move(bytes), every] {
    for (char c : bytes) {
      if (!r.Send(std::string(1, c))) return;
      std::this_thread::sleep_for(every);
    }
  });
}

TEST_F(HostTest, ClientsThatDoNotLogInOrFinishAMessageInTimeAreClosedAndQuietOnesStay) {
  ServerSettings settings = Credentials();
  settings.login_timeout_seconds = 1;
  settings.message_timeout_seconds = 2;
  StartHost(settings);
  const auto start = std::chrono::steady_clock::now();
  Raw silent(port_);
  Raw handshake_only(port_);
  ASSERT_TRUE(handshake_only.Send(kHandshakeQuery));
  ASSERT_EQ(handshake_only.ReadExact(5), kHandshakeAnswer);
  Raw dripping_login(port_);
  ASSERT_TRUE(dripping_login.Send(kHandshakeQuery));
  ASSERT_EQ(dripping_login.ReadExact(5), kHandshakeAnswer);
  Raw dripping_message(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(dripping_message));
  Raw half_message(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(half_message));
  ASSERT_TRUE(half_message.SendCut(PrepareBytes("EchoString"), 30, Raw::Then::kStayOpen));
  Raw quiet(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(quiet));
  // A byte every 200 ms keeps neither a login nor a message going past its bound.
  std::thread drip_login = Drip(dripping_login, ConnectBytes("joe", "secret"), 200ms);
  std::thread drip_message = Drip(dripping_message, PrepareBytes("EchoString"), 200ms);
  for (Raw* r : {&silent, &handshake_only, &dripping_login, &dripping_message, &half_message}) {
    std::string extra;
    EXPECT_TRUE(r->WaitClosed(&extra)) << extra;
  }
  drip_login.join();
  drip_message.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The logged-in client that said nothing for longer than both bounds is still served.
  ASSERT_TRUE(quiet.Send(PrepareBytes("EchoString")));
  EXPECT_EQ(quiet.NextMessage(), PrepareReplyBytes(0, kEchoStringParams));
  EXPECT_EQ(host_->OpenSessions(), 1u);
}

// A phone that keeps reading an answer, a little at a time, but too slowly to take it whole
// within the message bound, is dropped at that bound; the other phones are served meanwhile.
TEST_F(HostTest, AClientThatReadsAnAnswerTooSlowlyIsClosedAtTheMessageBound) {
  ServerSettings settings = Credentials();
  settings.message_timeout_seconds = 2;
  StartHost(settings);
  Raw other(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(other));
  Raw slow(port_, Raw::NarrowLink{4096});
  ASSERT_TRUE(slow.connected()) << slow.connect_error();
  ASSERT_NO_FATAL_FAILURE(LogIn(slow));
  ASSERT_TRUE(slow.Send(PrepareBytes("ReverseString")));
  ASSERT_EQ(slow.NextMessage(), PrepareReplyBytes(0, kReverseStringParams));
  // An order whose answer has a piece of the largest size (1 MB) after its inline part.
  const std::string encoded =
      remote::EncodeFieldString(OrderText("0,00", LongObservation(1200000, true)));
  const size_t inline_part = 30000;
  ASSERT_TRUE(slow.Send(ExecuteBytes(0, Bytes({0x50, inline_part >> 8, inline_part & 0xFF}) +
                                            encoded.substr(0, inline_part) + Bytes({0xC0}))));
  size_t sent = inline_part;
  size_t requests = 0;
  std::optional<std::string> reply;
  ASSERT_NO_FATAL_FAILURE(SendArgumentWhenAsked(slow, encoded, 32 * 1024, sent, requests, reply));
  ASSERT_EQ(reply->substr(0, 20), R"({"result":[{"rows":[)");

  // The first piece of the rest is asked for and read at about 5 KB a second: some 200 s
  // for the piece, while each wait of the host for room is a fraction of a second.
  ASSERT_TRUE(slow.Send(R"({"method":"more_blob","params":[0,1,0,1,true,0]})"));
  const auto asked = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && slow.Receive(512).kind == net::Received::Kind::kData) {
      std::this_thread::sleep_for(100ms);
    }
  });
  // Meanwhile another phone is served.
  ASSERT_TRUE(other.Send(PrepareBytes("EchoString")));
  EXPECT_EQ(other.NextMessage(), PrepareReplyBytes(0, kEchoStringParams));
  const bool dropped = Eventually([&] { return host_->OpenSessions() == 1; }, 20ms);
  const auto took = std::chrono::steady_clock::now() - asked;
  stop = true;
  trickle.join();
  ASSERT_TRUE(dropped) << "the slow reader's session was still open after a minute";
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 8s) << "closed "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms after the request";
  std::printf(
      "slow reader dropped %lld ms after its request\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The other phone goes on.
  ASSERT_TRUE(other.Send(ExecuteBytes(0, Bytes({0x21, 0x61, 0x20, 0xC0}))));
  EXPECT_EQ(other.NextMessage(), kEchoReply);
}

TEST_F(HostTest, WithAnIdleTimeoutAQuietLoggedInClientIsClosed) {
  ServerSettings settings = Credentials();
  settings.idle_timeout_seconds = 1;
  StartHost(settings);
  Raw quiet(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(quiet));
  ASSERT_TRUE(quiet.Send(PrepareBytes("EchoString")));
  EXPECT_EQ(quiet.NextMessage(), PrepareReplyBytes(0, kEchoStringParams));
  const auto answered = std::chrono::steady_clock::now();
  std::string extra;
  EXPECT_TRUE(quiet.WaitClosed(&extra)) << extra;
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 900ms);
}

TEST_F(HostTest, AtTheConnectionCapALoginGetsThroughAndLoggedInSessionsStay) {
  ServerSettings settings = Credentials();
  settings.max_connections = 3;
  StartHost(settings);
  Raw phone_a(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(phone_a));
  Raw idle_old(port_);
  ASSERT_TRUE(Eventually([&] { return host_->OpenSessions() == 2; }));
  Raw idle_new(port_);
  ASSERT_TRUE(Eventually([&] { return host_->OpenSessions() == 3; }));
  // A new phone takes the place of the oldest connection that has not logged in.
  ExpectFreshClientWorks();
  EXPECT_TRUE(idle_old.WaitClosed());
  ASSERT_NO_FATAL_FAILURE(LogIn(idle_new));
  ASSERT_TRUE(Eventually([&] { return host_->OpenSessions() == 2; }));
  Raw phone_c(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(phone_c));
  // All three logged in: a fourth is closed, and they stay.
  Raw late(port_);
  EXPECT_TRUE(late.WaitClosed());
  for (Raw* r : {&phone_a, &idle_new, &phone_c}) {
    ASSERT_TRUE(r->Send(PrepareBytes("EchoString")));
    EXPECT_EQ(r->NextMessage(), PrepareReplyBytes(0, kEchoStringParams));
  }
  // Told once for the drop and once for the refusal, each naming the setting.
  const std::vector<UString> boxes = console_.ErrorBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  for (const UString& box : boxes) {
    EXPECT_NE(Utf8(box).find("The connection limit (3, MaxConnections=) is reached"),
              std::string::npos)
        << Utf8(box);
  }
}

TEST_F(HostTest, AClientThatLeavesMidMessageEndsOnlyItsOwnSession) {
  StartHost();
  const int64_t sales = Count("Venda");
  auto other = Client();
  ASSERT_TRUE(other->Call("EchoString", {UString(u"1"), UString(u"1")}));
  {
    // Truncated message, then the write side closed.
    Raw r(port_);
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_TRUE(r.Send(PrepareBytes("ReverseString")));
    ASSERT_TRUE(r.NextMessage());
    ASSERT_TRUE(r.SendCut(ExecuteBytes(0, StringField(GoodOrder()) + Bytes({0xC0})), 60,
                          Raw::Then::kShutdownWrite));
    std::string extra;
    EXPECT_TRUE(r.WaitClosed(&extra)) << "nothing is answered to half a message: " << extra;
  }
  {
    // Gone while the host waits for the rest of an overflowed argument.
    Raw r(port_);
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_TRUE(r.Send(PrepareBytes("ReverseString")));
    ASSERT_TRUE(r.NextMessage());
    ASSERT_TRUE(r.Send(ExecuteBytes(0, Bytes({0x50, 0x00, 0x03, 0x61, 0x62, 0x63, 0xC0}))));
    EXPECT_EQ(r.NextMessage(), R"({"more_blob":[0,1,0,0,0]})");
    ASSERT_TRUE(r.Send(R"({"data":[-5       ,de)"));
    r.Close();
  }
  {
    // Closed mid-message without a word.
    Raw r(port_);
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_TRUE(r.Send(R"({"method":"prepare","params":[-1,false,"DataSn)"));
    r.Close();
  }
  {
    // Failed mid-message: the connection is reset.
    Raw r(port_);
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_TRUE(r.SendCut(ExecuteBytes(0, StringField(GoodOrder())), 40, Raw::Then::kReset));
  }
  EXPECT_TRUE(Eventually(
      [&] { return host_->OpenSessions() == 1 && TServerContainer1::LiveInstances() == 1; }));
  EXPECT_EQ(Count("Venda"), sales) << "no order ran";
  EXPECT_EQ(other->Call("EchoString", {UString(u"1"), UString(u"1")}),
            U("OK - Faça o sincronismo novamente"));
  ExpectFreshClientWorks();
}

// ----- requests sent again ---------------------------------------------------------------

// A phone whose connection fails before it reads an order's answer sends the order again
// on a new connection: it gets the first answer, byte for byte, and the order is stored
// once. Once the phone has spoken again after an answer (here a command close), or closed
// the connection in order, the same text is a new order.
TEST_F(HostTest, AnOrderSentAgainAfterALostAnswerGetsTheFirstAnswerAndIsStoredOnce) {
  StartHost();
  const int64_t sales = Count("Venda");
  const int64_t items = Count("Vendadados");
  const std::string order =
      PrepareBytes("ReverseString") + ExecuteBytes(0, StringField(GoodOrder()) + Bytes({0xC0}));
  std::string first;
  {
    Raw r(port_);
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_TRUE(r.Send(order));
    ASSERT_TRUE(r.NextMessage());
    first = r.NextMessage().value_or("");
    ASSERT_NE(first.find("Enviado com sucesso!"), std::string::npos) << first;
    // The connection fails before the phone could act on the answer.
    r.Reset();
  }
  EXPECT_TRUE(Eventually([] { return TServerContainer1::LiveInstances() == 0; }));
  {
    Raw r(port_);
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_TRUE(r.Send(order));
    ASSERT_TRUE(r.NextMessage());
    EXPECT_EQ(r.NextMessage(), first) << "the first answer, byte for byte";
    EXPECT_EQ(Count("Venda"), sales + 1) << "one sale";
    EXPECT_EQ(Count("Vendadados"), items + 1);
    EXPECT_EQ(Utf8(console_.LogPane()), "Pedido repetido: resposta anterior reenviada\r\n");
    EXPECT_EQ(console_.RequestPane(), GoodOrder());

    // The phone speaks again on the same connection: the answer reached it.
    ASSERT_TRUE(r.Send(CommandCloseBytes(0)));
    ASSERT_TRUE(r.Send(order));
    ASSERT_TRUE(r.NextMessage());
    const std::optional<std::string> second = r.NextMessage();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first) << "a new order, with a sale of its own";
    EXPECT_EQ(Count("Venda"), sales + 2);
    r.Close();  // in order, after reading the answer
  }
  EXPECT_TRUE(Eventually([&] { return Count("NorvaneReenvio WHERE Recebida = 1") == 2; }))
      << "the orderly close marks the last answer received";
  auto c = Client();
  EXPECT_NE(c->Call("ReverseString", {GoodOrder()}).value_or(u"").find(u"Enviado com sucesso!"),
            UString::npos);
  EXPECT_EQ(Count("Venda"), sales + 3);
}

// The host's own stop ends a session the way a peer's close would look from recv: that
// proves nothing about the answer, which stays unconfirmed.
TEST_F(HostTest, AStopOfTheHostLeavesTheLastAnswerUnconfirmed) {
  StartHost();
  Raw r(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(r));
  ASSERT_TRUE(r.Send(PrepareBytes("ReverseString") +
                     ExecuteBytes(0, StringField(GoodOrder()) + Bytes({0xC0}))));
  ASSERT_TRUE(r.NextMessage());
  ASSERT_TRUE(r.NextMessage());
  host_->DSServer1.Stop();
  EXPECT_EQ(TServerContainer1::LiveInstances(), 0u);
  EXPECT_EQ(Count("NorvaneReenvio WHERE Recebida = 0"), 1);
  EXPECT_EQ(Count("NorvaneReenvio WHERE Recebida = 1"), 0);
}

// ----- long values ---------------------------------------------------------------------

// Long values over a raw socket: the argument's overflow answered chunk by chunk, the
// result's inline part and every more_blob piece checked byte for byte.
TEST_F(HostTest, LongArgumentsAndResultsTravelWholeOverTheWire) {
  StartHost();
  struct Case {
    const char* what;
    UString observation;
  } cases[] = {
      {"70,000 Latin-1 characters", LongObservation(70000, false)},
      {"50,000 characters, two bytes each after a euro sign", LongObservation(50000, true)},
  };
  Raw r(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(r));
  ASSERT_TRUE(r.Send(PrepareBytes("ReverseString")));
  ASSERT_EQ(r.NextMessage(), PrepareReplyBytes(0, kReverseStringParams));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int64_t sales = Count("Venda");
    const UString request = OrderText("0,00", k.observation);
    const std::string encoded = remote::EncodeFieldString(request);
    ASSERT_GT(encoded.size(), 65535u);

    // The argument: 30,000 bytes inline (as the mobile clients' row buffer allows), the rest
    // in chunks of 16 KB, the client's count padded to nine characters.
    const size_t inline_part = 30000;
    const std::string row = Bytes({0x50, inline_part >> 8, inline_part & 0xFF}) +
                            encoded.substr(0, inline_part) + Bytes({0xC0});
    // All chunks go after the host's first request; the host asks for each of them, and its
    // later requests come before the result.
    ASSERT_TRUE(r.Send(ExecuteBytes(0, row)));
    ASSERT_EQ(r.NextMessage(), R"({"more_blob":[0,1,0,0,0]})");
    int chunks = 0;
    for (size_t pos = inline_part; pos < encoded.size(); pos += 16384) {
      const size_t n = std::min<size_t>(16384, encoded.size() - pos);
      const bool last = pos + n == encoded.size();
      ASSERT_TRUE(r.Send(PaddedChunk(last ? -static_cast<int64_t>(n) : static_cast<int64_t>(n),
                                     std::string_view(encoded).substr(pos, n))));
      ++chunks;
    }
    std::optional<std::string> reply = r.NextMessage();
    for (int i = 1; i < chunks; ++i) {
      ASSERT_EQ(reply, R"({"more_blob":[0,1,0,0,0]})");
      reply = r.NextMessage();
    }

    // The result: 65,535 bytes inline with the overflow header, the rest on request.
    ASSERT_TRUE(reply);
    const std::string head =
        R"({"result":[{"rows":[0]},{"data":[65539,)" + Bytes({0xC0, 0x50, 0xFF, 0xFF});
    ASSERT_EQ(reply->substr(0, head.size()), head);
    ASSERT_EQ(reply->size(), head.size() + 65535 + 4);
    EXPECT_EQ(reply->substr(reply->size() - 4), "]}]}");
    std::string result = reply->substr(head.size(), 65535);
    int pieces = 0;
    ASSERT_NO_FATAL_FAILURE(PullResultPieces(r, result, pieces));
    // What follows the inline part is smaller than one piece of a long result, so it comes
    // in one piece (the last, with a negative count).
    ASSERT_LT(result.size() - 65535, remote::choice::kResultBlobPiece);
    EXPECT_EQ(pieces, 1) << "the rest of the result came in " << pieces << " pieces";
    const UString answer = remote::DecodeFieldString(result);
    EXPECT_TRUE(console_.RequestPane() == request) << "the argument arrived whole";
    EXPECT_TRUE(answer == console_.LogPane() + u"\r\rEnviado com sucesso!")
        << "the answer came back whole";
    EXPECT_NE(answer.find(U("Observações: ") + k.observation + u"\r\n"), UString::npos)
        << "the log echoes the observation";
    EXPECT_EQ(Count("Venda"), sales + 1);
    // Nothing is left to fetch.
    ASSERT_TRUE(r.Send(R"({"method":"more_blob","params":[0,1,0,1,true,0]})"));
    const std::optional<std::string> none = r.NextMessage();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->substr(0, 10), R"({"error":{)");
  }
}

// A client that sends each piece of a long argument only when the host asks for it, and
// asks for each piece of the long result: the host sends one request per piece.
TEST_F(HostTest, ALongArgumentIsPulledPieceByPieceFromAClientThatWaitsToBeAsked) {
  StartHost();
  struct Case {
    const char* what;
    size_t observation;
    size_t at_least;
  } cases[] = {
      {"100 KB", 50000, 100000},
      {"1 MB", 500000, 1000000},
  };
  // A host that asks only once leaves this client waiting: each wait here is short.
  Raw r(port_, 10000);
  ASSERT_NO_FATAL_FAILURE(LogIn(r));
  ASSERT_TRUE(r.Send(PrepareBytes("ReverseString")));
  ASSERT_EQ(r.NextMessage(), PrepareReplyBytes(0, kReverseStringParams));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int64_t sales = Count("Venda");
    const UString request = OrderText("0,00", LongObservation(k.observation, true));
    const std::string encoded = remote::EncodeFieldString(request);
    ASSERT_GT(encoded.size(), k.at_least);
    const size_t inline_part = 30000;
    const size_t piece = 32 * 1024;
    ASSERT_TRUE(r.Send(ExecuteBytes(0, Bytes({0x50, inline_part >> 8, inline_part & 0xFF}) +
                                           encoded.substr(0, inline_part) + Bytes({0xC0}))));
    size_t pos = inline_part;
    std::optional<std::string> reply;
    size_t requests = 0;
    ASSERT_NO_FATAL_FAILURE(SendArgumentWhenAsked(r, encoded, piece, pos, requests, reply));
    EXPECT_EQ(pos, encoded.size());
    EXPECT_EQ(requests, (encoded.size() - inline_part + piece - 1) / piece);

    // The result, its rest pulled piece by piece.
    const std::string head =
        R"({"result":[{"rows":[0]},{"data":[65539,)" + Bytes({0xC0, 0x50, 0xFF, 0xFF});
    ASSERT_EQ(reply->substr(0, head.size()), head) << reply->substr(0, 200);
    std::string result = reply->substr(head.size(), 65535);
    int pieces = 0;
    ASSERT_NO_FATAL_FAILURE(PullResultPieces(r, result, pieces));
    EXPECT_TRUE(console_.RequestPane() == request) << "the argument arrived whole";
    EXPECT_TRUE(remote::DecodeFieldString(result) ==
                console_.LogPane() + u"\r\rEnviado com sucesso!")
        << "the answer came back whole";
    EXPECT_EQ(Count("Venda"), sales + 1);
  }
}

TEST_F(HostTest, LongArgumentsAndResultsTravelWholeThroughTheClient) {
  StartHost();
  auto c = Client();
  struct Case {
    const char* what;
    UString observation;
  } cases[] = {
      {"70,000 Latin-1 characters: argument and answer past 65,535 bytes",
       LongObservation(70000, false)},
      {"100 KB of argument, two bytes per character after a euro sign",
       LongObservation(50000, true)},
      {"an answer of 2.4 MB, in more than one piece of the largest size",
       LongObservation(1200000, true)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int64_t sales = Count("Venda");
    const UString request = OrderText("0,00", k.observation);
    ASSERT_GT(remote::EncodeFieldString(request).size(), 65535u);
    const std::optional<UString> answer = c->Call("ReverseString", {request});
    ASSERT_TRUE(answer);
    EXPECT_GT(Utf8(*answer).size(), 65535u);
    EXPECT_TRUE(console_.RequestPane() == request) << "the argument arrived whole";
    EXPECT_TRUE(*answer == console_.LogPane() + u"\r\rEnviado com sucesso!")
        << "the answer came back whole";
    const UString line = U("Observações: ") + k.observation + u"\r\n";
    EXPECT_NE(answer->find(line), UString::npos) << "the log echoes the observation";
    EXPECT_EQ(Count("Venda"), sales + 1);
  }
}

// The client's side of a long argument: the host asks for the rest, the client sends it
// in padded chunks, the method gets the exact text.
TEST_F(HostTest, ALongArgumentThroughTheClientArrivesWhole) {
  StartHost();
  for (const bool unasked : {false, true}) {
    SCOPED_TRACE(unasked ? "every piece at the first request" : "one piece per request");
    ClientOptions o;
    o.port = port_;
    o.user = "joe";
    o.password = "secret";
    o.send_pieces_unasked = unasked;
    auto c = std::make_unique<RemoteClient>(o);
    EXPECT_EQ(c->Call("EchoString", {UString(100 * 1024, u'z'), UString(100 * 1024, u'\u20AC')}),
              U("OK - Faça o sincronismo novamente"));
    const int64_t sales = Count("Venda");
    const UString request = OrderText("0,00", LongObservation(50000, true));
    ASSERT_GT(remote::EncodeFieldString(request).size(), 100000u);
    try {
      c->Call("ReverseString", {request});  // its long answer is the client's other path
    } catch (const Exception&) {
    }
    EXPECT_TRUE(console_.RequestPane() == request) << "the argument arrived whole";
    EXPECT_EQ(Count("Venda"), sales + 1);
    EXPECT_EQ(c->Call("EchoString", {UString(u"1"), UString(u"1")}),
              U("OK - Faça o sincronismo novamente"));
  }
}

// ----- the provider interface ------------------------------------------------------

const std::string kProviderNames =
    "dspClientes,dspFormaPGTO,dspGrupos,dspParcelas,dspProduto,dspVenda,dspVendaDados";

TEST_F(HostTest, ProviderCallsArePreparedAndAnsweredAsClientsExpect) {
  StartHost();
  Raw r(port_);
  ASSERT_NO_FATAL_FAILURE(LogIn(r));
  struct Exchange {
    const char* what;
    std::string request;
    std::string reply;
  } exchanges[] = {
      {"the provider names, with the client's trailing colon", PrepareBytes("AS_GetProviderNames:"),
       PrepareReplyBytes(0, R"({"parameters":[1,[26,0,4,0,0,"ReturnParameter",0,0,0]]})")},
      {"names sorted without regard to case, joined by commas", ExecuteBytes(0, Bytes({0xC0})),
       remote::ExecuteReply(StringField(U(kProviderNames)))},
      {"fetching: out, in/out stream and OleVariant parameters", PrepareBytes("AS_GetRecords"),
       PrepareReplyBytes(
           1, R"({"parameters":[8,[26,0,1,0,0,"ProviderName",0,0,0],[6,0,1,0,0,"Count",0,0,0],)"
              R"([6,0,2,0,0,"RecsOut",0,0,0],[6,0,1,0,0,"Options",0,0,0],)"
              R"([26,0,1,0,0,"CommandText",0,0,0],[33,0,3,0,0,"ParamReader",0,0,256],)"
              R"([33,0,3,0,0,"OwnerDataStream",0,0,256],[35,0,4,0,0,"ReturnParameter",0,0,0]]})")},
      {"changes", PrepareBytes("AS_ApplyUpdates"),
       PrepareReplyBytes(
           2,
           R"({"parameters":[6,[26,0,1,0,0,"ProviderName",0,0,0],[35,0,1,0,0,"DeltaStream",0,0,0],)"
           R"([6,0,1,0,0,"MaxErrors",0,0,0],[6,0,2,0,0,"ErrorCount",0,0,0],)"
           R"([33,0,3,0,0,"OwnerDataStream",0,0,256],[35,0,4,0,0,"ReturnParameter",0,0,0]]})")},
      {"an unknown provider",
       ExecuteBytes(1, StringField(u"dspNada") +
                           Bytes({0x61, 0x0A, 0xC0, 0x61, 0x01, 0x20, 0xC0, 0xC0, 0xC0})),
       ErrorBytes("Exception", 5, "Remote error: Provider not exported: dspNada")},
      {"a statement of the client's own",
       ExecuteBytes(1, StringField(u"DSPGRUPOS") + Bytes({0x61, 0x0A, 0xC0, 0x61, 0x01}) +
                           StringField(u"Select * from cad_usu") + Bytes({0xC0, 0xC0, 0xC0})),
       ErrorBytes("EDatabaseError", 5, "Remote error: CommandText changes are not allowed")},
      {"a pure reset answers an empty variant and leaves RecsOut as sent",
       ExecuteBytes(1, StringField(u"dspGrupos") +
                           Bytes({0x60, 0x61, 0x07, 0x61, 0x02, 0x20, 0xC0, 0xC0, 0xC0})),
       remote::ExecuteReply(Bytes(
           {0xC0, 0xC0, 0x61, 0x07, 0xC0, 0xC0, 0xC0, 0xC0, 0x10, 0x00, 0x05, 0x02, 0, 0, 0, 0}))},
  };
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.what);
    ASSERT_TRUE(r.Send(e.request));
    EXPECT_EQ(r.NextMessage(), e.reply);
  }

  // A fetch of all groups: RecsOut comes back, the stream parameters as they were sent
  // (null), and the packet as a byte-array variant.
  ASSERT_TRUE(
      r.Send(ExecuteBytes(1, StringField(u"dspGrupos") +
                                 Bytes({0x21, 0x01, 0xC0, 0x61, 0x01, 0x20, 0xC0, 0xC0, 0xC0}))));
  const std::optional<std::string> reply = r.NextMessage();
  ASSERT_TRUE(reply);
  const remote::Json parsed = [&] {
    remote::MessageReader reader(1 << 20, remote::MessageReader::Role::kPlain);
    reader.Feed(*reply);
    return reader.Next().message;
  }();
  remote::RowReader row(parsed.At(u"result").At(1).At(u"data").AsBinary().payload);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row.Next(remote::DataType::kString)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row.Next(remote::DataType::kInteger)));
  EXPECT_EQ(row.Next(remote::DataType::kInteger), remote::FieldValue(int64_t{5})) << "RecsOut";
  for (int i = 0; i < 4; ++i) row.Next(remote::DataType::kString);
  const auto packet = std::get<remote::Blob>(row.Next(remote::DataType::kOleVariant));
  const remote::VariantStream stream = remote::DecodeVariantStream(packet.bytes);
  ASSERT_TRUE(stream.is_packet);
  const packet::Packet groups = packet::ReadPacket(stream.packet);
  EXPECT_EQ(groups.rows.size(), 5u);
  EXPECT_EQ(groups.columns.size(), tables::GruposColumns().size());
}

TEST_F(HostTest, ACatalogueFetchFollowsTheStatementTheSessionLeftInPlace) {
  // Products with every column filled, a thousand and more.
  {
    std::string columns;
    for (const data::ColumnDef& c : tables::CadProdColumns()) {
      if (c.type == data::FieldType::Identity) continue;
      columns += (columns.empty() ? "\"" : ", \"") + c.name + "\"";
    }
    auto db = data::OpenSqlite({db_});
    for (int i = 0; i < 5; ++i) {
      db->Execute("insert into Cad_Prod (" + columns + ") select " + columns + " from Cad_Prod",
                  {});
    }
  }
  const int64_t all = Count("Cad_Prod");
  const int64_t active = Count("Cad_Prod where status like 'Ativo'");
  ASSERT_LT(active, all);
  StartHost();
  auto fetch_all = [&](ProviderClient& p, int32_t packet_rows) {
    int64_t rows = 0;
    std::vector<packet::Column> columns;
    for (int32_t options = packet::kPropMetadata;; options = 0) {
      const ProviderClient::Records r = p.GetRecords("dspProduto", packet_rows, options);
      if (!r.packet) break;
      const packet::Packet packet =
          packet::ReadPacket(*r.packet, columns.empty() ? nullptr : &columns);
      if (columns.empty()) columns = packet.columns;
      EXPECT_EQ(packet.rows.size(), static_cast<size_t>(r.recs_out));
      rows += r.recs_out;
      if (r.recs_out != packet_rows) break;
    }
    return rows;
  };
  auto c = Client();
  ProviderClient p(*c);
  EXPECT_EQ(fetch_all(p, 500), all) << "the statement the query is created with: every product";
  c->Call("EchoString", {UString(), UString()});
  // All rows in one packet of more than 64 KiB, which travels through more_blob.
  EXPECT_EQ(fetch_all(p, -1), active) << "after EchoString: the active products";
  // Another session has its own query objects, with the statements they are created with.
  auto other = Client();
  ProviderClient q(*other);
  EXPECT_EQ(fetch_all(q, 100), all);
}

TEST_F(HostTest, ChangesToClientsAreWrittenWithQuotedNamesAndFailuresComeBack) {
  StartHost();
  auto c = Client();
  ProviderClient p(*c);
  const ProviderClient::Records fetched = p.GetRecords("dspClientes", -1, packet::kPropMetadata);
  ASSERT_TRUE(fetched.packet);
  const packet::Packet clients = packet::ReadPacket(*fetched.packet);
  ASSERT_GE(clients.rows.size(), 2u);
  size_t cpf = clients.columns.size();
  for (size_t i = 0; i < clients.columns.size(); ++i) {
    if (clients.columns[i].name == "CPF-CNPJ") cpf = i;
  }
  ASSERT_LT(cpf, clients.columns.size()) << "every column of Cli_fornec is served";
  EXPECT_EQ(clients.columns.size(), tables::TableByName("Cli_fornec").columns.size());

  auto delta = [&](const std::string& value) {
    packet::PacketWriter w(clients.columns, {}, true);
    for (size_t row : {size_t{0}, size_t{1}}) {
      w.BeginRow(packet::kRowOriginal);
      for (const packet::Cell& cell : clients.rows[row].cells) w.AddCell(cell);
      w.BeginRow(packet::kRowModified);
      for (size_t i = 0; i < clients.columns.size(); ++i) {
        if (i == cpf) {
          w.AddBytes(value);
        } else {
          w.AddUnchanged();
        }
      }
    }
    return w.Finish();
  };
  const ProviderClient::Applied ok = p.ApplyUpdates("dspClientes", delta("111.222.333-44"), 0);
  EXPECT_EQ(ok.error_count, 0);
  EXPECT_FALSE(ok.error_packet);
  EXPECT_EQ(Count("Cli_fornec where \"CPF-CNPJ\" = '111.222.333-44'"), 2);

  // The same changes again: both rows have changed since the fetch.
  const ProviderClient::Applied stale = p.ApplyUpdates("dspClientes", delta("555"), -1);
  EXPECT_EQ(stale.error_count, 2);
  ASSERT_TRUE(stale.error_packet);
  const packet::Packet errors = packet::ReadPacket(*stale.error_packet);
  ASSERT_EQ(errors.rows.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(errors.rows[0].cells[0]), 2);
  EXPECT_EQ(std::get<std::int64_t>(errors.rows[1].cells[0]), 4);
  EXPECT_EQ(std::get<std::string>(errors.rows[1].cells[2]),
            "Record not found or changed by another user");
  EXPECT_EQ(Count("Cli_fornec where \"CPF-CNPJ\" = '555'"), 0);

  // A delta that is no packet at all is refused and the session goes on.
  try {
    p.ApplyUpdates("dspClientes", "not a packet", 0);
    ADD_FAILURE() << "a broken delta was accepted";
  } catch (const RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("dspClientes: the changes cannot be read"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(p.GetProviderNames().size(), 7u);
}

// The command-line tool's fetch and apply, on a real session.
TEST_F(HostTest, FetchPrintsTheCatalogueAndApplySendsAJsonChangesDocument) {
  StartHost();
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  auto fetch = [&](FetchOptions options) {
    auto c = Client();
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    EXPECT_EQ(FetchRows(*c, "dspProduto", options, out, nullptr), 0);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  };
  FetchOptions small;
  small.packet_rows = 7;
  const std::string all = fetch(small);
  EXPECT_EQ(lines(all), Count("Cad_Prod") + 1)
      << "a header, then every product, over several packets";
  FetchOptions after_echo;
  after_echo.calls_first = {"EchoString"};
  EXPECT_EQ(lines(fetch(after_echo)), Count("Cad_Prod where status like 'Ativo'") + 1);
  FetchOptions json;
  json.json = true;
  EXPECT_EQ(fetch(json).rfind("{\"columns\":[{\"name\":\"Codigo\"", 0), 0u);

  auto c = Client();
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  const std::string changes =
      R"({"changes":[{"update":{"old":{"ID":1},"new":{"Descricao":"PADARIA E CONFEITARIA"}}},)"
      R"({"insert":{"Descricao":"BEBIDAS QUENTES"}}]})";
  EXPECT_EQ(ApplyChanges(*c, "dspGrupos", changes, 0, out), 0);
  EXPECT_EQ(ApplyChanges(*c, "dspGrupos",
                         R"({"changes":[{"delete":{"ID":1,"Descricao":"PADARIA"}}]})", 0, out),
            4)
      << "the row no longer holds the values the change was made from";
  std::fclose(out);
  const std::string printed(buffer, size);
  std::free(buffer);
  EXPECT_NE(printed.find("dspGrupos: every change applied"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Record not found or changed by another user"), std::string::npos)
      << printed;
  EXPECT_EQ(Count("Grupos where Descricao = 'PADARIA E CONFEITARIA'"), 1);
  EXPECT_EQ(Count("Grupos where Descricao = 'BEBIDAS QUENTES'"), 1);
}

// A port the program cannot listen on as set is refused with the host's message, 0 too
// (it would listen on a port nobody knows).
TEST_F(HostTest, TheHeadlessProgramRefusesAPortOutsideTheRange) {
  WriteCredentials(dir_.string(), "joe", "secret");
  for (const char* port : {"0", "65536"}) {
    SCOPED_TRACE(port);
    std::ofstream(dir_ / "Porta.txt") << port;
    ServerProgram program(dir_);
    ASSERT_GT(program.pid(), 0) << "cannot start " << NORVANE_SERVER_PROGRAM;
    const std::string refusal = program.LineWith("norvane-server: Port " + std::string(port) +
                                                 " is outside the range 1 to 65535");
    EXPECT_NE(refusal, "") << program.output();
    if (!refusal.empty()) {
      EXPECT_EQ(program.Wait(), 1);
    }  // else it is still running: the destructor kills it
  }
}

// A control group of the pids controller of its own, with a limit on the tasks (processes
// and threads) of the processes put in it: where RLIMIT_NPROC is not enforced (root), the
// way to make the system refuse a new thread. Made in the pids hierarchy (cgroup v1) or in
// the unified one (v2); why neither could be used is in why_not.
class PidsGroup {
 public:
  PidsGroup() {
    const std::string name = "norvane-test-" + std::to_string(::getpid());
    for (const fs::path& parent : {fs::path("/sys/fs/cgroup/pids"), fs::path("/sys/fs/cgroup")}) {
      std::error_code ec;
      const fs::path dir = parent / name;
      if (!fs::create_directory(dir, ec)) {
        why_not += parent.string() + ": cannot make a group (" + ec.message() + "); ";
        continue;
      }
      if (!fs::exists(dir / "pids.max")) {
        why_not += parent.string() + ": no pids controller in a group there; ";
        fs::remove(dir, ec);
        continue;
      }
      dir_ = dir;
      return;
    }
  }
  ~PidsGroup() {
    if (dir_.empty()) return;
    // The group goes once its last process has been waited for.
    std::error_code ec;
    for (int i = 0; i < 100 && !fs::remove(dir_, ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool usable() const { return !dir_.empty(); }
  bool Add(pid_t pid) const { return Write("cgroup.procs", std::to_string(pid)); }
  bool Limit(long tasks) const { return Write("pids.max", std::to_string(tasks)); }

  std::string why_not;

 private:
  bool Write(const char* file, const std::string& value) const {
    std::ofstream out(dir_ / file);
    out << value << std::flush;
    return static_cast<bool>(out);
  }
  fs::path dir_;
};

long ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A server whose system refuses it more threads refuses the connections it cannot serve,
// says so once, stays up, and serves a login again once connections have ended.
TEST_F(HostTest, TheHeadlessProgramAtItsThreadLimitRefusesConnectionsAndGoesOn) {
  const PidsGroup group;
  if (!group.usable()) {
    GTEST_SKIP() << "no control group with a task limit can be made here: " << group.why_not;
  }
  WriteCredentials(dir_.string(), "joe", "secret");
  const uint16_t port = test_support::UnusedPortBelowEphemeralRange();
  ASSERT_NE(port, 0);
  std::ofstream(dir_ / "Porta.txt") << port;
  ServerProgram program(dir_);
  ASSERT_GT(program.pid(), 0) << "cannot start " << NORVANE_SERVER_PROGRAM;
  ASSERT_NE(program.LineWith("listening on port"), "") << program.output();
  const long started_with = ThreadsOf(program.pid());
  ASSERT_GT(started_with, 0);
  // Room for a few connections' threads only.
  constexpr long kRoom = 8;
  ASSERT_TRUE(group.Add(program.pid()));
  ASSERT_TRUE(group.Limit(started_with + kRoom));

  std::vector<std::unique_ptr<Raw>> idle;
  // A short wait for each: a connection served stays open until its login bound.
  for (long i = 0; i < kRoom + 24; ++i) idle.push_back(std::make_unique<Raw>(port, 500));
  const std::string refusal = "A connection was refused: no thread could be started (";
  EXPECT_NE(program.LineWith(refusal), "") << program.output();
  // More refusals are not told again.
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<Raw>(port, 500));
  program.ReadFor(std::chrono::milliseconds(500));
  size_t told = 0;
  for (size_t at = 0; (at = program.output().find(refusal, at)) != std::string::npos; ++at) ++told;
  EXPECT_EQ(told, 1u) << program.output();
  // The refused ones were closed; those served wait for their login.
  size_t closed = 0;
  for (auto& r : idle) {
    if (r->WaitClosed()) ++closed;
  }
  EXPECT_GT(closed, 0u);
  EXPECT_LT(closed, idle.size());
  std::printf("threads at start %ld, task limit %ld: %zu of %zu connections refused\n",
              started_with, started_with + kRoom, closed, idle.size());
  int status = 0;
  ASSERT_EQ(::waitpid(program.pid(), &status, WNOHANG), 0) << "the server ended";

  // Once the idle connections are gone, a phone logs in and is served.
  idle.clear();
  bool served = false;
  std::string last_error;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    try {
      RemoteClient c(ClientOptions{"127.0.0.1", port, "joe", "secret"});
      served = c.Call("EchoString", {u"a", u"1"}) == U("OK - Faça o sincronismo novamente");
    } catch (const std::exception& e) {
      last_error = e.what();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(served) << last_error;
  ASSERT_EQ(::waitpid(program.pid(), &status, WNOHANG), 0) << "the server ended";
}

// The files norvane-cli writes that hold secrets are readable by their owner only, also
// when they existed readable by everyone.
TEST(CliProgramTest, TheSecretFilesItWritesAreReadableByTheOwnerOnly) {
  test_support::TempFolder folder("norvane-cli-files");
  const fs::path dir = folder.path();
  for (const char* name : {"Configurar.txt", kServerSettingsFile}) {
    std::ofstream(dir / name) << "User=old\r\n";
    fs::permissions(dir / name, fs::perms::all);
  }
  std::ofstream(dir / "senha.txt") << "secret";
  const auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, NORVANE_CLI_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) {
      return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  ASSERT_EQ(run({"norvane-cli", "init-db", (dir / "loja.db").string()}), 0);
  ASSERT_EQ(run({"norvane-cli", "set-credentials", "--home", dir.string(), "--user", "joe",
                 "--password-file", (dir / "senha.txt").string()}),
            0);
  for (const char* name : {"Configurar.txt", kServerSettingsFile}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
  }
  EXPECT_EQ(ReadServerSettings(dir.string()).user, "joe");
}

}  // namespace
}  // namespace norvane
