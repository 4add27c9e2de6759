/*
 * Thin POSIX wrappers that give the platform socket interface its Linux meaning. Each call
 * forwards to the system call and returns its result, and errno is left as the system set it for
 * LastSocketError to read. Sockets, accepted sockets, socket pairs and wake pipes are all created
 * close-on-exec. Sends never raise SIGPIPE, and the option setters ignore setsockopt failures.
 */
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/sockets.h"

namespace norvane::platform {

// Nothing needs starting before socket calls here.
void StartSockets() {}

int OpenSocket(int family, int type, int protocol, bool nonblocking) {
  // The flags go into the type argument, so the descriptor is close-on-exec and, when asked,
  // non-blocking from the moment it exists, with no separate fcntl call.
  return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

int CloseSocket(int fd) { return ::close(fd); }

int Connect(int fd, const sockaddr* address, std::size_t size) {
  return ::connect(fd, address, static_cast<socklen_t>(size));
}

int LastSocketError() { return errno; }

// The peer address is not returned. On Linux the accepted socket does not inherit O_NONBLOCK from
// the listener, so it starts out blocking.
int Accept(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

namespace {
// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal.
// MSG_DONTWAIT makes only this call non-blocking and leaves the socket's own mode alone.
int SendFlags(SendWait wait) { return MSG_NOSIGNAL | (wait == SendWait::kNo ? MSG_DONTWAIT : 0); }
}  // namespace

ptrdiff_t Send(int fd, const char* data, size_t size, SendWait wait) {
  return ::send(fd, data, size, SendFlags(wait));
}

ptrdiff_t Receive(int fd, char* buf, size_t size) { return ::recv(fd, buf, size, 0); }

ptrdiff_t SendGather(int fd, const std::string_view* pieces, size_t count, SendWait wait) {
  // One call takes at most IOV_MAX entries; the caller sends the rest in the next rounds.
  iovec v[IOV_MAX];
  const size_t n = std::min<size_t>(count, IOV_MAX);
  // iovec takes a non-const pointer, but sendmsg only reads through it.
  for (size_t i = 0; i < n; ++i) v[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  // Zero-filled, so there is no destination address and no control data; the socket must already
  // be connected.
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = n;
  return ::sendmsg(fd, &m, SendFlags(wait));
}

int Poll(pollfd* fds, size_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }

int Shutdown(int fd, Shut how) {
  // Any value other than kRead or kWrite closes both directions.
  return ::shutdown(fd, how == Shut::kRead ? SHUT_RD : how == Shut::kWrite ? SHUT_WR : SHUT_RDWR);
}

void SetIntOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

void SetNoDelay(int fd) { SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

void SetMaxSegment(int fd, int bytes) { SetIntOption(fd, IPPROTO_TCP, TCP_MAXSEG, bytes); }

void SetReuseAddress(int fd) { SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

void SetV6Only(int fd, bool only) { SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, only ? 1 : 0); }

void SetKeepalive(int fd, int idle_s, int interval_s, int count) {
  // TCP_USER_TIMEOUT gets the span keepalive would need to give up, so unacknowledged data fails
  // the connection no later. For example, idle 60, interval 10 and count 5 give (60 + 50) * 1000 =
  // 110000 ms.
  const unsigned user_timeout_ms = static_cast<unsigned>(idle_s + interval_s * count) * 1000u;
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

namespace {
void SetTimeout(int fd, int name, int timeout_ms) {
  timeval t{};
  // Milliseconds are split for timeval: 2500 ms gives 2 s and 500000 us.
  t.tv_sec = timeout_ms / 1000;
  t.tv_usec = (timeout_ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, name, &t, sizeof t);
}
}  // namespace

void SetReceiveTimeout(int fd, int timeout_ms) { SetTimeout(fd, SO_RCVTIMEO, timeout_ms); }
void SetSendTimeout(int fd, int timeout_ms) { SetTimeout(fd, SO_SNDTIMEO, timeout_ms); }

void SetResetOnClose(int fd) {
  linger l{};
  l.l_onoff = 1;
  // Linger on with zero time makes close discard unsent data and send a reset instead of the
  // normal close.
  l.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool PeerClosedFirst(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // CLOSE_WAIT means the peer's FIN arrived while this side is still open. A failed query answers
  // false.
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_CLOSE_WAIT;
}

bool SocketPair(int fds[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

// fds[0] is the read end to poll, and fds[1] is the end Wake writes to.
bool OpenWakePair(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void Wake(int fd) {
  const char byte = 1;
  // The byte's value does not matter, only that the read end becomes readable; the write's result
  // is ignored.
  [[maybe_unused]] auto n = ::write(fd, &byte, 1);
}

void CloseWakePair(const int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

const char* AddressErrorText(int code) { return ::gai_strerror(code); }

}  // namespace norvane::platform
