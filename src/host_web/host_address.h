// Where the browser host listens and who may use it: the loopback address
// from --listen, the names a browser puts in Host for it, and the run's
// access token. No sockets here (the address type only).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::host_web {

struct ListenAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
};

// "127.0.0.1:PORT", "[::1]:PORT" or "localhost:PORT"; anything but a
// loopback address is refused.
Result<ListenAddress> parseListen(const std::string& text);

// "127.0.0.1:8080", "[::1]:8080".
std::string hostPort(const boost::asio::ip::address& ip, std::uint16_t port);

// The names a browser may put in Host for this address: with and without
// the port when it is HTTP's own (browsers leave it out then).
std::vector<std::string> hostNames(const boost::asio::ip::address& ip, std::uint16_t port);

// A fresh random token (48 hex digits); empty when there is no random
// source.
std::string randomToken();

// Whether a presented token is the run's, in time that does not depend on
// where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace quorvel::host_web
