// Linux: the kernel's TCP socket tables (/proc/net/tcp, tcp6) with each
// socket's owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "host_web/peer_owner.h"

namespace quorvel::host_web {

// The owner of the socket in `table` (the text of /proc/net/tcp or tcp6)
// whose local end is `local` and remote end is `remote`; none when no line
// matches or the table cannot be read.
std::optional<uid_t> findSocketOwner(std::string_view table, const SocketEnd& local, const SocketEnd& remote);

}  // namespace quorvel::host_web
