// Small real servers for the checks' tests: a TCP listener and a UDP socket
// on a loopback address, each with its own thread, behaving as a local game
// server or as a publication that answers (or mis-answers) the probe.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::netcheck::testing {

enum class PeerMode {
  Record,       // keeps what arrives: the first connection's bytes up to its end, or the first datagram
  Answer,       // answers a probe line with the matching answer, as a publication does
  AnswerLater,  // UDP: ignores the first probe, answers the next
  WrongNonce,   // answers a probe with the answer for another nonce
  Banner,       // answers anything with a line of another service
  Silent,       // accepts and never sends
  CloseAtOnce,  // accepts and closes
};

// Whether this machine can bind ::1.
bool haveIPv6Loopback();
// A TCP port on `address` that nothing listens on (bound once, then closed).
std::uint16_t closedTCPPort(const std::string& address);
std::uint16_t closedUDPPort(const std::string& address);
// Whether nothing holds this UDP port on `address` right now.
bool udpPortFree(const std::string& address, std::uint16_t port);

class TCPPeer {
 public:
  TCPPeer(const std::string& address, PeerMode mode);
  ~TCPPeer();
  std::uint16_t port() const { return port_; }
  // Record: resolves with the first connection's bytes once it ended.
  std::future<std::string> firstConnection() { return first_.get_future(); }

 private:
  void accept();
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  PeerMode mode_;
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> conns_;
  std::promise<std::string> first_;
  bool firstSet_ = false;
  std::thread thread_;
};

class UDPPeer {
 public:
  UDPPeer(const std::string& address, PeerMode mode);
  ~UDPPeer();
  std::uint16_t port() const { return port_; }
  // Record: resolves with the first datagram.
  std::future<std::string> firstDatagram() { return first_.get_future(); }

 private:
  void receive();
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  PeerMode mode_;
  std::uint16_t port_ = 0;
  int probesSeen_ = 0;
  std::string buffer_;
  boost::asio::ip::udp::endpoint from_;
  std::promise<std::string> first_;
  bool firstSet_ = false;
  std::thread thread_;
};

}  // namespace quorvel::netcheck::testing
