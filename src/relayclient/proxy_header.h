// PROXY protocol headers (version 1 text, version 2 binary) that tell the
// local server which player a stream or datagram comes from. Pure bytes, no
// sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::relayclient {

// One end of a connection as the relay reports it: an address in text form
// (IPv4, IPv6 or IPv4-mapped IPv6; anything else counts as unknown) and a
// port.
struct ProxyEndpoint {
  std::string address;
  std::int64_t port = 0;
};

enum class ProxyTransport { Stream, Datagram };

// "PROXY TCP4 <src> <dst> <sport> <dport>\r\n" (TCP6 for IPv6), or
// "PROXY UNKNOWN\r\n" when the source is unknown. An IPv4-mapped source is
// written as IPv4. A destination that is unknown or of the other family is
// written as the source family's unspecified address (0.0.0.0 or ::) with
// its port.
std::string EncodeProxyV1(const ProxyEndpoint& source, const ProxyEndpoint& destination);

// The binary header: signature, version 2 with command PROXY, the family
// (INET or INET6, by the source as above) with STREAM or DGRAM, and the
// addresses and ports. An unknown source gives command LOCAL with family
// UNSPEC and no address block, so the receiver uses the connection's own
// addresses (receivers must accept LOCAL; many, haproxy among them, refuse
// PROXY with UNSPEC).
std::vector<std::uint8_t> EncodeProxyV2(ProxyTransport transport, const ProxyEndpoint& source,
                                        const ProxyEndpoint& destination);

}  // namespace quorvel::relayclient
