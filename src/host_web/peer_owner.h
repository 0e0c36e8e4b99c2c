// Which local user opened a loopback TCP connection. The browser host
// serves only this machine, but every user of the machine can connect to
// it; counting connections per user keeps one user from taking every slot.
// Linux (peer_owner_posix.h) lists every TCP socket with its owner in
// /proc/net/tcp and /proc/net/tcp6; Windows (peer_owner_windows.h) lists
// them with their owning process, whose token names its user. In both the
// peer's socket is the one whose ends are ours swapped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::host_web {

// One end of a TCP connection: the address in network byte order (IPv4 in
// the first four bytes) and the port.
struct SocketEnd {
  bool v6 = false;
  std::array<unsigned char, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const SocketEnd&) const = default;
};

// The user who owns the other end of the connected loopback socket (the
// platform's socket handle): the user id in decimal on Linux, the user's SID
// ("S-1-5-21-...") on Windows. None when it cannot be told (not loopback,
// the socket already gone, the system does not say).
std::optional<std::string> loopbackPeerOwner(std::uintptr_t socket);

}  // namespace quorvel::host_web
