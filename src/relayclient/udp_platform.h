// What UDP forwarding does differently per operating system (internal;
// udp_posix.cpp, udp_windows.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::relayclient {

class udpSendBatch;

// The size of the buffer that UDP readers receive into, for a read buffer
// of `readBufferBytes`.
std::size_t udpScratchBytes(std::int64_t readBufferBytes);

// Readies a socket for a local UDP session (once it is open).
void prepareLocalUDPSocket(boost::asio::ip::udp::socket& socket);

// Receives the next datagram without waiting, into `scratch` (at least
// `limit` bytes). Returns the datagram's real size: above `limit` when it
// did not fit, and then its bytes are not to be used.
std::size_t receiveDatagram(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> scratch, std::size_t limit,
                            boost::system::error_code& ec);

// Waits for the next datagram and receives it, as receiveDatagram does; it
// ends early only with `ec` set (the socket closed or failed).
boost::asio::awaitable<std::size_t> awaitDatagram(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> scratch,
                                                  std::size_t limit, boost::system::error_code& ec);

// Sends one datagram on the connected socket without waiting; how many of
// its bytes went out (all of them, or none with `ec` set).
std::size_t sendDatagram(boost::asio::ip::udp::socket& socket, boost::asio::const_buffer datagram,
                         boost::system::error_code& ec);
// The same with `prefix` in front, in the same datagram (one gathered
// send); the count is of the datagram's own bytes.
std::size_t sendDatagram(boost::asio::ip::udp::socket& socket, boost::asio::const_buffer prefix,
                         boost::asio::const_buffer datagram, boost::system::error_code& ec);

// Sends the batch entries `picked` (all for this connected socket, in
// order) without waiting, each with `prefix` in front (none when empty).
// Returns how many went out; none with `ec` set (would_block or try_again
// when the socket buffer is full).
std::size_t sendDatagrams(boost::asio::ip::udp::socket& socket, const udpSendBatch& batch,
                          std::span<const std::size_t> picked, std::span<const std::uint8_t> prefix,
                          boost::system::error_code& ec);

}  // namespace quorvel::relayclient
