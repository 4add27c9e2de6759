// The address of a connected socket's peer, as text.
#pragma once

#include <string>

namespace norvane::net {

// The peer's IP address ("127.0.0.1", "::1"; an IPv4 peer on an IPv6 socket as IPv4);
// "" when the socket has no peer address.
std::string PeerAddress(int fd);

}  // namespace norvane::net
