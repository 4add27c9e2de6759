// Sockets as the rest of the code uses them, on Linux and on Windows: a socket is an int
// (-1 when there is none; a Windows SOCKET is a kernel handle, whose significant bits fit
// in 32), errors are errno values (Windows' WSA codes are translated to the errno value of
// the same meaning, so EADDRINUSE, EINTR, EAGAIN, ... mean the same everywhere), and every
// call that fails leaves its error for LastSocketError().
//
// The system's socket headers come with this one: sockaddr_in, htons, bind, listen,
// getsockname, getaddrinfo, inet_ntop and pollfd work as usual on both systems.
//
// Threading: plain functions over a socket, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace norvane::platform {

// Starts the system's socket library (WSAStartup on Windows) once per process; OpenSocket
// does it too, so only what comes before any socket (resolving a name) needs it.
void StartSockets();

// A new socket that no child process inherits; `nonblocking` for a listener. -1 on failure.
// Starts the system's socket library the first time (WSAStartup on Windows).
int OpenSocket(int family, int type, int protocol, bool nonblocking = false);
int CloseSocket(int fd);
// connect(2), its error left for LastSocketError().
int Connect(int fd, const sockaddr* address, std::size_t size);

// The errno value of the last socket call of this thread that failed.
int LastSocketError();

// Accepts a connection on a listener (which may be non-blocking); the new socket blocks
// and is not inherited. -1 on failure.
int Accept(int listener);

// Whether a send waits for room in the socket's buffer (kYes, bounded by SO_SNDTIMEO) or
// takes what fits at once and fails with EAGAIN when nothing does (kNo). Winsock has no
// such flag per call: there the socket is made non-blocking for the call, so no other
// thread may use it meanwhile.
enum class SendWait { kYes, kNo };
// send/recv that never raise SIGPIPE. A receive whose SO_RCVTIMEO ran out fails with EAGAIN.
ptrdiff_t Send(int fd, const char* data, size_t size, SendWait wait = SendWait::kYes);
ptrdiff_t Receive(int fd, char* buf, size_t size);
// Sends the first pieces of `pieces` (up to a system bound per call) as one stream in one
// call; returns the bytes sent, which may end inside a piece, or -1.
ptrdiff_t SendGather(int fd, const std::string_view* pieces, size_t count,
                     SendWait wait = SendWait::kYes);

// poll on sockets (WSAPoll on Windows).
int Poll(pollfd* fds, size_t count, int timeout_ms);

enum class Shut { kRead, kWrite, kBoth };
int Shutdown(int fd, Shut how);

// Socket options. Each is best effort: a system that lacks one goes on without it.
void SetIntOption(int fd, int level, int name, int value);
void SetNoDelay(int fd);
// The largest segment the connection sends and asks its peer for (TCP_MAXSEG); Windows
// sets it by itself only.
void SetMaxSegment(int fd, int bytes);
// The listener's address is reusable at once after a stop (SO_REUSEADDR on Linux); on
// Windows the port is held exclusively (SO_EXCLUSIVEADDRUSE), since SO_REUSEADDR there lets
// another program bind the same port.
void SetReuseAddress(int fd);
void SetV6Only(int fd, bool only);
// TCP keepalive: first probe after `idle_s`, then every `interval_s`, given up after
// `count` probes; data sent to a peer that left is given up after the same total
// (TCP_USER_TIMEOUT on Linux). On Windows the count is the system's (10).
void SetKeepalive(int fd, int idle_s, int interval_s, int count);
// SO_RCVTIMEO / SO_SNDTIMEO; 0 removes the timeout.
void SetReceiveTimeout(int fd, int timeout_ms);
void SetSendTimeout(int fd, int timeout_ms);
// A close that resets the connection instead of ending it in order.
void SetResetOnClose(int fd);

// Whether the peer has closed its side in order (its FIN arrived) while this side is
// still open. Where the system cannot tell, true.
bool PeerClosedFirst(int fd);

// Two connected stream sockets (socketpair on Linux, a loopback TCP connection on
// Windows). False with errno set.
bool SocketPair(int fds[2]);

// A pair that wakes a Poll from another thread: fds[0] polls readable once Wake(fds[1])
// was called (a pipe on Linux, a loopback socket pair on Windows). False with errno set.
bool OpenWakePair(int fds[2]);
void Wake(int fd);
void CloseWakePair(const int fds[2]);

// The text of a getaddrinfo error code.
const char* AddressErrorText(int code);

}  // namespace norvane::platform
