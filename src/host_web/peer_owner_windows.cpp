/*
 * Names the user behind the far end of a connected loopback socket. loopbackPeerOwner reads both
 * ends of the socket, swaps them to describe the peer's own socket, turns that pair into a process
 * id and the id into a SID. The process id comes from the replaceable lookup when one is set,
 * otherwise from a fresh copy of the system's table for the address family. A step that fails ends
 * the search with none.
 */
#include "host_web/peer_owner_windows.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "host_cli/control_pipe_windows.h"
#include "host_web/socket_ends.h"
#include "host_web/wine_windows.h"

namespace quorvel::host_web {

using detail::endOf;
using detail::isLoopback;

namespace {

std::mutex lookupMutex;
// Allocated once and never freed, so a call late in the program's exit cannot meet a destroyed
// function object. Callers hold lookupMutex.
TcpOwnerLookup& lookupOverride() {
  static auto* lookup = new TcpOwnerLookup();
  return *lookup;
}

// The tables hold each port in network byte order in a DWORD's low bytes.
std::uint16_t rowPort(DWORD port) {
  // Port 8080 is 0x1F90 and arrives as 0x901F on a little-endian machine; ntohs swaps it back. The
  // cast drops the upper 16 bits, which may hold anything.
  return ntohs(static_cast<u_short>(port));
}

// The address is already in network byte order, so its bytes are copied as they lie. The other 12
// stay zero as in endOf, since == compares all 16.
SocketEnd v4End(DWORD addr, DWORD port) {
  SocketEnd end;
  std::memcpy(end.addr.data(), &addr, 4);
  end.port = rowPort(port);
  return end;
}

SocketEnd v6End(const UCHAR (&addr)[16], DWORD port) {
  SocketEnd end;
  end.v6 = true;
  std::memcpy(end.addr.data(), addr, 16);
  end.port = rowPort(port);
  return end;
}

// The system's table for one family, grown until it fits.
std::vector<unsigned char> tcpTable(ULONG family) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD r = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return {};
    // The failed call has put the size it needs in `size`; the extra 4096 bytes leave room for
    // connections opened before the next attempt.
    buf.resize(size + 4096);
  }
  return {};
}

}  // namespace

std::optional<DWORD> findTcpOwner(const MIB_TCPTABLE_OWNER_PID& table, const SocketEnd& local,
                                  const SocketEnd& remote) {
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table.table[i];
    if (v4End(row.dwLocalAddr, row.dwLocalPort) == local && v4End(row.dwRemoteAddr, row.dwRemotePort) == remote) {
      if (row.dwOwningPid == 0) return std::nullopt;
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

std::optional<DWORD> findTcpOwner(const MIB_TCP6TABLE_OWNER_PID& table, const SocketEnd& local,
                                  const SocketEnd& remote) {
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table.table[i];
    if (v6End(row.ucLocalAddr, row.dwLocalPort) == local && v6End(row.ucRemoteAddr, row.dwRemotePort) == remote) {
      if (row.dwOwningPid == 0) return std::nullopt;
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

std::optional<DWORD> systemTcpOwner(const SocketEnd& local, const SocketEnd& remote) {
  const auto buf = tcpTable(local.v6 ? AF_INET6 : AF_INET);
  // Empty means the table could not be read; a table without rows still comes in a full buffer.
  if (buf.empty()) return std::nullopt;
  if (local.v6) return findTcpOwner(*reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data()), local, remote);
  return findTcpOwner(*reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data()), local, remote);
}

void setTcpOwnerLookup(TcpOwnerLookup lookup) {
  std::lock_guard<std::mutex> g(lookupMutex);
  lookupOverride() = std::move(lookup);
}

std::optional<std::string> loopbackPeerOwner(std::uintptr_t socket) {
  const auto s = static_cast<SOCKET>(socket);
  sockaddr_storage self{}, peer{};
  int selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) return std::nullopt;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return std::nullopt;
  auto ours = endOf(self);
  auto theirs = endOf(peer);
  if (!ours || !theirs || !isLoopback(*theirs)) return std::nullopt;
  TcpOwnerLookup lookup;
  {
    std::lock_guard<std::mutex> g(lookupMutex);
    // Copied under the lock and called after it is freed, so a slow lookup does not hold up
    // setTcpOwnerLookup.
    lookup = lookupOverride();
  }
  // The peer's socket: its local end is their address, its remote end ours.
  // Not under wine (see peer_owner_windows.h).
  if (!lookup && runningUnderWine()) return std::nullopt;
  auto pid = lookup ? lookup(*theirs, *ours) : systemTcpOwner(*theirs, *ours);
  if (!pid) return std::nullopt;
  auto user = host_cli::processUserSid(*pid);
  if (!user) return std::nullopt;
  return *user;
}

}  // namespace quorvel::host_web
