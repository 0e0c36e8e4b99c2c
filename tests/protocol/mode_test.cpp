#include "protocol/mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::protocol {
namespace {

// Configuration, slots, the register message and the server all read the
// mode through this one table: names compare exactly.
TEST(ProtocolModeTest, NamesRoundTripAndUnknownNamesAreRefused) {
  struct Case {
    ProtocolMode mode;
    std::string name;
    bool tcp, udp;
  };
  for (const auto& c : std::vector<Case>{{ProtocolMode::TCPOnly, "tcp_only", true, false},
                                         {ProtocolMode::UDPOnly, "udp_only", false, true},
                                         {ProtocolMode::TCPUDP, "tcp_udp", true, true}}) {
    EXPECT_EQ(ToString(c.mode), c.name);
    EXPECT_EQ(ParseProtocolMode(c.name), c.mode) << c.name;
    EXPECT_EQ(UsesTCP(c.mode), c.tcp) << c.name;
    EXPECT_EQ(UsesUDP(c.mode), c.udp) << c.name;
  }
  for (const char* bad : {"", "TCP_ONLY", "tcp", "udp_tcp", "tcp_udp ", " tcp_only"}) {
    EXPECT_EQ(ParseProtocolMode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quorvel::protocol
