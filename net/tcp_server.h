// A TCP listener that serves every connection on one thread for the connection's whole
// life. Threads come from a pool that keeps up to `pool_size` of them waiting; when none
// is waiting a new one is started. It listens
// on every local IPv4 address and, where the system offers IPv6, every IPv6 address of
// the port; Nagle's algorithm is off on every connection.
//
// A stop answers the calls already running: it stops accepting, closes every connection
// that is not inside a call at once, lets each call finish and send its answer, and only
// a call still running at the stop's deadline is aborted and its connection cut.
//
// A connection the server cannot serve is refused, never fatal: when no thread can be
// started for it, memory runs out for it, or descriptors run out at accept, that
// connection is closed (the peer sees it closed at once), the cause is told once
// (ServerLimits::on_refusal) and every other connection goes on. When accepting fails for
// want of descriptors or memory, the oldest connection that has not logged in is dropped to
// make room and the next attempt waits until its socket is closed; with none to drop, the
// accepting thread waits between attempts, from 5 ms growing to 100 ms.
// With ServerLimits::max_connections reached, a new connection takes the place of the
// oldest connection not logged in (TcpConnection::MarkLoggedIn); when every connection has
// logged in, the new one is closed. Every connection has TCP keepalive, so that a peer that
// left the network is noticed within about two minutes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace norvane::net {

class TcpServer;

// Why a connection was refused or dropped; each is told once per start.
enum class Refusal {
  kNoThread,         // no thread could be started for it
  kNoDescriptor,     // accept failed: the process or system is out of descriptors
  kNoMemory,         // memory ran out for it
  kConnectionLimit,  // max_connections was reached: the oldest not logged in was dropped
  kAllLoggedIn,      // max_connections was reached by logged-in connections: refused
};

struct ServerLimits {
  // Connections served at once, counting those waiting for a thread; 0: no cap.
  size_t max_connections = 0;
  // Starts a detached thread running the function; raises std::system_error when the
  // system cannot (a task limit, memory). Tests replace it to make it fail.
  std::function<void(std::function<void()>)> start_thread = [](std::function<void()> f) {
    std::thread(std::move(f)).detach();
  };
  // Told the first time each cause happens after Start, on the thread that met it, never
  // with the server's lock held.
  std::function<void(Refusal, const std::string& text)> on_refusal;
  // TCP keepalive: the first probe after this quiet time, then one every interval; the
  // connection is dropped after `keepalive_count` unanswered probes (and unacknowledged data
  // is given up after the same total). 0 seconds: keepalive off.
  int keepalive_idle_seconds = 60;
  int keepalive_interval_seconds = 10;
  int keepalive_count = 6;
};

// Raises the process's soft descriptor limit to the hard one (a limit without end is
// taken as 1,048,576) and returns the soft limit in force.
size_t RaiseDescriptorLimit();
// The connection cap fitting a descriptor limit: 64 descriptors are kept for listeners,
// the database and files, and each connection is allowed five (its socket and the
// database files of a logged-in session's two connections); at most 1,000 and at least 16.
size_t DefaultMaxConnections(size_t descriptor_limit);

// How long a stop waits for the calls running when it begins.
inline constexpr std::chrono::seconds kDefaultStopBound{15};

// One connection as its handler sees it. A handler that runs calls on behalf of its peer
// brackets each call with BeginCall/EndCall (CallScope does both), so that a stop knows
// which connections are busy and can abort a call that outlives the stop's deadline.
//
// Threading: the handler's thread uses it; Stop (on the stopping thread) reads the call
// state and runs the abort function, never at the same time as BeginCall/EndCall.
class TcpConnection {
 public:
  int fd() const { return fd_; }
  // True once the server is stopping: the handler answers the call it is running (if any)
  // and returns instead of reading another request. The server has also shut the
  // socket's reading side, so a handler blocked on it wakes with end of stream.
  bool Stopping() const;
  // Marks the start of a call. `abort` is what the stop runs, on its own thread, when the
  // call is still running at the deadline (after shutting the socket down both ways, so no
  // answer of an aborted call goes out): it must make the call fail soon without
  // committing anything, and be safe to run while the call runs. Returns false, and marks
  // nothing, when the server is stopping: the call must not start.
  bool BeginCall(std::function<void()> abort);
  // Marks the end of the call; from here the abort function is never run (an abort
  // running now is waited for).
  void EndCall();
  // The peer has logged in: at the connection cap, connections not logged in are dropped
  // to make room and this one is kept.
  void MarkLoggedIn() { logged_in_ = true; }
  bool LoggedIn() const { return logged_in_; }

 private:
  friend class TcpServer;
  TcpConnection(TcpServer& server, int fd, uint64_t order)
      : server_(server), fd_(fd), order_(order) {}
  TcpServer& server_;
  const int fd_;
  const uint64_t order_;  // accept order
  std::atomic<bool> logged_in_{false};
  bool dropped_ = false;  // shut down to make room (the server's lock)
  std::mutex mutex_;      // the call state; held while the abort function runs
  bool in_call_ = false;
  bool aborted_ = false;
  bool closed_ = false;  // the handler returned: the socket is the server's to close
  std::function<void()> abort_;
};

// BeginCall on construction (see started()), EndCall on destruction.
class CallScope {
 public:
  CallScope(TcpConnection& connection, std::function<void()> abort)
      : connection_(connection), started_(connection.BeginCall(std::move(abort))) {}
  ~CallScope() {
    if (started_) connection_.EndCall();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  bool started() const { return started_; }

 private:
  TcpConnection& connection_;
  const bool started_;
};

// What a stop found and did.
struct StopReport {
  size_t calls_running = 0;      // calls running when the stop began
  size_t calls_finished = 0;     // of those, ended by themselves before the deadline
  size_t calls_interrupted = 0;  // aborted at the deadline (or when the stop was hurried)
};

class TcpServer {
 public:
  // Called on a pool thread with the connection; its socket is closed by the server when
  // the handler returns. The handler must return soon after the socket stops delivering
  // data, and when Stopping() once its running call has answered.
  using Handler = std::function<void(TcpConnection& connection)>;
  // A handler that needs only the socket (it runs no calls a stop should wait for).
  using SocketHandler = std::function<void(int socket_fd)>;

  TcpServer(Handler handler, int pool_size = 10);
  TcpServer(SocketHandler handler, int pool_size = 10);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds and starts accepting. Port 0 asks the system for a free port (see Port()).
  // Raises norvane::Exception "Could not bind socket. Address and port are already in use."
  // when the port is taken, and with the system's reason for other failures. A start while
  // started does nothing.
  void Start(uint16_t port);
  // Stops accepting, closes connections not in a call, waits up to `bound` for the calls
  // running, then cuts every connection still open (aborting the calls still running) and
  // waits for every handler to return. A stop
  // while stopped does nothing and reports nothing.
  StopReport Stop(std::chrono::milliseconds bound = kDefaultStopBound);
  // Stop in two steps, for stopping several servers against one deadline: BeginStop
  // closes the listeners and idle connections and returns the calls running; FinishStop
  // waits until `deadline` and ends the stop (after BeginStop only).
  size_t BeginStop();
  StopReport FinishStop(std::chrono::steady_clock::time_point deadline);
  // Ends the wait of a FinishStop running on another thread now, aborting the calls still
  // running. Any thread; nothing when no stop is waiting.
  void HurryStop();
  bool Started() const { return started_; }
  uint16_t Port() const { return port_; }
  // Before Start.
  void SetLimits(ServerLimits limits) { limits_ = std::move(limits); }

  // Figures for tests and benchmarks.
  size_t OpenConnections() const;
  size_t WaitingThreads() const;
  size_t CallsRunning() const;  // connections between BeginCall and EndCall

 private:
  friend class TcpConnection;
  void AcceptLoop();
  // Configures an accepted socket and hands it to a thread, or closes it.
  void Admit(int fd);
  void Dispatch(int fd);
  void Worker();
  void CallEnded();
  // Drops the oldest connection that has not logged in (one waiting for a thread first);
  // false when there is none. The server's lock is held.
  bool DropOldestLocked();
  void Refuse(Refusal cause, const std::string& text);

  Handler handler_;
  ServerLimits limits_;
  std::atomic<bool> told_[5] = {};
  const int pool_size_;
  std::atomic<bool> started_{false};
  uint16_t port_ = 0;
  std::vector<int> listeners_;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<std::pair<int, uint64_t>> pending_;        // accepted sockets waiting for a thread
  uint64_t accepted_ = 0;                               // connections accepted so far
  size_t dropping_ = 0;                                 // open_ entries shut down to make room
  uint64_t freed_ = 0;                                  // sockets closed to make room so far
  std::condition_variable room_made_;                   // freed_ grew
  std::map<int, std::shared_ptr<TcpConnection>> open_;  // connections being served
  size_t waiting_ = 0;                                  // threads waiting for work
  size_t threads_ = 0;                                  // threads alive
  bool stopping_ = false;
  bool hurried_ = false;
  size_t calls_ = 0;  // connections inside a call
  StopReport report_;
};

}  // namespace norvane::net
