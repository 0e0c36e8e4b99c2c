#include "host_web/peer_owner_posix.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "host_web/socket_ends.h"

namespace quorvel::host_web {

using detail::endOf;
using detail::isLoopback;

namespace {

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as a number in the machine's own
// byte order, so copying the parsed words back gives the network bytes.
std::optional<SocketEnd> parseEnd(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  SocketEnd end;
  end.v6 = addr.size() == 32;
  for (std::size_t w = 0; w < addr.size() / 8; ++w) {
    std::uint32_t word = 0;
    auto [p, ec] = std::from_chars(addr.data() + w * 8, addr.data() + w * 8 + 8, word, 16);
    if (ec != std::errc() || p != addr.data() + w * 8 + 8) return std::nullopt;
    std::memcpy(end.addr.data() + w * 4, &word, 4);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value, 16);
  if (ec != std::errc() || p != port.data() + port.size() || value > 0xffff) return std::nullopt;
  end.port = static_cast<std::uint16_t>(value);
  return end;
}

}  // namespace

std::optional<uid_t> findSocketOwner(std::string_view table, const SocketEnd& local, const SocketEnd& remote) {
  // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
  std::size_t lineStart = table.find('\n');  // the heading
  while (lineStart != std::string_view::npos && lineStart + 1 < table.size()) {
    const std::size_t next = table.find('\n', lineStart + 1);
    std::istringstream fields(std::string(table.substr(lineStart + 1, next - lineStart - 1)));
    std::string sl, loc, rem, st, queues, timer, retransmits;
    long long uid = -1;
    lineStart = next;
    if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retransmits >> uid) || uid < 0) continue;
    auto l = parseEnd(loc);
    auto r = parseEnd(rem);
    if (l && r && *l == local && *r == remote) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<std::string> loopbackPeerOwner(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  sockaddr_storage self{}, peer{};
  socklen_t selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return std::nullopt;
  auto ours = endOf(self);
  auto theirs = endOf(peer);
  if (!ours || !theirs || !isLoopback(*theirs)) return std::nullopt;
  std::ifstream in(theirs->v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // The peer's socket: its local end is their address, its remote end ours.
  auto uid = findSocketOwner(text.str(), *theirs, *ours);
  if (!uid) return std::nullopt;
  return std::to_string(*uid);
}

}  // namespace quorvel::host_web
