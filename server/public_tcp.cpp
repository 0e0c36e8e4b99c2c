// Data path. Public to client: one coroutine per TCP stream (PublicUDP does
// the same for the UDP socket) reads into a buffer that keeps 24 bytes in
// front for the frame header, writes the header in place and sends header and payload as one
// WebSocket message; it reads again only once that message is written, so a
// slow client stops the reading of public sockets. Client to public: the
// payload of a data frame is written straight to the public socket when it
// takes it at once; otherwise the rest waits in the stream's queue.
//
// The protocol has no flow control per stream, so the reading of the client
// never waits for one public peer: one slow peer must not stall the other
// streams, the control messages and the token renewals of its publication.
// Instead each peer is bounded on its own: while its queue holds more than
// StreamPendingLimit the relay stops reading from that peer (a peer that
// sends without reading slows itself down); a peer whose queue passes
// StreamBudget, or that accepts no byte for StreamWriteTimeout, loses its
// stream ("tcp_close" to the client); and when the queues of a publication
// together pass RelayBudget, the streams holding the most are closed.
//
// Anonymous public peers share the publication fairly: each source address
// (one /64 for IPv6) holds at most MaxStreamsPerAddress streams and
// MaxUDPSessionsPerAddress UDP sessions, all public streams of the service
// together at most MaxPublicStreams, and a stream with no byte either way
// for PublicIdleTimeout is closed. A stream counts against these until its
// queue has drained and its socket is closed.
#include "public_tcp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <string>
#include <vector>

#include "protocol/data.h"

namespace quorvel::server::detail {

using boost::system::error_code;
using net::awaitable;
using protocol::DataFrameHeaderSize;
using protocol::MessageType;
using CloseReason = protocol::StreamCloseReason;

namespace {

std::int64_t unixSeconds(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// A public stream's share of the caps: its place among the publication's
// streams from its source address, and among all public streams. Given back
// when the stream object is gone, after its queue has drained, not when the
// client is told that it ended: a stream still writing holds a descriptor.
class PublicTCP::StreamPlace {
 public:
  StreamPlace(ServiceCore& core, std::shared_ptr<SourceCounts> sources, std::string group)
      : core_(core), sources_(std::move(sources)), group_(std::move(group)) {
    core_.tcpStreams++;
  }
  ~StreamPlace() {
    sources_->give(group_);
    core_.tcpStreams--;
  }
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;

 private:
  ServiceCore& core_;
  std::shared_ptr<SourceCounts> sources_;  // shared: a stream may outlive its connection's tables
  std::string group_;
};

// Where a public TCP stream is in its life. Every change goes through
// moveTo.
enum class PublicTCP::StreamState {
  Open,    // in the table: the client knows it, bytes go both ways
  Ending,  // out of the table; its socket stays open until the bytes queued
           // for the peer are written
  Closed,  // socket closed; what was queued is off the counts (the drain,
           // if one runs, frees the queue when it wakes)
};

// One public TCP connection of a publication. Bytes from the client are
// written straight to the peer while nothing is queued; once something is,
// one drain task runs until the queue is empty (or the stream closed).
struct PublicTCP::Stream {
  Stream(std::uint64_t id, tcp::socket s, net::ip::address peer, std::unique_ptr<StreamPlace> place)
      : id(id), sock(std::move(s)), peer(peer), signal(sock.get_executor()), place(std::move(place)) {}
  std::uint64_t id;
  tcp::socket sock;
  net::ip::address peer;  // the public peer's address, for the block list
  // Bytes from the client waiting for the public peer, oldest first; the
  // front chunk is being written from `frontOffset`.
  std::deque<std::vector<std::uint8_t>> pending;
  std::size_t frontOffset = 0;
  std::size_t pendingBytes = 0;
  StreamState state = StreamState::Open;
  // While a write to the peer is under way: when it must have taken a byte.
  Clock::time_point writeDeadline = Clock::time_point::max();
  // Cancelled whenever `pending` shrinks or the stream ends; the stream's
  // reader waits on it while the peer is too far behind.
  net::steady_timer signal;
  // When a byte last went either way (for the idle bound).
  Clock::time_point lastActive = Clock::now();
  std::unique_ptr<StreamPlace> place;
};

PublicTCP::PublicTCP(ServiceCore& core, const ServiceOptions& opts, RelaySocket& client, tcp::acceptor acceptor,
                     std::uint64_t relayID, LogFields logFields, net::steady_timer& watch, std::weak_ptr<void> owner,
                     TellClosed tellClosed)
    : core_(core),
      opts_(opts),
      client_(client),
      ex_(acceptor.get_executor()),
      acceptor_(std::move(acceptor)),
      relayID_(relayID),
      logFields_(std::move(logFields)),
      watch_(watch),
      owner_(std::move(owner)),
      tellClosed_(std::move(tellClosed)),
      streamSources_(std::make_shared<SourceCounts>(opts.MaxStreamsPerAddress)) {}

PublicTCP::~PublicTCP() = default;

// ---- accepting -----------------------------------------------------------

awaitable<void> PublicTCP::run() {
  while (!closed_) {
    error_code ec;
    tcp::socket sock(ex_);
    co_await acceptor_.async_accept(sock, onError(ec));
    if (closed_) co_return;
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
      // Out of descriptors and the like: wait a little rather than spin.
      net::steady_timer pause(ex_, std::chrono::milliseconds(100));
      co_await pause.async_wait(onError(ec));
      continue;
    }
    auto from = sock.remote_endpoint(ec);
    if (!ec && blocked_ && blocked_->blocks(from.address().to_string())) {
      // Refused before the client hears of it: no tcp_open, no place taken.
      core_.metrics.blocked(BlockedProtocol::TCP);
      sock.close(ec);
      continue;
    }
    auto place = ec ? nullptr : takeStreamPlace(from);
    if (!place) {
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    sock.non_blocking(true, ec);
    auto stream = std::make_shared<Stream>(++nextStreamID_, std::move(sock), from.address(), std::move(place));
    streams_[stream->id] = stream;
    protocol::TCPOpenPayload open{relayID_, stream->id, from.address().to_string(), from.port(),
                                  unixSeconds(SystemClock::now())};
    protocol::Payload payload = open;
    auto text = protocol::EncodeControl(MessageType::TCPOpen, "", payload);
    if (!text) co_return;
    auto data = net::buffer(*text);
    ec = co_await client_.write(data, true, Lane::Urgent);
    if (ec) co_return;
    if (stream->state == StreamState::Open)
      net::co_spawn(ex_, streamReader(owner_.lock(), this, stream), reportTaskFailure);
  }
}

// A place for a new public stream from `from`, or none when a cap is
// reached: the publication's streams, its streams from that address
// (draining ones count in both), or all public streams of the service.
std::unique_ptr<PublicTCP::StreamPlace> PublicTCP::takeStreamPlace(const tcp::endpoint& from) {
  if (streams_.size() + closing_.size() >= opts_.MaxStreamsPerRelay) {
    core_.metrics.refused(StreamRefusal::PerRelay);
    return nullptr;
  }
  if (core_.tcpStreams.load() >= static_cast<int>(opts_.MaxPublicStreams)) {
    core_.metrics.refused(StreamRefusal::Global);
    if (!core_.refusingStreamsAtCap.exchange(true)) {
      core_.log("public connections refused: " + std::to_string(opts_.MaxPublicStreams) + " open (the cap)",
                logFields_);
    }
    return nullptr;
  }
  if (core_.refusingStreamsAtCap.load(std::memory_order_relaxed)) core_.refusingStreamsAtCap = false;
  std::string group = AddressGroup(from.address().to_string());
  switch (streamSources_->take(group)) {
    case SourceCounts::Taken::Yes:
      return std::make_unique<StreamPlace>(core_, streamSources_, std::move(group));
    case SourceCounts::Taken::FirstRefusal:
      core_.metrics.refused(StreamRefusal::PerAddress);
      core_.log("relay " + std::to_string(relayID_) + ": public connections from " + group +
                    " refused: " + std::to_string(opts_.MaxStreamsPerAddress) + " open",
                logFields_);
      return nullptr;
    case SourceCounts::Taken::Refused:
      core_.metrics.refused(StreamRefusal::PerAddress);
      return nullptr;
  }
  return nullptr;
}

// ---- public to client ----------------------------------------------------

awaitable<void> PublicTCP::streamReader(std::shared_ptr<void> keep, PublicTCP* self, std::shared_ptr<Stream> s) {
  (void)keep;
  co_await self->readStream(*s);
}

// Reads into a buffer that keeps room for the frame header in front, so
// that header and bytes go out as one message without a copy; reads again
// only once that message is written.
awaitable<void> PublicTCP::readStream(Stream& s) {
  const std::size_t size = opts_.TCPReadBytes;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[DataFrameHeaderSize + size]);
  error_code ec;
  for (;;) {
    // A peer this far behind in reading what it is sent is not read from
    // until it catches up (or loses its stream to the bounds).
    while (s.pendingBytes > opts_.StreamPendingLimit && s.state == StreamState::Open) {
      error_code wait;
      s.signal.expires_at(Clock::time_point::max());
      co_await s.signal.async_wait(onError(wait));
    }
    if (s.state != StreamState::Open) co_return;
    std::size_t n = co_await s.sock.async_read_some(net::buffer(buf.get() + DataFrameHeaderSize, size), onError(ec));
    if (ec || s.state != StreamState::Open) break;
    core_.metrics.tcpBytesFromPublic.add(n);
    s.lastActive = Clock::now();
    protocol::EncodeDataFrameHeader(protocol::DataKindTCP, relayID_, s.id, static_cast<std::uint32_t>(n), buf.get());
    auto frame = net::buffer(buf.get(), DataFrameHeaderSize + n);
    error_code wec = co_await client_.write(frame, false, Lane::Stream);
    if (wec) co_return;  // the connection is going; it closes the stream
  }
  if (s.state != StreamState::Open) co_return;
  const auto reason = ec == net::error::eof ? CloseReason::PublicClosed : CloseReason::PublicReadFailed;
  endStream(s, reason);
}

// ---- a stream's state ----------------------------------------------------

// A stream's one place of change: out of the table (the client told why
// when `tell` is given, and only if it knew the stream), into `closing_`
// while bytes for the peer are left, and closed. Ending a stream with an
// empty queue closes it at once. A closed stream stays closed.
void PublicTCP::moveTo(Stream& s, StreamState to, std::optional<CloseReason> tell) {
  if (s.state == StreamState::Closed || s.state == to) return;
  if (to == StreamState::Ending && s.pending.empty()) to = StreamState::Closed;
  const bool wasOpen = s.state == StreamState::Open;
  auto& table = wasOpen ? streams_ : closing_;
  auto it = table.find(s.id);
  if (it == table.end()) return;
  auto keep = it->second;  // the tables may hold its last reference
  table.erase(it);
  s.state = to;
  if (to == StreamState::Ending) {
    closing_[s.id] = keep;
  } else {
    relayPending_ -= s.pendingBytes;
    s.pendingBytes = 0;
    error_code ec;
    s.sock.shutdown(tcp::socket::shutdown_send, ec);
    s.sock.close(ec);  // aborts the drain, which frees the queue
    s.signal.cancel();
  }
  if (wasOpen && tell && !closed_) tellClosed_(s.id, *tell);
}

// Ends an open stream: the client is told why when `tell` is given; its
// socket closes once the bytes still queued for the peer are written.
void PublicTCP::endStream(Stream& s, std::optional<CloseReason> tell) {
  moveTo(s, StreamState::Ending, tell);
}

// Ends a stream whose peer broke a bound: its socket closes at once and
// what was queued for it is dropped.
void PublicTCP::cutStream(Stream& s, CloseReason reason) {
  countServerClose(reason);
  core_.log("relay " + std::to_string(relayID_) + ": public stream " + std::to_string(s.id) + " closed: " +
                std::string(protocol::WireName(reason)) + " (" + std::to_string(s.pendingBytes) + " bytes queued)",
            logFields_);
  moveTo(s, StreamState::Closed, reason);
}

// A stream closed because its peer broke a bound, for the metrics.
void PublicTCP::countServerClose(CloseReason reason) {
  StreamCloseReason r;
  switch (reason) {
    case CloseReason::PublicWriteTimeout:
      r = StreamCloseReason::WriteTimeout;
      break;
    case CloseReason::PublicBufferFull:
      r = StreamCloseReason::BufferFull;
      break;
    case CloseReason::RelayBufferFull:
      r = StreamCloseReason::RelayBufferFull;
      break;
    case CloseReason::PublicIdle:
      r = StreamCloseReason::Idle;
      break;
    case CloseReason::PublicWriteFailed:
      r = StreamCloseReason::WriteFailed;
      break;
    default:
      return;
  }
  core_.metrics.closed(r);
}

void PublicTCP::endByClient(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto s = it->second;
  endStream(*s, std::nullopt);
}

void PublicTCP::close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  acceptor_.close(ec);
  std::vector<std::shared_ptr<Stream>> all;
  for (auto* table : {&streams_, &closing_}) {
    for (auto& [_, s] : *table) all.push_back(s);
  }
  for (auto& s : all) moveTo(*s, StreamState::Closed, std::nullopt);
}

std::size_t PublicTCP::block(std::shared_ptr<const protocol::BlockList> list) {
  blocked_ = list && !list->empty() ? std::move(list) : nullptr;
  if (!blocked_ || closed_) return 0;
  std::vector<std::shared_ptr<Stream>> hit;
  for (auto* table : {&streams_, &closing_}) {
    for (auto& [_, s] : *table) {
      if (blocked_->blocks(s->peer.to_string())) hit.push_back(s);
    }
  }
  std::size_t open = 0;
  for (auto& s : hit) {
    if (s->state == StreamState::Open) ++open;
    // What was queued for a blocked peer is dropped with its socket.
    moveTo(*s, StreamState::Closed, CloseReason::Blocked);
  }
  core_.metrics.blocked(BlockedProtocol::TCP, open);
  return open;
}

// ---- client to public ----------------------------------------------------

// Never waits: what the peer does not take at once is queued, within the
// stream's and the publication's budgets.
void PublicTCP::toPublic(std::uint64_t id, std::span<const std::uint8_t> payload) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;  // ended meanwhile on this side
  auto s = it->second;
  core_.metrics.tcpBytesToPublic.add(payload.size());
  s->lastActive = Clock::now();
  if (s->pending.empty()) {
    error_code ec;
    std::size_t n = s->sock.write_some(net::buffer(payload.data(), payload.size()), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      n = 0;
      ec = {};
    }
    if (ec) {
      countServerClose(CloseReason::PublicWriteFailed);
      endStream(*s, CloseReason::PublicWriteFailed);
      return;
    }
    payload = payload.subspan(n);
    if (payload.empty()) return;
  }
  // A non-empty queue has its drain running already.
  const bool startDrain = s->pending.empty();
  s->pending.emplace_back(payload.begin(), payload.end());
  s->pendingBytes += payload.size();
  relayPending_ += payload.size();
  if (startDrain) net::co_spawn(ex_, drain(owner_.lock(), this, s), reportTaskFailure);
  if (s->pendingBytes > opts_.StreamBudget) cutStream(*s, CloseReason::PublicBufferFull);
  while (relayPending_ > opts_.RelayBudget) {
    std::shared_ptr<Stream> fullest;
    for (auto* table : {&streams_, &closing_}) {
      for (auto& [_, t] : *table) {
        if (!fullest || t->pendingBytes > fullest->pendingBytes) fullest = t;
      }
    }
    if (!fullest || fullest->pendingBytes == 0) break;
    cutStream(*fullest, CloseReason::RelayBufferFull);
  }
}

awaitable<void> PublicTCP::drain(std::shared_ptr<void> keep, PublicTCP* self, std::shared_ptr<Stream> s) {
  (void)keep;
  co_await self->drainStream(*s);
}

// Makes the connection's timer look again when `t` is due before it.
void PublicTCP::wakeTimerFor(Clock::time_point t) {
  if (!closed_ && t < watch_.expiry()) watch_.cancel();
}

// Writes the stream's queue to its peer. Each write must take at least one
// byte within StreamWriteTimeout (the connection's timer checks).
awaitable<void> PublicTCP::drainStream(Stream& s) {
  error_code ec;
  while (!s.pending.empty() && s.state != StreamState::Closed) {
    auto& front = s.pending.front();
    auto rest = net::buffer(front.data() + s.frontOffset, front.size() - s.frontOffset);
    s.writeDeadline = Clock::now() + opts_.StreamWriteTimeout;
    wakeTimerFor(s.writeDeadline);
    std::size_t n = co_await s.sock.async_write_some(rest, onError(ec));
    s.writeDeadline = Clock::time_point::max();
    if (s.state == StreamState::Closed) break;  // cut meanwhile: its bytes are off the count already
    if (n > 0) s.lastActive = Clock::now();
    s.pendingBytes -= n;
    relayPending_ -= n;
    if (ec) break;
    s.frontOffset += n;
    if (s.frontOffset == front.size()) {
      s.pending.pop_front();
      s.frontOffset = 0;
    }
    if (s.pendingBytes <= opts_.StreamPendingLimit) s.signal.cancel();
  }
  relayPending_ -= s.pendingBytes;
  s.pendingBytes = 0;
  s.pending.clear();
  s.frontOffset = 0;
  s.signal.cancel();
  if (ec && s.state == StreamState::Open) {
    countServerClose(CloseReason::PublicWriteFailed);
    endStream(s, CloseReason::PublicWriteFailed);
  }
  // An ending stream is written out (or failed): it closes.
  if (s.state == StreamState::Ending) moveTo(s, StreamState::Closed, std::nullopt);
}

// ---- the timer's checks --------------------------------------------------

PublicTCP::Clock::time_point PublicTCP::checkDeadlines(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  std::vector<std::shared_ptr<Stream>> late;
  for (auto* table : {&streams_, &closing_}) {
    for (auto& [_, s] : *table) {
      if (s->writeDeadline <= now) {
        late.push_back(s);
      } else {
        next = std::min(next, s->writeDeadline);
      }
    }
  }
  for (auto& s : late) cutStream(*s, CloseReason::PublicWriteTimeout);
  return next;
}

void PublicTCP::closeIdle(Clock::time_point now) {
  std::vector<std::shared_ptr<Stream>> idle;
  for (auto& [_, s] : streams_) {
    if (now - s->lastActive >= opts_.PublicIdleTimeout) idle.push_back(s);
  }
  for (auto& s : idle) {
    countServerClose(CloseReason::PublicIdle);
    endStream(*s, CloseReason::PublicIdle);
  }
  if (!idle.empty()) {
    core_.log("relay " + std::to_string(relayID_) + ": " + std::to_string(idle.size()) + " idle public streams closed",
              logFields_);
  }
}

}  // namespace quorvel::server::detail
