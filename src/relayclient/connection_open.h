// The opening of a relay connection (internal; connection_open.cpp): the
// URL, the proxy tunnel, TLS and the HTTP upgrade, up to the first frame.
// Beast's HTTP parser stays in connection_open.cpp; the framed connection
// (connection.cpp) starts from what this leaves behind.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "relayclient/connection.h"
#include "relayclient/types.h"

namespace quorvel::relayclient {

// The sockets a connection runs on: plain TCP, or TLS over TCP.
using PlainSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Where a connection goes, from its URL.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string requestTarget;
};

// The target of a "ws" or "wss" URL; fails for a malformed one.
Result<Target> parseTarget(const std::string& url);

// Opens `conn` on `stream` (whose TCP layer is `socket`): the environment's
// proxy (HTTP CONNECT), TLS with SNI and host-name verification, and the
// opening handshake bounded by `handshakeTimeout`. Bytes that followed the
// server's answer are left in `firstBytes`, the start of the first frame.
// The dial's owner ends it early by closing the connection (every wait on
// the socket fails at once) and cancelling the task (the name lookup
// leaves); failures then carry `ctx`'s error when it is done. Defined for
// PlainSocket and TlsSocket.
template <typename Stream>
Task<Status> openConnection(Stream& stream, boost::asio::ip::tcp::socket& socket, WsConnection& conn,
                            const Context& ctx, const Target& target, Duration handshakeTimeout,
                            const NameLookup& lookup, std::vector<std::uint8_t>& firstBytes);

}  // namespace quorvel::relayclient
