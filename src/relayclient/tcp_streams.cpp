// TCP forwarding: the stream table, local connects, relay-to-local writes on
// the serving loop and one reader task per stream for the local-to-relay
// direction.
#include "relayclient/tcp_streams.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "protocol/probe.h"
#include "relayclient/lookup.h"
#include "relayclient/proxy_target.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Ends a probe wait's timer: a wait on it, begun or yet to begin, is over
// at once.
void endTimer(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::min());
}
}  // namespace

// ---- table -------------------------------------------------------------------

void TCPStream::closeLocal() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  conn.shutdown(tcp::socket::shutdown_both, ignored);
  conn.close(ignored);
}

void TCPStream::closeAndRemove(const std::shared_ptr<TCPStream>& self) {
  parent->delIfSame(self);
  closeLocal();
}

void TCPStreams::add(const std::shared_ptr<TCPStream>& stream) {
  auto [it, inserted] = streams_.try_emplace(stream->key, stream);
  if (!inserted) {
    auto old = std::exchange(it->second, stream);
    old->disableCloseNotify();
    old->closeLocal();
  }
}

std::shared_ptr<TCPStream> TCPStreams::get(const TCPStreamKey& key) const {
  auto it = streams_.find(key);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<TCPStream> TCPStreams::del(const TCPStreamKey& key) {
  auto it = streams_.find(key);
  if (it == streams_.end()) return nullptr;
  auto s = std::move(it->second);
  streams_.erase(it);
  return s;
}

void TCPStreams::delIfSame(const std::shared_ptr<TCPStream>& stream) {
  auto it = streams_.find(stream->key);
  if (it != streams_.end() && it->second == stream) streams_.erase(it);
}

std::vector<std::shared_ptr<TCPStream>> TCPStreams::blockedBy(const protocol::BlockList& list) const {
  std::vector<std::shared_ptr<TCPStream>> found;
  for (const auto& [key, s] : streams_) {
    if (list.blocks(std::string_view(s->sourceAddress))) found.push_back(s);
  }
  return found;
}

void TCPStreams::closeAll() {
  auto all = std::exchange(streams_, {});
  for (auto& [key, s] : all) {
    s->disableCloseNotify();
    s->closeLocal();
  }
}

ReadBufferPool::Buffer ReadBufferPool::take() {
  if (spare_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(bufferBytes_);
  auto b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void ReadBufferPool::give(Buffer buffer) {
  if (buffer && spare_.size() < kSpare) spare_.push_back(std::move(buffer));
}

// ---- forwarding ------------------------------------------------------------

TCPForwarder::TCPForwarder(RelaySink& sink, const RelayOptions& options, NameLookup localLookup, Duration probeHold)
    : sink_(sink),
      options_(options),
      localLookup_(std::move(localLookup)),
      proxyDestination_(proxyDestination(options)),
      probeHold_(probeHold > Duration::zero() ? probeHold : Duration(DefaultProbeHold)),
      buffers_(static_cast<std::size_t>(options.TCPReadBufferBytes)) {}

Task<Status> TCPForwarder::sendClose(std::uint64_t relayID, std::uint64_t streamID,
                                     protocol::StreamCloseReason reason) {
  const protocol::Payload payload =
      protocol::TCPClosePayload{relayID, streamID, std::string(protocol::WireName(reason))};
  co_return co_await sink_.writeControl(protocol::MessageType::TCPClose, payload);
}

// The reader task of one stream: local-to-relay bytes, one frame per read.
// It waits for the socket to become readable before it borrows a buffer, so
// an idle stream costs no read buffer. After a frame went out it reads again
// at once: while the local server keeps sending, the next bytes are usually
// there already and waiting for readability would only cost a reactor round.
Task<void> TCPForwarder::readLocal(std::shared_ptr<TCPStream> stream) {
  const auto key = stream->key;
  auto reason = protocol::StreamCloseReason::LocalClosed;
  bool mayHaveData = false;
  constexpr int kBurstFrames = 4;
  int burst = 0;
  for (;;) {
    error_code ec;
    if (!mayHaveData) {
      auto [wec] = co_await stream->conn.async_wait(tcp::socket::wait_read, nothrow);
      ec = wec;
    }
    std::size_t n = 0;
    ReadBufferPool::Buffer buf;
    if (!ec) {
      buf = buffers_.take();
      n = stream->conn.read_some(asio::buffer(buf.get(), buffers_.bufferBytes()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        buffers_.give(std::move(buf));
        mayHaveData = false;
        continue;
      }
    }
    // A full buffer means more is probably waiting; a short read drained the
    // socket, so the next round waits (and holds no buffer meanwhile).
    mayHaveData = n == buffers_.bufferBytes();
    // A frame often goes out without the task ever suspending: a local
    // server that keeps the socket full must not keep the serving loop and
    // the other streams waiting. A few frames a turn: each turn lets the
    // event loop look at every other socket, which is what a player's small
    // packet waits for beside a download (measured: 16 frames a turn put
    // about 1 ms on its round trip, 4 frames about 0.2 ms, the download's
    // rate unchanged).
    if (!mayHaveData) {
      burst = 0;  // the next round waits for the socket anyway
    } else if (++burst == kBurstFrames) {
      burst = 0;
      co_await asio::post(stream->conn.get_executor(), asio::use_awaitable);
    }
    if (n > 0) {
      // The local server spoke first: a player's stream, not the probe.
      if (!stream->heldForProbe.empty()) releaseHeld(*stream);
      protocol::DataFrame frame;
      frame.Version = protocol::DataFrameVersion;
      frame.Kind = protocol::DataKindTCP;
      frame.RelayID = key.relayID;
      frame.StreamID = key.streamID;
      frame.Payload = {buf.get(), n};
      if (auto sent = co_await sink_.writeData(frame); !sent) {
        // The relay connection is broken: end the whole session.
        stream->disableCloseNotify();
        stream->closeAndRemove(stream);
        sink_.emitError("tcp_data_send_failed", key.relayID, key.streamID);
        sink_.closeConnection();
        co_return;
      }
      sink_.emit({.Type = RelayEventType::TCPDataLocalToDaemon,
                  .RelayID = key.relayID,
                  .StreamID = key.streamID,
                  .Bytes = static_cast<std::int64_t>(n)});
    }
    buffers_.give(std::move(buf));
    if (ec) {
      reason = ec == asio::error::eof ? protocol::StreamCloseReason::LocalClosed
                                      : protocol::StreamCloseReason::LocalReadFailed;
      break;
    }
  }
  bool notify = stream->takeCloseNotify();
  stream->closeAndRemove(stream);
  if (stream->quiet) co_return;
  if (stream->endedAs) reason = *stream->endedAs;
  releaseHeld(*stream);
  if (notify) co_await sendClose(key.relayID, key.streamID, reason);
  sink_.emit({.Type = RelayEventType::TCPClose,
              .RelayID = key.relayID,
              .StreamID = key.streamID,
              .Reason = std::string(protocol::WireName(reason))});
}

namespace {

TCPRelayEvent openedEvent(const protocol::TCPOpenPayload& open) {
  return {.Type = RelayEventType::TCPOpen,
          .RelayID = open.RelayID,
          .StreamID = open.StreamID,
          .SourceAddress = open.SourceAddress,
          .SourcePort = open.SourcePort};
}

}  // namespace

Task<Status> TCPForwarder::open(const protocol::TCPOpenPayload& open) {
  const TCPStreamKey key{open.RelayID, open.StreamID};
  if (!probeWaits_.empty()) [[unlikely]] {
    // A new stream under the same ids replaces the waiting one.
    if (auto it = probeWaits_.find(key); it != probeWaits_.end()) {
      endTimer(*it->second.timer);
      probeWaits_.erase(it);
    }
  }
  std::string heldForProbe;
  if (const auto& gate = options_.Players) {
    // Read once per stream: the gate's lock is never taken per frame.
    if (gate->blockList()->blocks(std::string_view(open.SourceAddress))) {
      sink_.emit({.Type = RelayEventType::PlayerBlocked,
                  .RelayID = open.RelayID,
                  .StreamID = open.StreamID,
                  .Reason = "tcp",
                  .SourceAddress = open.SourceAddress,
                  .SourcePort = open.SourcePort});
      settled_.insert({open.RelayID, open.StreamID});
      co_return co_await sendClose(open.RelayID, open.StreamID, protocol::StreamCloseReason::Blocked);
    }
    if (gate->probeArmed()) heldForProbe = gate->probeNonce().value_or("");
  }
  if (heldForProbe.empty()) sink_.emit(openedEvent(open));

  auto ex = co_await asio::this_coro::executor;
  // The lookup and the connect are abandoned after DialTimeout or when the
  // session's tasks are cancelled; the serving loop waits for them either way.
  const auto deadline = std::chrono::steady_clock::now() + options_.DialTimeout;
  auto sock = std::make_shared<tcp::socket>(ex);
  bool connected = false;
  // Why the local server could not be had, for the local server check.
  std::string cause = "other";
  const StopCheck stopped = [this] { return sink_.stopReason().why(); };
  auto addresses = co_await lookupHost(localLookup_, options_.LocalHost, stopped, deadline);
  if (addresses) {
    auto timedOut = std::make_shared<bool>(false);
    auto abandon = [sock, timedOut] {
      *timedOut = true;
      error_code ignored;
      sock->close(ignored);
    };
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    timer.async_wait([abandon](const error_code& ec) {
      if (!ec) abandon();
    });
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : *addresses) endpoints.emplace_back(a, static_cast<std::uint16_t>(options_.LocalPort));
    auto [cec, ep] = co_await asio::async_connect(*sock, endpoints, nothrow);
    (void)ep;
    connected = !cec;
    timer.cancel();
    if (*timedOut || cec == asio::error::timed_out) {
      cause = "timeout";
    } else if (cec == asio::error::connection_refused) {
      cause = "connection_refused";
    }
  }
  // A connect abandoned because the session is ending is no failure.
  if (sink_.stopping()) co_return Status{};
  if (!connected || !sock->is_open()) {
    if (!heldForProbe.empty() && probeWaits_.size() < MaxProbeWaits) {
      // It may be the self-test's probe, which the local server has no part
      // in: the failure waits for the stream's first bytes.
      auto timer = std::make_shared<asio::steady_timer>(ex);
      timer->expires_after(probeHold_);
      probeWaits_.insert_or_assign(key, ProbeWait{.nonce = std::move(heldForProbe),
                                                  .sourceAddress = open.SourceAddress,
                                                  .sourcePort = open.SourcePort,
                                                  .cause = cause,
                                                  .timer = timer});
      sink_.spawn(boundProbeWait(key, std::move(timer)));
      co_return Status{};
    }
    if (!heldForProbe.empty()) sink_.emit(openedEvent(open));
    const auto reason = protocol::StreamCloseReason::LocalUnavailable;
    sink_.emit({.Type = RelayEventType::TCPError,
                .RelayID = open.RelayID,
                .StreamID = open.StreamID,
                .Reason = cause,
                .Error = std::string(protocol::WireName(reason))});
    co_return co_await sendClose(open.RelayID, open.StreamID, reason);
  }
  {
    error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
  }
  if (options_.Proxy != ProxyProtocol::Off) {
    const bool written = co_await writeProxyHeader(*sock, open);
    if (sink_.stopping()) co_return Status{};
    if (!written) {
      error_code ignored;
      sock->close(ignored);
      if (!heldForProbe.empty()) sink_.emit(openedEvent(open));
      const auto reason = protocol::StreamCloseReason::LocalWriteFailed;
      sink_.emitError(std::string(protocol::WireName(reason)), open.RelayID, open.StreamID);
      auto sent = co_await sendClose(open.RelayID, open.StreamID, reason);
      sink_.emit({.Type = RelayEventType::TCPClose,
                  .RelayID = open.RelayID,
                  .StreamID = open.StreamID,
                  .Reason = std::string(protocol::WireName(reason))});
      co_return sent;
    }
  }
  {
    // The reader polls for readability and then reads without blocking.
    error_code ignored;
    sock->non_blocking(true, ignored);
  }
  auto stream = std::make_shared<TCPStream>(key, std::move(*sock), &streams_);
  stream->sourceAddress = open.SourceAddress;
  stream->sourcePort = open.SourcePort;
  stream->heldForProbe = std::move(heldForProbe);
  streams_.add(stream);
  sink_.spawn(readLocal(stream));
  co_return Status{};
}

Task<bool> TCPForwarder::writeProxyHeader(tcp::socket& sock, const protocol::TCPOpenPayload& open) {
  const ProxyEndpoint source{.address = open.SourceAddress, .port = open.SourcePort};
  std::vector<std::uint8_t> header;
  if (options_.Proxy == ProxyProtocol::V1) {
    const std::string line = EncodeProxyV1(source, proxyDestination_);
    header.assign(line.begin(), line.end());
  } else {
    header = EncodeProxyV2(ProxyTransport::Stream, source, proxyDestination_);
  }
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(header), nothrow);
  co_return !ec && n == header.size();
}

void TCPForwarder::releaseHeld(TCPStream& stream) {
  if (stream.heldForProbe.empty()) return;
  stream.heldForProbe.clear();
  sink_.emit({.Type = RelayEventType::TCPOpen,
              .RelayID = stream.key.relayID,
              .StreamID = stream.key.streamID,
              .SourceAddress = stream.sourceAddress,
              .SourcePort = stream.sourcePort});
}

Task<Status> TCPForwarder::answerProbe(std::shared_ptr<TCPStream> stream) {
  // The local server never sees a byte of it; the stream's reader ends
  // without a word.
  stream->quiet = true;
  stream->disableCloseNotify();
  stream->closeAndRemove(stream);
  settled_.insert({stream->key.relayID, stream->key.streamID});
  co_return co_await sendProbeAnswer(stream->key, stream->heldForProbe, stream->sourceAddress, stream->sourcePort);
}

Task<Status> TCPForwarder::sendProbeAnswer(TCPStreamKey key, std::string nonce, std::string sourceAddress,
                                           std::int64_t sourcePort) {
  const std::string answer = protocol::EncodeProbeAnswer(nonce);
  protocol::DataFrame frame;
  frame.Version = protocol::DataFrameVersion;
  frame.Kind = protocol::DataKindTCP;
  frame.RelayID = key.relayID;
  frame.StreamID = key.streamID;
  frame.Payload = {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()};
  if (auto sent = co_await sink_.writeData(frame); !sent) co_return sent;
  auto closed = co_await sendClose(key.relayID, key.streamID, protocol::StreamCloseReason::LocalClosed);
  sink_.emit({.Type = RelayEventType::ProbeReceived,
              .RelayID = key.relayID,
              .StreamID = key.streamID,
              .Reason = "tcp",
              .SourceAddress = std::move(sourceAddress),
              .SourcePort = sourcePort});
  co_return closed;
}

void TCPForwarder::emitUnavailable(const TCPStreamKey& key, const ProbeWait& wait) {
  sink_.emit({.Type = RelayEventType::TCPOpen,
              .RelayID = key.relayID,
              .StreamID = key.streamID,
              .SourceAddress = wait.sourceAddress,
              .SourcePort = wait.sourcePort});
  sink_.emit({.Type = RelayEventType::TCPError,
              .RelayID = key.relayID,
              .StreamID = key.streamID,
              .Reason = wait.cause,
              .Error = std::string(protocol::WireName(protocol::StreamCloseReason::LocalUnavailable))});
}

Task<Status> TCPForwarder::failProbeWait(TCPStreamKey key) {
  auto it = probeWaits_.find(key);
  if (it == probeWaits_.end()) co_return Status{};
  const ProbeWait wait = std::move(it->second);
  probeWaits_.erase(it);
  endTimer(*wait.timer);
  emitUnavailable(key, wait);
  co_return co_await sendClose(key.relayID, key.streamID, protocol::StreamCloseReason::LocalUnavailable);
}

Task<void> TCPForwarder::boundProbeWait(TCPStreamKey key, std::shared_ptr<asio::steady_timer> timer) {
  co_await timer->async_wait(nothrow);
  if (sink_.stopping()) co_return;  // the end of serving reported it
  // Ended meanwhile (its first bytes came), or replaced by a newer stream.
  auto it = probeWaits_.find(key);
  if (it == probeWaits_.end() || it->second.timer != timer) co_return;
  // No bytes in time: a player of a game whose server speaks first.
  if (auto failed = co_await failProbeWait(key); !failed) sink_.closeConnection();
}

Task<Status> TCPForwarder::probeWaitFrame(TCPStreamKey key, const protocol::DataFrame& frame) {
  if (frame.Payload.empty()) co_return Status{};
  auto it = probeWaits_.find(key);
  const auto probe =
      protocol::ParseProbe(std::string_view(reinterpret_cast<const char*>(frame.Payload.data()), frame.Payload.size()));
  if (!probe || *probe != it->second.nonce) co_return co_await failProbeWait(key);
  ProbeWait wait = std::move(it->second);
  probeWaits_.erase(it);
  endTimer(*wait.timer);
  settled_.insert({key.relayID, key.streamID});
  co_return co_await sendProbeAnswer(key, std::move(wait.nonce), std::move(wait.sourceAddress), wait.sourcePort);
}

void TCPForwarder::closeAll() {
  streams_.closeAll();
  if (probeWaits_.empty()) return;
  // Serving ends before their first bytes: failed as their connects did,
  // but without a "tcp_close" (the connection is closing).
  auto waits = std::exchange(probeWaits_, {});
  for (const auto& [key, wait] : waits) {
    endTimer(*wait.timer);
    emitUnavailable(key, wait);
  }
}

Task<Status> TCPForwarder::closeBlocked(const protocol::BlockList& list) {
  if (!probeWaits_.empty()) {
    // A waiting stream of a blocked player is refused as at its arrival.
    std::vector<TCPStreamKey> refused;
    for (auto it = probeWaits_.begin(); it != probeWaits_.end();) {
      if (!list.blocks(std::string_view(it->second.sourceAddress))) {
        ++it;
        continue;
      }
      endTimer(*it->second.timer);
      settled_.insert({it->first.relayID, it->first.streamID});
      sink_.emit({.Type = RelayEventType::PlayerBlocked,
                  .RelayID = it->first.relayID,
                  .StreamID = it->first.streamID,
                  .Reason = "tcp",
                  .SourceAddress = it->second.sourceAddress,
                  .SourcePort = it->second.sourcePort});
      refused.push_back(it->first);
      it = probeWaits_.erase(it);
    }
    for (const auto& key : refused) {
      if (auto sent = co_await sendClose(key.relayID, key.streamID, protocol::StreamCloseReason::Blocked); !sent) {
        co_return sent;
      }
    }
  }
  for (const auto& stream : streams_.blockedBy(list)) {
    // Ended meanwhile (while an earlier close was being sent).
    if (streams_.get(stream->key) != stream) continue;
    releaseHeld(*stream);
    const bool notify = stream->takeCloseNotify();
    stream->endedAs = protocol::StreamCloseReason::Blocked;
    stream->closeAndRemove(stream);
    settled_.insert({stream->key.relayID, stream->key.streamID});
    sink_.emit({.Type = RelayEventType::PlayerBlocked,
                .RelayID = stream->key.relayID,
                .StreamID = stream->key.streamID,
                .Reason = "tcp",
                .SourceAddress = stream->sourceAddress,
                .SourcePort = stream->sourcePort});
    if (!notify) continue;
    if (auto sent = co_await sendClose(stream->key.relayID, stream->key.streamID, *stream->endedAs); !sent) {
      co_return sent;
    }
  }
  co_return Status{};
}

Task<Status> TCPForwarder::refuse(const protocol::TCPOpenPayload& open) {
  const auto reason = protocol::StreamCloseReason::TCPDisabled;
  sink_.emitError(std::string(protocol::WireName(reason)), open.RelayID, open.StreamID);
  co_return co_await sendClose(open.RelayID, open.StreamID, reason);
}

Task<Status> TCPForwarder::closeFromRelay(const protocol::TCPClosePayload& close) {
  const TCPStreamKey key{close.RelayID, close.StreamID};
  Status answered;
  if (auto stream = streams_.del(key)) {
    releaseHeld(*stream);
    stream->disableCloseNotify();
    stream->closeLocal();
  } else if (!probeWaits_.empty() && probeWaits_.contains(key)) {
    // The player left before sending a byte: it was no probe. Its failed
    // connect is reported now, and then its end, as had it come later.
    answered = co_await failProbeWait(key);
  } else if (settled_.size() > 0 && settled_.contains({key.relayID, key.streamID})) {
    co_return Status{};
  }
  sink_.emit(
      {.Type = RelayEventType::TCPClose, .RelayID = close.RelayID, .StreamID = close.StreamID, .Reason = close.Reason});
  co_return answered;
}

Task<Status> TCPForwarder::handleFrame(const protocol::DataFrame& frame) {
  auto stream = streams_.get({frame.RelayID, frame.StreamID});
  if (!stream) {
    if (!probeWaits_.empty()) [[unlikely]] {
      if (probeWaits_.contains({frame.RelayID, frame.StreamID})) {
        co_return co_await probeWaitFrame({frame.RelayID, frame.StreamID}, frame);
      }
    }
    if (settled_.size() > 0 && settled_.contains({frame.RelayID, frame.StreamID})) co_return Status{};
    const auto reason = protocol::StreamCloseReason::UnknownStream;
    sink_.emitError(std::string(protocol::WireName(reason)), frame.RelayID, frame.StreamID);
    co_return co_await sendClose(frame.RelayID, frame.StreamID, reason);
  }
  if (frame.Payload.empty()) co_return Status{};
  if (!stream->heldForProbe.empty()) [[unlikely]] {
    // The first bytes of a stream held back while the self-test is armed.
    const auto probe = protocol::ParseProbe(
        std::string_view(reinterpret_cast<const char*>(frame.Payload.data()), frame.Payload.size()));
    if (probe && *probe == stream->heldForProbe) co_return co_await answerProbe(stream);
    releaseHeld(*stream);
  }
  // No deadline: a local server that stops reading stalls the serving loop,
  // which is how back-pressure reaches the relay.
  auto [ec, n] =
      co_await asio::async_write(stream->conn, asio::buffer(frame.Payload.data(), frame.Payload.size()), nothrow);
  (void)n;
  if (ec) {
    const auto reason = protocol::StreamCloseReason::LocalWriteFailed;
    bool notify = stream->takeCloseNotify();
    stream->closeAndRemove(stream);
    sink_.emitError(std::string(protocol::WireName(reason)), frame.RelayID, frame.StreamID);
    if (notify) co_return co_await sendClose(frame.RelayID, frame.StreamID, reason);
    co_return Status{};
  }
  sink_.emit({.Type = RelayEventType::TCPDataDaemonToLocal,
              .RelayID = frame.RelayID,
              .StreamID = frame.StreamID,
              .Bytes = static_cast<std::int64_t>(frame.Payload.size())});
  co_return Status{};
}

}  // namespace quorvel::relayclient
