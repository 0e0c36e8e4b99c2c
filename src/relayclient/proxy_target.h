// Where the PROXY headers say a player connected to (internal).
#pragma once

#include "protocol/address_range.h"
#include "relayclient/proxy_header.h"
#include "relayclient/types.h"

namespace quorvel::relayclient {

// The publication's public address when it is an IP literal; otherwise an
// unknown address (a host name means nothing to the local server) with the
// public port.
inline ProxyEndpoint proxyDestination(const RelayOptions& options) {
  ProxyEndpoint destination{.address = {}, .port = options.PublicPort};
  if (protocol::ParseIPAddress(options.PublicHost)) destination.address = options.PublicHost;
  return destination;
}

}  // namespace quorvel::relayclient
