#include "net/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtl/exception.h"

namespace norvane::net {

namespace {

[[noreturn]] void Fail(const std::string& what, int err) {
  if (err == EADDRINUSE)
    throw Exception("Could not bind socket. Address and port are already in use.");
  throw Exception(what + ": " + std::strerror(err));
}

int Listen(int family, uint16_t port, bool required) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (!required && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) return -1;
    Fail("Could not create socket", errno);
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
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
    const int err = errno;
    ::close(fd);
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

}  // namespace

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
    for (int fd : listeners) ::close(fd);
    throw;
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    for (int fd : listeners) ::close(fd);
    Fail("Could not create pipe", errno);
  }
  listeners_ = std::move(listeners);
  port_ = BoundPort(listeners_.front());
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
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
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
  acceptor_.join();
  // From here a new connection is refused by the system.
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  std::lock_guard lock(mutex_);
  stopping_ = true;
  hurried_ = false;
  for (int fd : pending_) ::close(fd);
  pending_.clear();
  // A handler waiting for its peer wakes with the end of the stream and returns; one inside
  // a call finds it after answering. The sending side stays open for that answer.
  for (const auto& [fd, connection] : open_) ::shutdown(fd, SHUT_RD);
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
    ::shutdown(c->fd_, SHUT_RDWR);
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

void TcpServer::AcceptLoop() {
  std::vector<pollfd> fds;
  for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wake_pipe_[0], POLLIN, 0});
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds.back().revents != 0) return;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;  // the peer gave up already, or a transient shortage
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Dispatch(fd);
    }
  }
}

void TcpServer::Dispatch(int fd) {
  std::lock_guard lock(mutex_);
  pending_.push_back(fd);
  // A waiting thread counts as taken only once it has taken a socket, so a burst of
  // connections must compare the sockets not yet taken with the threads still waiting,
  // or several sockets would count on the same waiting thread and stay unserved.
  if (pending_.size() <= waiting_) {
    work_ready_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { Worker(); }).detach();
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
    const int fd = pending_.front();
    pending_.pop_front();
    auto connection = std::shared_ptr<TcpConnection>(new TcpConnection(*this, fd));
    open_.emplace(fd, connection);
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
    open_.erase(fd);
    ::close(fd);
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

}  // namespace norvane::net
