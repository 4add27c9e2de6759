/*
 * Turns a connected socket's peer address into numeric text with getpeername and inet_ntop. IPv4
 * peers and IPv4-mapped IPv6 peers come out in IPv4 form, other IPv6 peers in IPv6 form, and any
 * failure or other address family gives an empty string.
 */
#include "net/peer_address.h"

#include <cstring>

#include "platform/sockets.h"

namespace norvane::net {

std::string PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  // INET6_ADDRSTRLEN fits the longest IPv6 text, so the same buffer also serves IPv4.
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return "";
    return text;
  }
  if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr v4{};
      // The mapped IPv4 address sits in the last four of the sixteen address bytes.
      std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof v4);
      if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return "";
      return text;
    }
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return "";
    return text;
  }
  // Any other family, such as a Unix-domain peer, gives "".
  return "";
}

}  // namespace norvane::net
