/*
 * Holds the relay's shared error values and completes a RelayOptions: unset fields get defaults,
 * while an unknown mode, a missing host or a bad port fails with a message.
 */
#include "relayclient/types.h"

namespace quorvel::relayclient {

const Err ErrReauthRejected = Err::New("reauth rejected");
const Err ErrReauthGraceExpired = Err::New("reauth grace expired");
const Err ErrReauthTokenUnavailable = Err::New("reauth token unavailable");
const Err ErrIOTimeout = Err::New("i/o timeout");
const Err ErrConnectionClosed = Err::New("use of closed network connection");

// Both mode tests compare exactly, case included. An empty mode is false for both, so they give a
// useful answer only after setDefaultsAndValidate has turned it into "tcp_only".
bool relayUsesTCP(const std::string& mode) {
  return mode == "tcp_only" || mode == "tcp_udp";
}
bool relayUsesUDP(const std::string& mode) {
  return mode == "udp_only" || mode == "tcp_udp";
}

// Works in place and stops at the first failure, so a failed call can leave the mode filled in and
// the later fields untouched.
Status RelayOptions::setDefaultsAndValidate() {
  if (ProtocolMode.empty()) ProtocolMode = "tcp_only";
  if (ProtocolMode != "tcp_only" && ProtocolMode != "udp_only" && ProtocolMode != "tcp_udp") {
    return fail("unsupported protocol mode: " + ProtocolMode);
  }
  if (LocalHost.empty()) return fail("local host is required");
  if (LocalPort < 1 || LocalPort > 65535) return fail("local port must be between 1 and 65535");
  // Zero and negative values both count as unset, so 0 cannot be used to switch a limit or timeout
  // off.
  if (TCPReadBufferBytes <= 0) TCPReadBufferBytes = DefaultTCPReadBufferBytes;
  if (UDPReadBufferBytes <= 0) UDPReadBufferBytes = DefaultUDPReadBufferBytes;
  if (UDPDatagramMaxBytes <= 0) UDPDatagramMaxBytes = DefaultUDPDatagramMaxBytes;
  if (UDPSessionTimeout <= Duration::zero()) UDPSessionTimeout = DefaultUDPSessionTimeout;
  if (UDPQueueMaxBytes <= 0) UDPQueueMaxBytes = DefaultUDPQueueMaxBytes;
  if (UDPQueueMaxAge <= Duration::zero()) UDPQueueMaxAge = DefaultUDPQueueMaxAge;
  if (DialTimeout <= Duration::zero()) DialTimeout = DefaultDialTimeout;
  if (PingReadTimeout <= Duration::zero()) PingReadTimeout = relayPingReadTimeout;
  return {};
}

}  // namespace quorvel::relayclient
