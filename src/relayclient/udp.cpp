// UDP forwarding: the session table, the datagram queue, and the forwarder
// with its per-session reader tasks and the queue task that delivers both
// directions.
#include "relayclient/udp.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relayclient/lookup.h"
#include "relayclient/proxy_target.h"
#include "relayclient/udp_platform.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// One datagram to the local server, behind the session's PROXY header when
// it has one; the count is of the payload's bytes.
std::size_t sendToLocal(udpLocalSession& local, asio::const_buffer payload, error_code& ec) {
  if (local.proxyHeader.empty()) return sendDatagram(local.conn, payload, ec);
  return sendDatagram(local.conn, asio::buffer(local.proxyHeader), payload, ec);
}
}  // namespace

// ---- sessions ------------------------------------------------------------------

udpLocalSession::udpLocalSession(udpSessionKey key, udp::socket conn, udpLocalSessions* parent,
                                 const RelayOptions& options)
    : key(key),
      conn(std::move(conn)),
      parent(parent),
      readBufferBytes(options.UDPReadBufferBytes),
      datagramMaxBytes(options.UDPDatagramMaxBytes),
      queueMaxAge(options.UDPQueueMaxAge),
      timeout(options.UDPSessionTimeout),
      idle_(this->conn.get_executor()) {}

void udpLocalSession::touch() {
  if (timeout <= Duration::zero() || closed_) return;
  deadline_ = Clock::now() + timeout;
  // The timer is armed once and re-armed only when it fires early, so a
  // touch per datagram costs no timer operation.
  if (!idleArmed_) armIdleTimer();
}

void udpLocalSession::armIdleTimer() {
  idleArmed_ = true;
  idle_.expires_at(deadline_);
  std::weak_ptr<udpLocalSession> weak = weak_from_this();
  idle_.async_wait([weak](const error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->idleArmed_ = false;
    if (ec || self->closed_) return;
    if (Clock::now() >= self->deadline_) {
      self->timedOut_ = true;
      self->closeLocal();
      return;
    }
    self->armIdleTimer();
  });
}

void udpLocalSession::closeLocal() {
  if (closed_) return;
  closed_ = true;
  idle_.cancel();
  error_code ignored;
  conn.close(ignored);
}

void udpLocalSession::closeAndRemove(const std::shared_ptr<udpLocalSession>& self) {
  parent->remove(self);
  closeLocal();
}

std::shared_ptr<udpLocalSession> udpLocalSessions::get(const udpSessionKey& key) const {
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void udpLocalSessions::remove(const std::shared_ptr<udpLocalSession>& session) {
  auto it = sessions_.find(session->key);
  if (it != sessions_.end() && it->second == session) sessions_.erase(it);
}

std::vector<std::shared_ptr<udpLocalSession>> udpLocalSessions::blockedBy(const protocol::BlockList& list) const {
  std::vector<std::shared_ptr<udpLocalSession>> found;
  for (const auto& [key, s] : sessions_) {
    if (s->source && list.blocks(std::string_view(s->source->address))) found.push_back(s);
  }
  return found;
}

// ---- forwarder -----------------------------------------------------------------

UDPForwarder::UDPForwarder(RelaySink& sink, asio::any_io_executor ex, const RelayOptions& options,
                           NameLookup localLookup, std::function<void(std::int64_t)> queueObserver)
    : sink_(sink),
      options_(options),
      localLookup_(std::move(localLookup)),
      queueObserver_(std::move(queueObserver)),
      scratch_(udpScratchBytes(options.UDPReadBufferBytes)),
      queue_(std::move(ex), options.UDPQueueMaxBytes),
      sources_(options.UDPSessionTimeout) {}

void UDPForwarder::start() {
  sink_.spawn(runQueue());
}

void UDPForwarder::emitDrop(const udpSessionKey& key, std::size_t bytes, const std::string& reason) const {
  sink_.emit({.Type = RelayEventType::UDPDatagramDrop,
              .RelayID = key.relayID,
              .StreamID = key.sessionID,
              .Bytes = static_cast<std::int64_t>(bytes),
              .Reason = reason});
}

void UDPForwarder::emitDelivered(const udpSessionKey& key, std::size_t bytes) const {
  sink_.emit({.Type = RelayEventType::UDPDatagramDaemonToLocal,
              .RelayID = key.relayID,
              .StreamID = key.sessionID,
              .Bytes = static_cast<std::int64_t>(bytes)});
}

// The reader task of one UDP session: local-to-relay datagrams. It waits for
// a datagram and then takes every datagram waiting, each received into the
// forwarder's scratch buffer and copied into the queue at once, so a
// session holds no read buffer of its own.
Task<void> UDPForwarder::readLoop(std::shared_ptr<udpLocalSession> s) {
  const auto bufferBytes = std::min<std::size_t>(scratch_.size(), static_cast<std::size_t>(s->readBufferBytes));
  error_code ec;
  int burst = 0;
  for (;;) {
    std::size_t n = receiveDatagram(s->conn, scratch_, bufferBytes, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      burst = 0;
      n = co_await awaitDatagram(s->conn, scratch_, bufferBytes, ec);
    }
    if (ec) break;
    const auto& buf = scratch_;
    // One that did not fit the read buffer (set below the largest datagram)
    // was cut off: dropped like one over the maximum, never carried in part.
    if (n > bufferBytes || static_cast<std::int64_t>(n) > s->datagramMaxBytes) {
      emitDrop(s->key, n, "udp_datagram_too_large");
      s->touch();
      continue;
    }
    udpQueuedDatagram item;
    item.key = s->key;
    item.local = s;
    item.direction = udpLocalToDaemon;
    item.payload.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    item.enqueuedAt = Clock::now();
    s->touch();
    enqueue(std::move(item));
    // A flooding local server must not keep the session's other tasks
    // waiting (the scratch buffer is free again at this point).
    if (++burst == 64) {
      burst = 0;
      co_await asio::post(s->conn.get_executor(), asio::use_awaitable);
    }
  }
  // An idle session and a stopping serving session end quietly.
  const bool failed = !sink_.stopping() && !s->timedOut();
  if (failed) {
    // A refusal is the local port's "unreachable" answer to a datagram:
    // nothing listens there.
    sink_.emit({.Type = RelayEventType::TCPError,
                .RelayID = s->key.relayID,
                .StreamID = s->key.sessionID,
                .Reason = ec == asio::error::connection_refused ? "connection_refused" : "other",
                .Error = "local_udp_read_failed"});
  }
  endSession(s, sink_.stopping() ? "session_ended" : s->timedOut() ? "idle" : "local_udp_read_failed");
}

Task<Result<std::shared_ptr<udpLocalSession>>> UDPForwarder::sessionFor(const udpSessionKey& key,
                                                                        const std::optional<UDPSource>& source) {
  if (auto existing = sessions_.get(key)) co_return existing;

  auto ex = co_await asio::this_coro::executor;
  // The lookup is abandoned after DialTimeout or when the session ends; the
  // serving loop waits for it either way.
  const auto deadline = Clock::now() + options_.DialTimeout;
  const StopCheck stopped = [this] { return sink_.stopReason().why(); };
  auto addresses = co_await lookupHost(localLookup_, options_.LocalHost, stopped, deadline);
  if (!addresses) co_return fail("resolve local udp address: " + addresses.error().text());
  if (sink_.stopping()) co_return fail("session ended");

  udp::socket sock(ex);
  error_code ec = asio::error::host_not_found;
  for (const auto& address : *addresses) {
    const udp::endpoint endpoint(address, static_cast<std::uint16_t>(options_.LocalPort));
    error_code ignored;
    sock.close(ignored);
    sock.open(endpoint.protocol(), ec);
    if (!ec) sock.connect(endpoint, ec);
    if (!ec) break;
  }
  if (ec) {
    error_code ignored;
    sock.close(ignored);
    co_return fail("open local udp socket: " + ec.message());
  }
  {
    // The reader receives without blocking once the socket is readable.
    error_code ignored;
    sock.non_blocking(true, ignored);
  }
  prepareLocalUDPSocket(sock);

  auto session = std::make_shared<udpLocalSession>(key, std::move(sock), &sessions_, options_);
  session->touch();
  // Another producer may have opened a session for the key meanwhile: keep
  // that one, so one key never has two sockets.
  if (auto other = sessions_.get(key)) {
    session->closeLocal();
    co_return other;
  }
  session->source = source;
  // Version 1 has no form for datagrams: with it, UDP goes without a header.
  if (options_.Proxy == ProxyProtocol::V2) {
    if (source) {
      // Built once per session, sent in front of each datagram.
      session->proxyHeader = EncodeProxyV2(ProxyTransport::Datagram, {.address = source->address, .port = source->port},
                                           proxyDestination(options_));
    } else if (!sourceUnknownReported_) {
      // The local server cannot be told who this player is.
      sourceUnknownReported_ = true;
      sink_.emit({.Type = RelayEventType::UDPSourceUnknown, .RelayID = key.relayID, .StreamID = key.sessionID});
    }
  }
  sessions_.add(session);
  sink_.emit({.Type = RelayEventType::UDPSessionOpen,
              .RelayID = key.relayID,
              .StreamID = key.sessionID,
              .SourceAddress = source ? source->address : std::string(),
              .SourcePort = source ? source->port : 0});
  sink_.spawn(readLoop(session));
  co_return session;
}

// ---- queue ---------------------------------------------------------------------

udpDatagramQueue::udpDatagramQueue(asio::any_io_executor ex, std::int64_t maxBytes)
    : maxBytes_(maxBytes), cond_(std::move(ex)) {}

void udpDatagramQueue::pruneExpiredLocked(Clock::time_point now, Duration maxAge, std::vector<udpQueueDrop>& drops) {
  if (maxAge <= Duration::zero()) return;
  while (!items_.empty() && items_.front().enqueuedAt + maxAge <= now) {
    drops.push_back({popOldestLocked(), "udp_queue_expired"});
  }
}

udpQueuedDatagram udpDatagramQueue::popOldestLocked() {
  auto item = std::move(items_.front());
  items_.pop_front();
  bytes_ = std::max<std::int64_t>(0, bytes_ - static_cast<std::int64_t>(item.payload.size()));
  return item;
}

udpDatagramQueue::PushResult udpDatagramQueue::Push(udpQueuedDatagram item, Clock::time_point now, Duration maxAge) {
  PushResult r;
  if (closed_) return r;
  pruneExpiredLocked(now, maxAge, r.drops);
  const auto size = static_cast<std::int64_t>(item.payload.size());
  if (maxBytes_ < 1 || size > maxBytes_) return r;
  while (bytes_ + size > maxBytes_) {
    if (items_.empty()) return r;
    r.drops.push_back({popOldestLocked(), "udp_queue_full"});
  }
  items_.push_back(std::move(item));
  bytes_ += size;
  r.accepted = true;
  cond_.cancel();
  return r;
}

std::optional<udpQueuedDatagram> udpDatagramQueue::TryPop() {
  if (items_.empty()) return std::nullopt;
  return popOldestLocked();
}

Task<std::optional<udpQueuedDatagram>> udpDatagramQueue::Pop() {
  // The check and the wait happen without a suspension in between, and
  // producers run on the same thread, so no wake-up is lost.
  while (items_.empty()) {
    if (closed_) co_return std::nullopt;
    cond_.expires_at(Clock::time_point::max());
    waiting_ = true;
    auto [ec] = co_await cond_.async_wait(nothrow);
    waiting_ = false;
    (void)ec;
  }
  co_return popOldestLocked();
}

void udpDatagramQueue::Close() {
  closed_ = true;
  cond_.cancel();
}

// ---- forwarding ----------------------------------------------------------------

void UDPForwarder::enqueue(udpQueuedDatagram item) {
  if (sink_.stopping()) return;
  const udpSessionKey key = item.key;
  const std::size_t size = item.payload.size();
  auto r = queue_.Push(std::move(item), Clock::now(), options_.UDPQueueMaxAge);
  if (queueObserver_) queueObserver_(queue_.bytes());
  // Events are raised once the queue is consistent again.
  for (const auto& d : r.drops) emitDrop(d.item.key, d.item.payload.size(), d.reason);
  if (!r.accepted && !sink_.stopping()) emitDrop(key, size, "udp_queue_full");
}

// Nothing is queued and the queue task waits for work (queueIdle): a
// datagram for a local socket would be the very next one it delivers, so it
// may go out at once (or with the batch), without the copy into the queue
// and the wake-up of the queue task.

void UDPForwarder::enqueueToLocal(const std::shared_ptr<udpLocalSession>& local,
                                  std::span<const std::uint8_t> payload) {
  udpQueuedDatagram item;
  item.key = local->key;
  item.local = local;
  item.direction = udpDaemonToLocal;
  item.payload.assign(payload.begin(), payload.end());
  item.enqueuedAt = Clock::now();
  enqueue(std::move(item));
}

void UDPForwarder::failLocalSend(const std::shared_ptr<udpLocalSession>& local) {
  local->closeAndRemove(local);
  sink_.emitError("local_udp_write_failed", local->key.relayID, local->key.sessionID);
  endSession(local, "local_udp_write_failed");
}

// Sends one datagram at once when the queue is idle. Only a send that would
// block falls back to the queue (whose task then waits for the socket), so
// the order of delivery and the queue's bounds stay the same.
bool UDPForwarder::sendDirectWhenQueueIdle(const std::shared_ptr<udpLocalSession>& local,
                                           std::span<const std::uint8_t> payload) {
  if (!queueIdle()) return false;
  error_code ec;
  const auto n = sendToLocal(*local, asio::buffer(payload.data(), payload.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec || n < payload.size()) {
    failLocalSend(local);
    return true;
  }
  emitDelivered(local->key, n);
  return true;
}

// A datagram from the relay, checked, on its way to the local socket of its
// key: gathered into the batch, sent at once, or queued.
Task<void> UDPForwarder::deliverToLocal(const udpSessionKey& key, std::span<const std::uint8_t> payload,
                                        bool mayGather) {
  auto local = sessions_.get(key);
  if (!local) {
    // Opening a socket may suspend: what was gathered goes out first.
    if (gathering()) co_await deliverGathered();
    std::optional<UDPSource> source;
    if (sources_.size() > 0) source = sources_.take(key, Clock::now());
    if (options_.Players && !co_await admitNewSession(key, payload, source)) co_return;
    auto created = co_await sessionFor(key, source);
    if (!created) {
      // The next datagram tries again, for the same player.
      if (source && !sink_.stopping()) sources_.put(key, *source, Clock::now());
      // A resolution abandoned because the session is ending is no failure.
      if (!sink_.stopping()) sink_.emitError("local_udp_unavailable", key.relayID, key.sessionID);
      co_return;
    }
    local = std::move(*created);
  }
  local->touch();
  if (mayGather && queueIdle()) {
    batch_.add(key, payload);
    if (batch_.full()) co_await deliverGathered();
    co_return;
  }
  if (gathering()) co_await deliverGathered();
  if (sendDirectWhenQueueIdle(local, payload)) co_return;
  enqueueToLocal(local, payload);
}

void udpSendBatch::add(const udpSessionKey& key, std::span<const std::uint8_t> payload) {
  entries_.push_back({key, bytes_.size(), payload.size()});
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
}

// A local socket that would block sends the rest (of every socket) through
// the queue, in order; a failed send closes its session as a queued send
// would, and the datagrams behind it take the ordinary path (a new session
// for their key).
Task<void> UDPForwarder::deliverGathered() {
  // Taken out first: the ordinary path below must not gather again.
  udpSendBatch batch;
  std::swap(batch, batch_);
  const auto& entries = batch.entries();
  // Session by session, in the order of their first datagram: the order
  // within a session is kept, and sessions do not wait for one another.
  std::array<bool, udpSendBatch::kMaxEntries> done{};
  std::array<std::size_t, udpSendBatch::kMaxEntries> picked{};
  for (std::size_t first = 0; first < entries.size() && !sink_.stopping(); ++first) {
    if (done[first]) continue;
    const auto key = entries[first].key;
    std::size_t count = 0;
    for (std::size_t i = first; i < entries.size(); ++i) {
      if (!done[i] && entries[i].key == key) {
        picked[count++] = i;
        done[i] = true;
      }
    }
    std::size_t next = 0;  // the first of `picked` not yet handled
    bool ordinary = false;
    while (next < count && !sink_.stopping()) {
      auto local = sessions_.get(key);
      if (ordinary || !local) {
        // Behind a full socket or a failed session: the ordinary path, which
        // queues while the queue holds anything, in order.
        ordinary = true;
        co_await deliverToLocal(key, batch.payload(entries[picked[next]]), false);
        ++next;
        continue;
      }
      error_code ec;
      const std::size_t r =
          sendDatagrams(local->conn, batch, {picked.data() + next, count - next}, local->proxyHeader, ec);
      if (r > 0) {
        for (std::size_t k = 0; k < r; ++k) emitDelivered(key, entries[picked[next + k]].size);
        next += r;
        continue;  // a short count: the next call reports what stopped it
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ordinary = true;
        continue;
      }
      failLocalSend(local);
      ++next;
    }
  }
  // The buffers are kept for the next burst.
  batch.clear();
  if (batch_.empty()) std::swap(batch, batch_);
}

Task<void> UDPForwarder::handleFrame(const protocol::DataFrame& frame, bool burstGoesOn) {
  if (!frame.Payload.empty()) {
    const udpSessionKey key{frame.RelayID, frame.StreamID};
    if (static_cast<std::int64_t>(frame.Payload.size()) > options_.UDPDatagramMaxBytes) {
      emitDrop(key, frame.Payload.size(), "udp_datagram_too_large");
    } else {
      co_await deliverToLocal(key, frame.Payload, true);
    }
  }
  // Datagrams gathered from a burst of messages go out before the serving
  // loop waits for the network.
  if (!burstGoesOn && gathering()) co_await deliverGathered();
}

namespace {

// At most this many datagrams, and about this many bytes, go to the relay
// in one write: a burst leaves in a few socket writes without holding the
// connection's writer for long.
constexpr std::size_t kRelayBatchDatagrams = 64;
constexpr std::size_t kRelayBatchBytes = 60 * 1024;

bool expired(const udpQueuedDatagram& item, Duration maxAge, Clock::time_point now) {
  return maxAge > Duration::zero() && item.enqueuedAt + maxAge <= now;
}

}  // namespace

// Sends `batch` (datagrams from local sockets, in queue order) to the relay
// in one write and raises their events.
Task<void> UDPForwarder::sendToRelay(std::vector<udpQueuedDatagram>& batch) {
  std::vector<protocol::DataFrame> frames(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    frames[i].Version = protocol::DataFrameVersion;
    frames[i].Kind = protocol::DataKindUDP;
    frames[i].RelayID = batch[i].key.relayID;
    frames[i].StreamID = batch[i].key.sessionID;
    frames[i].Payload = batch[i].payload;
  }
  const std::span<const protocol::DataFrame> all(frames);
  auto sent = co_await sink_.writeDatagrams(all);
  for (auto& item : batch) {
    if (!sent) {
      // The relay connection itself is left to the serving loop.
      item.local->closeAndRemove(item.local);
      sink_.emitError("udp_data_send_failed", item.key.relayID, item.key.sessionID);
      endSession(item.local, "udp_data_send_failed");
      continue;
    }
    sink_.emit({.Type = RelayEventType::UDPDatagramLocalToDaemon,
                .RelayID = item.key.relayID,
                .StreamID = item.key.sessionID,
                .Bytes = static_cast<std::int64_t>(item.payload.size())});
  }
}

// The queue task: delivers every datagram in queue order, dropping those
// that waited too long. Datagrams for the relay that wait next to each
// other go out together, in one write of the connection.
Task<void> UDPForwarder::runQueue() {
  const Duration maxAge = options_.UDPQueueMaxAge;
  std::vector<udpQueuedDatagram> toRelay;
  for (;;) {
    auto item = co_await queue_.Pop();
    if (!item || sink_.stopping()) co_return;
    const auto key = item->key;
    const auto size = item->payload.size();
    if (expired(*item, maxAge, Clock::now())) {
      emitDrop(key, size, "udp_queue_expired");
      continue;
    }
    auto& local = item->local;
    if (item->direction == udpDaemonToLocal) {
      // The socket does not block: a send that finds room completes here,
      // only a full socket buffer waits.
      error_code ec;
      std::size_t n = sendToLocal(*local, asio::buffer(item->payload), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (local->proxyHeader.empty()) {
          auto [aec, an] = co_await local->conn.async_send(asio::buffer(item->payload), nothrow);
          ec = aec;
          n = an;
        } else {
          const std::array<asio::const_buffer, 2> both{asio::buffer(local->proxyHeader), asio::buffer(item->payload)};
          auto [aec, an] = co_await local->conn.async_send(both, nothrow);
          ec = aec;
          n = an >= local->proxyHeader.size() ? an - local->proxyHeader.size() : 0;
        }
      }
      if (ec || n < size) {
        failLocalSend(local);
        continue;
      }
      emitDelivered(key, n);
      continue;
    }
    // The datagrams for the relay waiting right behind this one go with it.
    toRelay.clear();
    std::size_t bytes = size;
    toRelay.push_back(std::move(*item));
    const auto now = Clock::now();
    while (toRelay.size() < kRelayBatchDatagrams) {
      const auto* next = queue_.Front();
      if (!next || next->direction != udpLocalToDaemon || bytes + next->payload.size() > kRelayBatchBytes) break;
      auto more = queue_.TryPop();
      if (expired(*more, maxAge, now)) {
        emitDrop(more->key, more->payload.size(), "udp_queue_expired");
        continue;
      }
      bytes += more->payload.size();
      toRelay.push_back(std::move(*more));
    }
    co_await sendToRelay(toRelay);
  }
}

}  // namespace quorvel::relayclient
