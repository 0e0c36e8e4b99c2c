// UDP forwarding on POSIX systems: MSG_TRUNC tells the real size of a
// datagram that did not fit, and a burst for one socket goes out with one
// sendmmsg.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "relayclient/udp.h"
#include "relayclient/udp_platform.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
using boost::system::error_code;

std::size_t udpScratchBytes(std::int64_t readBufferBytes) {
  return static_cast<std::size_t>(readBufferBytes);
}

void prepareLocalUDPSocket(asio::ip::udp::socket&) {}

std::size_t receiveDatagram(asio::ip::udp::socket& socket, std::span<std::uint8_t> scratch, std::size_t limit,
                            error_code& ec) {
  // MSG_TRUNC: a datagram larger than the buffer reports its real size.
  return socket.receive(asio::buffer(scratch.data(), limit), MSG_TRUNC, ec);
}

asio::awaitable<std::size_t> awaitDatagram(asio::ip::udp::socket& socket, std::span<std::uint8_t> scratch,
                                           std::size_t limit, error_code& ec) {
  // Readable first, then received without blocking: no receive is left
  // pending on the socket between datagrams.
  for (;;) {
    auto [wec] = co_await socket.async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      ec = wec;
      co_return 0;
    }
    const std::size_t n = receiveDatagram(socket, scratch, limit, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
  }
}

std::size_t sendDatagram(asio::ip::udp::socket& socket, asio::const_buffer datagram, error_code& ec) {
  return socket.send(datagram, 0, ec);
}

std::size_t sendDatagram(asio::ip::udp::socket& socket, asio::const_buffer prefix, asio::const_buffer datagram,
                         error_code& ec) {
  const std::array<asio::const_buffer, 2> both{prefix, datagram};
  const std::size_t n = socket.send(both, 0, ec);
  return n >= prefix.size() ? n - prefix.size() : 0;
}

std::size_t sendDatagrams(asio::ip::udp::socket& socket, const udpSendBatch& batch, std::span<const std::size_t> picked,
                          std::span<const std::uint8_t> prefix, error_code& ec) {
  std::array<mmsghdr, udpSendBatch::kMaxEntries> msgs{};
  std::array<iovec, 2 * udpSendBatch::kMaxEntries> iov{};
  const std::size_t count = std::min(picked.size(), msgs.size());
  const std::size_t parts = prefix.empty() ? 1 : 2;
  for (std::size_t k = 0; k < count; ++k) {
    const auto payload = batch.payload(batch.entries()[picked[k]]);
    iovec* v = &iov[k * parts];
    if (parts == 2) {
      v[0].iov_base = const_cast<std::uint8_t*>(prefix.data());
      v[0].iov_len = prefix.size();
    }
    v[parts - 1].iov_base = const_cast<std::uint8_t*>(payload.data());
    v[parts - 1].iov_len = payload.size();
    msgs[k].msg_hdr.msg_iov = v;
    msgs[k].msg_hdr.msg_iovlen = parts;
  }
  int r;
  do {
    r = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r > 0) return static_cast<std::size_t>(r);
  if (r < 0) ec = error_code(errno, asio::error::get_system_category());
  return 0;
}

}  // namespace quorvel::relayclient
