// WebSocket client connections over TCP or TLS after the upgrade: the
// framing of messages (ws_frame.h) on the connection's own buffers, reads,
// writes in lanes, pings and deadlines. The opening (proxy, TLS, upgrade)
// is connection_open.cpp.
#include "relayclient/connection.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "relayclient/connection_open.h"
#include "relayclient/connection_platform.h"
#include "relayclient/ws_frame.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

const char* closeCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
    default:
      return nullptr;
  }
}

// A close frame without a status code reads as 1005 ("no status").
Err closeError(int code, std::string reason) {
  if (code == 0) code = 1005;
  std::string text = "websocket: close " + std::to_string(code);
  if (const char* name = closeCodeName(code)) text += std::string(" (") + name + ")";
  if (!reason.empty()) text += ": " + reason;
  return Err::WithPayload(std::move(text), CloseError{code, std::move(reason)});
}

Err ioError(const error_code& ec) {
  if (ec == asio::error::eof) return Err::New("unexpected EOF");
  return Err::New(ec.message());
}

// Random mask keys for outgoing frames, drawn from OpenSSL's generator a
// block at a time.
class MaskKeys {
 public:
  std::uint32_t next() {
    if (used_ == kKeys) refill();
    return keys_[used_++];
  }

 private:
  static constexpr std::size_t kKeys = 512;
  void refill() {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(keys_.data()), static_cast<int>(sizeof keys_)) != 1) {
      // Without the generator the keys still differ from frame to frame;
      // masking only keeps intermediaries from reading frames as requests.
      std::random_device rd;
      for (auto& k : keys_) k = rd();
    }
    used_ = 0;
  }
  std::array<std::uint32_t, kKeys> keys_{};
  std::size_t used_ = kKeys;
};

// A WebSocket client connection with its own framing (RFC 6455, no
// extensions). Messages are parsed straight out of one large read buffer:
// a read that finds a whole message there returns it without touching the
// socket or suspending, so a burst of small messages costs one socket read
// and one reactor round, not one per message. Outgoing frames are masked
// while they are copied into the write buffer, a single pass over the bytes.
template <typename Stream>
class WsConn final : public WsConnection {
 public:
  // TLS needs its context to outlive the stream, so it is built first.
  WsConn(asio::any_io_executor ex, Target target) requires std::is_same_v<Stream, PlainSocket>
      : target_(std::move(target)), stream_(ex), readTimer_(ex), writeTimer_(ex), frameLock_(ex) {}
  WsConn(asio::any_io_executor ex, Target target, ssl::context ctx) requires std::is_same_v<Stream, TlsSocket>
      : target_(std::move(target)),
        sslctx_(std::move(ctx)),
        stream_(ex, *sslctx_),
        readTimer_(ex),
        writeTimer_(ex),
        frameLock_(ex) {}

  Task<Status> dial(const Context& ctx, Duration handshakeTimeout, const NameLookup& lookup) override {
    std::vector<std::uint8_t> firstBytes;
    auto opened = co_await openConnection(stream_, socket(), *this, ctx, target_, handshakeTimeout, lookup, firstBytes);
    if (!opened) co_return opened;
    startFraming(firstBytes);
    co_return Status{};
  }

  ~WsConn() override { close(); }

  Stream& stream() { return stream_; }
  tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, PlainSocket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  Task<Result<WsMessage>> read() override {
    // A closed connection reads nothing more, not even what it had buffered.
    if (closed_) co_return fail(readError(asio::error::operation_aborted));
    // The previous message is no longer needed.
    msg_.clear();
    ws::MessageAssembly message;  // a fragmented message under way
    for (;;) {
      const auto parsed = ws::parseServerFrameHeader({rbuf_.data() + rbeg_, rend_ - rbeg_});
      if (!parsed.error.empty()) co_return fail(protocolError(parsed.error));
      std::uint64_t want = 2;  // bytes from rbeg_ needed before going on
      if (parsed.header) {
        const auto& h = *parsed.header;
        // Fragment order and the message size are judged before the payload
        // is waited for.
        if (h.opcode < ws::OpClose) {
          if (auto bad = ws::checkDataFrame(message, h); !bad.empty()) co_return fail(protocolError(bad));
        }
        want = h.headerBytes + h.length;
      } else if (rend_ - rbeg_ >= 2) {
        want = (rbuf_[rbeg_ + 1] & 0x7F) == 126 ? 4 : 10;
      }
      if (rend_ - rbeg_ < want) {
        auto more = co_await fill(want);
        if (!more) co_return fail(more.error());
        continue;
      }
      const auto h = *parsed.header;
      const std::uint8_t* payload = rbuf_.data() + rbeg_ + h.headerBytes;
      const auto length = static_cast<std::size_t>(h.length);
      rbeg_ += static_cast<std::size_t>(want);

      if (h.opcode == ws::OpPing) {
        std::array<std::uint8_t, ws::MaxControlPayload> data{};
        std::memcpy(data.data(), payload, length);
        if (onPing_) onPing_();
        auto pong = co_await writePong(data, length);
        if (!pong) co_return fail(pong.error());
        continue;
      }
      if (h.opcode == ws::OpPong) continue;
      if (h.opcode == ws::OpClose) {
        if (length == 1) co_return fail(protocolError("close frame with a one-byte payload"));
        int code = 0;
        std::string reason;
        if (length >= 2) {
          code = (payload[0] << 8) | payload[1];
          reason.assign(reinterpret_cast<const char*>(payload) + 2, length - 2);
        }
        // The connection ends as soon as the close arrives, without the
        // closing handshake: a server may reset the connection or keep it
        // open after its close frame, and neither must lose the code or
        // leave the session waiting.
        peerClose_ = CloseError{code, std::move(reason)};
        close();
        co_return fail(closeError(peerClose_->Code, peerClose_->Reason));
      }

      // A data frame: a whole message, or a piece of one.
      const int messageType = h.opcode == ws::OpContinuation ? message.opcode : h.opcode;
      ws::addDataFrame(message, h);
      if (h.fin && h.opcode != ws::OpContinuation) co_return finishMessage(messageType, {payload, length});
      msg_.insert(msg_.end(), payload, payload + length);
      if (h.fin) co_return finishMessage(messageType, {msg_.data(), msg_.size()});
    }
  }

  Task<Status> write(bool text, const WsBuffers& data, Duration timeout, WriteLane lane) override {
    co_return co_await writeBatch(text, std::span<const WsBuffers>(&data, 1), timeout, lane);
  }

  Task<Status> writeBatch(bool text, std::span<const WsBuffers> messages, Duration timeout, WriteLane lane) override {
    WriteLock::Guard held;
    if (lane == WriteLane::Urgent) {
      held = co_await frameLock_.lockUrgent();
    } else {
      held = co_await frameLock_.lock();
    }
    std::optional<Clock::time_point> deadline;
    if (timeout > Duration::zero()) deadline = Clock::now() + timeout;
    co_return co_await writeFrames(text ? ws::OpText : ws::OpBinary, messages, deadline);
  }

  void setReadDeadline(std::optional<Clock::time_point> deadline) override {
    std::uint64_t gen = ++readGen_;
    if (!deadline) {
      readTimer_.cancel();
      return;
    }
    readTimer_.expires_at(*deadline);
    readTimer_.async_wait([this, gen](const error_code& ec) {
      if (!ec && gen == readGen_) {
        readTimedOut_ = true;
        close();
      }
    });
  }

  void setPingHandler(std::function<void()> handler) override { onPing_ = std::move(handler); }

  bool messageBuffered() const override {
    const auto parsed = ws::parseServerFrameHeader({rbuf_.data() + rbeg_, rend_ - rbeg_});
    return parsed.header && rend_ - rbeg_ - parsed.header->headerBytes >= parsed.header->length;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket().close(ignored);
    readTimer_.cancel();
    writeTimer_.cancel();
  }

  bool closed() const override { return closed_; }

 private:
  static constexpr std::size_t kReadBufferBytes = 64 * 1024;
  static constexpr std::size_t kWriteBufferBytes = 64 * 1024;

  // After the upgrade: `firstBytes` (what followed the server's answer) are
  // the start of the first frame.
  void startFraming(const std::vector<std::uint8_t>& firstBytes) {
    if constexpr (std::is_same_v<Stream, PlainSocket>) {
      // Writes try the socket without waiting first (see writeAll).
      error_code ignored;
      stream_.non_blocking(true, ignored);
    }
    reserveRead(std::max(kReadBufferBytes, firstBytes.size()));
    if (!firstBytes.empty()) std::memcpy(rbuf_.data(), firstBytes.data(), firstBytes.size());
    rbeg_ = 0;
    rend_ = firstBytes.size();
  }

  Result<WsMessage> finishMessage(int type, std::span<const std::uint8_t> data) {
    if (type == ws::OpText && !ws::validUTF8(data)) return fail(protocolError("text message that is not UTF-8"));
    return WsMessage{.type = type == ws::OpText ? WsText : WsBinary, .data = data};
  }

  // Why a read failed: the server's close, the read deadline, our own close,
  // or the network's error.
  Err readError(const error_code& ec) const {
    if (peerClose_) return closeError(peerClose_->Code, peerClose_->Reason);
    if (readTimedOut_) return ErrIOTimeout;
    if (closed_) return ErrConnectionClosed;
    return ioError(ec);
  }

  // A frame the protocol does not allow: the connection is closed.
  Err protocolError(const std::string& what) {
    close();
    return Err::New("websocket: " + what);
  }

  void reserveRead(std::size_t bytes) {
    if (rbuf_.size() < bytes) rbuf_.resize(bytes);
  }

  // Reads until `want` bytes lie from rbeg_ on. The buffer grows with the
  // bytes that actually arrive, never ahead of them by more than its own
  // size, so a frame header announcing a huge length costs nothing until the
  // server really sends that much.
  Task<Status> fill(std::uint64_t want) {
    while (rend_ - rbeg_ < want) {
      if (rbeg_ == rend_ && rbuf_.size() > 4 * kReadBufferBytes) {
        // A large message is done with: its room goes back.
        std::vector<std::uint8_t>(kReadBufferBytes).swap(rbuf_);
        rbeg_ = rend_ = 0;
      }
      if (rbeg_ > 0 && (rbeg_ == rend_ || rbuf_.size() - rbeg_ < want)) {
        std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
        rend_ -= rbeg_;
        rbeg_ = 0;
      }
      if (rend_ == rbuf_.size()) {
        const std::uint64_t doubled = std::max<std::uint64_t>(rbuf_.size() * 2, kReadBufferBytes);
        const std::uint64_t size = std::min(doubled, want);
        if (size > std::numeric_limits<std::size_t>::max() / 2) co_return fail(protocolError("frame too long"));
        reserveRead(static_cast<std::size_t>(size));
      }
      auto [ec, n] =
          co_await stream_.async_read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_), nothrow);
      if (ec) co_return fail(readError(ec));
      rend_ += n;
    }
    co_return Status{};
  }

  // The answer to a ping, written whole between two other frames, with its
  // own deadline. A pong that cannot go out because the connection is closing
  // or the deadline passed is ignored (the read that follows fails anyway);
  // any other failure fails the read.
  Task<Status> writePong(const std::array<std::uint8_t, ws::MaxControlPayload>& data, std::size_t length) {
    const WsBuffers buffers{asio::buffer(data.data(), length), asio::const_buffer()};
    const std::optional<Clock::time_point> deadline = Clock::now() + relayPongWriteTimeout;
    Status result;
    {
      auto held = co_await frameLock_.lockAhead();
      result = co_await writeFrame(ws::OpPong, buffers, deadline);
    }
    if (!result && (is(result.error(), ErrIOTimeout) || is(result.error(), ErrConnectionClosed))) co_return Status{};
    co_return result;
  }

  // One whole frame; the caller holds a guard of frameLock_.
  Task<Status> writeFrame(int opcode, const WsBuffers& data, std::optional<Clock::time_point> deadline) {
    co_return co_await writeFrames(opcode, std::span<const WsBuffers>(&data, 1), deadline);
  }

  // Whole frames back to back; the caller holds a guard of frameLock_. The
  // payloads are masked into the write buffer, which goes out whenever it is
  // full and once at the end, so a burst of small frames costs one socket
  // write.
  Task<Status> writeFrames(int opcode, std::span<const WsBuffers> frames, std::optional<Clock::time_point> deadline) {
    if (closed_) co_return fail(ErrConnectionClosed);
    writing_ = deadline.has_value();
    if (deadline) {
      writeDeadline_ = *deadline;
      if (!writeTimerArmed_) armWriteTimer();
    }
    if (wbuf_.empty()) wbuf_.resize(kWriteBufferBytes);
    std::size_t used = 0;
    error_code ec;
    for (const auto& data : frames) {
      if (wbuf_.size() - used < ws::MaxClientHeaderBytes) {
        ec = co_await writeAll(used);
        used = 0;
        if (ec) break;
      }
      const std::uint64_t total = data[0].size() + data[1].size();
      const std::uint32_t key = maskKeys_.next();
      used += ws::writeClientFrameHeader(wbuf_.data() + used, true, opcode, total, key);
      std::uint64_t offset = 0;
      for (const auto& piece : data) {
        const auto* src = static_cast<const std::uint8_t*>(piece.data());
        std::size_t left = piece.size();
        while (left > 0 && !ec) {
          const std::size_t take = std::min(left, wbuf_.size() - used);
          ws::maskCopy(wbuf_.data() + used, src, take, key, offset);
          used += take;
          src += take;
          left -= take;
          offset += take;
          if (used == wbuf_.size()) {
            ec = co_await writeAll(used);
            used = 0;
          }
        }
      }
      if (ec) break;
    }
    if (!ec && used > 0) ec = co_await writeAll(used);
    writing_ = false;
    if (ec) {
      const bool timedOut = writeTimedOut_;
      const bool wasClosed = closed_;
      // Part of a frame may have gone out: nothing can follow it.
      close();
      if (timedOut) co_return fail(ErrIOTimeout);
      if (wasClosed) co_return fail(ErrConnectionClosed);
      co_return fail(ioError(ec));
    }
    co_return Status{};
  }

  // Writes the first `size` bytes of the write buffer. Over plain TCP the
  // socket does not block and is written at once; only what does not fit
  // waits for the socket (saving a round through the event loop per frame
  // while the relay keeps up).
  Task<error_code> writeAll(std::size_t size) {
    std::size_t done = 0;
    if constexpr (std::is_same_v<Stream, PlainSocket>) {
      error_code ec;
      done = stream_.write_some(asio::buffer(wbuf_.data(), size), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        done = 0;
      } else if (ec) {
        co_return ec;
      }
      if (done == size) co_return error_code{};
    }
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(wbuf_.data() + done, size - done), nothrow);
    (void)n;
    co_return ec;
  }

  // The write deadline is watched by one timer that is armed at most once per
  // time-out period, not once per message: when it fires during a write whose
  // deadline lies further ahead, it is simply armed again for that deadline.
  void armWriteTimer() {
    writeTimerArmed_ = true;
    writeTimer_.expires_at(writeDeadline_);
    writeTimer_.async_wait([this](const error_code& ec) {
      if (ec) return;  // cancelled: closed, or the connection is gone
      writeTimerArmed_ = false;
      if (!writing_) return;
      if (Clock::now() >= writeDeadline_) {
        writeTimedOut_ = true;
        close();
        return;
      }
      armWriteTimer();
    });
  }

  const Target target_;
  std::optional<ssl::context> sslctx_;
  Stream stream_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  // The one write lock of a message: whole frames, so a pong never lands
  // inside a data frame being written.
  WriteLock frameLock_;
  MaskKeys maskKeys_;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rbeg_ = 0;           // first byte not yet parsed
  std::size_t rend_ = 0;           // end of the bytes received
  std::vector<std::uint8_t> msg_;  // a fragmented message being put together
  std::vector<std::uint8_t> wbuf_;
  std::uint64_t readGen_ = 0;
  Clock::time_point writeDeadline_{};
  bool writing_ = false;
  bool writeTimerArmed_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool closed_ = false;
  std::function<void()> onPing_;
  std::optional<CloseError> peerClose_;
};

}  // namespace

Result<std::unique_ptr<WsConnection>> newWebSocket(asio::any_io_executor ex, const std::string& url) {
  auto target = parseTarget(url);
  if (!target) return fail(target.error());
  if (!target->tls) return std::make_unique<WsConn<PlainSocket>>(ex, std::move(*target));
  ssl::context sslctx(ssl::context::tls_client);
  if (auto ec = loadTrustStore(sslctx)) return fail("tls: trust store: " + ec.message());
  return std::make_unique<WsConn<TlsSocket>>(ex, std::move(*target), std::move(sslctx));
}

}  // namespace quorvel::relayclient
