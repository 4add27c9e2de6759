/*
 * Keeps the REST sessions in a map keyed by random id, under one mutex. Create and Acquire hand
 * out leases that hold a session's call mutex, and a lease's destructor calls Return, which lowers
 * the lease count and stamps the last use. A reaper thread, started by Start, wakes periodically,
 * erases idle sessions past their limit and asks sessions quiet for a second to release memory.
 * Instances are destroyed outside the store's lock, and Stop joins the reaper before emptying the
 * map.
 */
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

// sodium_init runs once through the static; a failure is remembered, and every later call throws.
// The 16 random bytes become 32 lowercase hex digits plus the terminator.
std::string NewSessionId() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Exception("The cryptography library could not be initialised");
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// lock_ is initialised after session_ (declaration order), so it locks the session's call mutex,
// blocking until a call running on it ends.
SessionLease::SessionLease(SessionStore* store, std::shared_ptr<RestSession> session)
    : store_(store), session_(std::move(session)), lock_(session_->call) {}

SessionLease::SessionLease(SessionLease&& other) noexcept
    : store_(other.store_), session_(std::move(other.session_)), lock_(std::move(other.lock_)) {
  // The moved-from session_ is now null, so the other lease's destructor returns early and never
  // calls Return twice.
  other.store_ = nullptr;
}

SessionLease::~SessionLease() {
  if (!session_) return;
  // The call lock is released before Return takes the store's mutex, so this thread never holds
  // the call lock while it waits on the store.
  lock_.unlock();
  store_->Return(*session_);
}

SessionStore::SessionStore(std::chrono::milliseconds timeout, Factory create_instance,
                           SessionCaps caps)
    : timeout_(timeout), caps_(caps), create_instance_(std::move(create_instance)) {}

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
  // The reaper is joined before the map is taken, so it cannot be touching sessions; `gone` is
  // destroyed when the function returns, outside the lock.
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
  // The instance is built before the lock is taken, so a slow factory does not stall the other
  // sessions.
  session->instance = create_instance_();
  // `dropped` is declared before the lock_guard, so it is destroyed after the lock is released.
  std::shared_ptr<RestSession> dropped;  // destroyed after the lock, with its connections
  std::lock_guard lock(mutex_);
  // At a cap, the idle session used longest ago makes room: the user's own at the user's
  // cap, any at the total cap.
  const auto of_user = static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(),
                    [&](const auto& entry) { return entry.second->user == user; }));
  // With a per-user cap of 2 and two sessions of this user, only this user's idle sessions are
  // candidates; otherwise, at the total cap, any idle session is.
  const bool user_full = of_user >= caps_.max_sessions_per_user;
  if (user_full || sessions_.size() >= caps_.max_sessions) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const RestSession& s = *it->second;
      if (s.leases != 0 || (user_full && s.user != user)) continue;
      if (oldest == sessions_.end() || s.last_used < oldest->second->last_used) oldest = it;
    }
    // The new session and its instance are discarded with it.
    if (oldest == sessions_.end()) return {};  // every one of them is in a call
    dropped = std::move(oldest->second);
    sessions_.erase(oldest);
  }
  do {
    session->id = NewSessionId();
  } while (sessions_.count(session->id) != 0);
  // The lease count is raised under the lock, so the reaper cannot expire the session before the
  // lease holds it.
  session->leases = 1;
  session->last_used = std::chrono::steady_clock::now();
  sessions_.emplace(session->id, session);
  return SessionLease(this, session);
}

SessionLease SessionStore::Acquire(std::string_view id, const std::string& user) {
  std::shared_ptr<RestSession> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->user != user) return {};
    session = it->second;
    // Counting the lease before waiting on the call mutex keeps the reaper from erasing the
    // session during that wait.
    ++session->leases;
    session->named = true;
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
  // A quarter of the shorter timeout, clamped to 10 ms..1 s; for example, 1200 s and 60 s give 15
  // s, clamped to 1 s.
  const auto period = std::clamp(std::min(timeout_, caps_.unused_timeout) / 4,
                                 std::chrono::milliseconds(10), kIdleMemoryAfter);
  std::unique_lock lock(mutex_);
  while (running_) {
    wake_.wait_for(lock, period, [this] { return !running_; });
    if (!running_) break;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<RestSession>> expired, quiet;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      RestSession& s = *it->second;
      const auto limit = s.named ? timeout_ : std::min(timeout_, caps_.unused_timeout);
      if (s.leases == 0 && now - s.last_used >= limit) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
        continue;
      }
      // Return clears memory_released, so the release happens once per idle stretch.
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
      // try_to_lock skips a session leased again since the sweep instead of waiting behind its
      // call.
      std::unique_lock call(s->call, std::try_to_lock);
      if (call.owns_lock() && s->instance) s->instance->ReleaseIdleMemory();
    }
    quiet.clear();
    lock.lock();
  }
}

}  // namespace norvane::rest
