// Checks of the paths around a publication, made from this computer with
// real sockets: whether the local server is there, and whether the public
// address reaches this very publication. Both block their caller for a
// bounded time; the application runs them off its lock and never makes a
// publication wait for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"

namespace quorvel::netcheck {

// What a look at the local server found.
enum class LocalTCP {
  NotChecked,       // the mode has no TCP
  Listening,        // the connect was accepted (and closed at once, no bytes sent)
  Refused,          // nothing listens on the port
  OtherFamilyOnly,  // refused here, but the other loopback address (::1 / 127.0.0.1) accepts
  NoAnswer,         // neither accepted nor refused within the time
};
enum class LocalUDP {
  NotChecked,       // the mode has no UDP
  NoComplaint,      // an empty datagram drew no port-unreachable (UDP cannot prove more)
  Unreachable,      // the port-unreachable came back: nothing listens
  OtherFamilyOnly,  // unreachable here, but not on the other loopback address
};

struct LocalFinding {
  LocalTCP tcp = LocalTCP::NotChecked;
  LocalUDP udp = LocalUDP::NotChecked;
  // With OtherFamilyOnly: the address that answered ("::1" or "127.0.0.1").
  std::string otherAddress;
};

// Looks at host:port (host as the slot connects to it, 127.0.0.1 by
// default) for the protocols asked. TCP: one connect, closed without a
// byte. UDP: one empty datagram on a connected socket, then a wait for the
// port-unreachable. Bounded by `timeout` overall and by `ctx`.
LocalFinding probeLocalServer(const Context& ctx, const std::string& host, std::int64_t port, bool tcp, bool udp,
                              std::chrono::milliseconds timeout);

// Where the way to the public address broke.
enum class PathStage {
  None,       // it worked
  Resolve,    // the public host name did not resolve
  Connect,    // TCP: refused or unreachable
  Timeout,    // no connection, or no answer, within the time
  NoAnswer,   // connected (or sent), but the publication never answered
  WrongPeer,  // something answered that is not this publication
};

struct ProtocolOutcome {
  bool tested = false;
  bool ok = false;
  PathStage stage = PathStage::None;
  std::string detail;  // the system's error text, when there is one
};

struct Reachability {
  ProtocolOutcome tcp;
  ProtocolOutcome udp;
  bool reachable() const { return (tcp.tested || udp.tested) && (!tcp.tested || tcp.ok) && (!udp.tested || udp.ok); }
};

// Connects to the public address like a player from outside would, sends
// the probe line with `nonce` (protocol/probe.h) over TCP and/or as one UDP
// datagram (retried a few times), and waits for the publication's answer
// with the same nonce. Bounded by `timeout` per protocol and by `ctx`.
Reachability testReachability(const Context& ctx, const std::string& publicHost, std::int64_t publicPort, bool tcp,
                              bool udp, const std::string& nonce, std::chrono::milliseconds timeout);

// A fresh random nonce for the probe.
std::string newProbeNonce();

}  // namespace quorvel::netcheck
