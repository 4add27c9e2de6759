// The fakes of test_support against the real thing: the backend that fails on command on a
// real SQLite file, the socket peer's cut-off sends as a real server reads them, and the
// held port against a real listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "net/socket_io.h"
#include "net/tcp_server.h"
#include "rtl/exception.h"
#include "test_support/failing_backend.h"
#include "test_support/held_port.h"
#include "test_support/pg_database.h"
#include "test_support/socket_peer.h"
#include "test_support/sqlite_exec.h"
#include "test_support/temp_folder.h"

namespace norvane::test_support {
namespace {

// Which of a fixed run of five statements fail under a fault, and whether a failed
// statement stays away from the database.
TEST(FailingBackendTest, FailsExactlyTheStatementsItsFaultNames) {
  using FB = FailingBackend;
  struct Case {
    const char* name;
    FB::Fault fault;
    const char* failures;  // one mark per statement: 'F' failed, '.' ran
  } cases[] = {
      {"selects holding a piece", {.holding = "where a", .calls = FB::kSelect}, "..F.F"},
      {"the third statement", {.holding = "", .first = 3, .count = 1}, "..F.."},
      {"from the second match on", {.holding = "where", .first = 2}, "....F"},
      {"writes once",
       {.holding = "", .calls = FB::kExecute | FB::kExecuteInsert, .count = 1},
       ".F..."},
      {"the insert", {.holding = "", .calls = FB::kExecuteInsert}, "...F."},
      {"nothing matches", {.holding = "nowhere"}, "....."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder("norvane-failing-backend");
    const std::string path = folder.File("t.db");
    ASSERT_NO_FATAL_FAILURE(Exec(path, "CREATE TABLE T (a INTEGER); INSERT INTO T VALUES (1)"));
    FB::Fault fault = c.fault;
    fault.message = "link lost";
    FailingBackend backend(data::OpenSqlite({path, false, 60000}), fault);
    std::string marks;
    auto run = [&](auto&& statement) {
      try {
        statement();
        marks += '.';
      } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "link lost");
        marks += 'F';
      }
    };
    run([&] { backend.Select("select a from T", {}); });
    run([&] { backend.Execute("update T set a = a + 1", {}); });
    run([&] { backend.Select("select a from T where a = 1", {}); });
    run([&] { backend.ExecuteInsert("insert into T values (7)", {}); });
    run([&] { backend.OpenCursor("select a from T where a = 2", {})->Next(); });
    EXPECT_EQ(marks, c.failures);
    EXPECT_EQ(backend.failed(), static_cast<int>(std::count(marks.begin(), marks.end(), 'F')));
    // A failed write never reached the file.
    EXPECT_EQ(Scalar(path, "select group_concat(a) from T"),
              std::string(marks[1] == '.' ? "2" : "1") + (marks[3] == '.' ? ",7" : ""));
  }
}

// A fault on the commit fails it and leaves the transaction open; rolling back then stores
// nothing of it. Statements run as usual under such a fault.
TEST(FailingBackendTest, ACommitFaultLeavesTheTransactionToBeRolledBack) {
  TempFolder folder("norvane-failing-commit");
  const std::string path = folder.File("t.db");
  ASSERT_NO_FATAL_FAILURE(Exec(path, "CREATE TABLE T (a INTEGER)"));
  FailingBackend backend(data::OpenSqlite({path, false, 60000}),
                         {.holding = "", .calls = FailingBackend::kCommit});
  backend.BeginTransaction();
  backend.Execute("insert into T values (7)", {});
  EXPECT_THROW(backend.Commit(), EDatabaseError);
  EXPECT_TRUE(backend.InTransaction());
  backend.Rollback();
  EXPECT_EQ(Scalar(path, "select count(*) from T"), "0");
  EXPECT_EQ(backend.failed(), 1);
}

// What a server reads from a peer that sends six bytes cut after three, and how the
// stream ends for it.
TEST(SocketPeerTest, CutSendsDeliverTheFirstBytesAndEndAsAsked) {
  using Kind = net::Received::Kind;
  struct Seen {
    std::string bytes;
    Kind end = Kind::kData;
  };
  struct Case {
    SocketPeer::Then then;
    Kind end;  // how the server's reading ends
  } cases[] = {
      {SocketPeer::Then::kStayOpen, Kind::kTimeout},
      {SocketPeer::Then::kShutdownWrite, Kind::kClosed},
      {SocketPeer::Then::kClose, Kind::kClosed},
      {SocketPeer::Then::kReset, Kind::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.then));
    std::promise<Seen> seen;
    net::TcpServer server([&](int fd) {
      Seen s;
      char buf[64];
      while (true) {
        const net::Received r = net::ReceiveSome(fd, buf, sizeof buf, 2000);
        if (r.kind != Kind::kData) {
          s.end = r.kind;
          break;
        }
        s.bytes.append(buf, r.bytes);
      }
      seen.set_value(s);
    });
    server.Start(0);
    SocketPeer peer(server.Port());
    ASSERT_TRUE(peer.connected()) << peer.connect_error();
    ASSERT_TRUE(peer.SendCut("abcdef", 3, c.then));
    const Seen s = seen.get_future().get();
    EXPECT_EQ(s.end, c.end);
    if (c.then == SocketPeer::Then::kReset) {
      // A reset may drop what had not been read yet.
      EXPECT_EQ(std::string("abc").rfind(s.bytes, 0), 0u) << s.bytes;
    } else {
      EXPECT_EQ(s.bytes, "abc");
    }
    EXPECT_EQ(peer.connected(),
              c.then == SocketPeer::Then::kStayOpen || c.then == SocketPeer::Then::kShutdownWrite);
    server.Stop();
  }
}

TEST(HeldPortTest, TakenUntilReleasedAndUnusedPortsLieBelowTheEphemeralRange) {
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  net::TcpServer server([](int) {});
  EXPECT_THROW(server.Start(held.port()), Exception);
  held.Release();
  server.Start(held.port());
  EXPECT_EQ(server.Port(), held.port());
  server.Stop();

  int low = 32768;
  if (int first = 0; std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first) low = first;
  const uint16_t unused = UnusedPortBelowEphemeralRange();
  ASSERT_NE(unused, 0);
  EXPECT_LT(unused, low);
  server.Start(unused);
  EXPECT_EQ(server.Port(), unused);
  server.Stop();
}

// The SQL Server cases skip, saying why, where NORVANE_TEST_MSSQL is unset or its server
// cannot be reached, and fail where it names a server of another kind.
TEST(ServerDatabaseTest, SqlServerCasesSayWhyTheyCannotRun) {
  std::string why;
  if (const char* env = std::getenv(kMssqlVariable); env == nullptr || *env == '\0') {
    EXPECT_EQ(ServerDatabase::Make(ServerDatabase::Contents::kSchema, why,
                                   ServerDatabase::Kind::kSqlServer),
              nullptr);
    EXPECT_EQ(why,
              "NORVANE_TEST_MSSQL is not set: the SQL Server cases need an ODBC connection "
              "string to a server, through FreeTDS (tdsodbc) or Microsoft's driver, as a login "
              "that may create databases");
  }

  HeldPort port;
  ASSERT_NE(port.port(), 0);
  port.Release();  // nobody listens there
  why.clear();
  EXPECT_EQ(ServerDatabase::MakeOn(
                ServerDatabase::Kind::kSqlServer,
                "Driver={FreeTDS};Server=127.0.0.1;Port=" + std::to_string(port.port()) +
                    ";Database=master;UID=sa;PWD=x;TDS_Version=7.4;",
                ServerDatabase::Contents::kSchema, why),
            nullptr);
  EXPECT_TRUE(why.starts_with("the SQL Server of NORVANE_TEST_MSSQL cannot be reached: ")) << why;
  EXPECT_GT(why.size(),
            std::string("the SQL Server of NORVANE_TEST_MSSQL cannot be reached: ").size())
      << "the driver's own message follows";

  const char* pg = std::getenv(kPgVariable);
  if (pg == nullptr || *pg == '\0') return;
  try {
    ServerDatabase::MakeOn(ServerDatabase::Kind::kSqlServer, pg, ServerDatabase::Contents::kSchema,
                           why);
    ADD_FAILURE() << "a PostgreSQL server taken for SQL Server";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "NORVANE_TEST_MSSQL names a server of the pgsql dialect, not SQL Server");
  }
}

}  // namespace
}  // namespace norvane::test_support
