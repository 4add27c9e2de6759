#include "host/memory_trim.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace norvane {

namespace {

using Clock = std::chrono::steady_clock;

// A trim follows the last free by this quiet time, or the first untrimmed one by the most.
constexpr auto kQuiet = std::chrono::milliseconds(50);
constexpr auto kMostDelay = std::chrono::seconds(1);

struct Trimmer {
  std::mutex mutex;
  std::condition_variable freed;
  bool running = false;
  std::optional<Clock::time_point> first;  // the first free since the last trim
  Clock::time_point last;                  // the latest free
  std::vector<void*> blocks;               // handed over by sessions, to be freed here

  [[noreturn]] void Run() {
    std::unique_lock lock(mutex);
    while (true) {
      freed.wait(lock, [this] { return first.has_value(); });
      // Until the frees pause, or have gone on for long enough.
      while (true) {
        const Clock::time_point due = std::min(last + kQuiet, *first + kMostDelay);
        if (Clock::now() >= due) break;
        freed.wait_until(lock, due);
      }
      first.reset();
      std::vector<void*> handed = std::move(blocks);
      blocks = {};
      lock.unlock();
      platform::FreeBlocks(handed);
      handed = {};
      platform::GiveBackFreedMemory();
      lock.lock();
    }
  }
};

// Never destroyed: its thread waits on it for the life of the process.
Trimmer* const g_trimmer = new Trimmer;

}  // namespace

void StartMemoryTrimmer() noexcept {
  std::lock_guard lock(g_trimmer->mutex);
  if (g_trimmer->running) return;
  try {
    std::thread([t = g_trimmer] { t->Run(); }).detach();
    g_trimmer->running = true;
  } catch (const std::exception&) {
    // No thread now (a task limit, memory): the memory stays with the allocator meanwhile.
  }
}

void MemoryFreed() noexcept { MemoryFreed(std::vector<void*>()); }

void MemoryFreed(std::vector<void*> blocks) noexcept {
  Trimmer& t = *g_trimmer;
  {
    std::lock_guard lock(t.mutex);
    if (!t.running) {
      platform::FreeBlocks(blocks);
      return;
    }
    try {
      t.blocks.insert(t.blocks.end(), blocks.begin(), blocks.end());
    } catch (const std::exception&) {
      platform::FreeBlocks(blocks);  // no room to keep them: they stay with this thread
    }
    t.last = Clock::now();
    if (!t.first) t.first = t.last;
  }
  t.freed.notify_one();
}

}  // namespace norvane
