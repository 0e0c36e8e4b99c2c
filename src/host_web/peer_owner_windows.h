// Windows: the system's TCP tables with each socket's owning process
// (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_ALL), and that process's token's
// user. Where a table names no process (0), the owner is unknown and the
// host counts those connections together, as on Linux when the kernel's
// table cannot be read.
//
// Under wine loopbackPeerOwner does not read the tables: wine names only the
// sockets of wine's own processes (never those of a Linux browser, the one
// client the host has there), and finds them by scanning every process's
// descriptors, which takes long enough on a busy machine to stall the host's
// thread. Every connection's owner is then unknown.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers:
#include <iphlpapi.h>

#include <functional>
#include <optional>

#include "host_web/peer_owner.h"

namespace quorvel::host_web {

// The process that owns the TCP socket whose local end is `local` and remote
// end `remote`; none when no row matches or the row names no process.
using TcpOwnerLookup = std::function<std::optional<DWORD>(const SocketEnd& local, const SocketEnd& remote)>;

// The lookup in the system's tables.
std::optional<DWORD> systemTcpOwner(const SocketEnd& local, const SocketEnd& remote);
// The lookup in one table, for each family.
std::optional<DWORD> findTcpOwner(const MIB_TCPTABLE_OWNER_PID& table, const SocketEnd& local, const SocketEnd& remote);
std::optional<DWORD> findTcpOwner(const MIB_TCP6TABLE_OWNER_PID& table, const SocketEnd& local,
                                  const SocketEnd& remote);

// Replaces the lookup loopbackPeerOwner uses (for tests); an empty one puts
// the system's back.
void setTcpOwnerLookup(TcpOwnerLookup lookup);

}  // namespace quorvel::host_web
