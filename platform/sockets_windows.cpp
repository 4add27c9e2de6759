// Winsock behind the interface of platform/sockets.h.
#include "platform/sockets.h"

// After winsock2.h, which platform/sockets.h includes.
#include <mstcpip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

namespace norvane::platform {

namespace {

// The errno value of the same meaning as a WSA code.
int ErrnoOf(int wsa) {
  // WSA codes with a direct errno twin map one to one. WSAESHUTDOWN becomes EPIPE, as a send after
  // shutdown reports on POSIX, and any code not listed becomes EIO.
  switch (wsa) {
    case WSAEINTR:
      return EINTR;
    case WSAEBADF:
      return EBADF;
    case WSAEACCES:
      return EACCES;
    case WSAEFAULT:
      return EFAULT;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEALREADY:
      return EALREADY;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEDESTADDRREQ:
      return EDESTADDRREQ;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEPROTOTYPE:
      return EPROTOTYPE;
    case WSAENOPROTOOPT:
      return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT:
      return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP:
      return EOPNOTSUPP;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETRESET:
      return ENETRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEISCONN:
      return EISCONN;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAELOOP:
      return ELOOP;
    case WSAENAMETOOLONG:
      return ENAMETOOLONG;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSA_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

// Records the thread's last WSA error as errno and returns `result`.
template <typename T>
T Failed(T result) {
  // Callers can then test errno the same way on both platforms; the WSA error itself is left as it
  // was.
  errno = ErrnoOf(::WSAGetLastError());
  return result;
}

// A SOCKET handle is carried in an int. Fd maps INVALID_SOCKET to -1, so callers can test for a
// negative value as on POSIX.
SOCKET S(int fd) { return static_cast<SOCKET>(fd); }

int Fd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

bool SetBlocking(SOCKET s, bool blocking) {
  // FIONBIO takes a non-zero value to mean non-blocking, the opposite sense of the parameter.
  u_long nonblocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

}  // namespace

void StartSockets() {
  static std::once_flag once;
  // call_once makes WSAStartup run once across all threads. Its result is not checked, so a failed
  // start shows up only as errors of later calls.
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int OpenSocket(int family, int type, int protocol, bool nonblocking) {
  StartSockets();
  // The overlapped flag matches what plain socket() would give. No-inherit keeps child processes
  // from getting the handle, the counterpart of SOCK_CLOEXEC.
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Failed(-1);
  if (nonblocking && !SetBlocking(s, false)) {
    // closesocket could overwrite the thread's WSA error, so the ioctl's error is kept and put
    // back before Failed copies it to errno.
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(err);
    return Failed(-1);
  }
  return Fd(s);
}

// Returns 0, or -1 with errno set, as the POSIX call does.
int CloseSocket(int fd) { return ::closesocket(S(fd)) == 0 ? 0 : Failed(-1); }

int Connect(int fd, const sockaddr* address, std::size_t size) {
  return ::connect(S(fd), address, static_cast<int>(size)) == 0 ? 0 : Failed(-1);
}

// Winsock's own calls, made here or by the caller (bind, listen, connect, ...), leave their
// error there; errno may be older.
int LastSocketError() { return ErrnoOf(::WSAGetLastError()); }

int Accept(int listener) {
  // As with accept4 on POSIX, the peer's address is not asked for.
  const SOCKET s = ::accept(S(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Failed(-1);
  // A socket accepted from a non-blocking listener is non-blocking too on Windows.
  SetBlocking(s, true);
  return Fd(s);
}

namespace {

// While it lives, a send that must not wait finds the socket non-blocking.
class NoWaitScope {
 public:
  // s_ is INVALID_SOCKET unless the send must not wait, and then both the constructor and the
  // destructor do nothing.
  NoWaitScope(SOCKET s, SendWait wait) : s_(wait == SendWait::kNo ? s : INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) SetBlocking(s_, false);
  }
  ~NoWaitScope() {
    if (s_ == INVALID_SOCKET) return;
    // Restoring blocking mode is itself a Winsock call, so the send's error is saved and put back
    // for Failed to read after the scope ends.
    const int err = ::WSAGetLastError();
    SetBlocking(s_, true);
    ::WSASetLastError(err);
  }
  // Not copyable, so blocking mode is restored only once per scope.
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

 private:
  SOCKET s_;
};

}  // namespace

ptrdiff_t Send(int fd, const char* data, size_t size, SendWait wait) {
  int n;
  {
    const NoWaitScope scope(S(fd), wait);
    // A size above INT_MAX sends at most INT_MAX bytes; the caller sees a short count and sends
    // the rest.
    n = ::send(S(fd), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  }
  return n == SOCKET_ERROR ? Failed(-1) : n;
}

ptrdiff_t Receive(int fd, char* buf, size_t size) {
  const int n = ::recv(S(fd), buf, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  if (n != SOCKET_ERROR) return n;
  // SO_RCVTIMEO running out fails the receive with WSAETIMEDOUT.
  if (::WSAGetLastError() == WSAETIMEDOUT) {
    ::WSASetLastError(WSAEWOULDBLOCK);
    // POSIX recv reports an expired SO_RCVTIMEO as EAGAIN, and now both the WSA error and errno
    // say so.
    errno = EAGAIN;
    return -1;
  }
  return Failed(-1);
}

ptrdiff_t SendGather(int fd, const std::string_view* pieces, size_t count, SendWait wait) {
  // At most 64 buffers go in per call, like IOV_MAX on POSIX; the caller sends the remaining
  // pieces in later rounds.
  WSABUF v[64];
  const size_t n = std::min<size_t>(count, 64);
  for (size_t i = 0; i < n; ++i) {
    v[i].buf = const_cast<char*>(pieces[i].data());
    // Each piece's length is clamped to INT_MAX, so a longer piece goes out partly and the
    // returned count shows it.
    v[i].len = static_cast<ULONG>(std::min<size_t>(pieces[i].size(), INT_MAX));
  }
  DWORD sent = 0;
  int rc;
  {
    const NoWaitScope scope(S(fd), wait);
    // With no overlapped structure, the call completes, or fails with WSAEWOULDBLOCK under the
    // scope, before it returns; sent holds the bytes taken.
    rc = ::WSASend(S(fd), v, static_cast<DWORD>(n), &sent, 0, nullptr, nullptr);
  }
  if (rc != 0) return Failed(-1);
  return static_cast<ptrdiff_t>(sent);
}

int Poll(pollfd* fds, size_t count, int timeout_ms) {
  // WSAPoll takes the same pollfd layout and timeout meaning as poll.
  const int n = ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
  return n == SOCKET_ERROR ? Failed(-1) : n;
}

int Shutdown(int fd, Shut how) {
  const int h = how == Shut::kRead ? SD_RECEIVE : how == Shut::kWrite ? SD_SEND : SD_BOTH;
  return ::shutdown(S(fd), h) == 0 ? 0 : Failed(-1);
}

void SetIntOption(int fd, int level, int name, int value) {
  ::setsockopt(S(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

void SetNoDelay(int fd) { SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

// The maximum segment size is not set here; the call does nothing.
void SetMaxSegment(int /*fd*/, int /*bytes*/) {}

// Winsock's SO_REUSEADDR would let a second socket bind the same port. SO_EXCLUSIVEADDRUSE is set
// instead, which keeps the bind to this socket.
void SetReuseAddress(int fd) { SetIntOption(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

void SetV6Only(int fd, bool only) { SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, only ? 1 : 0); }

// SIO_KEEPALIVE_VALS takes milliseconds and has no probe count, so count is not applied. For
// example, idle 60 and interval 10 become 60000 and 10000.
void SetKeepalive(int fd, int idle_s, int interval_s, int /*count*/) {
  tcp_keepalive k{};
  k.onoff = 1;
  k.keepalivetime = static_cast<ULONG>(idle_s) * 1000;
  k.keepaliveinterval = static_cast<ULONG>(interval_s) * 1000;
  DWORD returned = 0;
  ::WSAIoctl(S(fd), SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &returned, nullptr, nullptr);
}

void SetReceiveTimeout(int fd, int timeout_ms) {
  // Winsock reads SO_RCVTIMEO as a millisecond count, not a timeval, so the int is passed as it
  // is.
  SetIntOption(fd, SOL_SOCKET, SO_RCVTIMEO, timeout_ms);
}

void SetSendTimeout(int fd, int timeout_ms) {
  SetIntOption(fd, SOL_SOCKET, SO_SNDTIMEO, timeout_ms);
}

void SetResetOnClose(int fd) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(S(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

bool PeerClosedFirst(int fd) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  // Version 0 in the input buffer asks for the TCP_INFO_v0 layout.
  if (::WSAIoctl(S(fd), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
                 nullptr, nullptr) != 0) {
    // Without SIO_TCP_INFO (before Windows 10 1703, wine): a receive of 0 bytes on a socket
    // this side has not shut down is the peer's FIN.
    return true;
  }
  return info.State == TCPSTATE_CLOSE_WAIT;
}

bool SocketPair(int fds[2]) {
  // A loopback TCP connection stands in for socketpair. It makes a listener on an ephemeral port
  // (the zeroed sin_port), learns that port with getsockname, connects, then calls Accept for the
  // other end.
  const int listener = OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  int writer = -1;
  int reader = -1;
  if (::bind(S(listener), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(S(listener), 1) == 0 &&
      ::getsockname(S(listener), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    writer = OpenSocket(AF_INET, SOCK_STREAM, 0);
    if (writer >= 0 && ::connect(S(writer), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      reader = Accept(listener);
    }
  }
  // Failed(0) only copies the WSA error to errno. Both values are then saved, because closing the
  // listener can change them.
  if (reader < 0) Failed(0);
  const int err = errno;
  const int wsa_err = ::WSAGetLastError();
  // The listener is closed on success too; the connection it accepted stays open.
  CloseSocket(listener);
  if (reader < 0) {
    if (writer >= 0) CloseSocket(writer);
    ::WSASetLastError(wsa_err);
    errno = err;
    return false;
  }
  // The writing end has no Nagle delay, so a single wake byte leaves at once.
  SetNoDelay(writer);
  // fds[0] is the accepted end that is read and polled, and fds[1] is the connected end that Wake
  // writes to.
  fds[0] = reader;
  fds[1] = writer;
  return true;
}

// WSAPoll waits on sockets only.
bool OpenWakePair(int fds[2]) { return SocketPair(fds); }

// One byte makes the reading end readable; the send's result is ignored.
void Wake(int fd) {
  const char byte = 1;
  ::send(S(fd), &byte, 1, 0);
}

void CloseWakePair(const int fds[2]) {
  CloseSocket(fds[0]);
  CloseSocket(fds[1]);
}

const char* AddressErrorText(int code) {
  // gai_strerror is not thread-safe on Windows; the codes the callers meet are few.
  switch (code) {
    // Fixed texts are given for the getaddrinfo codes; any other code gets a general message.
    case WSAHOST_NOT_FOUND:
      return "Name or service not known";
    case WSATRY_AGAIN:
      return "Temporary failure in name resolution";
    case WSANO_RECOVERY:
      return "Non-recoverable failure in name resolution";
    case WSANO_DATA:
      return "No address associated with hostname";
    case WSATYPE_NOT_FOUND:
      return "Servname not supported for ai_socktype";
    case WSAEAFNOSUPPORT:
      return "Address family for hostname not supported";
    case WSA_NOT_ENOUGH_MEMORY:
      return "Memory allocation failure";
    default:
      return "Name resolution failed";
  }
}

}  // namespace norvane::platform
