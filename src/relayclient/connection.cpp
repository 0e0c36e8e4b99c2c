// WebSocket connections over TCP or TLS with Boost.Beast. This is the only
// file that instantiates the WebSocket stream (it is expensive to compile).
#include "relayclient/connection.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/strings.h"
#include "relayclient/lookup.h"
#include "relayclient/proxy.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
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

template <typename Stream>
class WsConn final : public WsConnection {
 public:
  // TLS needs its context to outlive the stream, so it is built first.
  explicit WsConn(asio::any_io_executor ex) requires std::is_same_v<Stream, PlainStream>
      : ws_(ex), readTimer_(ex), writeTimer_(ex) {
    watchControlFrames();
  }
  WsConn(asio::any_io_executor ex, ssl::context ctx) requires std::is_same_v<Stream, TlsStream>
      : sslctx_(std::move(ctx)), ws_(ex, *sslctx_), readTimer_(ex), writeTimer_(ex) {
    watchControlFrames();
  }

  ~WsConn() override {
    *alive_ = false;
    ws_.control_callback();
    close();
  }

  websocket::stream<Stream>& ws() { return ws_; }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  Task<Result<WsMessage>> read() override {
    buf_.clear();
    auto [ec, n] = co_await ws_.async_read(buf_, nothrow);
    (void)n;
    if (ec) {
      if (peerClose_) co_return fail(closeError(peerClose_->Code, peerClose_->Reason));
      if (ec == websocket::error::closed)
        co_return fail(
            closeError(ws_.reason().code, std::string(ws_.reason().reason.data(), ws_.reason().reason.size())));
      if (readTimedOut_) co_return fail(ErrIOTimeout);
      if (closed_) co_return fail(ErrConnectionClosed);
      co_return fail(ioError(ec));
    }
    WsMessage m;
    m.type = ws_.got_text() ? WsText : WsBinary;
    auto data = buf_.cdata();
    m.data = {static_cast<const std::uint8_t*>(data.data()), data.size()};
    co_return m;
  }

  Task<Status> write(bool text, const WsBuffers& data, std::optional<Clock::time_point> deadline) override {
    writing_ = deadline.has_value();
    if (deadline) {
      writeDeadline_ = *deadline;
      if (!writeTimerArmed_) armWriteTimer();
    }
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(data, nothrow);
    (void)n;
    writing_ = false;
    if (ec) {
      if (writeTimedOut_) co_return fail(ErrIOTimeout);
      if (closed_) co_return fail(ErrConnectionClosed);
      co_return fail(ioError(ec));
    }
    co_return Status{};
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

  // Masked frames are built in this buffer; Beast's default of 4 KiB splits
  // every data frame into many small socket writes.
  void useLargeWriteBuffer() { ws_.write_buffer_bytes(kWriteBufferBytes); }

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
  static constexpr std::size_t kWriteBufferBytes = 64 * 1024;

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

  // Pings go to the ping handler. A close frame from the server ends the
  // connection as soon as it arrives: Beast would echo it and then wait for
  // the server to end the TCP connection (and, over TLS, to shut TLS down).
  // A server that resets the connection instead would turn the close into a
  // plain read error and lose its code; one that keeps the connection open
  // would leave the read pending for ever and writers stalled behind Beast's
  // write lock. So the code and reason are kept here, and the socket is
  // closed right after Beast has had its chance to start the echo.
  void watchControlFrames() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        if (onPing_) onPing_();
        return;
      }
      if (kind != websocket::frame_type::close || peerClose_) return;
      const auto& why = ws_.reason();
      peerClose_ = CloseError{static_cast<int>(why.code), std::string(why.reason.data(), why.reason.size())};
      asio::post(ws_.get_executor(), [this, alive = alive_] {
        if (*alive) close();
      });
    });
  }

  std::optional<ssl::context> sslctx_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  std::uint64_t readGen_ = 0;
  Clock::time_point writeDeadline_{};
  bool writing_ = false;
  bool writeTimerArmed_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool closed_ = false;
  std::function<void()> onPing_;
  std::optional<CloseError> peerClose_;
  // Cleared by the destructor, so that a posted close never touches a
  // connection that is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string requestTarget;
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
// arguments live in the caller's frame for the whole dial.
template <typename Stream>
Task<Status> dialOn(WsConn<Stream>* conn, const asio::any_io_executor& ex, const Context& ctx, const Target& target,
                    Duration handshakeTimeout, const NameLookup& lookup) {
  auto guard = std::make_shared<DialGuard>();
  guard->conn = conn;
  // Cancellation comes from another thread: hop onto the connection's
  // executor before touching anything. (The name lookup watches the context
  // itself.)
  auto onCancel = ctx.onCancel([ex, guard] {
    asio::post(ex, [guard] {
      if (guard->conn) guard->conn->close();
    });
  });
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
  auto addresses = co_await lookupHost(lookup, dialHost, ctx, noDeadline);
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

  auto& ws = conn->ws();
  if (*proxy) {
    const std::string authority = hostPort(target.host, target.port);
    auto s = co_await proxyConnect(conn->socket(), **proxy, authority);
    if (!s) co_return fail(abandoned(s.error()));
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    auto& tls = ws.next_layer();
    if (!isIPAddress(target.host)) SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, nothrow);
    if (hec) co_return fail(abandoned(Err::New("tls: " + hec.message())));
  }

  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    // Only the standard upgrade headers: nothing that identifies the user.
    req.erase(http::field::user_agent);
  }));
  ws.read_message_max(0);  // no limit on received messages
  ws.auto_fragment(false);
  conn->useLargeWriteBuffer();
  std::uint16_t defaultPort = target.tls ? 443 : 80;
  std::string hostHeader = target.port == defaultPort
                               ? (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host)
                               : hostPort(target.host, target.port);
  auto [wec] = co_await ws.async_handshake(hostHeader, target.requestTarget, nothrow);
  watchdog.cancel();
  if (wec) co_return fail(abandoned(Err::New("websocket: " + wec.message())));
  if (conn->closed()) co_return fail(abandoned(Err::New("websocket: connection closed during the handshake")));
  co_return Status{};
}

}  // namespace

Task<Result<std::unique_ptr<WsConnection>>> dialWebSocket(asio::any_io_executor ex, Context ctx, std::string url,
                                                          Duration handshakeTimeout, NameLookup lookup) {
  auto target = parseTarget(url);
  if (!target) co_return fail(target.error());
  if (target->tls) {
    ssl::context sslctx(ssl::context::tls_client);
    error_code ec;
    sslctx.set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    if (ec) co_return fail("tls: trust store: " + ec.message());
    auto conn = std::make_unique<WsConn<TlsStream>>(ex, std::move(sslctx));
    auto dialed = co_await dialOn<TlsStream>(conn.get(), ex, ctx, *target, handshakeTimeout, lookup);
    if (!dialed) co_return fail(dialed.error());
    co_return std::unique_ptr<WsConnection>(std::move(conn));
  }
  auto conn = std::make_unique<WsConn<PlainStream>>(ex);
  auto dialed = co_await dialOn<PlainStream>(conn.get(), ex, ctx, *target, handshakeTimeout, lookup);
  if (!dialed) co_return fail(dialed.error());
  co_return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace quorvel::relayclient
