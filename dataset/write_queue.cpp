/*
 * Puts the writers of one database file, across every backend in the process, in first-come order.
 * ForFile gives every caller whose path identifies the same file the same WriteQueue, and its map
 * holds only weak_ptrs, so a queue lives only while some caller holds it. A WriteTurn joins the
 * queue's line in Take and waits on its own condition variable until it is at the front or its
 * timeout passes; Leave pops it and wakes the next one. Interrupt, taking the same mutex, makes a
 * waiting Take leave the line and throw.
 */
#include "dataset/write_queue.h"

#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "rtl/exception.h"

namespace norvane::data {
namespace {

// The environment is read once, on the first call; only the exact value "0" switches the queue
// off.
bool QueueSwitchedOff() {
  static const bool off = [] {
    const char* value = std::getenv("NORVANE_SQLITE_WRITE_QUEUE");
    return value != nullptr && std::string_view(value) == "0";
  }();
  return off;
}

}  // namespace

std::shared_ptr<WriteQueue> WriteQueue::ForFile(const std::string& path) {
  // A null queue means no ordering at all: Take on a turn without a queue returns zero at once.
  if (path.empty() || QueueSwitchedOff()) return nullptr;
  platform::FileId id;
  if (platform::IdentifyFile(path, id) != 0) return nullptr;
  using Key = platform::FileId;
  static std::mutex mutex;
  static std::map<Key, std::weak_ptr<WriteQueue>> queues;
  const std::lock_guard lock(mutex);
  // Dropping expired entries keeps the map from growing with files whose queues are gone.
  std::erase_if(queues, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<WriteQueue>& slot = queues[id];
  std::shared_ptr<WriteQueue> queue = slot.lock();
  if (!queue) {
    queue = std::make_shared<WriteQueue>();
    slot = queue;
  }
  return queue;
}

std::chrono::milliseconds WriteTurn::Take(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  if (!queue_ || held_) return std::chrono::milliseconds(0);
  const auto start = Clock::now();
  std::unique_lock lock(queue_->mutex_);
  std::list<WriteTurn*>& line = queue_->line_;
  const auto place = line.insert(line.end(), this);
  const auto deadline = start + timeout;
  // The loop rechecks after every wake, whether it came from Leave, from Interrupt or without a
  // cause.
  while (line.front() != this) {
    // Leaving from behind the front changes no one else's place: nobody to wake.
    if (interrupted_) {
      interrupted_ = false;
      line.erase(place);
      throw EDatabaseError("interrupted");
    }
    // A timeout only fails the wait when the turn is still not at the front and no Interrupt came
    // meanwhile; otherwise the loop decides again.
    if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && line.front() != this &&
        !interrupted_) {
      line.erase(place);
      throw EDatabaseError("database is locked");
    }
  }
  // Here the turn is at the front, so before throwing it must wake the new front, or that waiter
  // would sleep until its own timeout.
  if (interrupted_) {  // an Interrupt that came after the turn was given is for the next Take
    interrupted_ = false;
    line.erase(place);
    if (!line.empty()) line.front()->wake_.notify_one();
    throw EDatabaseError("interrupted");
  }
  held_ = true;
  // The result is the time spent waiting for the turn.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

void WriteTurn::Leave() {
  if (!held_) return;
  held_ = false;
  const std::lock_guard lock(queue_->mutex_);
  std::list<WriteTurn*>& line = queue_->line_;
  // A held turn is always the front, so popping the front removes this turn.
  line.pop_front();
  if (!line.empty()) line.front()->wake_.notify_one();
}

void WriteTurn::Interrupt() {
  if (!queue_) return;
  const std::lock_guard lock(queue_->mutex_);
  // The flag is set under the queue's mutex so that a waiting Take sees it once notify_one wakes
  // it.
  interrupted_ = true;
  wake_.notify_one();
}

}  // namespace norvane::data
