// A socket address as a SocketEnd, and whether it is a loopback address:
// the same on every platform once the system's socket headers are in.
// Internal to host_web (peer_owner_posix.cpp, peer_owner_windows.cpp).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <optional>

#include "host_web/peer_owner.h"

namespace quorvel::host_web::detail {

inline std::optional<SocketEnd> endOf(const sockaddr_storage& sa) {
  SocketEnd end;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(end.addr.data(), &in.sin_addr, 4);
    end.port = ntohs(in.sin_port);
    return end;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    end.v6 = true;
    std::memcpy(end.addr.data(), &in6.sin6_addr, 16);
    end.port = ntohs(in6.sin6_port);
    return end;
  }
  return std::nullopt;
}

inline bool isLoopback(const SocketEnd& end) {
  if (!end.v6) return end.addr[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return end.addr == kLoopback6;
}

}  // namespace quorvel::host_web::detail
