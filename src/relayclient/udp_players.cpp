// UDP players: the sources "udp_open" announced, the ends of sessions as
// the players list sees them, refusing blocked players and answering the
// self-test's probe. Part of UDPForwarder (udp.cpp has the forwarding).
#include "protocol/probe.h"
#include "relayclient/udp.h"

namespace quorvel::relayclient {

using Clock = std::chrono::steady_clock;

void UDPForwarder::endSession(const std::shared_ptr<udpLocalSession>& s, std::string_view reason) {
  s->closeAndRemove(s);
  if (s->endReported) return;
  s->endReported = true;
  // A session that ends while its player goes on gets a new socket for the
  // next datagram, under the same ids and for the same player.
  if (s->source && !sink_.stopping() && reason != "blocked") sources_.put(s->key, *s->source, Clock::now());
  sink_.emit({.Type = RelayEventType::UDPSessionClose,
              .RelayID = s->key.relayID,
              .StreamID = s->key.sessionID,
              .Reason = std::string(reason)});
}

void UDPForwarder::noteSource(const protocol::UDPOpenPayload& open) {
  sources_.put({open.RelayID, open.StreamID}, UDPSource{open.SourceAddress, open.SourcePort}, Clock::now());
}

void UDPForwarder::endBlocked(const protocol::BlockList& list) {
  if (blocked_.size() > 0) {
    // Unblocked players: their sessions are announced again, as if by a
    // new "udp_open", so the next datagram is let in with its source.
    const auto now = Clock::now();
    for (auto& [key, source] : blocked_.releaseUnblocked(list)) sources_.put(key, std::move(source), now);
  }
  for (const auto& s : sessions_.blockedBy(list)) {
    blocked_.insert(s->key, *s->source);
    sink_.emit({.Type = RelayEventType::PlayerBlocked,
                .RelayID = s->key.relayID,
                .StreamID = s->key.sessionID,
                .Reason = "udp",
                .SourceAddress = s->source->address,
                .SourcePort = s->source->port});
    endSession(s, "blocked");
  }
}

void UDPForwarder::closeAll() {
  queue_.Close();
  sources_.clear();
  for (auto& [key, s] : sessions_.takeAll()) endSession(s, "session_ended");
}

Task<bool> UDPForwarder::admitNewSession(const udpSessionKey& key, std::span<const std::uint8_t> payload,
                                         const std::optional<UDPSource>& source) {
  const auto& gate = options_.Players;
  if (blocked_.contains(key)) co_return false;
  if (source) {
    const auto list = gate->blockList();
    if (list->blocks(std::string_view(source->address))) {
      blocked_.insert(key, *source);
      sink_.emit({.Type = RelayEventType::PlayerBlocked,
                  .RelayID = key.relayID,
                  .StreamID = key.sessionID,
                  .Reason = "udp",
                  .SourceAddress = source->address,
                  .SourcePort = source->port});
      co_return false;
    }
  }
  if (!gate->probeArmed()) co_return true;
  const auto nonce = gate->probeNonce();
  const auto probe =
      protocol::ParseProbe(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!nonce || !probe || *probe != *nonce) co_return true;
  // The self-test's own datagram: answered on the same ids, no local
  // session, no player.
  const std::string answer = protocol::EncodeProbeAnswer(*nonce);
  protocol::DataFrame frame;
  frame.Version = protocol::DataFrameVersion;
  frame.Kind = protocol::DataKindUDP;
  frame.RelayID = key.relayID;
  frame.StreamID = key.sessionID;
  frame.Payload = {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()};
  // A failed write is the relay connection's failure, which the serving
  // loop sees on its own.
  co_await sink_.writeData(frame);
  sink_.emit({.Type = RelayEventType::ProbeReceived,
              .RelayID = key.relayID,
              .StreamID = key.sessionID,
              .Reason = "udp",
              .SourceAddress = source ? source->address : std::string(),
              .SourcePort = source ? source->port : 0});
  co_return false;
}

}  // namespace quorvel::relayclient
