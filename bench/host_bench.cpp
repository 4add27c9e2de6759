// norvane-host-bench: what the remote-call host costs per call and per idle session.
//
// The host runs in a child process (so that its memory can be read from /proc/<pid>/status
// apart from the clients') on an embedded database whose catalogue holds 20,000 products
// (the demo products copied, as the order benchmarks fill it) and 1,000 clients; a second
// host, in a child process of its own, serves the demo database as it is (36 products).
// Measured:
//
//  1. Calls per second of EchoString at 1, 16, 64 and 256 connections on each host, each
//     connection on
//     its own thread and session, calling in a loop for a fixed time. Against a floor
//     measured in the same run: a minimal TCP request/response server in a child process
//     of its own, as the host is (a thread per connection, blocking recv/send), that
//     answers each request with the very bytes the host sends for EchoString, driven by
//     clients that send the very request bytes a client sends. The connections of a level are
//     opened one after another, then all call at once. Errors are counted at every level.
//  2. Connections arriving at once: n clients connect at the same moment and call once;
//     failures and connections left unanswered past a deadline are counted.
//  3. The resident memory (VmRSS) of the host with the large catalogue before and after
//     1000 sessions that each made one EchoString call and one order and stay open: KiB per
//     idle session; and again after they all closed, against the figure before they came.
//
// With --pgsql=CONNECTION both hosts serve PostgreSQL databases instead, reached through
// psqlODBC (DriverID=PG): each a demo database made on that server, the large one filled
// with the same products and clients in bulk. A session holds database connections, and a
// server allows some hundreds at most, so that run measures the calls per second alone, at
// 1, 16 and 64 connections, unless --only and --levels ask otherwise. The figures of
// SQLite's own connection memory are left out there.
//
// Prints figures and how they stand against the targets; nothing fails on a time.
//
// Options (see --help): --seconds=S per level, --levels=1,16,..., and --only=memory, calls
// or burst to run one part. The targets are judged on the default run only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_host.h"
#include "bench/order_rows.h"
#include "bench/pg_order_rows.h"
#include "client/remote_client.h"
#include "console_seam/recording_console.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "dataset/backend.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "net/socket_io.h"
#include "remote/messages.h"
#include "remote/reader.h"
#include "remote/row.h"
#include "rtl/sysutils.h"
#include "rtl/ustring.h"
#include "test_support/pg_database.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "senha-do-bench";
constexpr int kIdleSessions = 1000;
constexpr int kCatalogueProducts = 20000;
constexpr int kClients = 1000;
// Bounds the memory figures are set against.
constexpr double kSessionBoundKiB = 512;
constexpr long kAfterCloseBoundKiB = 50 * 1024;

struct Options {
  double seconds_per_level = 3.0;
  std::vector<int> levels = {1, 16, 64, 256};
  bool memory = true, calls = true, burst = true;
  bool defaults = true;  // the run the targets are set for
  std::string pgsql;     // ODBC connection string to a PostgreSQL server; empty: SQLite
  bool levels_given = false, only_given = false;
};
Options g_options;

constexpr const char* kUsage =
    "usage: norvane-host-bench [--seconds=S] [--levels=N,N,...] [--only=memory|calls|burst]\n"
    "  --seconds=S     calling time per level and kind (default 3)\n"
    "  --levels=...    connections of each level, for calls and bursts (default 1,16,64,256)\n"
    "  --only=PART     run one part: idle-session memory, calls per second, or arrivals at once\n"
    "  --pgsql=CONNECTION  the hosts serve PostgreSQL databases made on this server (an ODBC\n"
    "                  connection string to its maintenance database, as\n"
    "                  scripts/pg-test-cluster.sh start prints it); calls per second at\n"
    "                  1, 16 and 64 connections unless --only and --levels say otherwise\n";

// Reads the options; false (after printing why) when they do not parse.
bool ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) != 0) return std::nullopt;
      return arg.substr(prefix.size());
    };
    if (arg == "--help" || arg == "-h") {
      std::printf("%s", kUsage);
      std::exit(0);
    } else if (auto v = value("--seconds")) {
      g_options.seconds_per_level = std::atof(v->c_str());
      if (!(g_options.seconds_per_level > 0)) return false;
    } else if (auto l = value("--levels")) {
      g_options.levels.clear();
      size_t pos = 0;
      while (pos <= l->size()) {
        const size_t comma = std::min(l->find(',', pos), l->size());
        const int n = std::atoi(l->substr(pos, comma - pos).c_str());
        if (n <= 0) return false;
        g_options.levels.push_back(n);
        pos = comma + 1;
      }
      g_options.levels_given = true;
    } else if (auto pg = value("--pgsql")) {
      g_options.pgsql = *pg;
      if (g_options.pgsql.empty()) return false;
    } else if (auto o = value("--only")) {
      g_options.memory = *o == "memory";
      g_options.calls = *o == "calls";
      g_options.burst = *o == "burst";
      if (!g_options.memory && !g_options.calls && !g_options.burst) return false;
      g_options.only_given = true;
    } else {
      return false;
    }
    g_options.defaults = false;
  }
  if (!g_options.pgsql.empty()) {
    if (!g_options.only_given) g_options.memory = g_options.burst = false;
    if (!g_options.levels_given) g_options.levels = {1, 16, 64};
  }
  return true;
}
const norvane::UString kArgValue = u"abc";
const norvane::UString kArgQtd = u"1";

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ----- process figures -------------------------------------------------------------------

// Open files of a process; only its sockets when sockets_only.
long OpenFiles(pid_t pid, bool sockets_only = false) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (!sockets_only || target.string().starts_with("socket:")) ++n;
  }
  return n;
}

void RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t before = r.rlim_cur;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) std::perror("setrlimit");
  std::printf("open file limit: soft %llu -> %llu (hard %llu)\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(r.rlim_cur),
              static_cast<unsigned long long>(r.rlim_max));
}

// ----- the host in a child process ---------------------------------------------------------

using norvane::bench::HostProcess;
using norvane::bench::StatusField;
using norvane::bench::StopHost;

// The settings naming the program folder's database, and the credentials. `db` is the
// embedded database's file, or with --pgsql the name of a database on that server.
void WriteSettings(const fs::path& folder, const fs::path& db) {
  if (g_options.pgsql.empty()) {
    norvane::bench::WriteConfigurar(folder / "Configurar.txt", db.string());
    norvane::WriteSqliteDataLinkFile((folder / "Pelko.udl").string(), db.string());
  } else {
    using norvane::test_support::OdbcStringValue;
    const std::string& cs = g_options.pgsql;
    std::string user = OdbcStringValue(cs, "Uid");
    if (user.empty()) user = OdbcStringValue(cs, "Username");
    std::string password = OdbcStringValue(cs, "Pwd");
    if (password.empty()) password = OdbcStringValue(cs, "Password");
    {
      std::ofstream out(folder / "Configurar.txt", std::ios::binary | std::ios::trunc);
      out << "DriverID=PG\r\nServer=" << OdbcStringValue(cs, "Server")
          << "\r\nPort=" << OdbcStringValue(cs, "Port") << "\r\nDatabase=" << db.string()
          << "\r\nUser_Name=" << user << "\r\nPassword=" << password << "\r\n";
      if (!out) throw std::runtime_error("cannot write " + (folder / "Configurar.txt").string());
    }
    fs::permissions(folder / "Configurar.txt", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream udl(folder / "Pelko.udl", std::ios::binary | std::ios::trunc);
    udl << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
        << "Provider=MSDASQL.1;Extended Properties=\""
        << norvane::test_support::WithOdbcValue(cs, "Database", db.string()) << "\"\r\n";
  }
  norvane::WriteCredentials(folder.string(), kUser, kPassword);
}

// The database is made before the fork (the orders need its products and clients); the
// child writes the settings. `inherited_fd`: a descriptor of this process the child must
// not keep open (another host's control pipe), or -1.
HostProcess StartHost(const fs::path& folder, const fs::path& db, int inherited_fd = -1) {
  return norvane::bench::StartHost(folder, [folder, db, inherited_fd] {
    if (inherited_fd >= 0) ::close(inherited_fd);
    WriteSettings(folder, db);
  });
}

norvane::ClientOptions HostClient(uint16_t port) { return {"127.0.0.1", port, kUser, kPassword}; }

// ----- raw sockets -------------------------------------------------------------------------

int ConnectLoopback(uint16_t port) {
  std::string error;
  const int fd = norvane::net::ConnectTcp("127.0.0.1", port, error);
  if (fd < 0) throw std::runtime_error(error);
  return fd;
}

// Reads exactly n bytes; false when the peer closes first.
bool RecvExactly(int fd, std::string& buf, size_t n) {
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    const norvane::net::Received r = norvane::net::ReceiveSome(fd, buf.data() + got, n - got);
    if (r.kind != norvane::net::Received::Kind::kData) return false;
    got += r.bytes;
  }
  return true;
}

// One raw session with the host, to learn the exact bytes of an EchoString call: the
// request a client sends and the reply the host sends back.
struct Exchange {
  std::string request;
  std::string reply;
};

Exchange CaptureEcho(uint16_t port) {
  const int fd = ConnectLoopback(port);
  norvane::remote::MessageReader reader(64u << 20, norvane::remote::MessageReader::Role::kClient);
  std::string raw;  // bytes received since the last request
  auto next = [&]() -> norvane::remote::Json {
    while (true) {
      norvane::remote::ReadResult r = reader.Next();
      if (r.kind == norvane::remote::ReadResult::Kind::kMessage) return std::move(r.message);
      if (r.kind == norvane::remote::ReadResult::Kind::kHandshake) continue;
      if (r.kind == norvane::remote::ReadResult::Kind::kError)
        throw std::runtime_error("bad reply: " + r.error);
      char buf[16384];
      const norvane::net::Received got = norvane::net::ReceiveSome(fd, buf, sizeof buf);
      if (got.kind != norvane::net::Received::Kind::kData)
        throw std::runtime_error("the host closed the capture session");
      raw.append(buf, got.bytes);
      reader.Feed(std::string_view(buf, got.bytes));
    }
  };
  auto send = [&](const std::string& bytes) {
    raw.clear();
    if (!norvane::net::SendAll(fd, bytes)) throw std::runtime_error("send failed");
  };
  send(norvane::remote::HandshakeQuery());
  send(norvane::remote::ConnectRequest({{u"DriverName", u"DataSnap"},
                                        {u"CommunicationProtocol", u"tcp/ip"},
                                        {u"DSAuthenticationUser", norvane::U(kUser)},
                                        {u"DSAuthenticationPassword", norvane::U(kPassword)}}));
  if (next().Find(u"error") != nullptr) throw std::runtime_error("connect refused");
  // As every client does after connecting, so that the method gets the handle it gets there.
  send(norvane::remote::ExecuteUnpreparedRequest(u"Dbx.MetaData", u"GetDatabase"));
  next();
  next();  // the row object that follows the GetDatabase result
  send(norvane::remote::ReaderCloseRequest(1, 0));
  send(norvane::remote::PrepareRequest(u"TServerMethods1.EchoString"));
  const norvane::remote::Json prepared = next();
  if (prepared.Find(u"error") != nullptr) throw std::runtime_error("prepare refused");
  int64_t handle = -1;
  for (const auto& part : prepared.At(u"result").AsArray()) {
    if (const auto* h = part.Find(u"handle")) handle = h->At(0).AsInt();
  }
  // The row a client writes: both inputs, then the return value as null.
  norvane::remote::RowWriter row;
  row.AddString(kArgValue);
  row.AddString(kArgQtd);
  row.AddNull();
  Exchange e;
  e.request = norvane::remote::ExecuteRequest(handle, row.bytes());
  send(e.request);
  next();
  if (reader.pending_bytes() != 0) throw std::runtime_error("bytes after the EchoString reply");
  e.reply = raw;
  norvane::net::SendAll(fd, norvane::remote::DisconnectRequest());
  ::close(fd);
  return e;
}

// ----- the floor server ------------------------------------------------------------------------

// A thread per connection, blocking recv/send: each whole request gets the reply bytes.
class FloorServer {
 public:
  FloorServer(std::string request, std::string reply)
      : request_(std::move(request)), reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 1024) != 0) {
      throw std::runtime_error(std::string("floor server: ") + std::strerror(errno));
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FloorServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  uint16_t port() const { return port_; }
  int64_t bad_requests() const { return bad_requests_.load(); }

 private:
  void Accept() {
    while (true) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string pending;
    char buf[16384];
    while (true) {
      const norvane::net::Received got = norvane::net::ReceiveSome(fd, buf, sizeof buf);
      if (got.kind != norvane::net::Received::Kind::kData) break;
      pending.append(buf, got.bytes);
      size_t used = 0;
      while (pending.size() - used >= request_.size()) {
        if (pending.compare(used, request_.size(), request_) != 0) ++bad_requests_;
        used += request_.size();
        if (!norvane::net::SendAll(fd, reply_)) break;
      }
      pending.erase(0, used);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    ::close(fd);
  }

  std::string request_, reply_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::atomic<int64_t> bad_requests_{0};
};

// The floor server in a child process of its own, as the host runs in one: both then pay
// the same switches between the clients' process and the server's. Forked before this
// process has any thread; it learns the exchange to answer through a pipe, once the host
// has shown it.
class FloorProcess {
 public:
  // inherited_fds: descriptors of this process the child must not keep open (the hosts'
  // control pipes, whose end of file stops each host).
  explicit FloorProcess(const std::vector<int>& inherited_fds) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      for (int fd : inherited_fds) ::close(fd);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::_exit(Child(to_child[0], from_child[1]));
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }
  ~FloorProcess() { Stop(); }
  FloorProcess(const FloorProcess&) = delete;
  FloorProcess& operator=(const FloorProcess&) = delete;

  // Hands the child the exchange and waits until it listens.
  void Serve(const Exchange& e) {
    if (!WriteText(to_child_, e.request) || !WriteText(to_child_, e.reply) ||
        !ReadExactly(from_child_, &port_, sizeof port_) || port_ == 0) {
      throw std::runtime_error("the floor server did not start");
    }
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Stops the child; the floor requests that differed from the captured one (-1 unknown).
  int64_t Stop() {
    if (pid_ <= 0) return bad_requests_;
    ::close(to_child_);
    if (!ReadExactly(from_child_, &bad_requests_, sizeof bad_requests_)) bad_requests_ = -1;
    ::close(from_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return bad_requests_;
  }

 private:
  static bool ReadExactly(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = ::read(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static bool WriteExactly(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static bool WriteText(int fd, const std::string& text) {
    const uint64_t size = text.size();
    return WriteExactly(fd, &size, sizeof size) && WriteExactly(fd, text.data(), text.size());
  }
  static bool ReadText(int fd, std::string& text) {
    uint64_t size = 0;
    if (!ReadExactly(fd, &size, sizeof size) || size > (1u << 20)) return false;
    text.resize(size);
    return ReadExactly(fd, text.data(), text.size());
  }

  static int Child(int in, int out) {
    std::string request, reply;
    if (!ReadText(in, request) || !ReadText(in, reply)) return 1;  // the parent gave up
    int64_t bad = -1;
    {
      FloorServer server(request, reply);
      const uint16_t port = server.port();
      if (!WriteExactly(out, &port, sizeof port)) return 1;
      char c = 0;
      while (::read(in, &c, 1) > 0) {
      }
      bad = server.bad_requests();
    }
    return WriteExactly(out, &bad, sizeof bad) ? 0 : 1;
  }

  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  uint16_t port_ = 0;
  int64_t bad_requests_ = -1;
};

// ----- one level of connections ------------------------------------------------------------------

struct LevelResult {
  int64_t calls = 0;
  double seconds = 0;
  std::vector<double> ms;
  int64_t errors = 0;
  std::vector<std::string> messages;  // the first few errors
  // Processor time (user and system) during the calling time: of this process (the clients)
  // and of the server's process.
  double client_cpu_seconds = 0;
  double server_cpu_seconds = 0;
  double PerSecond() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
  double MicrosPerCall(double cpu_seconds) const {
    return calls > 0 ? cpu_seconds * 1e6 / static_cast<double>(calls) : 0;
  }
  double Percentile(double q) const {
    if (ms.empty()) return 0;
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  }
};

// A connection of one kind: Open (connect and one warm-up call), then Call until the end.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Call() = 0;  // throws on any failure
};

class HostConnection : public Connection {
 public:
  explicit HostConnection(uint16_t port) : client_(HostClient(port)) { Call(); }
  void Call() override {
    const std::optional<norvane::UString> r = client_.Call("EchoString", {kArgValue, kArgQtd});
    if (!r || *r != u"OK - Faça o sincronismo novamente")
      throw std::runtime_error("unexpected EchoString answer");
  }
  // Sends an order through ReverseString; throws unless it was recorded.
  void Order(const norvane::UString& text) {
    const std::optional<norvane::UString> r = client_.Call("ReverseString", {text});
    if (!r || r->find(u"Enviado com sucesso!") == norvane::UString::npos)
      throw std::runtime_error("order not recorded: " + (r ? norvane::Utf8(*r) : "no answer"));
  }

 private:
  norvane::RemoteClient client_;
};

class FloorConnection : public Connection {
 public:
  FloorConnection(uint16_t port, const Exchange& e) : fd_(ConnectLoopback(port)), e_(e) { Call(); }
  ~FloorConnection() override { ::close(fd_); }
  void Call() override {
    if (!norvane::net::SendAll(fd_, e_.request)) throw std::runtime_error("floor send failed");
    if (!RecvExactly(fd_, buf_, e_.reply.size()))
      throw std::runtime_error("floor connection closed");
  }

 private:
  int fd_;
  const Exchange& e_;
  std::string buf_;
};

// Opens the connections one after another (each makes its warm-up call before the next
// connects), then every connection calls on its own thread until the time is up.
// User and system time of a process so far (pid 0: this one), in seconds; 0 when unreadable.
double CpuSeconds(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat")
                            : "/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

template <typename Factory>
LevelResult RunLevel(int connections, pid_t server_pid, Factory make) {
  LevelResult result;
  std::mutex mutex;
  auto record_error = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    ++result.errors;
    if (result.messages.size() < 5) result.messages.push_back(what);
  };
  std::vector<std::unique_ptr<Connection>> opened(static_cast<size_t>(connections));
  for (auto& c : opened) {
    try {
      c = make();
    } catch (const std::exception& e) {
      record_error(std::string("open: ") + e.what());
    }
  }
  std::barrier ready(connections + 1);
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> per_thread(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      std::unique_ptr<Connection> c = std::move(opened[static_cast<size_t>(i)]);
      auto& ms = per_thread[static_cast<size_t>(i)];
      ms.reserve(200000 / static_cast<size_t>(connections) + 1024);
      ready.arrive_and_wait();
      // Bounded: the clock ends it; a failed connection stops its thread.
      while (c && !stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        try {
          c->Call();
        } catch (const std::exception& e) {
          record_error(e.what());
          c.reset();
          break;
        }
        ms.push_back(Millis(Clock::now() - t0));
      }
      ready.arrive_and_wait();  // every thread has stopped calling
      c.reset();
    });
  }
  ready.arrive_and_wait();
  const auto start = Clock::now();
  const double client_cpu = CpuSeconds(0), server_cpu = CpuSeconds(server_pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(g_options.seconds_per_level));
  stop = true;
  ready.arrive_and_wait();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.client_cpu_seconds = CpuSeconds(0) - client_cpu;
  result.server_cpu_seconds = CpuSeconds(server_pid) - server_cpu;
  for (auto& t : threads) t.join();
  for (const auto& ms : per_thread) result.ms.insert(result.ms.end(), ms.begin(), ms.end());
  result.calls = static_cast<int64_t>(result.ms.size());
  std::sort(result.ms.begin(), result.ms.end());
  return result;
}

// ----- connections arriving all at once -------------------------------------------------------

// n clients connect at the same moment, each on its own thread, and make one call; a
// connection not answered within the deadline counts as an error. Afterwards every
// connection is closed; those still waiting are then served by the threads freed, or
// closed when the host stops (stop_host), so every thread ends.
struct BurstResult {
  int served = 0;
  int failed = 0;
  int late = 0;  // no answer within the deadline
  double seconds = 0;
  long host_threads = 0, host_sockets = 0;  // at the deadline
  std::vector<std::string> messages;
};

BurstResult Burst(int n, const HostProcess& host, const std::function<void()>& stop_host) {
  const uint16_t port = host.port;
  constexpr auto kDeadline = std::chrono::seconds(10);
  BurstResult r;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<HostConnection>> conns(static_cast<size_t>(n));
  std::vector<int> state(static_cast<size_t>(n), 0);  // 0 waiting, 1 served, 2 failed
  int finished = 0;
  bool released = false;  // past the deadline
  std::barrier go(n + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      std::unique_ptr<HostConnection> c;
      std::string error;
      try {
        c = std::make_unique<HostConnection>(port);
      } catch (const std::exception& e) {
        error = e.what();
      }
      std::unique_lock<std::mutex> lock(mutex);
      const bool counted = state[static_cast<size_t>(i)] == 0;  // answered before the deadline
      if (counted) state[static_cast<size_t>(i)] = c ? 1 : 2;
      if (!c && counted && r.messages.size() < 5) r.messages.push_back(error);
      if (!released) {
        conns[static_cast<size_t>(i)] = std::move(c);
      } else {
        lock.unlock();
        c.reset();  // past the deadline: closed at once, freeing the host's thread
        lock.lock();
      }
      ++finished;
      changed.notify_all();
    });
  }
  go.arrive_and_wait();
  const auto start = Clock::now();
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait_for(lock, kDeadline, [&] { return finished == n; });
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.host_threads = StatusField(host.pid, "Threads");
  r.host_sockets = OpenFiles(host.pid, true);
  released = true;
  for (int& s : state) {
    if (s == 1) ++r.served;
    if (s == 2) ++r.failed;
    if (s == 0) {
      ++r.late;
      s = 3;  // whatever comes later does not count
    }
  }
  if (r.late > 0) {
    // Close the connections that were served: their threads may then take the others.
    std::vector<std::unique_ptr<HostConnection>> done;
    for (auto& c : conns) {
      if (c) done.push_back(std::move(c));
    }
    lock.unlock();
    done.clear();
    lock.lock();
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished == n; })) {
      lock.unlock();
      std::printf("  (connections still not served 30 s later: stopping the host to end them)\n");
      stop_host();
      lock.lock();
      changed.wait(lock, [&] { return finished == n; });
    }
  }
  lock.unlock();
  for (auto& t : threads) t.join();
  conns.clear();
  return r;
}

// ----- idle sessions
// ---------------------------------------------------------------------------------

struct MemoryResult {
  long host_before_kib = 0, host_after_kib = 0, host_closed_kib = 0;
  long host_threads_before = 0, host_threads_after = 0;
  long host_fds_after = 0;
  long self_before_kib = 0, self_after_kib = 0;
  double closing_seconds = 0;  // until the sessions' threads had ended
  int opened = 0;
  int64_t errors = 0;
  std::vector<std::string> messages;
};

void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

// Threads the host's pool keeps waiting (TServerContainer1's PoolSize by default).
constexpr long kPoolThreads = 10;

// `orders`: one for the warming session, then one for each idle session.
MemoryResult MeasureIdleSessions(const HostProcess& host,
                                 const std::vector<norvane::UString>& orders) {
  MemoryResult m;
  {
    // A first session warms what the host sets up once (library state, the database file).
    HostConnection warm(host.port);
    warm.Order(orders.at(0));
  }
  Settle();
  m.host_before_kib = StatusField(host.pid, "VmRSS");
  m.host_threads_before = StatusField(host.pid, "Threads");
  m.self_before_kib = StatusField(0, "VmRSS");
  std::vector<std::unique_ptr<HostConnection>> sessions;
  sessions.reserve(kIdleSessions);
  for (int i = 0; i < kIdleSessions; ++i) {  // one after another: each calls, then orders
    try {
      auto session = std::make_unique<HostConnection>(host.port);
      session->Order(orders.at(static_cast<size_t>(i) + 1));
      sessions.push_back(std::move(session));
    } catch (const std::exception& e) {
      ++m.errors;
      if (m.messages.size() < 5) m.messages.push_back(e.what());
    }
  }
  m.opened = static_cast<int>(sessions.size());
  Settle();
  m.host_after_kib = StatusField(host.pid, "VmRSS");
  m.host_threads_after = StatusField(host.pid, "Threads");
  m.host_fds_after = OpenFiles(host.pid);
  m.self_after_kib = StatusField(0, "VmRSS");
  sessions.clear();
  // Each session ends on its own thread once it sees its client gone; the host's pool then
  // keeps a few threads waiting. Read once the threads are down to that (or a minute on).
  const auto closing = Clock::now();
  while (StatusField(host.pid, "Threads") > m.host_threads_before + kPoolThreads &&
         Clock::now() - closing < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  m.closing_seconds = std::chrono::duration<double>(Clock::now() - closing).count();
  Settle();
  m.host_closed_kib = StatusField(host.pid, "VmRSS");
  return m;
}

// What one SQLite connection of this build holds after it has run EchoString's statement
// (a session of the host keeps two connections open): a reading to set beside the figure
// per idle session.
void PrintSqliteConnectionMemory(const fs::path& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::printf("  (cannot open %s: %s)\n", database.c_str(), sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return;
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "select * from cad_prod where status like 'Ativo'", -1, &stmt,
                              nullptr);
  int rows = 0;
  while (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) ++rows;
  if (rc != SQLITE_OK || rows == 0) {
    std::printf("  (the comparison connection read %d rows: %s)\n", rows, sqlite3_errmsg(db));
  }
  int schema = 0, cache = 0, stmt_mem = 0, high = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_SCHEMA_USED, &schema, &high, 0);
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &cache, &high, 0);
  sqlite3_db_status(db, SQLITE_DBSTATUS_STMT_USED, &stmt_mem, &high, 0);
  std::printf(
      "  one SQLite connection after EchoString's statement (this process, for comparison): "
      "schema %.1f KiB, page cache %.1f KiB, statement %.1f KiB\n",
      schema / 1024.0, cache / 1024.0, stmt_mem / 1024.0);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}

int Main() {
  RaiseOpenFileLimit();  // before the fork: the host inherits it
  norvane::SetFormatSettings(norvane::BrazilianFormatSettings());
  std::string pattern = (fs::temp_directory_path() / "norvane-host-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary folder");
  const fs::path folder = pattern;
  const fs::path demo_folder = folder / "demo";
  fs::create_directories(demo_folder);

  // Set-up, before any thread, since the hosts and the floor are forked.
  fs::path db = folder / "norvane.db", demo_db = demo_folder / "norvane.db";
  norvane::bench::Setup setup;
  int64_t active = 0, demo_products = 0;
  // With --pgsql: the two databases on that server, dropped when they go.
  std::unique_ptr<norvane::test_support::ServerDatabase> pg_db, pg_demo_db;
  if (g_options.pgsql.empty()) {
    norvane::demo::CreateDatabase(demo_db.string(), true);
    fs::copy_file(demo_db, db);
    setup = norvane::bench::Populate(db.string(), 0, kClients, kCatalogueProducts);
    active = [&] {
      norvane::bench::Db h = norvane::bench::OpenDb(db.string());
      norvane::bench::Exec(h.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
      return norvane::bench::ScalarInt(h.get(),
                                       "SELECT count(*) FROM Cad_Prod WHERE Status LIKE 'Ativo'");
    }();
    demo_products = [&] {
      norvane::bench::Db h = norvane::bench::OpenDb(demo_db.string());
      return norvane::bench::ScalarInt(h.get(), "SELECT count(*) FROM Cad_Prod");
    }();
  } else {
    using norvane::test_support::ServerDatabase;
    std::string why;
    for (auto* made : {&pg_db, &pg_demo_db}) {
      *made = ServerDatabase::MakeOn(ServerDatabase::Kind::kPostgreSql, g_options.pgsql,
                                     ServerDatabase::Contents::kDemoData, why);
      if (!*made) throw std::runtime_error(why);
    }
    db = pg_db->name();
    demo_db = pg_demo_db->name();
    // Every connection of this process is closed before the fork.
    auto count = [](norvane::data::Backend& b, const std::string& sql) -> int64_t {
      const norvane::data::ResultSet r = b.Select(sql, {});
      if (r.rows.empty() || r.rows[0].empty()) return 0;
      const norvane::data::Variant& v = r.rows[0][0];
      return v.IsInt() ? v.Int() : static_cast<int64_t>(v.IsDouble() ? v.Double() : 0);
    };
    {
      std::unique_ptr<norvane::data::Backend> b = pg_db->Open();
      setup = norvane::bench::PopulatePostgreSql(*b, 0, kClients, kCatalogueProducts);
      active = count(*b, "SELECT count(*) FROM cad_prod WHERE status LIKE 'Ativo'");
    }
    {
      std::unique_ptr<norvane::data::Backend> b = pg_demo_db->Open();
      demo_products = count(*b, "SELECT count(*) FROM cad_prod");
    }
  }
  // One order for each idle session and one for the session that warms the host.
  std::vector<norvane::bench::Order> orders = norvane::bench::MakeOrders(
      kIdleSessions + 1, kClients, setup.client_ids, setup.products.size());
  norvane::bench::SetTotals(orders, setup.products);
  std::vector<norvane::UString> order_texts;
  order_texts.reserve(orders.size());
  for (const auto& order : orders)
    order_texts.push_back(norvane::U(norvane::bench::OrderText(order, setup.products)));

  HostProcess host = StartHost(folder, db);
  HostProcess demo_host = StartHost(demo_folder, demo_db, host.control_fd);
  // Forked before this process has any thread.
  FloorProcess floor({host.control_fd, demo_host.control_fd});
  std::printf(
      "norvane-host-bench: host pid %d on port %u (%zu products, %lld active), demo host pid %d "
      "on port %u, folder %s, %u CPUs, %.0f s per level\n",
      static_cast<int>(host.pid), host.port, setup.products.size(), static_cast<long long>(active),
      static_cast<int>(demo_host.pid), demo_host.port, folder.c_str(),
      std::thread::hardware_concurrency(), g_options.seconds_per_level);

  int exit_code = 0;
  try {
    const Exchange captured = CaptureEcho(host.port);
    norvane::remote::RowWriter reply_row;
    reply_row.AddNull();
    reply_row.AddNull();
    reply_row.AddString(u"OK - Faça o sincronismo novamente");
    const std::string built = norvane::remote::ExecuteReply(reply_row.bytes());
    std::printf(
        "EchoString request %zu bytes, reply %zu bytes (the host's reply %s the one built with "
        "ExecuteReply)\n",
        captured.request.size(), captured.reply.size(),
        captured.reply == built ? "equals" : "DIFFERS FROM");

    // ----- idle sessions -----
    MemoryResult mem;
    double per_session = 0;
    long after_close_kib = 0;
    if (g_options.memory) {
      mem = MeasureIdleSessions(host, order_texts);
      per_session = mem.opened > 0
                        ? static_cast<double>(mem.host_after_kib - mem.host_before_kib) / mem.opened
                        : 0.0;
      const double client_side =
          mem.opened > 0
              ? static_cast<double>(mem.self_after_kib - mem.self_before_kib) / mem.opened
              : 0.0;
      after_close_kib = mem.host_closed_kib - mem.host_before_kib;
      std::printf(
          "\nIdle sessions: %d opened (%lld errors), each after one EchoString call and one "
          "order\n",
          mem.opened, static_cast<long long>(mem.errors));
      for (const auto& s : mem.messages) std::printf("  error: %s\n", s.c_str());
      std::printf(
          "  host VmRSS %ld KiB -> %ld KiB with the sessions open -> %ld KiB after they closed\n",
          mem.host_before_kib, mem.host_after_kib, mem.host_closed_kib);
      std::printf("  host threads %ld -> %ld, host open files %ld\n", mem.host_threads_before,
                  mem.host_threads_after, mem.host_fds_after);
      std::printf(
          "  host: %.1f KiB per idle session (bound %.0f); client side (this process): %.1f KiB "
          "per session\n",
          per_session, kSessionBoundKiB, client_side);
      std::printf(
          "  host after the sessions closed (their threads ended in %.1f s): %+ld KiB against "
          "before they came (bound %ld)\n",
          mem.closing_seconds, after_close_kib, kAfterCloseBoundKiB);
      if (g_options.pgsql.empty()) PrintSqliteConnectionMemory(db);
    }

    // ----- calls per second -----
    struct Level {
      int n;
      LevelResult large, demo, floor;
    };
    std::vector<Level> levels;
    if (g_options.calls) {
      floor.Serve(captured);
      const std::string large_name = std::to_string(setup.products.size()) + " products";
      std::printf("\n%11s %15s %15s %14s %7s %21s %21s %8s\n", "connections", "catalogue",
                  "server calls/s", "floor calls/s", "ratio", "server p50/p99 ms",
                  "floor p50/p99 ms", "errors");
      for (int n : g_options.levels) {
        Level l{
            n, RunLevel(n, host.pid, [&] { return std::make_unique<HostConnection>(host.port); }),
            RunLevel(n, demo_host.pid,
                     [&] { return std::make_unique<HostConnection>(demo_host.port); }),
            RunLevel(n, floor.pid(),
                     [&] { return std::make_unique<FloorConnection>(floor.port(), captured); })};
        const LevelResult& f = l.floor;
        for (const auto& [name, s] :
             {std::pair<std::string, const LevelResult*>{large_name, &l.large},
              {std::to_string(demo_products) + " (demo)", &l.demo}}) {
          std::printf("%11d %15s %15.0f %14.0f %7.3f %10.3f/%-10.3f %10.3f/%-10.3f %4lld/%lld\n", n,
                      name.c_str(), s->PerSecond(), f.PerSecond(),
                      f.PerSecond() > 0 ? s->PerSecond() / f.PerSecond() : 0.0, s->Percentile(0.5),
                      s->Percentile(0.99), f.Percentile(0.5), f.Percentile(0.99),
                      static_cast<long long>(s->errors), static_cast<long long>(f.errors));
        }
        std::fflush(stdout);
        levels.push_back(std::move(l));
      }
      std::printf(
          "(errors: server/floor; floor requests that differed from the captured ones: %lld)\n",
          static_cast<long long>(floor.Stop()));
      std::printf(
          "\nProcessor time per call, user and system, in microseconds (the clients are this "
          "process, the servers one child each):\n%11s %16s %16s %16s %16s %16s\n",
          "connections", "host (large)", "its clients", "host (demo)", "floor server",
          "its clients");
      for (const Level& l : levels) {
        std::printf("%11d %16.1f %16.1f %16.1f %16.1f %16.1f\n", l.n,
                    l.large.MicrosPerCall(l.large.server_cpu_seconds),
                    l.large.MicrosPerCall(l.large.client_cpu_seconds),
                    l.demo.MicrosPerCall(l.demo.server_cpu_seconds),
                    l.floor.MicrosPerCall(l.floor.server_cpu_seconds),
                    l.floor.MicrosPerCall(l.floor.client_cpu_seconds));
      }
      for (const Level& l : levels) {
        for (const auto& msg : l.large.messages)
          std::printf("  server error at %d connections: %s\n", l.n, msg.c_str());
        for (const auto& msg : l.demo.messages)
          std::printf("  demo server error at %d connections: %s\n", l.n, msg.c_str());
        for (const auto& msg : l.floor.messages)
          std::printf("  floor error at %d connections: %s\n", l.n, msg.c_str());
      }
    }

    // ----- connections arriving at once -----
    bool host_stopped = false;
    int64_t burst_errors256 = 0;
    if (g_options.burst) {
      std::printf(
          "\nConnections arriving at once (each connects, logs in and calls EchoString once; "
          "10 s deadline):\n");
      for (int n : g_options.levels) {
        if (host_stopped) {
          std::printf("  %3d at once: not run (the host was stopped)\n", n);
          if (n == 256) burst_errors256 = n;
          continue;
        }
        const BurstResult b = Burst(n, host, [&] {
          StopHost(host);
          host_stopped = true;
        });
        std::printf(
            "  %3d at once: %d served, %d failed, %d not answered within the deadline (%.2f s)\n",
            n, b.served, b.failed, b.late, b.seconds);
        if (b.late > 0) {
          std::printf(
              "    at the deadline the host had %ld threads and %ld sockets open (listeners "
              "included)\n",
              b.host_threads, b.host_sockets);
        }
        for (const auto& msg : b.messages) std::printf("    error: %s\n", msg.c_str());
        if (n == 256) burst_errors256 = b.failed + b.late;
        std::this_thread::sleep_for(
            std::chrono::seconds(1));  // the host's threads settle back to its pool
      }
    }

    // ----- targets -----
    if (g_options.defaults) {
      double ratio16 = 0;
      int64_t errors256 = burst_errors256;
      for (const Level& l : levels) {
        if (l.n == 16 && l.floor.PerSecond() > 0)
          ratio16 = l.large.PerSecond() / l.floor.PerSecond();
        if (l.n == 256) errors256 += l.large.errors + l.demo.errors;
      }
      std::printf("\nTargets:\n");
      std::printf(
          "  at least half the floor at 16 connections with %zu products: ratio %.3f -> %s\n",
          setup.products.size(), ratio16, ratio16 >= 0.5 ? "met" : "NOT met");
      std::printf(
          "  no more than %.0f KiB per idle session: %.1f KiB -> %s\n", kSessionBoundKiB,
          per_session,
          per_session <= kSessionBoundKiB && mem.opened == kIdleSessions ? "met" : "NOT met");
      std::printf(
          "  after the sessions closed, within %ld KiB of before they came: %+ld KiB -> %s\n",
          kAfterCloseBoundKiB, after_close_kib,
          after_close_kib <= kAfterCloseBoundKiB && mem.opened == kIdleSessions ? "met"
                                                                                : "NOT met");
      std::printf(
          "  no error at 256 connections: %lld errors (calling level and arriving at once) -> %s\n",
          static_cast<long long>(errors256), errors256 == 0 ? "met" : "NOT met");
    } else {
      std::printf("\n(targets are judged on the default run only)\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvane-host-bench: %s\n", e.what());
    exit_code = 1;
  }
  StopHost(host);
  StopHost(demo_host);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  norvane::data::ConfigureSqliteLibrary();  // as the server does, before the demo database is made
  if (!ParseOptions(argc, argv)) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  try {
    return Main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvane-host-bench: %s\n", e.what());
    return 1;
  }
}
