#include "net/tcp_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "platform/sockets.h"
#include "rtl/exception.h"

namespace norvane::net {

namespace {

[[noreturn]] void Fail(const std::string& what, int err) {
  if (err == EADDRINUSE)
    throw Exception("Could not bind socket. Address and port are already in use.");
  throw Exception(what + ": " + std::strerror(err));
}

int Listen(int family, uint16_t port, bool required) {
  // Non-blocking, so that an attempt to accept after a pause never blocks.
  const int fd = platform::OpenSocket(family, SOCK_STREAM, 0, true);
  if (fd < 0) {
    const int err = platform::LastSocketError();
    if (!required && (err == EAFNOSUPPORT || err == EPROTONOSUPPORT)) return -1;
    Fail("Could not create socket", err);
  }
  platform::SetReuseAddress(fd);
  int rc;
  if (family == AF_INET6) {
    platform::SetV6Only(fd, true);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = platform::LastSocketError();
    platform::CloseSocket(fd);
    if (!required && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) return -1;
    Fail("Could not bind socket", err);
  }
  return fd;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

pollfd Readable(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return p;
}

bool ShortOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

size_t RaiseDescriptorLimit() { return platform::RaiseDescriptorLimit(); }

size_t DefaultMaxConnections(size_t descriptor_limit) {
  const size_t reserve = 64;
  // Measured (norvane-idle-connections-bench): a connection not logged in holds its
  // socket; a logged-in session whose instance has its two database connections open on
  // the embedded database holds five (the socket, and each connection's database file and
  // write-ahead log).
  const size_t per_connection = 5;
  const size_t fit = descriptor_limit > reserve ? (descriptor_limit - reserve) / per_connection : 0;
  return std::clamp<size_t>(fit, 16, 1000);
}

bool TcpConnection::Stopping() const {
  std::lock_guard lock(server_.mutex_);
  return server_.stopping_;
}

bool TcpConnection::BeginCall(std::function<void()> abort) {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard server_lock(server_.mutex_);
    if (server_.stopping_) return false;
    ++server_.calls_;
  }
  in_call_ = true;
  aborted_ = false;
  abort_ = std::move(abort);
  return true;
}

void TcpConnection::EndCall() {
  std::lock_guard lock(mutex_);
  if (!in_call_) return;
  in_call_ = false;
  abort_ = nullptr;
  server_.CallEnded();
}

TcpServer::TcpServer(Handler handler, int pool_size)
    : handler_(std::move(handler)), pool_size_(pool_size) {}

TcpServer::TcpServer(SocketHandler handler, int pool_size)
    : handler_([h = std::move(handler)](TcpConnection& c) { h(c.fd()); }), pool_size_(pool_size) {}

TcpServer::~TcpServer() { Stop(); }

void TcpServer::Start(uint16_t port) {
  if (started_) return;
  std::vector<int> listeners;
  try {
    const int v4 = Listen(AF_INET, port, true);
    listeners.push_back(v4);
    // The IPv6 listener takes the same port number (the one the system chose for port 0).
    const int v6 = Listen(AF_INET6, BoundPort(v4), false);
    if (v6 >= 0) listeners.push_back(v6);
  } catch (...) {
    for (int fd : listeners) platform::CloseSocket(fd);
    throw;
  }
  if (!platform::OpenWakePair(wake_pipe_)) {
    const int err = platform::LastSocketError();
    for (int fd : listeners) platform::CloseSocket(fd);
    Fail("Could not create pipe", err);
  }
  listeners_ = std::move(listeners);
  port_ = BoundPort(listeners_.front());
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  for (std::atomic<bool>& told : told_) told = false;
  started_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

StopReport TcpServer::Stop(std::chrono::milliseconds bound) {
  if (!started_) return {};
  BeginStop();
  return FinishStop(std::chrono::steady_clock::now() + bound);
}

size_t TcpServer::BeginStop() {
  if (!started_) return 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return report_.calls_running;  // begun already
  }
  platform::Wake(wake_pipe_[1]);
  acceptor_.join();
  // From here a new connection is refused by the system.
  for (int fd : listeners_) platform::CloseSocket(fd);
  listeners_.clear();
  platform::CloseWakePair(wake_pipe_);
  std::lock_guard lock(mutex_);
  stopping_ = true;
  hurried_ = false;
  for (const auto& [fd, order] : pending_) platform::CloseSocket(fd);
  pending_.clear();
  // A handler waiting for its peer wakes with the end of the stream and returns; one inside
  // a call finds it after answering. The sending side stays open for that answer.
  for (const auto& [fd, connection] : open_) platform::Shutdown(fd, platform::Shut::kRead);
  work_ready_.notify_all();
  report_ = StopReport{};
  report_.calls_running = calls_;
  return calls_;
}

StopReport TcpServer::FinishStop(std::chrono::steady_clock::time_point deadline) {
  if (!started_) return {};
  std::vector<std::shared_ptr<TcpConnection>> late;
  {
    // Every handler returns by itself once its call has answered, unless the deadline comes
    // first.
    std::unique_lock lock(mutex_);
    all_done_.wait_until(lock, deadline, [this] { return threads_ == 0 || hurried_; });
    for (const auto& [fd, connection] : open_) late.push_back(connection);
  }
  // Past the deadline every connection still open is cut both ways: a call still running
  // is aborted and sends nothing, and an answer still going to a peer that does not read
  // stops holding the stop up.
  size_t interrupted = 0;
  for (const std::shared_ptr<TcpConnection>& c : late) {
    std::lock_guard call_lock(c->mutex_);
    if (c->closed_) continue;
    platform::Shutdown(c->fd_, platform::Shut::kBoth);
    if (!c->in_call_ || c->aborted_) continue;
    c->aborted_ = true;
    ++interrupted;
    if (c->abort_) {
      try {
        c->abort_();
      } catch (...) {
        // The connection is cut all the same.
      }
    }
  }
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [this] { return threads_ == 0; });
  report_.calls_interrupted = interrupted;
  report_.calls_finished = report_.calls_running - std::min(interrupted, report_.calls_running);
  started_ = false;
  return report_;
}

void TcpServer::HurryStop() {
  std::lock_guard lock(mutex_);
  if (!stopping_) return;
  hurried_ = true;
  all_done_.notify_all();
}

void TcpServer::CallEnded() {
  std::lock_guard lock(mutex_);
  --calls_;
}

size_t TcpServer::OpenConnections() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

size_t TcpServer::CallsRunning() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t TcpServer::WaitingThreads() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void TcpServer::Refuse(Refusal cause, const std::string& text) {
  if (told_[static_cast<int>(cause)].exchange(true)) return;
  if (limits_.on_refusal) {
    try {
      limits_.on_refusal(cause, text);
    } catch (...) {
      // Telling is best effort; the server goes on.
    }
  }
}

bool TcpServer::DropOldestLocked() {
  TcpConnection* oldest = nullptr;
  for (const auto& [fd, c] : open_) {
    if (c->logged_in_ || c->dropped_) continue;
    if (oldest == nullptr || c->order_ < oldest->order_) oldest = c.get();
  }
  // A socket still waiting for its thread has not logged in either.
  if (!pending_.empty() && (oldest == nullptr || pending_.front().second < oldest->order_)) {
    platform::CloseSocket(pending_.front().first);
    pending_.pop_front();
    ++freed_;
    return true;
  }
  if (oldest == nullptr) return false;
  // Its handler wakes with the socket shut and returns; the socket closes then.
  oldest->dropped_ = true;
  ++dropping_;
  platform::Shutdown(oldest->fd_, platform::Shut::kBoth);
  return true;
}

void TcpServer::AcceptLoop() {
  std::vector<pollfd> fds;
  for (int fd : listeners_) fds.push_back(Readable(fd));
  fds.push_back(Readable(wake_pipe_[0]));
  // While accepting fails for want of descriptors or memory, the loop waits this long
  // before trying again (only a stop ends the wait early): a pending connection stays
  // ready, and polling the listeners would return at once.
  int pause_ms = 0;
  while (true) {
    int ready;
    if (pause_ms == 0) {
      ready = platform::Poll(fds.data(), fds.size(), -1);
    } else {
      ready = platform::Poll(&fds.back(), 1, pause_ms);
      for (size_t i = 0; i + 1 < fds.size(); ++i) fds[i].revents = POLLIN;
    }
    if (ready < 0) {
      if (platform::LastSocketError() == EINTR) continue;
      return;
    }
    if (fds.back().revents != 0) return;
    bool short_of = false;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int fd = platform::Accept(static_cast<int>(fds[i].fd));
      if (fd >= 0) {
        Admit(fd);
        continue;
      }
      const int err = platform::LastSocketError();
      if (!ShortOfResources(err)) continue;  // the peer gave up already, or nothing waits
      // The room goes to the newest connection: the oldest one not logged in is dropped,
      // and the next attempt comes once its socket is closed. With nothing to drop the
      // loop waits longer each time.
      {
        std::unique_lock lock(mutex_);
        const uint64_t freed = freed_;
        if (DropOldestLocked()) {
          room_made_.wait_for(lock, std::chrono::milliseconds(100),
                              [&] { return freed_ != freed; });
        } else {
          short_of = true;
        }
      }
      const bool memory = err == ENOBUFS || err == ENOMEM;
      Refuse(memory ? Refusal::kNoMemory : Refusal::kNoDescriptor,
             std::string("A connection could not be accepted: ") + std::strerror(err) +
                 (memory ? "" : ". Raise the descriptor limit or lower MaxConnections=") +
                 "; connections not logged in are dropped to make room");
    }
    pause_ms = short_of ? std::min(pause_ms == 0 ? 5 : pause_ms * 2, 100) : 0;
  }
}

void TcpServer::Admit(int fd) {
  platform::SetNoDelay(fd);
  if (limits_.keepalive_idle_seconds > 0) {
    // Data sent to a peer that left is given up in the same time.
    platform::SetKeepalive(fd, limits_.keepalive_idle_seconds,
                           std::max(limits_.keepalive_interval_seconds, 1),
                           std::max(limits_.keepalive_count, 1));
  }
  if (limits_.max_connections > 0) {
    bool at_cap = false;
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      const size_t live = pending_.size() + open_.size() - dropping_;
      at_cap = live >= limits_.max_connections;
      full = at_cap && !DropOldestLocked();
    }
    if (at_cap && !full) {
      Refuse(Refusal::kConnectionLimit,
             "The connection limit (" + std::to_string(limits_.max_connections) +
                 ", MaxConnections=) is reached: the oldest connections not logged in are "
                 "closed to make room for new ones");
    }
    if (full) {
      platform::CloseSocket(fd);
      Refuse(Refusal::kAllLoggedIn,
             "The connection limit (" + std::to_string(limits_.max_connections) +
                 ", MaxConnections=) is reached and every connection has logged in: new "
                 "connections are refused until one closes");
      return;
    }
  }
  Dispatch(fd);
}

void TcpServer::Dispatch(int fd) {
  Refusal cause = Refusal::kNoMemory;
  std::string reason = "out of memory";
  {
    std::lock_guard lock(mutex_);
    bool queued = false;
    try {
      pending_.emplace_back(fd, accepted_++);
      queued = true;
      // A waiting thread counts as taken only once it has taken a socket, so a burst of
      // connections must compare the sockets not yet taken with the threads still
      // waiting, or several sockets would count on the same waiting thread and stay
      // unserved.
      if (pending_.size() <= waiting_) {
        work_ready_.notify_one();
        return;
      }
      ++threads_;
      try {
        limits_.start_thread([this] { Worker(); });
        return;
      } catch (...) {
        --threads_;
        if (threads_ == 0) all_done_.notify_all();
        throw;
      }
    } catch (const std::system_error& e) {
      cause = Refusal::kNoThread;
      reason = std::string("no thread could be started (") + e.what() + ")";
    } catch (const std::bad_alloc&) {
    }
    // The socket is still waiting unless a thread that was finishing took it.
    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                 [fd](const auto& p) { return p.first == fd; });
    if (!queued || it != pending_.end()) {
      if (queued) pending_.erase(it);
      platform::CloseSocket(fd);
    }
  }
  Refuse(cause, "A connection was refused: " + reason + "; the other connections go on");
}

void TcpServer::Worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (pending_.empty()) {
      // Keep at most pool_size_ threads waiting; the others end.
      if (stopping_ || waiting_ >= static_cast<size_t>(pool_size_)) break;
      ++waiting_;
      work_ready_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      --waiting_;
      continue;
    }
    const auto [fd, order] = pending_.front();
    pending_.pop_front();
    std::shared_ptr<TcpConnection> connection;
    try {
      connection = std::shared_ptr<TcpConnection>(new TcpConnection(*this, fd, order));
      open_.emplace(fd, connection);
    } catch (const std::bad_alloc&) {
      platform::CloseSocket(fd);
      lock.unlock();
      Refuse(Refusal::kNoMemory,
             "A connection was refused: out of memory; the other connections go on");
      lock.lock();
      continue;
    }
    lock.unlock();
    try {
      handler_(*connection);
    } catch (...) {
      // A handler's failure ends its connection only.
    }
    connection->EndCall();  // a handler that left a call open by raising
    {
      std::lock_guard call_lock(connection->mutex_);
      connection->closed_ = true;
    }
    lock.lock();
    if (connection->dropped_) {
      --dropping_;
      ++freed_;
      room_made_.notify_all();
    }
    open_.erase(fd);
    platform::CloseSocket(fd);
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

}  // namespace norvane::net
