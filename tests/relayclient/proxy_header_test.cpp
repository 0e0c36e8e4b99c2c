#include "relayclient/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quorvel::relayclient {
namespace {

TEST(ProxyHeaderTest, VersionOneText) {
  struct Case {
    const char* what;
    ProxyEndpoint source, destination;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"IPv4", {"203.0.113.7", 40001}, {"198.51.100.2", 25565}, "PROXY TCP4 203.0.113.7 198.51.100.2 40001 25565\r\n"},
      {"IPv6", {"2001:db8::7", 40001}, {"2001:db8::1", 25565}, "PROXY TCP6 2001:db8::7 2001:db8::1 40001 25565\r\n"},
      {"IPv6 written in its short form",
       {"2001:DB8:0:0:0:0:0:7", 1},
       {"2001:db8::1", 2},
       "PROXY TCP6 2001:db8::7 2001:db8::1 1 2\r\n"},
      {"port bounds", {"203.0.113.7", 0}, {"198.51.100.2", 65535}, "PROXY TCP4 203.0.113.7 198.51.100.2 0 65535\r\n"},
      {"IPv4-mapped source",
       {"::ffff:203.0.113.7", 40001},
       {"198.51.100.2", 25565},
       "PROXY TCP4 203.0.113.7 198.51.100.2 40001 25565\r\n"},
      {"IPv4-mapped source and destination",
       {"::ffff:203.0.113.7", 40001},
       {"::ffff:198.51.100.2", 25565},
       "PROXY TCP4 203.0.113.7 198.51.100.2 40001 25565\r\n"},
      {"empty source", {"", 40001}, {"198.51.100.2", 25565}, "PROXY UNKNOWN\r\n"},
      {"host name source", {"player.example", 40001}, {"198.51.100.2", 25565}, "PROXY UNKNOWN\r\n"},
      {"bracketed source", {"[2001:db8::7]", 40001}, {"2001:db8::1", 25565}, "PROXY UNKNOWN\r\n"},
      {"negative source port", {"203.0.113.7", -1}, {"198.51.100.2", 25565}, "PROXY UNKNOWN\r\n"},
      {"source port too big", {"203.0.113.7", 65536}, {"198.51.100.2", 25565}, "PROXY UNKNOWN\r\n"},
      {"IPv6 source, IPv4 destination",
       {"2001:db8::7", 40001},
       {"198.51.100.2", 25565},
       "PROXY TCP6 2001:db8::7 :: 40001 25565\r\n"},
      {"IPv4 source, IPv6 destination",
       {"203.0.113.7", 40001},
       {"2001:db8::1", 25565},
       "PROXY TCP4 203.0.113.7 0.0.0.0 40001 25565\r\n"},
      {"unknown destination address",
       {"203.0.113.7", 40001},
       {"relay.example", 25565},
       "PROXY TCP4 203.0.113.7 0.0.0.0 40001 25565\r\n"},
      {"unknown destination port",
       {"203.0.113.7", 40001},
       {"198.51.100.2", 70000},
       "PROXY TCP4 203.0.113.7 0.0.0.0 40001 0\r\n"},
      {"no destination", {"2001:db8::7", 40001}, {}, "PROXY TCP6 2001:db8::7 :: 40001 0\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeProxyV1(c.source, c.destination), c.header) << c.what;
  }
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

TEST(ProxyHeaderTest, VersionTwoBytes) {
  // Every header starts with the signature; the table holds what follows,
  // in hex with spaces between the fields: version and command (21 PROXY,
  // 20 LOCAL), family and transport, length, addresses (source,
  // destination) and ports (source, destination).
  const std::string prefix = "0d0a0d0a000d0a515549540a";
  struct Case {
    const char* what;
    ProxyTransport transport;
    ProxyEndpoint source, destination;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"IPv4 stream",
       ProxyTransport::Stream,
       {"203.0.113.7", 40001},
       {"198.51.100.2", 25565},
       "21 11 000c cb007107 c6336402 9c41 63dd"},
      {"IPv4 datagram",
       ProxyTransport::Datagram,
       {"203.0.113.7", 40001},
       {"198.51.100.2", 25565},
       "21 12 000c cb007107 c6336402 9c41 63dd"},
      {"IPv6 stream",
       ProxyTransport::Stream,
       {"2001:db8::7", 40001},
       {"2001:db8::1", 25565},
       "21 21 0024 20010db8000000000000000000000007 20010db8000000000000000000000001 9c41 63dd"},
      {"IPv6 datagram",
       ProxyTransport::Datagram,
       {"2001:db8::7", 40001},
       {"2001:db8::1", 25565},
       "21 22 0024 20010db8000000000000000000000007 20010db8000000000000000000000001 9c41 63dd"},
      {"IPv4-mapped source",
       ProxyTransport::Stream,
       {"::ffff:203.0.113.7", 40001},
       {"198.51.100.2", 25565},
       "21 11 000c cb007107 c6336402 9c41 63dd"},
      {"port bounds",
       ProxyTransport::Stream,
       {"203.0.113.7", 0},
       {"198.51.100.2", 65535},
       "21 11 000c cb007107 c6336402 0000 ffff"},
      {"IPv6 source, IPv4 destination",
       ProxyTransport::Datagram,
       {"2001:db8::7", 40001},
       {"198.51.100.2", 25565},
       "21 22 0024 20010db8000000000000000000000007 00000000000000000000000000000000 9c41 63dd"},
      {"IPv4 source, IPv6 destination",
       ProxyTransport::Stream,
       {"203.0.113.7", 40001},
       {"2001:db8::1", 25565},
       "21 11 000c cb007107 00000000 9c41 63dd"},
      {"unknown destination",
       ProxyTransport::Stream,
       {"203.0.113.7", 40001},
       {"relay.example", 70000},
       "21 11 000c cb007107 00000000 9c41 0000"},
      {"empty source, stream", ProxyTransport::Stream, {"", 40001}, {"198.51.100.2", 25565}, "20 00 0000"},
      {"empty source, datagram", ProxyTransport::Datagram, {"", 40001}, {"198.51.100.2", 25565}, "20 00 0000"},
      {"host name source", ProxyTransport::Stream, {"player.example", 40001}, {"198.51.100.2", 25565}, "20 00 0000"},
      {"bad source port", ProxyTransport::Datagram, {"2001:db8::7", 65536}, {"2001:db8::1", 25565}, "20 00 0000"},
  };
  for (const auto& c : cases) {
    std::string expected = prefix;
    for (char ch : c.rest) {
      if (ch != ' ') expected += ch;
    }
    EXPECT_EQ(hex(EncodeProxyV2(c.transport, c.source, c.destination)), expected) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::relayclient
