// The protocol mode of a publication: which of TCP and UDP it relays. Read
// from configuration, slots and "relay_register" as its wire name and parsed
// once into ProtocolMode.
#pragma once

#include <optional>
#include <string_view>

namespace quorvel::protocol {

enum class ProtocolMode { TCPOnly, UDPOnly, TCPUDP };

// The wire name: "tcp_only", "udp_only" or "tcp_udp".
std::string_view ToString(ProtocolMode mode);
// The mode of a wire name, compared exactly; nullopt for anything else
// (including the empty name, whose default is the caller's choice).
std::optional<ProtocolMode> ParseProtocolMode(std::string_view name);

inline bool UsesTCP(ProtocolMode mode) { return mode != ProtocolMode::UDPOnly; }
inline bool UsesUDP(ProtocolMode mode) { return mode != ProtocolMode::TCPOnly; }

}  // namespace quorvel::protocol
