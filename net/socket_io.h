// Blocking socket I/O shared by the TCP host, the REST service, the client library, the
// benchmarks and the tests: sending every byte of one or several pieces, receiving with an
// optional deadline, and connecting to a host and port. Every send and receive retries on
// EINTR and never raises SIGPIPE; none of them closes the socket.
//
// Threading: plain functions over a descriptor; one sender and one receiver per socket at
// a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvane::net {

// The moment by which a whole send must be done; none: no bound but the socket's own
// send timeout (SO_SNDTIMEO), which bounds each wait for room, not the whole send.
using SendDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Sends every byte of `bytes`. False when the peer is gone or the socket failed (errno
// says why); what was sent by then stays sent. With a deadline, also false (errno
// ETIMEDOUT) when the bytes are not all sent by then, however steadily the peer reads:
// the sends do not block, and each wait for room lasts at most the time left.
bool SendAll(int fd, std::string_view bytes, SendDeadline deadline = std::nullopt);

// Sends the pieces one after the other as one stream, in as few system calls as the
// socket takes (sendmsg with one entry per piece, at most IOV_MAX per call; empty pieces
// are skipped). The pieces must stay alive until it returns. False as for SendAll.
bool SendPieces(int fd, std::span<const std::string_view> pieces,
                SendDeadline deadline = std::nullopt);
bool SendPieces(int fd, std::initializer_list<std::string_view> pieces,
                SendDeadline deadline = std::nullopt);

struct Received {
  enum class Kind {
    kData,     // `bytes` bytes were read (at least one, unless `size` was 0)
    kClosed,   // the peer closed its side in order
    kTimeout,  // nothing arrived before the deadline
    kError,    // the socket failed (reset, shut down from this side, ...); errno says why
  };
  Kind kind = Kind::kError;
  size_t bytes = 0;
};

// Whether the peer has closed its side of the connection in order (its FIN arrived) while
// this side is still open. After a receive reported kClosed this tells the peer's close
// from this side's own shutdown (the server stopping) and from a reset.
bool PeerClosedFirst(int fd);

// Reads at most `size` bytes. `timeout_ms` < 0 waits without a deadline; 0 only takes
// what has already arrived. A socket with its own receive timeout (SO_RCVTIMEO) reports
// kTimeout when that runs out.
Received ReceiveSome(int fd, char* buf, size_t size, int timeout_ms = -1);

// A connected TCP socket (close-on-exec, Nagle off) to the first address of `host` that
// takes the connection. Returns -1 and sets `error` to a message naming the host and port
// when the name cannot be resolved or no address takes it.
int ConnectTcp(const std::string& host, std::uint16_t port, std::string& error);

// Closes a socket (closesocket on Windows).
void CloseSocket(int fd);
// Ends this side's sending (the peer reads the end of the stream); receiving goes on.
void ShutdownSending(int fd);
// The socket's own receive and send timeouts (SO_RCVTIMEO, SO_SNDTIMEO); 0 removes them.
void SetReceiveTimeout(int fd, int timeout_ms);
void SetSendTimeout(int fd, int timeout_ms);

}  // namespace norvane::net
