// Which local user opened a loopback TCP connection. The browser host
// serves only this machine, but every user of the machine can connect to
// it; counting connections per user keeps one user from taking every slot.
// Linux lists every TCP socket with its owner in /proc/net/tcp and
// /proc/net/tcp6; the peer's socket is the one whose ends are ours swapped.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::host_web {

// One end of a TCP connection: the address in network byte order (IPv4 in
// the first four bytes) and the port.
struct SocketEnd {
  bool v6 = false;
  std::array<unsigned char, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const SocketEnd&) const = default;
};

// The owner of the socket in `table` (the text of /proc/net/tcp or tcp6)
// whose local end is `local` and remote end is `remote`; none when no line
// matches or the table cannot be read.
std::optional<uid_t> findSocketOwner(std::string_view table, const SocketEnd& local, const SocketEnd& remote);

// The user who owns the other end of the connected loopback socket `fd`;
// none when it cannot be told (not loopback, the socket already gone).
std::optional<uid_t> loopbackPeerOwner(int fd);

}  // namespace quorvel::host_web
