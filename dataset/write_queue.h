// Writers of one SQLite database file in this process, served in the order they arrive.
//
// SQLite lets one connection write at a time; a connection that finds the write lock taken
// sleeps in its busy handler in growing steps and tries again, so under load the lock sits
// free while every waiter sleeps, and a late arrival may overtake writers that have waited
// long. Connections of one process therefore wait in a WriteQueue of their file before they
// take the lock: a writer is woken the moment the one before it lets go, in arrival order.
// The busy handler still serves when another process holds the lock.
//
// Readers never wait here: a query outside a transaction takes no turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace norvane::data {

class WriteTurn;

// The line of writers of one database file. Shared by every connection of the process to
// that file; made and found through ForFile.
class WriteQueue {
 public:
  WriteQueue() = default;
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // The queue of the file at `path`, found by the file's device and inode, so that two
  // names of one file share it. nullptr when there is no such file (an in-memory or
  // temporary database, which no other connection reaches), and when the environment
  // variable NORVANE_SQLITE_WRITE_QUEUE is "0": the connections then meet only in SQLite's
  // busy handler (a diagnostic switch for the benchmarks, which compare the two).
  static std::shared_ptr<WriteQueue> ForFile(const std::string& path);

 private:
  friend class WriteTurn;
  std::mutex mutex_;
  std::list<WriteTurn*> line_;  // in arrival order; the front one holds the turn
};

// One connection's place in the queue of its file. Take, Leave and Held are called from the
// thread that uses the connection; Interrupt from any thread. Destroying a turn that is held
// or waited for leaves the queue.
class WriteTurn {
 public:
  // Without a queue every Take returns at once.
  explicit WriteTurn(std::shared_ptr<WriteQueue> queue) : queue_(std::move(queue)) {}
  ~WriteTurn() { Leave(); }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

  // Waits until every writer that arrived before has left, for at most `timeout`, and
  // returns the time it waited. Throws EDatabaseError "database is locked", as SQLite does
  // when its busy timeout runs out, when the time is up first, and "interrupted" when
  // Interrupt is called meanwhile. Returns at once when the turn is held already.
  std::chrono::milliseconds Take(std::chrono::milliseconds timeout);
  // Gives the turn to the next writer in line; nothing when the turn is not held.
  void Leave();
  bool Held() const { return held_; }

  // Makes the Take waiting now fail with "interrupted", or the next Take when none is
  // waiting; one failure uses it up. Safe from any thread while the turn exists. The hook
  // through which a stop cuts short a connection still waiting to write.
  void Interrupt();

 private:
  std::shared_ptr<WriteQueue> queue_;
  std::condition_variable wake_;  // notified when this turn reaches the front, or on Interrupt
  bool interrupted_ = false;      // guarded by queue_->mutex_
  bool held_ = false;             // only the owning thread reads or writes it
};

}  // namespace norvane::data
