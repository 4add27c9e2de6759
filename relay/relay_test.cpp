// The recording relay between a loopback client and a scripted server of the test's own:
// the bytes each side receives are exactly the bytes the other sent, however they are cut
// into reads and writes, and the transcript holds each message once, whole, with the
// password masked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_io.h"
#include "relay/framer.h"
#include "relay/recorder.h"
#include "relay/transcript.h"
#include "test_support/socket_peer.h"
#include "test_support/temp_folder.h"

namespace norvane::relay {
namespace {

using test_support::SocketPeer;

const std::string kQuery("\x05\x05\x05\x05\x05", 5);
const std::string kAnswer("\x06\x00\x00\x00\x00", 5);

// The password is pasted into the JSON text as given, so callers pass it already escaped; the
// transcript should hold it as eight asterisks.
std::string Connect(const std::string& password) {
  return R"({"method":"connect","params":[{"DriverName":"DataSnap","DSAuthenticationUser":"joe",)"
         R"("DSAuthenticationPassword":")" +
         password + R"(","DriverUnit":"Data.DBXDataSnap"}]})";
}
// An execute whose row holds '}', '"' and bytes above 0x7F: only the count tells its end.
const std::string kExecute =
    std::string(R"({"method":"execute","params":[{"handle":[1]},{"data":[6,)") +
    "\x25}\"\xE7\x7B\xC0" + "]}]}";
// The second reply's five-byte block holds '{', ']' and '"', so only its count ends it.
const std::string kReplies[] = {
    R"({"result":[0,"DataSnap",2]})",
    std::string(R"({"result":[{"rows":[0]},{"data":[5,)") + "\xC0\x23{]\"" + "]}]}",
    R"({"error":{"name":"TDBXError","code":29,"message":"Remote error: Invalid command handle:  7"}})",
};

// The server side: a listening socket of the test's own.
class Upstream {
 public:
  // Binding to port 0 on loopback lets the system choose the port. EXPECT reports a failure but
  // lets construction go on.
  Upstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Upstream() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // The next connection the relay opens; -1 when none comes within a minute.
  int Accept() const {
    pollfd p{fd_, POLLIN, 0};
    // A relay that never connects fails the test after 60 s instead of hanging it.
    if (::poll(&p, 1, 60000) != 1) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Reads from `fd` until `n` bytes came or the stream ended.
std::string ReadBytes(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // It asks only for the bytes still missing, so it never reads past `n` into whatever follows.
    // It returns short if the stream ends or times out.
    const net::Received r = net::ReceiveSome(fd, buf, std::min(sizeof buf, n - out.size()), 60000);
    if (r.kind != net::Received::Kind::kData) break;
    out.append(buf, r.bytes);
  }
  return out;
}
// Reads until the peer closes; true when it did (and not a timeout).
bool ReadToEnd(int fd, std::string& out) {
  char buf[4096];
  while (true) {
    const net::Received r = net::ReceiveSome(fd, buf, sizeof buf, 60000);
    if (r.kind == net::Received::Kind::kData) {
      out.append(buf, r.bytes);
      continue;
    }
    return r.kind == net::Received::Kind::kClosed;
  }
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Each test gets a fresh folder, upstream and recorder. folder_ and upstream_ are built before
// SetUp reads them.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecorderOptions o;
    o.listen_address = "127.0.0.1";
    o.server_port = upstream_.port();
    o.transcript = folder_.File("transcript.txt");
    recorder_ = std::make_unique<Recorder>(o);
    recorder_->Start();
  }
  // The transcript once the relay has stopped.
  std::vector<Entry> Entries() {
    // Stopping first joins every connection's threads, so all entries are in the file before it is
    // read.
    recorder_->Stop();
    return ReadTranscriptFile(folder_.File("transcript.txt"));
  }
  // Keeps only handshakes and messages of one connection and direction, in transcript order; raw
  // and end entries are left out.
  static std::vector<std::string> Messages(const std::vector<Entry>& entries, int connection,
                                           Direction d) {
    std::vector<std::string> out;
    for (const Entry& e : entries) {
      if (e.connection == connection && e.direction == d &&
          (e.kind == Entry::Kind::kMessage || e.kind == Entry::Kind::kHandshake)) {
        out.push_back(e.bytes);
      }
    }
    return out;
  }

  test_support::TempFolder folder_{"norvane-relay"};
  Upstream upstream_;
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(RelayTest, BytesPassUnchangedWhenDrippedOrMergedAndTheTranscriptHoldsEachMessage) {
  SocketPeer phone(recorder_->port());
  ASSERT_TRUE(phone.connected());
  const int server = upstream_.Accept();
  ASSERT_GE(server, 0);

  // The phone writes one byte at a time: the server gets the same bytes in order.
  const std::string from_phone = kQuery + Connect("s3cr3t-pw") + kExecute;
  // With one byte per write the relay's reads can be cut anywhere, yet the server must see the
  // same bytes.
  ASSERT_TRUE(phone.SendByteByByte(from_phone));
  // Masking applies only to the transcript: the server gets the real password.
  EXPECT_EQ(ReadBytes(server, from_phone.size()), from_phone) << "the login's password too";

  // The server writes its handshake answer and three messages in one write.
  const std::string from_server = kAnswer + kReplies[0] + kReplies[1] + kReplies[2];
  ASSERT_TRUE(net::SendAll(server, from_server));
  EXPECT_EQ(phone.ReadExact(from_server.size()), from_server);

  // The relay passes the phone's close on as a write shutdown, so the server's read ends cleanly
  // with nothing more.
  phone.Close();
  std::string rest;
  EXPECT_TRUE(ReadToEnd(server, rest)) << "the phone's close reaches the server";
  EXPECT_EQ(rest, "");
  ::close(server);

  // This is the recorder's first connection, so its id is 1.
  const std::vector<Entry> entries = Entries();
  EXPECT_EQ(Messages(entries, 1, Direction::kToServer),
            (std::vector<std::string>{kQuery, Connect("********"), kExecute}));
  EXPECT_EQ(Messages(entries, 1, Direction::kToClient),
            (std::vector<std::string>{kAnswer, kReplies[0], kReplies[1], kReplies[2]}));
  const std::string text = FileText(folder_.File("transcript.txt"));
  EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos);
  EXPECT_NE(text.find("--- 1 C>S"), std::string::npos);
  EXPECT_NE(text.find(" masked"), std::string::npos) << text;
}

TEST_F(RelayTest, PasswordsAreMaskedInTheTranscriptWhateverTheirText) {
  // Each password as written in the connect message's JSON text.
  const std::string passwords[] = {"plain", R"(with \"quote\" and \\ slash)", "\xE7\xE3o",
                                   R"(\u20AC5 DSAuthenticationPassword)"};
  std::vector<int> servers;
  for (const std::string& password : passwords) {
    SocketPeer phone(recorder_->port());
    ASSERT_TRUE(phone.connected());
    const int server = upstream_.Accept();
    ASSERT_GE(server, 0);
    ASSERT_TRUE(phone.Send(kQuery + Connect(password)));
    // 5 is kQuery's length.
    EXPECT_EQ(ReadBytes(server, 5 + Connect(password).size()), kQuery + Connect(password));
    ::close(server);
  }
  const std::vector<Entry> entries = Entries();
  const std::string text = FileText(folder_.File("transcript.txt"));
  // Each phone is accepted before the next connects, so ids 1 to 4 follow the order of
  // `passwords`.
  for (int id = 1; id <= 4; ++id) {
    EXPECT_EQ(Messages(entries, id, Direction::kToServer),
              (std::vector<std::string>{kQuery, Connect("********")}))
        << "connection " << id;
  }
  for (const std::string& password : passwords) {
    EXPECT_EQ(text.find(password), std::string::npos) << password;
  }
  EXPECT_EQ(text.find("DSAuthenticationPassword)"), std::string::npos);
}

TEST_F(RelayTest, SeveralPhonesAtOnceKeepTheirOwnExchanges) {
  constexpr int kPhones = 6;
  std::vector<std::thread> servers;
  // Accepts the relay's six server connections in whatever order they come. Only this thread
  // touches `servers`, which is joined after it.
  std::thread acceptor([&] {
    for (int i = 0; i < kPhones; ++i) {
      const int fd = upstream_.Accept();
      ASSERT_GE(fd, 0);
      servers.emplace_back([fd] {
        // Echoes each request's tag back in a reply of its own.
        std::string request;
        char buf[256];
        // The request counts as whole once "]}" appears; the tags never contain it.
        while (request.find("]}") == std::string::npos) {
          const net::Received r = net::ReceiveSome(fd, buf, sizeof buf, 60000);
          if (r.kind != net::Received::Kind::kData) break;
          request.append(buf, r.bytes);
        }
        // For {"method":"vendor_property","params":["phone-03"]} the first '[' is the params
        // array; +1 is the quote and +2 starts the eight-character tag "phone-03".
        const std::string tag = request.substr(request.find('[') + 2, 8);
        net::SendAll(fd, R"({"result":[")" + tag + R"("]})");
        // Keeps the server socket open until the relay closes it, so the phone's side finishes
        // first.
        std::string rest;
        ReadToEnd(fd, rest);
        ::close(fd);
      });
    }
  });
  std::vector<std::thread> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.emplace_back([this, i] {
      SocketPeer phone(recorder_->port());
      ASSERT_TRUE(phone.connected());
      // "phone-00" to "phone-05": eight characters each, matching the substr in the server thread.
      const std::string tag = "phone-0" + std::to_string(i);
      const std::string request = R"({"method":"vendor_property","params":[")" + tag + R"("]})";
      ASSERT_TRUE(phone.SendByteByByte(request));
      const std::string reply = R"({"result":[")" + tag + R"("]})";
      EXPECT_EQ(phone.ReadExact(reply.size()), reply);
    });
  }
  // Phones are joined first, then the acceptor so `servers` is complete, then the server threads.
  for (auto& t : phones) t.join();
  acceptor.join();
  for (auto& t : servers) t.join();

  const std::vector<Entry> entries = Entries();
  std::set<std::string> tags;
  // Ids follow the order of arrival, not the phone index, so each reply is checked against the tag
  // in its own connection's request. Six distinct tags show that no exchange was mixed with
  // another.
  for (int id = 1; id <= kPhones; ++id) {
    const auto requests = Messages(entries, id, Direction::kToServer);
    const auto replies = Messages(entries, id, Direction::kToClient);
    ASSERT_EQ(requests.size(), 1u) << "connection " << id;
    ASSERT_EQ(replies.size(), 1u) << "connection " << id;
    const std::string tag = requests[0].substr(requests[0].find("phone-"), 8);
    EXPECT_EQ(replies[0], R"({"result":[")" + tag + R"("]})") << "connection " << id;
    tags.insert(tag);
  }
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(kPhones));
}

TEST_F(RelayTest, APeerThatClosesMidMessageIsPassedOnAndNoted) {
  {
    SocketPeer phone(recorder_->port());
    ASSERT_TRUE(phone.connected());
    const int server = upstream_.Accept();
    ASSERT_GE(server, 0);
    // Sends the 5-byte handshake plus the first 30 bytes of kExecute, then closes. The server must
    // get exactly those 35 bytes and then the close.
    ASSERT_TRUE(phone.SendCut(kQuery + kExecute, 5 + 30, SocketPeer::Then::kClose));
    std::string got;
    EXPECT_TRUE(ReadToEnd(server, got));
    EXPECT_EQ(got, (kQuery + kExecute).substr(0, 35));
    ::close(server);
  }
  {
    // The server breaks off in the middle of its answer: the phone gets what was sent.
    SocketPeer phone(recorder_->port());
    ASSERT_TRUE(phone.connected());
    const int server = upstream_.Accept();
    ASSERT_GE(server, 0);
    ASSERT_TRUE(phone.Send(kQuery));
    EXPECT_EQ(ReadBytes(server, 5), kQuery);
    // 25 bytes reach the phone: the handshake and the first 20 bytes of the second reply.
    ASSERT_TRUE(net::SendAll(server, kAnswer + kReplies[1].substr(0, 20)));
    ::close(server);
    EXPECT_EQ(phone.ReadExact(25), kAnswer + kReplies[1].substr(0, 20));
    std::string extra;
    // The server's close is passed on, with nothing after the partial reply.
    EXPECT_TRUE(phone.WaitClosed(&extra));
    EXPECT_EQ(extra, "");
  }
  const std::vector<Entry> entries = Entries();
  const std::string text = FileText(folder_.File("transcript.txt"));
  EXPECT_NE(text.find("=== 1 end C>S"), std::string::npos);
  // The framer still held the 30 bytes of the unfinished execute when the phone closed.
  EXPECT_NE(text.find("closed, after 30 bytes of an unfinished message"), std::string::npos)
      << text;
  // Server-side pending bytes are dumped whether or not a login was seen; the dump starts with the
  // reply's first bytes in hex.
  EXPECT_NE(text.find("after 20 bytes of an unfinished message\n# unfinished: 7B 22 72 65"),
            std::string::npos)
      << text;
  // Only the handshake became a unit for connection 1's phone; the partial execute never
  // completed.
  EXPECT_EQ(Messages(entries, 1, Direction::kToServer), std::vector<std::string>{kQuery});
}

// A message longer than the relay keeps passes whole; the transcript keeps its first part
// and says so, and the relay's memory stays at that bound.
TEST(RelayBoundTest, AMessageLongerThanKeptPassesWholeAndIsNotedAsCut) {
  test_support::TempFolder folder("norvane-relay-bound");
  Upstream upstream;
  RecorderOptions o;
  o.listen_address = "127.0.0.1";
  o.server_port = upstream.port();
  o.transcript = folder.File("transcript.txt");
  // 4096 is far below the 300000-byte row, so the first message must be cut.
  o.max_kept = 4096;
  Recorder recorder(o);
  recorder.Start();
  std::string row(300000, '\0');
  // Values cycle through 0 to 250, so the row holds bracket and quote bytes that only the count
  // can skip.
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<char>(i * 7 % 251);
  const std::string big = R"({"method":"execute","params":[{"handle":[1]},{"data":[)" +
                          std::to_string(row.size()) + "," + row + "]}]}";
  SocketPeer phone(recorder.port());
  ASSERT_TRUE(phone.connected());
  const int server = upstream.Accept();
  ASSERT_GE(server, 0);
  ASSERT_TRUE(phone.Send(kQuery + big + kExecute));
  // The whole row reaches the server although only 4096 bytes are kept.
  EXPECT_EQ(ReadBytes(server, 5 + big.size() + kExecute.size()), kQuery + big + kExecute);
  phone.Close();
  ::close(server);
  recorder.Stop();
  const std::vector<Entry> entries = ReadTranscriptFile(folder.File("transcript.txt"));
  std::vector<const Entry*> messages;
  for (const Entry& e : entries) {
    if (e.kind == Entry::Kind::kMessage) messages.push_back(&e);
  }
  // Handshake entries have their own kind, so only the big message and the kExecute after it count
  // here.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0]->cut);
  EXPECT_EQ(messages[0]->length, big.size());
  EXPECT_EQ(messages[0]->bytes, big.substr(0, 4096));
  EXPECT_EQ(messages[1]->bytes, kExecute) << "the framing went on after the cut message";
  // The transcript stays under 40000 bytes, against a 300000-byte row, because only the kept part
  // is written.
  EXPECT_LT(std::filesystem::file_size(folder.File("transcript.txt")), 40000u);
}

// The framer on its own: the same stream cut at every byte gives the same units.
TEST(FramerTest, TheSameStreamCutAnywhereGivesTheSameUnits) {
  // Whitespace goes with the unit after it: " \r\n" joins the connect message and "\t" joins the
  // second kExecute.
  const std::string stream = kQuery + " \r\n" + Connect("x") + kExecute + "\t" + kExecute;
  std::vector<Unit> whole;
  Framer(Framer::Side::kFromClient).Feed(stream, whole);
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0].kind, Unit::Kind::kHandshake);
  EXPECT_EQ(whole[1].bytes, " \r\n" + Connect("x"));
  EXPECT_EQ(whole[2].bytes, kExecute);
  // The block's offset and length select exactly the six raw row bytes inside the execute.
  ASSERT_EQ(whole[2].blocks.size(), 1u);
  EXPECT_EQ(whole[2].bytes.substr(whole[2].blocks[0].first, whole[2].blocks[0].second),
            "\x25}\"\xE7\x7B\xC0");
  // Every split from 1 to size - 1, fed as two chunks, must give the same units with the same
  // bytes.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    Framer f(Framer::Side::kFromClient);
    std::vector<Unit> units;
    f.Feed(std::string_view(stream).substr(0, cut), units);
    f.Feed(std::string_view(stream).substr(cut), units);
    ASSERT_EQ(units.size(), whole.size()) << "cut at " << cut;
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].bytes, whole[i].bytes) << "cut at " << cut;
    }
  }
  // A message longer than kept: the first part is kept, the framing goes on.
  Framer small(Framer::Side::kFromClient, 40);
  std::vector<Unit> units;
  small.Feed(kExecute + kExecute, units);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_TRUE(units[0].cut);
  EXPECT_EQ(units[0].length, kExecute.size());
  EXPECT_EQ(units[0].bytes, kExecute.substr(0, 40));
}

// What is written is read back to the same bytes, whatever the bytes.
TEST(TranscriptTest, EntriesReadBackToTheirExactBytes) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // Escapes and control bytes inside a string, plus every byte value in a 256-byte block, must all
  // read back unchanged.
  const std::string message = R"({"result":["a\\b \"q\" )" + std::string("\xE7\x01\x7F") +
                              R"("]},{"data":[256,)" + every_byte + "]}";
  Entry e;
  e.connection = 7;
  e.direction = Direction::kToClient;
  e.time = "2026-12-16T10:00:00.000Z";
  e.bytes = message;
  e.length = message.size();
  // The block starts just past "[256,".
  const std::size_t block = message.find("[256,") + 5;
  const std::string text = "norvane transcript 1\n" +
                           FormatEntry(e, {{block, 256}}, {"a note\nof two lines"}) +
                           FormatEntry({7, Entry::Kind::kEnd, Direction::kToServer,
                                        "2026-12-16T10:00:01.000Z", "", 0, false, false, "closed"},
                                       {}, {});
  const std::vector<Entry> back = ReadTranscript(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].bytes, message);
  EXPECT_EQ(back[0].connection, 7);
  EXPECT_EQ(back[0].direction, Direction::kToClient);
  EXPECT_EQ(back[1].kind, Entry::Kind::kEnd);
  EXPECT_EQ(back[1].note, "closed");
  // Each malformed text must throw, and the expected text must appear in the exception's message.
  for (const auto& [bad, why] : std::vector<std::pair<std::string, std::string>>{
           {"not a transcript\n", "line 1"},
           {"norvane transcript 1\nt {}\n", "line 2: text outside a message"},
           {"norvane transcript 1\n--- 1 C>S 2026 message 3\nt {\\q}\n", "line 3"},
           {"norvane transcript 1\n--- 1 C>S 2026 message 9\nt {}\n", "holds 2"},
           {"norvane transcript 1\n--- 1 C>S 2026 message 1\nx 0G\n", "not a byte in hex"},
       }) {
    try {
      ReadTranscript(bad);
      // Reached only when ReadTranscript accepted the bad text.
      ADD_FAILURE() << "read: " << bad;
    } catch (const std::exception& ex) {
      EXPECT_NE(std::string(ex.what()).find(why), std::string::npos) << ex.what();
    }
  }
}

}  // namespace
}  // namespace norvane::relay
