/*
 * Implements SocketPeer on the platform and net socket wrappers. A constructor that fails leaves
 * fd_ at -1 with connect_error_ set; every later send, shutdown or receive then does nothing or
 * reports failure. Receive appends to buffer_. ReadExact consumes buffer_ from the front, and
 * WaitClosed hands back whatever is left in it.
 */
#include "test_support/socket_peer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sockets.h"

namespace norvane::test_support {

SocketPeer::SocketPeer(std::uint16_t port, const std::string& host, int timeout_ms)
    : timeout_ms_(timeout_ms) {
  fd_ = net::ConnectTcp(host, port, connect_error_);
}

SocketPeer::SocketPeer(std::uint16_t port, NarrowLink link, int timeout_ms)
    : timeout_ms_(timeout_ms) {
  const int s = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    connect_error_ = std::strerror(platform::LastSocketError());
    return;
  }
  platform::SetIntOption(s, SOL_SOCKET, SO_RCVBUF, link.receive_buffer);
  // Both options are set before Connect, because the receive window and segment size are agreed as
  // the connection is set up.
  platform::SetMaxSegment(s, 536);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (platform::Connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    connect_error_ = std::strerror(platform::LastSocketError());
    platform::CloseSocket(s);
    return;
  }
  fd_ = s;
}

SocketPeer::~SocketPeer() { Close(); }

bool SocketPeer::Send(std::string_view bytes) { return fd_ >= 0 && net::SendAll(fd_, bytes); }

bool SocketPeer::SendByteByByte(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each one-byte substring is a separate SendAll call, and the first failure stops the rest.
    if (!Send(bytes.substr(i, 1))) return false;
  }
  return true;
}

bool SocketPeer::SendCut(std::string_view bytes, size_t n, Then then) {
  const bool sent = Send(bytes.substr(0, std::min(n, bytes.size())));
  // The peer leaves as asked whether or not the send succeeded; the result reports the send alone.
  switch (then) {
    case Then::kStayOpen:
      break;
    case Then::kShutdownWrite:
      ShutdownWrite();
      break;
    case Then::kClose:
      Close();
      break;
    case Then::kReset:
      Reset();
      break;
  }
  return sent;
}

void SocketPeer::ShutdownWrite() {
  if (fd_ >= 0) platform::Shutdown(fd_, platform::Shut::kWrite);
}

void SocketPeer::Close() {
  if (fd_ >= 0) platform::CloseSocket(fd_);
  // fd_ goes to -1 so that a second Close, or the destructor, does not close the descriptor again.
  fd_ = -1;
}

void SocketPeer::Reset() {
  if (fd_ < 0) return;
  // A zero linger time makes close() drop the connection with a reset.
  platform::SetResetOnClose(fd_);
  Close();
}

net::Received SocketPeer::Receive(size_t at_most) {
  if (fd_ < 0) return {net::Received::Kind::kError, 0};
  // A 64 KiB stack buffer: an at_most above 65536 is cut down to it.
  char buf[65536];
  const net::Received r = net::ReceiveSome(fd_, buf, std::min(at_most, sizeof buf), timeout_ms_);
  if (r.kind == net::Received::Kind::kData) buffer_.append(buf, r.bytes);
  return r;
}

std::string SocketPeer::ReadExact(size_t n) {
  // Receives until n bytes are buffered or a receive ends in anything but data (timeout, end or
  // error). Whatever is there is then taken, possibly fewer than n bytes.
  while (buffer_.size() < n && Receive().kind == net::Received::Kind::kData) {
  }
  const std::string out = buffer_.substr(0, n);
  // Only the bytes taken are erased, so anything past n stays for the next read.
  buffer_.erase(0, out.size());
  return out;
}

bool SocketPeer::WaitClosed(std::string* extra) {
  while (true) {
    const net::Received r = Receive();
    if (r.kind == net::Received::Kind::kTimeout) return false;  // still open
    // Data keeps the loop going and grows buffer_; any end other than a timeout means the
    // connection ended.
    if (r.kind != net::Received::Kind::kData) break;
  }
  if (extra != nullptr) *extra = buffer_;
  return buffer_.empty();
}

}  // namespace norvane::test_support
