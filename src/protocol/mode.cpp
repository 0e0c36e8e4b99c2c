#include "protocol/mode.h"

#include <array>
#include <utility>

namespace quorvel::protocol {

namespace {

// The one table of wire names.
constexpr std::array<std::pair<ProtocolMode, std::string_view>, 3> kModeNames{{
    {ProtocolMode::TCPOnly, "tcp_only"},
    {ProtocolMode::UDPOnly, "udp_only"},
    {ProtocolMode::TCPUDP, "tcp_udp"},
}};

}  // namespace

std::string_view ToString(ProtocolMode mode) {
  for (const auto& [m, name] : kModeNames) {
    if (m == mode) return name;
  }
  return {};
}

std::optional<ProtocolMode> ParseProtocolMode(std::string_view name) {
  for (const auto& [m, n] : kModeNames) {
    if (n == name) return m;
  }
  return std::nullopt;
}

}  // namespace quorvel::protocol
