// Proxy selection from the environment for the relay connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::relayclient {

struct ProxyTarget {
  std::string host;
  std::uint16_t port = 0;
  // "user:password" from the proxy URL, for Proxy-Authorization (never logged).
  std::string userinfo;
};

// The HTTP proxy to tunnel through for `scheme` ("ws" or "wss") to
// host:port, or none. "wss" uses https_proxy/HTTPS_PROXY, "ws" uses
// http_proxy/HTTP_PROXY, both fall back to all_proxy/ALL_PROXY. no_proxy /
// NO_PROXY ("*", host names with their subdomains, ".domain", IP addresses,
// optional ":port") and loopback targets bypass the proxy.
Result<std::optional<ProxyTarget>> proxyFor(const std::string& scheme, const std::string& host, std::uint16_t port);

// Whether a NO_PROXY list excludes host:port.
bool noProxyMatches(const std::string& noProxy, const std::string& host, std::uint16_t port);

}  // namespace quorvel::relayclient
