// A TCP listener that serves every connection on one thread for the connection's whole
// life. Threads come from a pool that keeps up to `pool_size` of them waiting; when none
// is waiting a new one is started, with no limit on simultaneous connections. It listens
// on every local IPv4 address and, where the system offers IPv6, every IPv6 address of
// the port; Nagle's algorithm is off on every connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace norvane::net {

class TcpServer {
 public:
  // Called on a pool thread with the connected socket; the socket is closed by the server
  // when the handler returns. The handler must return soon after the socket stops
  // delivering data (Stop shuts every connection down).
  using Handler = std::function<void(int socket_fd)>;

  TcpServer(Handler handler, int pool_size = 10);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds and starts accepting. Port 0 asks the system for a free port (see Port()).
  // Raises norvane::Exception "Could not bind socket. Address and port are already in use."
  // when the port is taken, and with the system's reason for other failures. A start while
  // started does nothing.
  void Start(uint16_t port);
  // Stops accepting, shuts down every open connection and waits for their handlers to
  // return. A stop while stopped does nothing.
  void Stop();
  bool Started() const { return started_; }
  uint16_t Port() const { return port_; }

  // Figures for tests and benchmarks.
  size_t OpenConnections() const;
  size_t WaitingThreads() const;

 private:
  void AcceptLoop();
  void Dispatch(int fd);
  void Worker();

  Handler handler_;
  const int pool_size_;
  std::atomic<bool> started_{false};
  uint16_t port_ = 0;
  std::vector<int> listeners_;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<int> pending_;  // accepted sockets waiting for a thread
  std::set<int> open_;       // sockets being served
  size_t waiting_ = 0;       // threads waiting for work
  size_t threads_ = 0;       // threads alive
  bool stopping_ = false;
};

}  // namespace norvane::net
