// Writers of one database file in this process take the write lock in the order they
// arrive, on every backend present; readers never wait for them; a turn is never kept by a
// connection that has stopped writing; another process holding the lock still meets the
// busy timeout.
#include "dataset/write_queue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataset/backend.h"
#include "rtl/exception.h"
#include "test_support/error_of.h"
#include "test_support/temp_database.h"

namespace norvane::data {
namespace {

using Kind = test_support::Backend;
using test_support::ErrorOf;
using namespace std::chrono_literals;

// Waits until thread `tid` of this process sleeps (state S in /proc), at most 10 s: a writer
// that has gone to wait for the write lock.
void WaitUntilAsleep(pid_t tid) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 10000; ++i) {
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "thread " << tid << " never went to wait";
}

// ----- the queue on its own ----------------------------------------------------------------

TEST(WriteQueueTest, WriterThatGivesUpLeavesTheLineToThoseBehind) {
  const auto queue = std::make_shared<WriteQueue>();
  WriteTurn holder(queue), impatient(queue), patient(queue);
  holder.Take(1000ms);
  std::string impatient_error;
  std::atomic<pid_t> tid{0};
  std::thread a([&] {
    tid = ::gettid();
    impatient_error = ErrorOf<EDatabaseError>([&] { impatient.Take(200ms); });
  });
  while (tid.load() == 0) std::this_thread::yield();
  WaitUntilAsleep(tid.load());  // `impatient` is in line before `patient`
  std::atomic<bool> patient_has_it{false};
  std::thread b([&] {
    patient.Take(60000ms);
    patient_has_it = true;
  });
  a.join();
  EXPECT_EQ(impatient_error, "database is locked");
  EXPECT_FALSE(impatient.Held());
  EXPECT_FALSE(patient_has_it.load());
  holder.Leave();
  b.join();
  EXPECT_TRUE(patient_has_it.load());
  EXPECT_TRUE(patient.Held());
  patient.Leave();
}

TEST(WriteQueueTest, InterruptCutsShortAWaitAndOtherwiseTheNextTake) {
  const auto queue = std::make_shared<WriteQueue>();
  WriteTurn holder(queue), waiter(queue);
  holder.Take(1000ms);
  std::string error;
  std::thread t([&] { error = ErrorOf<EDatabaseError>([&] { waiter.Take(60000ms); }); });
  std::this_thread::sleep_for(20ms);
  waiter.Interrupt();
  t.join();
  EXPECT_EQ(error, "interrupted");
  EXPECT_FALSE(waiter.Held());

  holder.Leave();
  waiter.Interrupt();  // nobody waits: the next Take fails, and only that one
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { waiter.Take(1000ms); }), "interrupted");
  EXPECT_FALSE(waiter.Held());
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { holder.Take(0ms); }), "<no error>")
      << "an interrupted writer holds nothing";
  holder.Leave();
  waiter.Take(0ms);
  EXPECT_TRUE(waiter.Held());
}

TEST(WriteQueueTest, NamesOfOneFileShareItsQueue) {
  test_support::TempFolder folder("norvane-write-queue-names");
  const std::string file = folder.File("a.db");
  test_support::Exec(file, "CREATE TABLE t (x)");
  const auto queue = WriteQueue::ForFile(file);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(WriteQueue::ForFile(folder.path().string() + "/./a.db"), queue);
  test_support::Exec(folder.File("b.db"), "CREATE TABLE t (x)");
  EXPECT_NE(WriteQueue::ForFile(folder.File("b.db")), queue);
  EXPECT_EQ(WriteQueue::ForFile(""), nullptr) << "a temporary database is nobody else's";
  EXPECT_EQ(WriteQueue::ForFile(folder.File("missing.db")), nullptr);
}

// ----- connections of every backend ----------------------------------------------------------

class WriteQueueBackendTest : public test_support::TempDatabaseTest {
 protected:
  void SetUp() override {
    TempDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec(
        "CREATE TABLE Line (Id INTEGER PRIMARY KEY AUTOINCREMENT, Who INTEGER);"
        "CREATE TABLE Keyed (K INTEGER PRIMARY KEY);"
        "INSERT INTO Keyed VALUES (1);");
  }

  // A connection of the test's backend whose writers wait at most `timeout_ms`.
  std::unique_ptr<Backend> Open(int timeout_ms) const {
    if (Native()) return OpenSqlite({path_, false, timeout_ms});
    return OpenOdbc(
        {"Driver=SQLite3;Database=" + path_ + ";Timeout=" + std::to_string(timeout_ms)});
  }
};

// Writers that arrive while another holds the turn get it in the order they arrived.
TEST_P(WriteQueueBackendTest, WritersAreServedInTheOrderTheyArrive) {
  constexpr int kWriters = 6;
  auto holder = Open(60000);
  std::vector<std::unique_ptr<Backend>> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(Open(60000));
  holder->BeginTransaction();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i) {
    std::atomic<pid_t> tid{0};
    threads.emplace_back([&, i] {
      tid = ::gettid();
      try {
        Backend& b = *writers[static_cast<size_t>(i)];
        b.BeginTransaction();
        b.Execute("INSERT INTO Line (Who) VALUES (?)", {Variant(i)});
        b.Commit();
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << "writer " << i << ": " << e.what();
      }
    });
    while (tid.load() == 0) std::this_thread::yield();
    WaitUntilAsleep(tid.load());  // each one waits before the next arrives
  }
  holder->Commit();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto rows = test_support::Rows(path_, "SELECT Who FROM Line ORDER BY Id");
  std::string order;
  for (const auto& row : rows) order += row[0].value_or("?");
  EXPECT_EQ(order, "012345");
}

// Queries outside a transaction take no turn: they run while a writer holds it, even on a
// connection that would not wait at all.
TEST_P(WriteQueueBackendTest, ReadersDoNotWaitForTheWriter) {
  auto writer = Open(60000);
  auto reader = Open(0);
  writer->BeginTransaction();
  writer->Execute("INSERT INTO Line (Who) VALUES (7)", {});
  EXPECT_EQ(reader->Select("SELECT count(*) FROM Line", {}).rows.at(0).at(0).Int(), 0);
  auto cursor = reader->OpenCursor("SELECT K FROM Keyed", {});
  ASSERT_TRUE(cursor->Next());
  EXPECT_EQ(cursor->Read(0).Int(), 1);
  cursor.reset();
  writer->Commit();
  EXPECT_EQ(reader->Select("SELECT count(*) FROM Line", {}).rows.at(0).at(0).Int(), 1);
}

// Whatever way a connection stops writing, the next writer gets the turn at once (it would
// not wait for it).
TEST_P(WriteQueueBackendTest, TheTurnIsGivenUpWhenTheWritingEnds) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<Backend>&)> write;
  };
  const Case cases[] = {
      {"commit",
       [](std::unique_ptr<Backend>& b) {
         b->BeginTransaction();
         b->Execute("INSERT INTO Line (Who) VALUES (1)", {});
         b->Commit();
       }},
      {"rollback",
       [](std::unique_ptr<Backend>& b) {
         b->BeginTransaction();
         b->Execute("INSERT INTO Line (Who) VALUES (1)", {});
         b->Rollback();
       }},
      {"destroyed in a transaction",
       [](std::unique_ptr<Backend>& b) {
         b->BeginTransaction();
         b->Execute("INSERT INTO Line (Who) VALUES (1)", {});
         b.reset();
       }},
      {"autocommit write",
       [](std::unique_ptr<Backend>& b) { b->Execute("INSERT INTO Line (Who) VALUES (1)", {}); }},
      {"autocommit write refused",
       [](std::unique_ptr<Backend>& b) {
         EXPECT_THROW(b->Execute("INSERT INTO Keyed VALUES (1)", {}), EDatabaseError);
       }},
      {"autocommit insert refused",
       [](std::unique_ptr<Backend>& b) {
         EXPECT_THROW(b->ExecuteInsert("INSERT INTO Keyed VALUES (1)", {}), EDatabaseError);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Open(60000);
    auto next = Open(0);
    c.write(first);
    EXPECT_EQ(ErrorOf([&] { next->BeginTransaction(); }), "<no error>");
    if (next->InTransaction()) next->Rollback();
    EXPECT_EQ(ErrorOf([&] { next->Execute("UPDATE Keyed SET K = 1", {}); }), "<no error>");
  }
}

// A writer that cannot have the turn within its busy timeout fails as SQLite would, and
// holds nothing afterwards.
TEST_P(WriteQueueBackendTest, WaitIsBoundedByTheBusyTimeout) {
  auto holder = Open(60000);
  auto late = Open(100);
  holder->BeginTransaction();
  const std::string begin_error = ErrorOf<EDatabaseError>([&] { late->BeginTransaction(); });
  EXPECT_NE(begin_error.find("database is locked"), std::string::npos) << begin_error;
  EXPECT_FALSE(late->InTransaction());
  const std::string write_error =
      ErrorOf<EDatabaseError>([&] { late->Execute("INSERT INTO Line (Who) VALUES (2)", {}); });
  EXPECT_NE(write_error.find("database is locked"), std::string::npos) << write_error;
  holder->Rollback();
  EXPECT_EQ(ErrorOf([&] { late->Execute("INSERT INTO Line (Who) VALUES (3)", {}); }), "<no error>");
  EXPECT_EQ(test_support::Scalar(path_, "SELECT group_concat(Who) FROM Line"), "3");
}

// A writer outside this process's queue (here a handle of its own, as another process would
// hold) is waited for in SQLite's busy handler: for the busy timeout, then "database is
// locked"; and a writer whose wait it ends in time goes through.
TEST_P(WriteQueueBackendTest, AWriterOutsideTheQueueMeetsTheBusyTimeout) {
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &outside, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> close(outside, &sqlite3_close_v2);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto impatient = Open(100);
  const std::string error = ErrorOf<EDatabaseError>([&] { impatient->BeginTransaction(); });
  EXPECT_NE(error.find("database is locked"), std::string::npos) << error;
  EXPECT_FALSE(impatient->InTransaction());

  auto patient = Open(60000);
  std::thread release([&] {
    std::this_thread::sleep_for(150ms);
    sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(ErrorOf([&] { patient->BeginTransaction(); }), "<no error>");
  release.join();
  EXPECT_EQ(ErrorOf([&] { patient->Execute("INSERT INTO Line (Who) VALUES (4)", {}); }),
            "<no error>");
  patient->Commit();
  EXPECT_EQ(ErrorOf([&] { impatient->BeginTransaction(); }), "<no error>")
      << "the writer that gave up holds no turn";
  impatient->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Backends, WriteQueueBackendTest,
                         ::testing::Values(Kind::Native, Kind::NativeWal, Kind::Odbc),
                         test_support::BackendName);

}  // namespace
}  // namespace norvane::data
