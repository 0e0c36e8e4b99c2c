#include "protocol/mode.h"

#include "base/enum_names.h"

namespace quorvel::protocol {

namespace {

// The one table of wire names.
constexpr EnumNames<ProtocolMode, 3> kModeNames{{{
    {ProtocolMode::TCPOnly, "tcp_only"},
    {ProtocolMode::UDPOnly, "udp_only"},
    {ProtocolMode::TCPUDP, "tcp_udp"},
}}};

}  // namespace

std::string_view ToString(ProtocolMode mode) { return kModeNames.name(mode); }

std::optional<ProtocolMode> ParseProtocolMode(std::string_view name) { return kModeNames.parse(name); }

}  // namespace quorvel::protocol
