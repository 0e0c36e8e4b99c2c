// The UDP side of one publication: its public socket, one session per
// public peer address, datagrams both ways, idle sessions swept. It reaches
// its relay connection only through the client's socket (each datagram goes
// out as one binary message in the urgent lane). Runs on the connection's
// strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "protocol/address_range.h"
#include "relay_socket.h"
#include "service_core.h"

namespace quorvel::server::detail {

class PublicUDP {
 public:
  using Clock = std::chrono::steady_clock;

  // `socket` is bound already; the frames of datagrams from public peers go
  // to `client`, carrying `relayID`. Keeps references to all but the socket.
  PublicUDP(ServiceCore& core, const ServiceOptions& opts, RelaySocket& client, net::ip::udp::socket socket,
            std::uint64_t relayID, LogFields logFields);
  PublicUDP(const PublicUDP&) = delete;
  PublicUDP& operator=(const PublicUDP&) = delete;

  // Reads the public socket until close() (or the client's socket fails).
  // A new session is announced with "udp_open" (its source) before its
  // first datagram. The owner keeps this object alive until it has returned.
  boost::asio::awaitable<void> run();
  // A datagram from the client for session `sessionID`: sent at once, or
  // dropped (unknown or expired session, a full send buffer), as the
  // network would.
  void toPublic(std::uint64_t sessionID, std::span<const std::uint8_t> payload);
  // Ends the sessions silent for UDPSessionTimeout.
  void sweep(Clock::time_point now);
  // Keeps the peers on `list` off from now on (none or empty: nobody): their
  // datagrams are dropped before a session is made, and their sessions end
  // now. Returns how many sessions it ended.
  std::size_t block(std::shared_ptr<const protocol::BlockList> list);
  // Closes the socket and drops every session; later calls do nothing.
  void close();

 private:
  struct Peer {
    net::ip::udp::endpoint endpoint;
    Clock::time_point lastSeen;
    std::string group;  // its source address's (AddressGroup)
  };
  using Peers = std::map<std::uint64_t, Peer>;

  // Drops a session from the tables; returns the next one.
  Peers::iterator endSession(Peers::iterator it);

  ServiceCore& core_;
  const ServiceOptions& opts_;
  RelaySocket& client_;
  net::ip::udp::socket socket_;
  const std::uint64_t relayID_;
  const LogFields logFields_;
  bool closed_ = false;
  std::map<net::ip::udp::endpoint, std::uint64_t> byEndpoint_;
  Peers peers_;
  SourceCounts sources_;  // sessions per source address
  std::uint64_t nextSessionID_ = 0;
  // The publication's block list; none while it has none.
  std::shared_ptr<const protocol::BlockList> blocked_;
};

}  // namespace quorvel::server::detail
