/*
 * Holds the module's shared error values, the text names of relay events, and the step that
 * completes and checks a set of relay options. Event names go through one table in both
 * directions, so printing, streaming and parsing agree on the spelling. The options step edits the
 * object in place and hands back the parsed protocol mode.
 */
#include "relayclient/types.h"

#include <ostream>

#include "base/enum_names.h"

namespace quorvel::relayclient {

const Err ErrReauthRejected = Err::New("reauth rejected");
const Err ErrReauthGraceExpired = Err::New("reauth grace expired");
const Err ErrReauthTokenUnavailable = Err::New("reauth token unavailable");
// lookupHost fails with this once its deadline has passed.
const Err ErrIOTimeout = Err::New("i/o timeout");
const Err ErrConnectionClosed = Err::New("use of closed network connection");

namespace {

// The one table of event names.
constexpr EnumNames<RelayEventType, 16> kRelayEventNames{{{
    {RelayEventType::TCPOpen, "tcp_open"},
    {RelayEventType::TCPClose, "tcp_close"},
    {RelayEventType::TCPError, "tcp_error"},
    {RelayEventType::TCPDataLocalToDaemon, "tcp_data_local_to_daemon"},
    {RelayEventType::TCPDataDaemonToLocal, "tcp_data_daemon_to_local"},
    {RelayEventType::UDPDatagramLocalToDaemon, "udp_datagram_local_to_daemon"},
    {RelayEventType::UDPDatagramDaemonToLocal, "udp_datagram_daemon_to_local"},
    {RelayEventType::UDPDatagramDrop, "udp_datagram_drop"},
    {RelayEventType::Control, "control"},
    {RelayEventType::ReauthStarted, "reauth_started"},
    {RelayEventType::Reauthenticated, "reauthenticated"},
    {RelayEventType::PlayerBlocked, "player_blocked"},
    {RelayEventType::UDPSessionOpen, "udp_session_open"},
    {RelayEventType::UDPSessionClose, "udp_session_close"},
    {RelayEventType::ProbeReceived, "probe_received"},
    {RelayEventType::UDPSourceUnknown, "udp_source_unknown"},
}}};

}  // namespace

std::string_view to_string(RelayEventType type) { return kRelayEventNames.name(type); }

std::ostream& operator<<(std::ostream& out, RelayEventType type) { return out << to_string(type); }

std::optional<RelayEventType> parseRelayEventType(std::string_view name) { return kRelayEventNames.parse(name); }

// The checks run in order and stop at the first failure, so a failed call may have filled in
// ProtocolMode but has not touched the sizes and timeouts.
Result<protocol::ProtocolMode> RelayOptions::setDefaultsAndValidate() {
  // Must come before the parse, so that an unset mode is read as TCP only.
  if (ProtocolMode.empty()) ProtocolMode = protocol::ToString(protocol::ProtocolMode::TCPOnly);
  const auto mode = protocol::ParseProtocolMode(ProtocolMode);
  if (!mode) return fail("unsupported protocol mode: " + ProtocolMode);
  if (LocalHost.empty()) return fail("local host is required");
  // The port has no default: 0 and 65536 fail, 1 and 65535 pass.
  if (LocalPort < 1 || LocalPort > 65535) return fail("local port must be between 1 and 65535");
  // From here on zero and negative values both select the default, so 0 cannot be used to mean off
  // or unlimited: a UDPSessionTimeout of -1 s becomes DefaultUDPSessionTimeout.
  if (TCPReadBufferBytes <= 0) TCPReadBufferBytes = DefaultTCPReadBufferBytes;
  if (UDPReadBufferBytes <= 0) UDPReadBufferBytes = DefaultUDPReadBufferBytes;
  if (UDPDatagramMaxBytes <= 0) UDPDatagramMaxBytes = DefaultUDPDatagramMaxBytes;
  if (UDPSessionTimeout <= Duration::zero()) UDPSessionTimeout = DefaultUDPSessionTimeout;
  if (UDPQueueMaxBytes <= 0) UDPQueueMaxBytes = DefaultUDPQueueMaxBytes;
  if (UDPQueueMaxAge <= Duration::zero()) UDPQueueMaxAge = DefaultUDPQueueMaxAge;
  if (DialTimeout <= Duration::zero()) DialTimeout = DefaultDialTimeout;
  return *mode;
}

}  // namespace quorvel::relayclient
