// The opening of a relay connection: the URL, the proxy tunnel (HTTP
// CONNECT), TLS and the WebSocket upgrade over Beast's HTTP parser.
#include "relayclient/connection_open.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <memory>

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

// The opening handshake: the upgrade request with only the standard
// headers, and the server's answer checked (101, the upgrade headers, the
// accept key, no extension or subprotocol). Bytes that follow the answer
// are kept as the start of the first frame.
template <typename Stream>
Task<Status> upgrade(Stream& stream, const std::string& hostHeader, const std::string& target,
                     std::vector<std::uint8_t>& firstBytes) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) co_return fail("websocket: no random key available");
  const std::string key = base64(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, hostHeader);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  auto [wec, wn] = co_await http::async_write(stream, req, nothrow);
  (void)wn;
  if (wec) co_return fail("websocket: " + ioError(wec).text());
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // only the head matters; a refusal is not read further
  auto [rec, rn] = co_await http::async_read_header(stream, buf, parser, nothrow);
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
  const auto rest = buf.cdata();
  const auto* first = static_cast<const std::uint8_t*>(rest.data());
  firstBytes.assign(first, first + rest.size());
  co_return Status{};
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

}  // namespace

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

// Connects `conn` (and on failure leaves it to its owner to drop). The
// arguments live in the caller's frame for the whole dial.
template <typename Stream>
Task<Status> openConnection(Stream& stream, tcp::socket& socket, WsConnection& conn, const Context& ctx,
                            const Target& target, Duration handshakeTimeout, const NameLookup& lookup,
                            std::vector<std::uint8_t>& firstBytes) {
  auto ex = stream.get_executor();
  auto guard = std::make_shared<DialGuard>();
  guard->conn = &conn;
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
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, nothrow);
  (void)ep;
  if (cec) co_return fail(abandoned(Err::New("dial tcp " + dialAddr + ": " + cec.message())));
  {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The kernel keeps at most this much unsent data of the connection (a
    // write waits until it has sent the rest): the backlog of a download
    // stays in the session's write queue, where a datagram or another
    // stream's frame can go before it, instead of in megabytes of send
    // buffer that nothing can overtake.
    limitUnsentBytes(socket, UnsentBytesLimit);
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
    auto s = co_await proxyConnect(socket, **proxy, authority);
    if (!s) co_return fail(abandoned(s.error()));
  }
  if constexpr (std::is_same_v<Stream, TlsSocket>) {
    auto& tls = stream;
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
  auto upgraded = co_await upgrade(stream, hostHeader, target.requestTarget, firstBytes);
  watchdog.cancel();
  if (!upgraded) co_return fail(abandoned(upgraded.error()));
  if (conn.closed()) co_return fail(abandoned(Err::New("websocket: connection closed during the handshake")));
  co_return Status{};
}

template Task<Status> openConnection<PlainSocket>(PlainSocket&, tcp::socket&, WsConnection&, const Context&,
                                                  const Target&, Duration, const NameLookup&,
                                                  std::vector<std::uint8_t>&);
template Task<Status> openConnection<TlsSocket>(TlsSocket&, tcp::socket&, WsConnection&, const Context&, const Target&,
                                                Duration, const NameLookup&, std::vector<std::uint8_t>&);

}  // namespace quorvel::relayclient
