// UDP forwarding on Windows. A receive into a buffer smaller than the
// datagram fails with WSAEMSGSIZE and loses the rest of it, so the readers
// receive into a buffer that holds any UDP datagram and judge the size
// afterwards. An ICMP "port unreachable" (a datagram sent while the local
// server was not listening) would fail the socket's next receive with
// WSAECONNRESET, so local sockets are told not to report it; where that
// request is not honoured (a compatibility layer, a layered provider), such
// a report is passed over, as a UDP socket has no connection that could be
// lost. There is no batched send: a burst goes out one datagram after the
// other.
#include <winsock2.h>
// SIO_UDP_CONNRESET, after winsock2.h.
#include <mstcpip.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relayclient/udp.h"
#include "relayclient/udp_platform.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Larger than any UDP payload (65,507 bytes over IPv4, 65,527 over IPv6).
constexpr std::size_t kLargestDatagram = 65536;
// A failure that only reports an ICMP message about an earlier datagram;
// the call that returns it takes the report off the socket.
bool earlierDatagramReport(const error_code& ec) {
  if (ec == asio::error::connection_reset || ec == asio::error::connection_refused) return true;
  // A receive through the completion port ends with the system's own code.
  return ec.category() == asio::error::get_system_category() &&
         (ec.value() == ERROR_PORT_UNREACHABLE || ec.value() == ERROR_CONNECTION_REFUSED);
}

// Enough for every report the socket can hold; the loop never spins.
constexpr int kReportsPassedOver = 8;

}  // namespace

std::size_t udpScratchBytes(std::int64_t readBufferBytes) {
  return std::max(static_cast<std::size_t>(readBufferBytes), kLargestDatagram);
}

void prepareLocalUDPSocket(asio::ip::udp::socket& socket) {
  BOOL report = FALSE;
  DWORD returned = 0;
  // Without it the session would end at the first datagram that finds the
  // local port closed; a failure leaves the socket usable as it is.
  ::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
}

std::size_t receiveDatagram(asio::ip::udp::socket& socket, std::span<std::uint8_t> scratch, std::size_t limit,
                            error_code& ec) {
  std::size_t n = socket.receive(asio::buffer(scratch.data(), scratch.size()), 0, ec);
  for (int i = 0; i < kReportsPassedOver && earlierDatagramReport(ec); ++i) {
    ec = {};
    n = socket.receive(asio::buffer(scratch.data(), scratch.size()), 0, ec);
  }
  if (ec == asio::error::message_size) {
    // Only a datagram beyond every UDP limit gets here: its size is at
    // least that of the buffer, more than `limit` anyway.
    ec = {};
    return std::max(scratch.size(), limit) + 1;
  }
  return n;
}

// The wait is a receive through the completion port, which hands over the
// datagram itself (a wait for readability would go through a select()
// thread of Asio's).
asio::awaitable<std::size_t> awaitDatagram(asio::ip::udp::socket& socket, std::span<std::uint8_t> scratch,
                                           std::size_t limit, error_code& ec) {
  for (;;) {
    auto [rec, n] = co_await socket.async_receive(asio::buffer(scratch.data(), scratch.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    if (earlierDatagramReport(rec)) continue;
    if (rec == asio::error::message_size) {
      ec = {};
      co_return std::max(scratch.size(), limit) + 1;
    }
    ec = rec;
    co_return n;
  }
}

std::size_t sendDatagram(asio::ip::udp::socket& socket, asio::const_buffer datagram, error_code& ec) {
  std::size_t n = socket.send(datagram, 0, ec);
  for (int i = 0; i < kReportsPassedOver && earlierDatagramReport(ec); ++i) {
    ec = {};
    n = socket.send(datagram, 0, ec);
  }
  return n;
}

std::size_t sendDatagram(asio::ip::udp::socket& socket, asio::const_buffer prefix, asio::const_buffer datagram,
                         error_code& ec) {
  const std::array<asio::const_buffer, 2> both{prefix, datagram};
  std::size_t n = socket.send(both, 0, ec);
  for (int i = 0; i < kReportsPassedOver && earlierDatagramReport(ec); ++i) {
    ec = {};
    n = socket.send(both, 0, ec);
  }
  return n >= prefix.size() ? n - prefix.size() : 0;
}

std::size_t sendDatagrams(asio::ip::udp::socket& socket, const udpSendBatch& batch, std::span<const std::size_t> picked,
                          std::span<const std::uint8_t> prefix, error_code& ec) {
  std::size_t sent = 0;
  for (const std::size_t index : picked) {
    const auto payload = batch.payload(batch.entries()[index]);
    error_code one;
    const auto datagram = asio::buffer(payload.data(), payload.size());
    const std::size_t n = prefix.empty()
                              ? sendDatagram(socket, datagram, one)
                              : sendDatagram(socket, asio::buffer(prefix.data(), prefix.size()), datagram, one);
    if (one || n < payload.size()) {
      // What stopped the burst is reported by the call for the rest.
      if (sent == 0) ec = one;
      break;
    }
    ++sent;
  }
  return sent;
}

}  // namespace quorvel::relayclient
