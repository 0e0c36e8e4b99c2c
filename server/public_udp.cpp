#include "public_udp.h"

#include <memory>

#include "protocol/control.h"
#include "protocol/data.h"

namespace quorvel::server::detail {

using boost::system::error_code;
using net::awaitable;
using protocol::DataFrameHeaderSize;
using protocol::MessageType;

PublicUDP::PublicUDP(ServiceCore& core, const ServiceOptions& opts, RelaySocket& client, net::ip::udp::socket socket,
                     std::uint64_t relayID, LogFields logFields)
    : core_(core),
      opts_(opts),
      client_(client),
      socket_(std::move(socket)),
      relayID_(relayID),
      logFields_(std::move(logFields)),
      sources_(opts.MaxUDPSessionsPerAddress) {}

// Reads into a buffer that keeps room for the frame header in front, so
// that header and datagram go out as one message without a copy.
awaitable<void> PublicUDP::run() {
  constexpr std::size_t size = 65536;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[DataFrameHeaderSize + size]);
  net::ip::udp::endpoint from;
  while (!closed_) {
    error_code ec;
    std::size_t n =
        co_await socket_.async_receive_from(net::buffer(buf.get() + DataFrameHeaderSize, size), from, onError(ec));
    if (closed_) co_return;
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
      continue;  // a passing error of one datagram
    }
    if (n == 0) continue;
    auto now = Clock::now();
    std::uint64_t id;
    auto it = byEndpoint_.find(from);
    if (it != byEndpoint_.end()) {
      id = it->second;
      peers_[id].lastSeen = now;
    } else {
      // A peer on the block list gets no session: the client hears nothing.
      if (blocked_ && blocked_->blocks(from.address().to_string())) {
        core_.metrics.blocked(BlockedProtocol::UDP);
        continue;
      }
      // A new session, within the publication's cap and its source
      // address's share: one host cannot fill the table.
      if (peers_.size() >= opts_.MaxUDPSessionsPerRelay) {
        core_.metrics.refused(UDPRefusal::PerRelay);
        continue;
      }
      std::string group = AddressGroup(from.address().to_string());
      auto taken = sources_.take(group);
      if (taken != SourceCounts::Taken::Yes) core_.metrics.refused(UDPRefusal::PerAddress);
      if (taken == SourceCounts::Taken::FirstRefusal) {
        core_.log("relay " + std::to_string(relayID_) + ": UDP sessions from " + group +
                      " refused: " + std::to_string(opts_.MaxUDPSessionsPerAddress) + " open",
                  logFields_);
      }
      if (taken != SourceCounts::Taken::Yes) continue;
      id = ++nextSessionID_;
      byEndpoint_[from] = id;
      peers_[id] = Peer{from, now, std::move(group)};
      core_.metrics.udpSessions.add();
      // The session's source goes first: this loop writes the session's
      // datagrams after it, in the same lane, so none overtakes it.
      protocol::Payload payload =
          protocol::UDPOpenPayload{relayID_, id, from.address().to_string(), static_cast<std::int64_t>(from.port())};
      auto text = protocol::EncodeControl(MessageType::UDPOpen, "", payload);
      if (!text) co_return;
      ec = co_await client_.write(net::buffer(*text), true, Lane::Urgent);
      if (ec || closed_) co_return;
      if (!peers_.contains(id)) continue;  // blocked meanwhile
    }
    core_.metrics.datagramsFromPublic.add();
    core_.metrics.udpBytesFromPublic.add(n);
    protocol::EncodeDataFrameHeader(protocol::DataKindUDP, relayID_, id, static_cast<std::uint32_t>(n), buf.get());
    auto frame = net::buffer(buf.get(), DataFrameHeaderSize + n);
    ec = co_await client_.write(frame, false, Lane::Urgent);
    if (ec) co_return;
  }
}

void PublicUDP::toPublic(std::uint64_t sessionID, std::span<const std::uint8_t> payload) {
  auto it = peers_.find(sessionID);
  if (it == peers_.end() || closed_) {  // unknown or idle-expired: dropped
    core_.metrics.datagramsToPublicDropped.add();
    return;
  }
  it->second.lastSeen = Clock::now();
  error_code ec;
  // Non-blocking: a full send buffer drops the datagram, as the network would.
  socket_.send_to(net::buffer(payload.data(), payload.size()), it->second.endpoint, 0, ec);
  if (ec) {
    core_.metrics.datagramsToPublicDropped.add();
    return;
  }
  core_.metrics.datagramsToPublic.add();
  core_.metrics.udpBytesToPublic.add(payload.size());
}

PublicUDP::Peers::iterator PublicUDP::endSession(Peers::iterator it) {
  byEndpoint_.erase(it->second.endpoint);
  sources_.give(it->second.group);
  core_.metrics.udpSessions.sub();
  return peers_.erase(it);
}

void PublicUDP::sweep(Clock::time_point now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (now - it->second.lastSeen >= opts_.UDPSessionTimeout) {
      it = endSession(it);
    } else {
      ++it;
    }
  }
}

std::size_t PublicUDP::block(std::shared_ptr<const protocol::BlockList> list) {
  blocked_ = list && !list->empty() ? std::move(list) : nullptr;
  if (!blocked_ || closed_) return 0;
  std::size_t ended = 0;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (blocked_->blocks(it->second.endpoint.address().to_string())) {
      it = endSession(it);
      ++ended;
    } else {
      ++it;
    }
  }
  core_.metrics.blocked(BlockedProtocol::UDP, ended);
  return ended;
}

void PublicUDP::close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.close(ec);
  byEndpoint_.clear();
  core_.metrics.udpSessions.sub(static_cast<std::int64_t>(peers_.size()));
  peers_.clear();
}

}  // namespace quorvel::server::detail
