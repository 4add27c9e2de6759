// The REST service's sessions: each holds the TServerMethods1 instance that the requests
// naming it (Pragma: dssession=<id>) run on, so that what an instance keeps between calls,
// such as a provider's fetch position, carries from one request to the next.
//
// A session is known by a random, unguessable id and belongs to the user who created it.
// Its calls run one at a time (a lease holds the session's call lock). A session that no
// request has used for the timeout is destroyed with its instance by a background thread,
// and one that no request named after the one that created it, after the shorter unused
// timeout. The sessions are bounded in number, in all and per user: a new one takes the
// place of the idle session used longest ago, and is refused when none is idle;
// one quiet for a second lets its connections give back cached memory, as the TCP sessions
// do.
//
// Threading: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "database/server_methods.h"

namespace norvane::rest {

class SessionStore;

struct RestSession {
  std::string id;
  std::string user;
  std::mutex call;                            // held while a call runs on the instance
  std::unique_ptr<TServerMethods1> instance;  // guarded by `call`
  // Guarded by the store's mutex.
  std::chrono::steady_clock::time_point last_used;
  int leases = 0;
  bool named = false;  // a request after the first named it
  bool memory_released = false;
};

// Exclusive use of a session for one call: the session cannot expire while a lease lives,
// and the lease holds its call lock. Ending the lease counts as the session's last use.
class SessionLease {
 public:
  SessionLease() = default;
  SessionLease(SessionLease&& other) noexcept;
  SessionLease& operator=(SessionLease&&) = delete;
  ~SessionLease();

  explicit operator bool() const { return session_ != nullptr; }
  RestSession& operator*() const { return *session_; }
  RestSession* operator->() const { return session_.get(); }

 private:
  friend class SessionStore;
  SessionLease(SessionStore* store, std::shared_ptr<RestSession> session);
  SessionStore* store_ = nullptr;
  std::shared_ptr<RestSession> session_;
  std::unique_lock<std::mutex> lock_;
};

// How many sessions may live, and how long one that is never named again lives.
struct SessionCaps {
  std::size_t max_sessions = 128;
  std::size_t max_sessions_per_user = 64;
  std::chrono::milliseconds unused_timeout{60 * 1000};
};

class SessionStore {
 public:
  using Factory = std::function<std::unique_ptr<TServerMethods1>()>;

  SessionStore(std::chrono::milliseconds timeout, Factory create_instance, SessionCaps caps = {});
  ~SessionStore();  // Stop()
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Starts the thread that expires sessions (a start while started does nothing).
  void Start();
  // Stops that thread and destroys every session; callers must hold no lease.
  void Stop();

  // A new session of `user` with a new instance (created on the calling thread), leased.
  // At a cap, the idle session used longest ago (of that user at the user's cap) ends
  // first; when every session there is in a call, an empty lease.
  SessionLease Create(const std::string& user);
  // The live session with this id, leased (waiting for a call running on it), when it
  // belongs to `user`; an empty lease otherwise.
  SessionLease Acquire(std::string_view id, const std::string& user);

  std::chrono::milliseconds Timeout() const { return timeout_; }
  std::size_t Count() const;

 private:
  friend class SessionLease;
  void Return(RestSession& session);
  void Reap();

  const std::chrono::milliseconds timeout_;
  const SessionCaps caps_;
  Factory create_instance_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<RestSession>, std::less<>> sessions_;
  bool running_ = false;
  std::thread reaper_;
};

// 32 hexadecimal digits from the system's random source.
std::string NewSessionId();

}  // namespace norvane::rest
