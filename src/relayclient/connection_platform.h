// What the relay connection does differently per operating system
// (internal; connection_posix.cpp, connection_windows.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace quorvel::relayclient {

// Keeps at most `bytes` of unsent data in the kernel for the connection,
// where the system can (a write waits until the rest is sent), so that a
// backlog waits in the session's own queue where it can be reordered.
void limitUnsentBytes(boost::asio::ip::tcp::socket& socket, int bytes);

// Fills the context's trust store: the system's trusted roots, and the
// certificates of the file named by SSL_CERT_FILE when it is set.
boost::system::error_code loadTrustStore(boost::asio::ssl::context& ctx);

}  // namespace quorvel::relayclient
