// The HTTP CONNECT proxy for tests: it reads one CONNECT request, records its
// target, and tunnels the bytes both ways to 127.0.0.1 on the port named.
// Plain Asio (no Beast); the I/O thread and the listener are shared with the
// relay server (fake_relay_io.h).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_relay_io.h"
#include "support/fake_relay_server.h"

namespace quorvel::testsupport {
namespace detail {

// Shared by the proxy object and its coroutines. port is written before the I/O thread starts and
// needs no lock; targets is filled on that thread while tests read it, so it is guarded by mu.
struct ProxyCore {
  std::shared_ptr<IoThread> io = std::make_shared<IoThread>();
  std::uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<std::string> targets;
};

namespace {

// Owned jointly by the two pumps, so the sockets live until both directions have ended.
struct Tunnel {
  tcp::socket client;
  tcp::socket upstream;
  // Closing both sockets also cancels whatever the other pump is waiting for, so that it ends too.
  void closeBoth() {
    error_code ec;
    client.close(ec);
    upstream.close(ec);
  }
};

// Copies one direction of the tunnel. The next read starts only after the whole block is written,
// so buf is not overwritten while in use and a slow receiver slows the sender.
net::awaitable<void> pump(std::shared_ptr<Tunnel> t, bool fromClient) {
  tcp::socket& from = fromClient ? t->client : t->upstream;
  tcp::socket& to = fromClient ? t->upstream : t->client;
  std::vector<char> buf(16384);
  for (;;) {
    error_code ec;
    std::size_t n = co_await from.async_read_some(net::buffer(buf), onError(ec));
    if (ec) {
      if (ec == net::error::eof) {
        // An end of input is passed on as a half-close: a client that has finished sending can
        // still receive the rest of the answer through the other pump.
        to.shutdown(tcp::socket::shutdown_send, ec);
      } else {
        t->closeBoth();
      }
      co_return;
    }
    co_await net::async_write(to, net::buffer(buf.data(), n), onError(ec));
    if (ec) {
      t->closeBoth();
      co_return;
    }
  }
}

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadMethod =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Unlike the refusals it has no Content-Length, because the bytes after the blank line already
// belong to the tunnel.
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

net::awaitable<void> reply(tcp::socket& socket, std::string_view text) {
  error_code ec;
  co_await net::async_write(socket, net::buffer(text), onError(ec));
}

// The port of an authority "host:port" or "[v6]:port"; 0 when malformed.
std::uint16_t authorityPort(const std::string& target) {
  // The last colon is the one before the port. In "[::1]:443" it follows the bracket and gives
  // 443; in "[::1]" it lies inside the address, so the next check returns 0.
  auto colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) return 0;
  if (target.front() == '[' && target[colon - 1] != ']') return 0;
  std::uint16_t port = 0;
  const char* first = target.data() + colon + 1;
  const char* last = target.data() + target.size();
  auto [ptr, err] = std::from_chars(first, last, port);
  // The number must fill the rest of the text and fit 16 bits: "443x", "70000" and an empty port
  // all give 0.
  if (err != std::errc() || ptr != last || first == last) return 0;
  return port;
}

net::awaitable<void> proxyConnection(std::shared_ptr<ProxyCore> core, tcp::socket client) {
  error_code ec;
  std::string head;
  // n counts the bytes up to and including the blank line, but head may hold more. A request head
  // that outgrows 16384 bytes is an error, and the connection ends without an answer.
  std::size_t n = co_await net::async_read_until(client, net::dynamic_buffer(head, 16384), "\r\n\r\n", onError(ec));
  if (ec) co_return;
  std::string early = head.substr(n);  // bytes the client sent after the request
  std::string line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' ');
  // For "CONNECT host:443 HTTP/1.1" the spaces are at 7 and 16, so the target is the 8 characters
  // from position 8. With no first space, the search from npos finds nothing either.
  auto sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    co_await reply(client, kBadRequest);
    co_return;
  }
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method != "CONNECT") {
    co_await reply(client, kBadMethod);
    co_return;
  }
  {
    // The lock ends with this block, before the next co_await. The target is recorded before its
    // port is checked, so malformed ones are listed too.
    std::lock_guard lock(core->mu);
    core->targets.push_back(target);
  }
  std::uint16_t port = authorityPort(target);
  if (port == 0) {
    co_await reply(client, kBadRequest);
    co_return;
  }
  tcp::socket upstream(client.get_executor());
  // The host name is never resolved, so tests can use invented ones.
  tcp::endpoint upstreamEndpoint(net::ip::address_v4::loopback(), port);
  co_await upstream.async_connect(upstreamEndpoint, onError(ec));
  if (ec) {
    co_await reply(client, kBadGateway);
    co_return;
  }
  co_await net::async_write(client, net::buffer(kEstablished), onError(ec));
  if (ec) co_return;
  // A client may send its first tunnel bytes along with the request. They must reach the upstream
  // before the pumps start, or later bytes would overtake them.
  if (!early.empty()) {
    co_await net::async_write(upstream, net::buffer(early), onError(ec));
    if (ec) co_return;
  }
  auto t = std::make_shared<Tunnel>(Tunnel{std::move(client), std::move(upstream)});
  auto ex = t->client.get_executor();
  net::co_spawn(ex, pump(t, true), reportCoroutineFailure);
  net::co_spawn(ex, pump(t, false), reportCoroutineFailure);
}

net::awaitable<void> proxyAcceptLoop(std::shared_ptr<ProxyCore> core, tcp::acceptor acceptor) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(onError(ec));
    if (ec) {
      // An aborted accept or a closed acceptor ends the loop; other errors concern one attempt,
      // and accepting goes on.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    net::co_spawn(acceptor.get_executor(), proxyConnection(core, std::move(socket)), reportCoroutineFailure);
  }
}

}  // namespace
}  // namespace detail

// --------------------------------------------------------------------- proxy

FakeConnectProxy::FakeConnectProxy() : core_(std::make_shared<detail::ProxyCore>()) {
  // Port 0 lets the system pick a free port, which is read back before the acceptor is moved into
  // the accept loop.
  auto acceptor = detail::listen(*core_->io->ioc, "127.0.0.1", 0);
  core_->port = acceptor.local_endpoint().port();
  net::co_spawn(*core_->io->ioc, detail::proxyAcceptLoop(core_, std::move(acceptor)), detail::reportCoroutineFailure);
  core_->io->start();
}

FakeConnectProxy::~FakeConnectProxy() {
  // The accept loop holds the core as well, so releasing this object's pointer would not end it;
  // the I/O thread has to be stopped explicitly.
  core_->io->stop();
}

std::string FakeConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(core_->port);
}
std::uint16_t FakeConnectProxy::port() const {
  return core_->port;
}

std::vector<std::string> FakeConnectProxy::targets() const {
  std::lock_guard lock(core_->mu);
  return core_->targets;
}

}  // namespace quorvel::testsupport
