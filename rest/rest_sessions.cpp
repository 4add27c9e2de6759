#include "rest/rest_sessions.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "rtl/exception.h"

namespace norvane::rest {

namespace {

// A session quiet this long lets its connections give back cached memory.
constexpr std::chrono::milliseconds kIdleMemoryAfter{1000};

}  // namespace

std::string NewSessionId() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Exception("The cryptography library could not be initialised");
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

SessionLease::SessionLease(SessionStore* store, std::shared_ptr<RestSession> session)
    : store_(store), session_(std::move(session)), lock_(session_->call) {}

SessionLease::SessionLease(SessionLease&& other) noexcept
    : store_(other.store_), session_(std::move(other.session_)), lock_(std::move(other.lock_)) {
  other.store_ = nullptr;
}

SessionLease::~SessionLease() {
  if (!session_) return;
  lock_.unlock();
  store_->Return(*session_);
}

SessionStore::SessionStore(std::chrono::milliseconds timeout, Factory create_instance)
    : timeout_(timeout), create_instance_(std::move(create_instance)) {}

SessionStore::~SessionStore() { Stop(); }

void SessionStore::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  reaper_ = std::thread([this] { Reap(); });
}

void SessionStore::Stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  std::map<std::string, std::shared_ptr<RestSession>, std::less<>> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(sessions_);
  }
  // The instances close their connections here, outside the store's lock.
}

SessionLease SessionStore::Create(const std::string& user) {
  auto session = std::make_shared<RestSession>();
  session->user = user;
  session->instance = create_instance_();
  SessionLease lease(this, session);
  std::lock_guard lock(mutex_);
  do {
    session->id = NewSessionId();
  } while (sessions_.count(session->id) != 0);
  session->leases = 1;
  session->last_used = std::chrono::steady_clock::now();
  sessions_.emplace(session->id, session);
  return lease;
}

SessionLease SessionStore::Acquire(std::string_view id, const std::string& user) {
  std::shared_ptr<RestSession> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->user != user) return {};
    session = it->second;
    ++session->leases;
  }
  return SessionLease(this, std::move(session));  // waits for a call running on it
}

void SessionStore::Return(RestSession& session) {
  std::lock_guard lock(mutex_);
  --session.leases;
  session.last_used = std::chrono::steady_clock::now();
  session.memory_released = false;
}

std::size_t SessionStore::Count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void SessionStore::Reap() {
  const auto period = std::clamp(timeout_ / 4, std::chrono::milliseconds(10), kIdleMemoryAfter);
  std::unique_lock lock(mutex_);
  while (running_) {
    wake_.wait_for(lock, period, [this] { return !running_; });
    if (!running_) break;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<RestSession>> expired, quiet;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      RestSession& s = *it->second;
      if (s.leases == 0 && now - s.last_used >= timeout_) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
        continue;
      }
      if (s.leases == 0 && !s.memory_released && now - s.last_used >= kIdleMemoryAfter) {
        s.memory_released = true;
        quiet.push_back(it->second);
      }
      ++it;
    }
    lock.unlock();
    // Destroying an instance closes its database connections: not under the lock.
    expired.clear();
    for (const auto& s : quiet) {
      std::unique_lock call(s->call, std::try_to_lock);
      if (call.owns_lock() && s->instance) s->instance->ReleaseIdleMemory();
    }
    quiet.clear();
    lock.lock();
  }
}

}  // namespace norvane::rest
