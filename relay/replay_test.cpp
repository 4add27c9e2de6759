// Recording sessions of this server through the relay and replaying them against it: a
// replay of an unchanged server matches, a changed byte in a recorded answer is found and
// named, handles the server numbers differently are followed. Also the transcripts kept as
// fixtures in relay/transcripts/, each replayed against a host with a fresh demo database.
//
// NORVANE_REGENERATE_TRANSCRIPTS=1 records the fixtures anew into the source folder (each
// scripted session below against a fresh demo host) before they are replayed.
#include "relay/replay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/order_text.h"
#include "client/provider_client.h"
#include "client/remote_client.h"
#include "console_seam/recording_console.h"
#include "host/server_container.h"
#include "packet/packet.h"
#include "relay/decode.h"
#include "relay/explain.h"
#include "relay/recorder.h"
#include "relay/transcript.h"
#include "remote/messages.h"
#include "remote/olevariant.h"
#include "remote/row.h"
#include "rtl/sysutils.h"
#include "test_support/held_port.h"
#include "test_support/host_credentials.h"
#include "test_support/program_folder.h"
#include "test_support/temp_folder.h"

namespace norvane::relay {
namespace {

namespace fs = std::filesystem;

// A host on a fresh demo database, listening on a free port; its session reaches the
// database natively or through the SQLite3 ODBC driver.
class DemoHost {
 public:
  // Each host gets its own program folder with the demo data, named after the caller, on the given
  // backend.
  explicit DemoHost(const std::string& name,
                    test_support::Backend backend = test_support::Backend::Native)
      : folder_("norvane-replay-" + name, backend,
                test_support::ProgramFolder::Contents::kDemoData) {
    SetFormatSettings(BrazilianFormatSettings());
    host_ = std::make_unique<TServerContainer1>(
        HostOptions{folder_.dir().string(), &console_, test_support::JoeSecretCredentials()});
    // Port 0 lets the system choose a free port; port() reports the one actually bound.
    host_->DSTCPServerTransport1.Port = 0;
    host_->DSServer1.Start();
  }
  std::uint16_t port() const { return host_->ListeningPort(); }

 private:
  // Members are destroyed in reverse order, so the host goes before the console it writes to and
  // the folder it works in.
  test_support::ProgramFolder folder_;
  RecordingConsole console_;
  std::unique_ptr<TServerContainer1> host_;
};

// Constructing a RemoteClient already connects and logs in, as the login session shows; the errors
// session passes "wrong" to get a refused login.
RemoteClient Client(std::uint16_t port, const std::string& password = "secret") {
  ClientOptions o;
  o.port = port;
  o.user = "joe";
  o.password = password;
  return RemoteClient(o);
}

// The total stays "5,00"; only the discount and the note change between sessions.
UString Order(const std::string& desconto, const std::string& observacao) {
  client::OrderText order;
  order.desconto = desconto;
  order.valor_total = "5,00";
  order.observacao = observacao;
  return order.Text();
}

// The scripted sessions kept as fixtures: a phone's calls of each kind.
struct Session {
  // Serves both as the fixture's file stem and as the demo host's folder name.
  const char* name;
  std::function<void(std::uint16_t port)> run;
};
// Built once; ReplayTest takes index 1, the methods session, so the order of this list matters.
const std::vector<Session>& Sessions() {
  static const std::vector<Session> sessions = {
      {"login",
       [](std::uint16_t port) {
         // Handshake, login, the metadata call; then the disconnect.
         RemoteClient c = Client(port);
       }},
      {"methods",
       [](std::uint16_t port) {
         // One request and one answer per call; EchoString's fixed answer is the one the replay
         // tests edit.
         RemoteClient c = Client(port);
         c.Call("EchoString", {UString(u"a"), UString(u"b")});
         c.Call("AtualizarBD", {UString(u"x"), 1.0});
         c.Call("DSServerModuleCreate", {JsonArg{"{}"}});
         c.Call("Timer1Timer", {JsonArg{"{}"}});
         c.Call("ReverseString", {Order("0,00", "SEM CEBOLA")});
       }},
      {"providers",
       [](std::uint16_t port) {
         RemoteClient c = Client(port);
         ProviderClient p(c);
         p.GetProviderNames();
         p.GetRecords("dspGrupos", -1, 1);
         p.GetRecords("dspProduto", 2, 1);
         p.GetRecords("dspProduto", 2, 0);
         p.GetRecords("dspFormaPGTO", 0, 1);
       }},
      {"provider_changes",
       [](std::uint16_t port) {
         // A delta that inserts a group, one that changes a group nobody has (its error
         // packet), and the provider calls clients make less often.
         RemoteClient c = Client(port);
         ProviderClient p(c);
         // The groups packet is read back only for its columns, which each delta reuses.
         const auto groups = p.GetRecords("dspGrupos", -1, 1);
         const packet::Packet read = packet::ReadPacket(*groups.packet);
         // An insert is one inserted row with ID 99 and description RELAY, other fields null; a
         // change is an original row for ID 12345 with description NINGUEM, followed by a modified
         // row that sets only the description to RELAY.
         auto delta = [&](bool insert) {
           packet::PacketWriter w(read.columns, {{"DATASET_DELTA", 0x00020004, std::int64_t{1}}},
                                  true);
           for (const std::uint8_t status :
                insert ? std::vector<std::uint8_t>{packet::kRowInserted}
                       : std::vector<std::uint8_t>{packet::kRowOriginal, packet::kRowModified}) {
             w.BeginRow(status);
             for (const packet::Column& col : read.columns) {
               if (col.name == "ID") {
                 status == packet::kRowModified ? w.AddUnchanged() : w.AddInt(insert ? 99 : 12345);
               } else if (col.name == "Descricao") {
                 w.AddBytes(status == packet::kRowOriginal ? "NINGUEM" : "RELAY");
               } else {
                 status == packet::kRowModified ? w.AddUnchanged() : w.AddNull();
               }
             }
           }
           return w.Finish();
         };
         p.ApplyUpdates("dspGrupos", delta(true), 0);
         p.ApplyUpdates("dspGrupos", delta(false), -1);
         // Each call's RemoteError is swallowed so a refused call does not end the session; its
         // answer is recorded all the same.
         for (const auto& [method, args] :
              std::vector<std::pair<std::string, std::vector<remote::FieldValue>>>{
                  {"AS_GetParams", {UString(u"dspGrupos"), std::monostate{}, std::monostate{}}},
                  {"AS_DataRequest", {UString(u"dspGrupos"), std::monostate{}, std::monostate{}}},
                  {"AS_Execute",
                   {UString(u"dspGrupos"), UString(u""), std::monostate{}, std::monostate{}}},
                  {"AS_RowRequest",
                   {UString(u"dspGrupos"), std::monostate{}, std::int64_t{0}, std::monostate{},
                    std::monostate{}}},
              }) {
           try {
             c.CallValues(method, args);
           } catch (const RemoteError&) {
           }
         }
       }},
      {"long_values",
       [](std::uint16_t port) {
         // An order whose observation takes the request and its answer past the inline
         // limit of a row field: both travel in more_blob pieces.
         RemoteClient c = Client(port);
         std::string long_text;
         // Grows piece by piece to at least 90000 bytes, past the 65535 bytes a row field holds
         // inline, with a two-byte UTF-8 character in every piece.
         for (int i = 0; long_text.size() < 90000; ++i) {
           long_text += "obs " + std::to_string(i) + " caf\xC3\xA9 ";
         }
         c.Call("ReverseString", {Order("0,00", long_text)});
       }},
      {"errors",
       [](std::uint16_t port) {
         // A refused login first, then a proper one, an unknown method and a malformed discount,
         // each caught so the session goes on.
         try {
           Client(port, "wrong");
         } catch (const RemoteError&) {
         }
         RemoteClient c = Client(port);
         try {
           c.Call("Nada", {});
         } catch (const RemoteError&) {
         }
         try {
           c.Call("ReverseString", {Order("1.5x", "SEM CEBOLA")});
         } catch (const RemoteError&) {
         }
       }},
  };
  return sessions;
}

// Records a session through a relay in front of a fresh demo host.
void RecordSession(const Session& s, const std::string& transcript) {
  // The host is named after the session, and the session talks only to the recorder's port, which
  // relays to the host.
  DemoHost host(s.name);
  RecorderOptions o;
  o.listen_address = "127.0.0.1";
  o.server_port = host.port();
  o.transcript = transcript;
  Recorder recorder(o);
  recorder.Start();
  s.run(recorder.port());
  recorder.Stop();
}

struct Replayed {
  ReplayReport report;
  std::string output;
};
// open_memstream collects Replay's output in a malloc'd buffer whose pointer and size are valid
// only after fclose, and which is freed here.
Replayed ReplayAgainst(const std::vector<Entry>& entries, std::uint16_t port) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  ReplayOptions o;
  o.port = port;
  o.password = "secret";
  Replayed r;
  r.report = Replay(entries, o, out);
  std::fclose(out);
  r.output.assign(buffer, size);
  std::free(buffer);
  return r;
}

class ReplayTest : public ::testing::Test {
 protected:
  // Each test records the methods session anew and reads it back, so each edits its own copy.
  void SetUp() override {
    RecordSession(Sessions()[1], folder_.File("methods.txt"));
    entries_ = ReadTranscriptFile(folder_.File("methods.txt"));
  }
  test_support::TempFolder folder_{"norvane-replay"};
  std::vector<Entry> entries_;
};

TEST_F(ReplayTest, AnUnchangedServerMatchesByteForByte) {
  // A fresh host with the same demo data must give every answer byte for byte.
  DemoHost host("unchanged");
  const Replayed r = ReplayAgainst(entries_, host.port());
  EXPECT_TRUE(r.report.matched()) << r.output;
  EXPECT_EQ(r.report.different, 0u) << r.output;
  EXPECT_GE(r.report.same, 10u) << r.output;
  EXPECT_NE(r.output.find("MATCHED"), std::string::npos);
}

TEST_F(ReplayTest, AOneByteChangeInARecordedAnswerIsFoundAndNamed) {
  // The fixed answer of EchoString: "OK - Faça o sincronismo novamente" in its row.
  std::size_t changed_at = std::string::npos;
  // In "OK - Fa" the F lies five bytes after the match, so changed_at = at + 5; only the first
  // such server entry is changed.
  for (Entry& e : entries_) {
    const std::size_t at = e.bytes.find("OK - Fa");
    if (e.direction == Direction::kToClient && at != std::string::npos) {
      changed_at = at + 5;
      e.bytes[changed_at] = 'G';
      break;
    }
  }
  ASSERT_NE(changed_at, std::string::npos);
  DemoHost host("changed");
  const Replayed r = ReplayAgainst(entries_, host.port());
  EXPECT_FALSE(r.report.matched());
  // Exactly one answer differs: the sixth server answer, EchoString's.
  EXPECT_EQ(r.report.different, 1u) << r.output;
  EXPECT_NE(r.output.find("DIFFERS #6 answer to execute TServerMethods1.EchoString"),
            std::string::npos)
      << r.output;
  // The bytes before the changed one are equal, so the first difference is reported at changed_at
  // itself.
  EXPECT_NE(r.output.find("first difference at byte " + std::to_string(changed_at)),
            std::string::npos)
      << r.output;
  // The escaped context shows ç as the single byte E7, while the means lines show decoded text;
  // the recorded side carries the edit.
  EXPECT_NE(r.output.find("\\xC0\\xC0\\x10\\x00!OK - Ga\\xE7a o sincronismo"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("recorded means: row field 2 ReturnParameter (string) = \"OK - Ga\xC3\xA7"
                          "a o sincronismo novamente\""),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("live means:     row field 2 ReturnParameter (string) = \"OK - Fa\xC3\xA7"
                          "a o sincronismo novamente\""),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("NOT MATCHED"), std::string::npos);
}

TEST_F(ReplayTest, AMessageAfterTheLastRecordedAnswerIsADifference) {
  // The recording without its last answer: the server still sends it.
  for (auto it = entries_.end(); it != entries_.begin();) {
    --it;
    if (it->direction == Direction::kToClient && it->kind == Entry::Kind::kMessage) {
      entries_.erase(it);
      break;
    }
  }
  DemoHost host("extra");
  const Replayed r = ReplayAgainst(entries_, host.port());
  EXPECT_FALSE(r.report.matched()) << r.output;
  // That extra message is the only difference; every earlier answer still matches.
  EXPECT_EQ(r.report.different, 1u) << r.output;
  EXPECT_NE(
      r.output.find("DIFFERS after the last recorded answer: the server sent more: {\"result\""),
      std::string::npos)
      << r.output;
}

TEST_F(ReplayTest, HandlesNumberedOtherwiseAreFollowedAndNamedAsVarying) {
  // A server that numbered the first prepared command 7 where this one gives 1.
  for (Entry& e : entries_) {
    // Renumbers handle 1 as 7 in every handle array, so the recording looks like another server's
    // numbering.
    for (std::size_t at; (at = e.bytes.find("\"handle\":[1]")) != std::string::npos;) {
      e.bytes.replace(at, 12, "\"handle\":[7]");
    }
    // The first "[1]" in a command_close request is taken as its handle.
    if (e.bytes.find("\"command_close\",\"params\":[1]") != std::string::npos) {
      e.bytes.replace(e.bytes.find("[1]"), 3, "[7]");
    }
    // Keeps the length in step with the edited bytes.
    e.length = e.bytes.size();
  }
  DemoHost host("handles");
  const Replayed r = ReplayAgainst(entries_, host.port());
  // The answer carrying the handle varies only by it, and later requests go out with the live
  // handle, so the replay still matches.
  EXPECT_TRUE(r.report.matched()) << r.output;
  EXPECT_EQ(r.report.varying, 1u) << r.output;
  EXPECT_NE(r.output.find("result[0].handle[0]: 7 -> 1: a command handle"), std::string::npos)
      << r.output;
}

TEST(VaryingTextTest, DatesTimesAndSaleCodesAreTheOnlyPartsLeftOut) {
  struct Case {
    const char* recorded;
    const char* live;
    bool equal;
  } cases[] = {
      {"Data: 15/01/2024 10:30:00", "Data: 16/12/2026 22:41:07", true},
      {"C\xC3\xB3"
       "digo da venda interna: 41\r\nID Venda: 41",
       "C\xC3\xB3"
       "digo da venda interna: 57\r\nID "
       "Venda: 57",
       true},
      {"Valor Total: 5,00", "Valor Total: 6,00", false},
      {"Quantidade: 1", "Quantidade: 2", false},
      {"2024-01-15T10:30", "2026-12-16T22:41", true},
  };
  // Dates, times and sale codes are stripped before comparing, so amounts and quantities alone
  // still tell texts apart.
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutVaryingParts(c.recorded) == WithoutVaryingParts(c.live), c.equal)
        << c.recorded << " / " << c.live;
  }
}

// The report of the points this server chose, on a kept transcript as recorded and with the
// answers another server might give.
TEST(ExplainTest, EachChoiceIsSetAgainstWhatTheTranscriptShows) {
  std::vector<Entry> entries =
      ReadTranscriptFile((fs::path(NORVANE_TRANSCRIPTS_DIR) / "long_values.txt").string());
  // Captures `entries` by reference, so the second run explains the edited entries.
  auto explained = [&] {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    Explain(entries, out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  };
  const std::string own = explained();
  // Each of these must appear as this server's own choice in the kept long_values recording.
  for (const char* seen : {
           "transcript: the server answered 06 00 00 00 00",
           R"(transcript: {"result":[0,"DataSnap",2]} (as this server))",
           "transcript: the same bytes as this server's answer",
           "transcript: phone: 65535 bytes inline, then more_blob",
           "transcript: server: 65535 bytes inline, then more_blob",
           "transcript: phone: a piece of 18768 bytes, count space-padded, last",
           "transcript: the server asked [1,1,0,0,0]",
           "transcript: every message in the compact form",
       }) {
    EXPECT_NE(own.find(seen), std::string::npos) << seen << "\n" << own;
  }
  // Another server: protocol version 3, another product version, padded counts of its own.
  for (Entry& e : entries) {
    // Another protocol version in the handshake answer, and the first "2008" in each entry becomes
    // "2010".
    if (e.bytes == R"({"result":[0,"DataSnap",2]})") e.bytes = R"({"result":[0,"DataSnap",3]})";
    if (const std::size_t at = e.bytes.find("2008"); at != std::string::npos) {
      e.bytes.replace(at, 4, "2010");
    }
  }
  const std::string other = explained();
  // The differing version is reported next to this server's own answer.
  EXPECT_NE(other.find(R"({"result":[0,"DataSnap",3]} (this server: {"result":[0,"DataSnap",2]}))"),
            std::string::npos)
      << other;
  EXPECT_NE(other.find("transcript: differs from this server's answer"), std::string::npos)
      << other;
}

// The same capture as the lambda in the test above, for any entries.
std::string Explained(const std::vector<Entry>& entries) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  Explain(entries, out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// A transcript of one answer as this server sends a provider's packet: the packet in the
// row of an execute reply.
std::vector<Entry> PacketAnswer(const std::string& packet_bytes) {
  // The packet travels as a stream blob in a row of an execute reply, as one server-to-client
  // entry on connection 1.
  remote::RowWriter row;
  row.AddBlob(remote::EncodePacketStream(packet_bytes));
  Entry e;
  e.connection = 1;
  e.direction = Direction::kToClient;
  e.bytes = remote::ExecuteReply(row.bytes());
  e.length = e.bytes.size();
  return {e};
}

// A one-column, one-row packet.
std::string OneValue(const packet::Column& column,
                     const std::function<void(packet::PacketWriter&)>& add,
                     std::uint8_t status = packet::kRowOrdinary) {
  // The row status defaults to ordinary; the error-packet cases pass their own.
  packet::PacketWriter w({column}, {}, true);
  w.BeginRow(status);
  add(w);
  return w.Finish();
}

std::string WithTail(std::string bytes, std::size_t from_end, std::string_view replacement) {
  // Overwrites replacement.size() bytes starting from_end bytes before the end, keeping the length
  // while from_end is at least replacement.size(): WithTail(bcd_own, 18, "\x08\x04") changes the
  // bytes 18 and 17 from the end.
  bytes.replace(bytes.size() - from_end, replacement.size(), replacement);
  return bytes;
}

packet::Column ColumnOf(const char* name, std::uint32_t type_word) {
  packet::Column c;
  c.name = name;
  c.type_word = type_word;
  return c;
}

// The row-level choices of data packets: each point on a packet written as this server
// writes it, and on the same packet with the bytes another peer might write.
TEST(ExplainTest, RowLevelChoicesAgreeOrDiffer) {
  const packet::Column single = ColumnOf("PESO", packet::TypeWord(packet::kSingle, 4));
  const packet::Column boolean = ColumnOf("ATIVO", packet::TypeWord(packet::kBool, 2));
  const packet::Column money = ColumnOf("VALOR", packet::TypeWord(packet::kBcd, 12));
  const packet::Column ansi =
      ColumnOf("NOME", packet::TypeWord(packet::kAnsi, 1, packet::kVarying));
  const packet::Column fixed = ColumnOf("UF", packet::TypeWord(packet::kAnsi, 2));
  const packet::Column error_no = ColumnOf("ERROR_RECORDNO", packet::TypeWord(packet::kInt, 4));
  // A one-row packet holding ERROR_RECORDNO = 1, with the given row status.
  auto error_row = [&](std::uint8_t status) {
    return OneValue(
        error_no, [](packet::PacketWriter& w) { w.AddInt(1); }, status);
  };
  const std::string single_own = OneValue(single, [](auto& w) { w.AddDouble(1.5); });
  const std::string bool_own = OneValue(boolean, [](auto& w) { w.AddBool(true); });
  const std::string bcd_own =
      OneValue(money, [](auto& w) { w.AddBcd(packet::BcdFromDecimal("1234.56")); });
  // Each point pairs a packet as this server writes it, with the text that must appear, and an
  // altered packet, with the text naming the difference.
  struct Case {
    const char* point;
    std::string agreeing;
    std::string agrees;
    std::string differing;
    std::string differs;
  } cases[] = {
      {"13.", single_own, "server: PESO takes 8 bytes, filler 00 00 00 00 (as this server)",
       WithTail(single_own, 4, "\xCC\xCC\xCC\xCC"),
       "server: PESO takes 8 bytes, filler CC CC CC CC (this server: 00 00 00 00)"},
      {"13.", single_own, "(as this server)", single_own.substr(0, single_own.size() - 4),
       "server: a packet this server cannot read"},
      {"14.", bool_own, "server: ATIVO true as FF FF (as this server)",
       WithTail(bool_own, 2, std::string("\x01\x00", 2)),
       "server: ATIVO true as 01 00 (this server: FF FF)"},
      {"15.", bcd_own, "server: VALOR (BCD) 1234.56 as 06 02 12 34 56 (as this server)",
       WithTail(bcd_own, 18, "\x08\x04"),
       "server: VALOR (BCD) 1234.5600 as 08 04 12 34 56 00 (this server: 06 02 12 34 56)"},
      {"16.", OneValue(ansi, [](auto& w) { w.AddBytes("Caf\xE9"); }),
       "server: NOME bytes E9 read as Windows-1252: \"Caf\xC3\xA9\" (as this server)",
       OneValue(ansi, [](auto& w) { w.AddBytes("Caf\xC3\xA9"); }),
       "server: NOME \"Caf\xC3\xA9\": bytes C3 A9 are UTF-8 (this server reads Windows-1252: "
       "\"Caf\xC3\x83\xC2\xA9\")"},
      {"17.", error_row(0), "server: an error packet's row with status 0 (as this server)",
       error_row(packet::kRowInserted),
       "server: an error packet's row with status 4 (this server: 0)"},
      {"18.", OneValue(ansi, [](auto& w) { w.AddBytes("SP"); }),
       "1 text columns varying (as this server), e.g. server: NOME",
       OneValue(fixed, [](auto& w) { w.AddBytes("SP"); }),
       "server: column UF fixed, 2 bytes (this server: varying, no subtype)"},
  };
  // An agreeing packet must name its point with no "(this server: " remark and no unreadable
  // packet; the differing one must show its own text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.differs);
    const std::string agreeing = Explained(PacketAnswer(c.agreeing));
    const std::string differing = Explained(PacketAnswer(c.differing));
    EXPECT_NE(agreeing.find(c.agrees), std::string::npos) << agreeing;
    EXPECT_EQ(agreeing.find("(this server: "), std::string::npos) << agreeing;
    EXPECT_EQ(agreeing.find("cannot read"), std::string::npos) << agreeing;
    EXPECT_NE(differing.find(c.differs), std::string::npos) << differing;
  }
  // A transcript without data packets shows none of these points.
  const std::string login =
      Explained(ReadTranscriptFile((fs::path(NORVANE_TRANSCRIPTS_DIR) / "login.txt").string()));
  // In a transcript without data packets, the line right after each point's heading must be the
  // not-shown line: searching from `at` has to land exactly at the start of the next line.
  for (const char* point : {"13.", "14.", "15.", "17."}) {
    const std::size_t at = login.find(std::string("\n") + point);
    ASSERT_NE(at, std::string::npos) << login;
    EXPECT_EQ(login.find("   transcript: not shown in this transcript", at),
              login.find('\n', at + 1) + 1)
        << point << "\n"
        << login;
  }
}

// The server's more_blob requests and the names of its errors, on kept recordings as they
// are and with the values another server might send.
TEST(ExplainTest, MoreBlobRowValuesAndErrorNames) {
  std::vector<Entry> entries =
      ReadTranscriptFile((fs::path(NORVANE_TRANSCRIPTS_DIR) / "long_values.txt").string());
  const std::string own = Explained(entries);
  EXPECT_NE(own.find("the server asked [1,1,0,0,0]: blob id 1 (as this server), row 0 (as this "
                     "server), row handle 0 (as this server)"),
            std::string::npos)
      << own;
  for (Entry& e : entries) {
    // Only the row and row handle of the more_blob request change, to 3 and 7; the blob id stays.
    if (e.bytes == R"({"more_blob":[1,1,0,0,0]})") e.bytes = R"({"more_blob":[1,1,3,0,7]})";
  }
  const std::string other = Explained(entries);
  EXPECT_NE(other.find("row 3 (this server: 0), row handle 7 (this server: 0)"), std::string::npos)
      << other;
  const std::string errors =
      Explained(ReadTranscriptFile((fs::path(NORVANE_TRANSCRIPTS_DIR) / "errors.txt").string()));
  // The errors recording must name at least one error.
  EXPECT_NE(errors.find("transcript: name \""), std::string::npos) << errors;
}

// ----- the command line ---------------------------------------------------------------

// Runs a command through the shell; its exit status and everything it printed.
std::pair<int, std::string> RunCommand(const std::string& command) {
  // stderr is merged into the captured output, which is read until end of file.
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int status = ::pclose(p);
  // -1 when the command did not exit normally, as when a signal ends it.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// norvane-cli record and replay as a technician runs them: the relay as a program in front
// of a demo host, a session through it, Ctrl-C, then the replay of what it wrote, as
// recorded and with one answer's byte changed.
TEST(CliTest, RecordUntilCtrlCThenReplay) {
  DemoHost host("cli");
  test_support::TempFolder folder("norvane-relay-cli");
  // A free port for the relay program to listen on; 0 means none was found.
  const std::uint16_t port = test_support::UnusedPortBelowEphemeralRange();
  ASSERT_NE(port, 0);
  const std::string transcript = folder.File("shop.txt");
  int out[2];
  // With O_CLOEXEC the child keeps only the duplicated stdout and stderr, and the parent closes
  // its write end below, so reading sees end of file once the child exits.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  std::vector<std::string> args = {NORVANE_CLI_PROGRAM,
                                   "record",
                                   "--listen",
                                   std::to_string(port),
                                   "--to",
                                   "127.0.0.1:" + std::to_string(host.port()),
                                   "--out",
                                   transcript};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Reads until `text` shows up, a minute passes with nothing to read, or the pipe ends, and
  // returns everything read either way.
  auto read_until = [&](const std::string& text) {
    std::string got;
    char buf[1024];
    while (got.find(text) == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  // Waits for the Ctrl-C hint; the relaying line must be in the output read up to it.
  EXPECT_NE(read_until("Ctrl-C stops").find("relaying port " + std::to_string(port)),
            std::string::npos);
  {
    // The client lives in its own block so it disconnects before the relay is stopped, leaving one
    // finished connection in the transcript.
    RemoteClient c = Client(port);
    EXPECT_EQ(c.Call("EchoString", {UString(u"a"), UString(u"b")}), U("OK - Fa\xC3\xA7"
                                                                      "a o sincronismo novamente"));
  }
  ::kill(pid, SIGINT);
  EXPECT_NE(read_until("stopped: 1 connections recorded").find("stopped"), std::string::npos);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  {
    // The block closes the file before the replay reads the password from it.
    std::ofstream pw(folder.File("pw"));
    pw << "secret\n";
  }
  const std::string replay = std::string(NORVANE_CLI_PROGRAM) + " replay " + transcript +
                             " --port " + std::to_string(host.port()) +
                             " --user joe --password-file " + folder.File("pw");
  const auto [matched_status, matched] = RunCommand(replay);
  EXPECT_EQ(matched_status, 0) << matched;
  // The one EchoString session gives six answers, all byte for byte.
  EXPECT_NE(matched.find("6 answers: 6 the same"), std::string::npos) << matched;

  // "OK - Faça" in the recorded answer's row becomes "OK - Gaça".
  std::ifstream in(transcript);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // The transcript shows bytes as hexadecimal pairs; the pair 46 after the space becomes 47,
  // changing one byte of the recorded answer.
  const std::size_t at = text.find("20 46 61 E7 61");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 5, "20 47");
  std::ofstream(transcript) << text;
  const auto [differs_status, differs] = RunCommand(replay);
  // A replay that does not match exits with status 5.
  EXPECT_EQ(differs_status, 5) << differs;
  EXPECT_NE(differs.find("DIFFERS #6 answer to execute TServerMethods1.EchoString"),
            std::string::npos)
      << differs;

  // --explain reads the transcript alone and needs no host.
  const auto [explain_status, explained] =
      RunCommand(std::string(NORVANE_CLI_PROGRAM) + " replay --explain " + transcript);
  EXPECT_EQ(explain_status, 0) << explained;
  EXPECT_NE(explained.find("transcript: the same bytes as this server's answer"), std::string::npos)
      << explained;
}

// ----- the fixtures -------------------------------------------------------------------

// Each kept transcript replayed against a demo host on each database backend, so that an
// answer that changes on either is caught.
class TranscriptFixtures : public ::testing::TestWithParam<test_support::Backend> {};

TEST_P(TranscriptFixtures, EveryKeptTranscriptReplaysAgainstTheDemoHost) {
  // The ODBC run is skipped where the SQLite3 ODBC driver is missing.
  if (GetParam() == test_support::Backend::Odbc && !test_support::OdbcSqliteDriverInstalled()) {
    GTEST_SKIP() << "the SQLite3 ODBC driver is not installed";
  }
  const fs::path dir = NORVANE_TRANSCRIPTS_DIR;
  // Only the exact value "1" re-records every session into the source folder before the replay.
  if (const char* regenerate = std::getenv("NORVANE_REGENERATE_TRANSCRIPTS");
      regenerate != nullptr && std::string(regenerate) == "1") {
    for (const Session& s : Sessions()) {
      RecordSession(s, (dir / (std::string(s.name) + ".txt")).string());
    }
  }
  std::vector<fs::path> files;
  // Every .txt file in the folder is replayed, sorted by name, whether or not a session here
  // writes it.
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().extension() == ".txt") files.push_back(f.path());
  }
  std::sort(files.begin(), files.end());
  // Each scripted session must have its fixture.
  for (const Session& s : Sessions()) {
    EXPECT_TRUE(fs::exists(dir / (std::string(s.name) + ".txt")))
        << s.name << ".txt is missing: run with NORVANE_REGENERATE_TRANSCRIPTS=1";
  }
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    // Each transcript gets a fresh host on this run's backend, so no file sees another's changes.
    DemoHost host(file.stem().string(), GetParam());
    const Replayed r = ReplayAgainst(ReadTranscriptFile(file.string()), host.port());
    EXPECT_TRUE(r.report.matched()) << r.output;
    // At least one answer must match byte for byte, not only vary.
    EXPECT_GT(r.report.same, 0u) << r.output;
  }
}

// Runs the fixtures once per backend, each run named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, TranscriptFixtures,
                         ::testing::Values(test_support::Backend::Native,
                                           test_support::Backend::Odbc),
                         test_support::BackendName);

}  // namespace
}  // namespace norvane::relay
