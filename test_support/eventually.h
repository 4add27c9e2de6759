// Bounded polling, for what only a server's own bookkeeping can tell (sessions closed,
// instances gone). What the protocol itself answers is waited for by reading the answer.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace norvane::test_support {

// A generous bound for anything a server under test must do.
constexpr int kWaitMs = 60000;

// Polls `done` every `every` until it holds or kWaitMs pass; the result says which.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace norvane::test_support
