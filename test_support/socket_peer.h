// The client end of a loopback test: a TCP socket that sends exactly the bytes it is given
// (whole, one byte at a time, or cut off after N bytes and then half-closed, closed or
// reset) and gathers what arrives in a buffer, from which the test's own reader of the
// protocol takes whole messages. Sending and receiving go through net/socket_io.h.
//
// Threading: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/socket_io.h"

namespace norvane::test_support {

class SocketPeer {
 public:
  // Connects to `host`:`port` (the first address that takes it). connected() says whether
  // it did; every receive waits at most `timeout_ms`.
  explicit SocketPeer(std::uint16_t port, const std::string& host = "127.0.0.1",
                      int timeout_ms = 60000);
  // A peer on a narrow link, to 127.0.0.1:`port`: before it connects, its receive buffer
  // is set to `receive_buffer` bytes and its segments to at most 536 bytes. The server's
  // send buffer grows with the segment size, so it stays small too, and what the server
  // sends to a peer that reads slowly soon waits in the server's sends.
  struct NarrowLink {
    int receive_buffer = 4096;
  };
  SocketPeer(std::uint16_t port, NarrowLink link, int timeout_ms = 60000);
  ~SocketPeer();
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  const std::string& connect_error() const { return connect_error_; }

  // Every byte; false when the peer is gone or the socket is closed.
  bool Send(std::string_view bytes);
  // Every byte, each in a send of its own, so that the server reads them one at a time.
  bool SendByteByByte(std::string_view bytes);

  // How a peer leaves after a cut-off send.
  enum class Then {
    kStayOpen,       // nothing more: the server waits for the rest
    kShutdownWrite,  // half-close: the server reads the end of the stream
    kClose,          // an orderly close of both directions
    kReset,          // a reset (RST), as a peer that fails would leave
  };
  // Sends the first `n` bytes of `bytes` only (all of them when there are fewer), then
  // leaves as `then` says. False when the send failed.
  bool SendCut(std::string_view bytes, size_t n, Then then);

  void ShutdownWrite();
  void Close();
  void Reset();

  // Waits for bytes (at most `at_most` of them) and appends them to buffer(); kData, or
  // how the wait ended.
  net::Received Receive(size_t at_most = 65536);
  // What arrived and has not been taken yet; readers take from its front.
  std::string& buffer() { return buffer_; }

  // Exactly n bytes, or fewer when the connection ended or nothing came in time.
  std::string ReadExact(size_t n);

  // Waits for the server to end the connection; true when it did with no byte after what
  // was already taken (anything left or still arriving goes to `extra`). False when the
  // connection stayed open for the whole wait.
  bool WaitClosed(std::string* extra = nullptr);

 private:
  int fd_ = -1;
  int timeout_ms_;
  std::string connect_error_;
  std::string buffer_;
};

}  // namespace norvane::test_support
