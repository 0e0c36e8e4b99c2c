#include "relayclient/proxy_header.h"

#include <array>
#include <optional>
#include <string>

#include "protocol/address_range.h"

namespace quorvel::relayclient {

namespace {

// An endpoint the header can carry: an IP address (IPv4-mapped IPv6 folded
// to IPv4) and a port in 0..65535.
struct Resolved {
  protocol::IPAddress address;
  std::uint16_t port = 0;
};

bool validPort(std::int64_t port) {
  return port >= 0 && port <= 65535;
}

std::optional<Resolved> resolve(const ProxyEndpoint& endpoint) {
  if (!validPort(endpoint.port)) return std::nullopt;
  auto address = protocol::ParseIPAddress(endpoint.address);
  if (!address) return std::nullopt;
  return Resolved{*address, static_cast<std::uint16_t>(endpoint.port)};
}

// The destination as the header writes it next to a known source: the
// source family's unspecified address when it is unknown or of the other
// family, keeping its port when that is valid.
Resolved destinationFor(const Resolved& source, const ProxyEndpoint& destination) {
  if (auto resolved = resolve(destination); resolved && resolved->address.v6 == source.address.v6) return *resolved;
  Resolved unspecified;
  unspecified.address.v6 = source.address.v6;
  if (validPort(destination.port)) unspecified.port = static_cast<std::uint16_t>(destination.port);
  return unspecified;
}

// The twelve bytes every version 2 header starts with.
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kV2VersionProxy = 0x21;  // version 2, command PROXY
constexpr std::uint8_t kV2VersionLocal = 0x20;  // version 2, command LOCAL
constexpr std::uint8_t kV2Unspec = 0x00;
constexpr std::uint8_t kV2Inet = 0x10;
constexpr std::uint8_t kV2Inet6 = 0x20;
constexpr std::uint8_t kV2Stream = 0x01;
constexpr std::uint8_t kV2Datagram = 0x02;

void appendPort(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

}  // namespace

std::string EncodeProxyV1(const ProxyEndpoint& source, const ProxyEndpoint& destination) {
  const auto src = resolve(source);
  if (!src) return "PROXY UNKNOWN\r\n";
  const Resolved dst = destinationFor(*src, destination);
  std::string out = src->address.v6 ? "PROXY TCP6 " : "PROXY TCP4 ";
  out += src->address.text();
  out += ' ';
  out += dst.address.text();
  out += ' ';
  out += std::to_string(src->port);
  out += ' ';
  out += std::to_string(dst.port);
  out += "\r\n";
  return out;
}

std::vector<std::uint8_t> EncodeProxyV2(ProxyTransport transport, const ProxyEndpoint& source,
                                        const ProxyEndpoint& destination) {
  std::vector<std::uint8_t> out(kV2Signature.begin(), kV2Signature.end());
  const auto src = resolve(source);
  if (!src) {
    // LOCAL without an address block: the receiver keeps the connection's
    // own endpoints. PROXY with UNSPEC may be refused, and is by haproxy.
    out.push_back(kV2VersionLocal);
    out.push_back(kV2Unspec);
    appendPort(out, 0);
    return out;
  }
  out.push_back(kV2VersionProxy);
  const Resolved dst = destinationFor(*src, destination);
  const std::size_t addressSize = src->address.size();
  out.push_back(static_cast<std::uint8_t>((src->address.v6 ? kV2Inet6 : kV2Inet) |
                                          (transport == ProxyTransport::Datagram ? kV2Datagram : kV2Stream)));
  appendPort(out, static_cast<std::uint16_t>(2 * addressSize + 4));  // the address block's length
  out.insert(out.end(), src->address.bytes.begin(), src->address.bytes.begin() + addressSize);
  out.insert(out.end(), dst.address.bytes.begin(), dst.address.bytes.begin() + addressSize);
  appendPort(out, src->port);
  appendPort(out, dst.port);
  return out;
}

}  // namespace quorvel::relayclient
