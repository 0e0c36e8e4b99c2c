// WebSocket client connections over TCP or TLS: the dial (proxy, TLS), the
// opening handshake over Beast's HTTP parser, and the framing of messages
// (ws_frame.h) on the connection's own buffers.
#include "relayclient/connection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/strings.h"
#include "relayclient/connection_platform.h"
#include "relayclient/lookup.h"
#include "relayclient/proxy.h"
#include "relayclient/ws_frame.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// The most unsent data the kernel keeps of the relay connection (TCP_NOTSENT_LOWAT).
constexpr int UnsentBytesLimit = 128 * 1024;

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
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return Err::New("unexpected EOF");
  return Err::New(ec.message());
}

bool isIPAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hostPort(const std::string& host, std::uint16_t port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// The stream types: plain TCP, or TLS over TCP.
using PlainStream = tcp::socket;
using TlsStream = ssl::stream<tcp::socket>;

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

// Where a connection goes, from its URL.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string requestTarget;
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
  WsConn(asio::any_io_executor ex, Target target) requires std::is_same_v<Stream, PlainStream>
      : target_(std::move(target)), stream_(ex), readTimer_(ex), writeTimer_(ex), frameLock_(ex) {}
  WsConn(asio::any_io_executor ex, Target target, ssl::context ctx) requires std::is_same_v<Stream, TlsStream>
      : target_(std::move(target)),
        sslctx_(std::move(ctx)),
        stream_(ex, *sslctx_),
        readTimer_(ex),
        writeTimer_(ex),
        frameLock_(ex) {}

  Task<Status> dial(const Context& ctx, Duration handshakeTimeout, const NameLookup& lookup) override;

  ~WsConn() override { close(); }

  Stream& stream() { return stream_; }
  tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  // The opening handshake: the upgrade request with only the standard
  // headers, and the server's answer checked (101, the upgrade headers, the
  // accept key, no extension or subprotocol). Bytes that follow the answer
  // are kept as the start of the first frame.
  Task<Status> handshake(const std::string& hostHeader, const std::string& target) {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) co_return fail("websocket: no random key available");
    const std::string key = base64(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, hostHeader);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::sec_websocket_version, "13");
    auto [wec, wn] = co_await http::async_write(stream_, req, nothrow);
    (void)wn;
    if (wec) co_return fail("websocket: " + ioError(wec).text());
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // only the head matters; a refusal is not read further
    auto [rec, rn] = co_await http::async_read_header(stream_, buf, parser, nothrow);
    (void)rn;
    if (rec) co_return fail("websocket: " + ioError(rec).text());
    const auto& res = parser.get();
    if (res.result() != http::status::switching_protocols) {
      co_return fail("websocket: the server declined the upgrade: " + std::to_string(res.result_int()) + " " +
                     std::string(res.reason()));
    }
    // A comma-separated header holding `token`, in any case.
    auto hasToken = [&](http::field f, std::string_view token) {
      const std::string value = toLowerASCII(std::string_view(res[f].data(), res[f].size()));
      std::size_t at = 0;
      while (at <= value.size()) {
        std::size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        if (trimSpace(std::string_view(value).substr(at, comma - at)) == token) return true;
        at = comma + 1;
      }
      return false;
    };
    if (!hasToken(http::field::upgrade, "websocket")) co_return fail("websocket: bad upgrade answer: Upgrade");
    if (!hasToken(http::field::connection, "upgrade")) co_return fail("websocket: bad upgrade answer: Connection");
    if (res[http::field::sec_websocket_accept] != ws::acceptKey(key)) {
      co_return fail("websocket: bad upgrade answer: Sec-WebSocket-Accept");
    }
    if (res.count(http::field::sec_websocket_extensions) != 0 || res.count(http::field::sec_websocket_protocol) != 0) {
      co_return fail("websocket: bad upgrade answer: an extension or subprotocol nobody asked for");
    }
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      // Writes try the socket without waiting first (see writeAll).
      error_code ignored;
      stream_.non_blocking(true, ignored);
    }
    const auto rest = buf.cdata();
    reserveRead(std::max(kReadBufferBytes, rest.size()));
    std::memcpy(rbuf_.data(), rest.data(), rest.size());
    rbeg_ = 0;
    rend_ = rest.size();
    co_return Status{};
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
    if constexpr (std::is_same_v<Stream, PlainStream>) {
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

Result<Target> parseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("malformed ws or wss URL: " + u.error().message());
  Target t;
  std::string scheme = toLowerASCII(u->scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return fail("malformed ws or wss URL");
  }
  t.host = std::string(u->host());
  if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return fail("malformed ws or wss URL: missing host");
  t.port = t.tls ? 443 : 80;
  if (u->has_port()) t.port = u->port_number();
  t.requestTarget = std::string(u->encoded_path());
  if (t.requestTarget.empty()) t.requestTarget = "/";
  if (u->has_query()) t.requestTarget += "?" + std::string(u->encoded_query());
  return t;
}

// Shared between the dial and the callbacks that abandon it: which
// connection to close, and why it was closed.
struct DialGuard {
  WsConnection* conn = nullptr;
  bool handshakeTimedOut = false;
};

// Opens a tunnel through an HTTP proxy with CONNECT.
Task<Status> proxyConnect(tcp::socket& sock, const ProxyTarget& proxy, const std::string& authority) {
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.userinfo.empty()) req.set(http::field::proxy_authorization, "Basic " + base64(proxy.userinfo));
  auto [wec, wn] = co_await http::async_write(sock, req, nothrow);
  (void)wn;
  if (wec) co_return fail("proxyconnect tcp: " + wec.message());
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, nothrow);
  (void)rn;
  if (rec) co_return fail("proxyconnect tcp: " + ioError(rec).text());
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    co_return fail("proxyconnect tcp: " + std::to_string(res.result_int()) + " " + std::string(res.reason()));
  }
  if (buf.size() != 0) co_return fail("proxyconnect tcp: unexpected data after the proxy's answer");
  co_return Status{};
}

// Connects `conn` (and on failure leaves it to its owner to drop). The
// arguments live in the caller's frame for the whole dial. The dial's owner
// ends it early by closing the connection (every wait on the socket fails
// at once) and cancelling the task (the name lookup leaves).
template <typename Stream>
Task<Status> dialOn(WsConn<Stream>* conn, const asio::any_io_executor& ex, const Context& ctx, const Target& target,
                    Duration handshakeTimeout, const NameLookup& lookup) {
  auto guard = std::make_shared<DialGuard>();
  guard->conn = conn;
  struct Release {
    std::shared_ptr<DialGuard> g;
    ~Release() { g->conn = nullptr; }
  } release{guard};

  auto abandoned = [&](Err err) -> Err {
    if (auto cause = ctx.err()) return Err::WithCause(err.text() + ": " + cause->text(), *cause);
    if (guard->handshakeTimedOut) return Err::WithCause(err.text() + ": opening handshake timed out", ErrIOTimeout);
    return err;
  };

  auto proxy = proxyFor(target.tls ? "wss" : "ws", target.host, target.port);
  if (!proxy) co_return fail(proxy.error());
  std::string dialHost = *proxy ? (*proxy)->host : target.host;
  std::uint16_t dialPort = *proxy ? (*proxy)->port : target.port;
  std::string dialAddr = hostPort(dialHost, dialPort);
  if (ctx.done()) co_return fail(abandoned(Err::New("dial tcp " + dialAddr)));

  const std::optional<Clock::time_point> noDeadline;  // the context carries the dial's deadline
  const StopCheck dialEnded = [&ctx] { return ctx.err(); };
  auto addresses = co_await lookupHost(lookup, dialHost, dialEnded, noDeadline);
  if (!addresses) {
    if (ctx.done()) co_return fail(abandoned(Err::New("dial tcp " + dialAddr + ": lookup " + dialHost)));
    co_return fail("dial tcp " + dialAddr + ": lookup " + dialHost + ": " + addresses.error().text());
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : *addresses) endpoints.emplace_back(a, dialPort);
  auto [cec, ep] = co_await asio::async_connect(conn->socket(), endpoints, nothrow);
  (void)ep;
  if (cec) co_return fail(abandoned(Err::New("dial tcp " + dialAddr + ": " + cec.message())));
  {
    error_code ignored;
    conn->socket().set_option(tcp::no_delay(true), ignored);
    // The kernel keeps at most this much unsent data of the connection (a
    // write waits until it has sent the rest): the backlog of a download
    // stays in the session's write queue, where a datagram or another
    // stream's frame can go before it, instead of in megabytes of send
    // buffer that nothing can overtake.
    limitUnsentBytes(conn->socket(), UnsentBytesLimit);
  }

  // From here on the opening handshake runs under its own bound.
  asio::steady_timer watchdog(ex);
  watchdog.expires_after(handshakeTimeout);
  watchdog.async_wait([guard](const error_code& ec) {
    if (!ec && guard->conn) {
      guard->handshakeTimedOut = true;
      guard->conn->close();
    }
  });

  if (*proxy) {
    const std::string authority = hostPort(target.host, target.port);
    auto s = co_await proxyConnect(conn->socket(), **proxy, authority);
    if (!s) co_return fail(abandoned(s.error()));
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    auto& tls = conn->stream();
    if (!isIPAddress(target.host)) SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, nothrow);
    if (hec) co_return fail(abandoned(Err::New("tls: " + hec.message())));
  }

  std::uint16_t defaultPort = target.tls ? 443 : 80;
  std::string hostHeader = target.port == defaultPort
                               ? (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host)
                               : hostPort(target.host, target.port);
  auto upgraded = co_await conn->handshake(hostHeader, target.requestTarget);
  watchdog.cancel();
  if (!upgraded) co_return fail(abandoned(upgraded.error()));
  if (conn->closed()) co_return fail(abandoned(Err::New("websocket: connection closed during the handshake")));
  co_return Status{};
}

template <typename Stream>
Task<Status> WsConn<Stream>::dial(const Context& ctx, Duration handshakeTimeout, const NameLookup& lookup) {
  auto ex = stream_.get_executor();
  co_return co_await dialOn<Stream>(this, ex, ctx, target_, handshakeTimeout, lookup);
}

}  // namespace

Result<std::unique_ptr<WsConnection>> newWebSocket(asio::any_io_executor ex, const std::string& url) {
  auto target = parseTarget(url);
  if (!target) return fail(target.error());
  if (!target->tls) return std::make_unique<WsConn<PlainStream>>(ex, std::move(*target));
  ssl::context sslctx(ssl::context::tls_client);
  if (auto ec = loadTrustStore(sslctx)) return fail("tls: trust store: " + ec.message());
  return std::make_unique<WsConn<TlsStream>>(ex, std::move(*target), std::move(sslctx));
}

}  // namespace quorvel::relayclient
