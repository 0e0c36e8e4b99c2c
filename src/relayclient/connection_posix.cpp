// The relay connection on POSIX systems: TCP_NOTSENT_LOWAT, and OpenSSL's
// default trust store.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "relayclient/connection_platform.h"

namespace quorvel::relayclient {

void limitUnsentBytes(boost::asio::ip::tcp::socket& socket, int bytes) {
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

boost::system::error_code loadTrustStore(boost::asio::ssl::context& ctx) {
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
  return ec;
}

}  // namespace quorvel::relayclient
