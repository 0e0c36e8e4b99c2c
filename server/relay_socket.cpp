// The relay WebSocket, plain or TLS, behind RelaySocket. The two Beast
// streams live in one variant, so that every operation is one branch and no
// virtual call.
#include "relay_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

#include "writelane/write_lock.h"

namespace quorvel::server::detail {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::awaitable;

// The most unsent data the kernel keeps of a client's WebSocket (TCP_NOTSENT_LOWAT).
constexpr int kUnsentLimit = 128 * 1024;

// Keeps the backlog where the write lock can order it: the kernel holds at
// most this much unsent data of the WebSocket (a write waits until it has
// sent the rest), so a datagram or another stream's frame queued behind a
// download waits for about this much, not for a whole autotuned send
// buffer of megabytes. Large enough that bulk transfers keep their pace.
void limitUnsentBytes(tcp::socket& sock) {
  const int bytes = kUnsentLimit;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// A client that vanished without a word (a machine switched off, a
// network gone) is noticed in about two minutes even when nothing is sent.
void setKeepAlive(tcp::socket& sock) {
  error_code ec;
  sock.set_option(net::socket_base::keep_alive(true), ec);
  const int fd = sock.native_handle();
  const int idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<TlsStream>;

tcp::socket& lowest(PlainWs& ws) { return ws.next_layer(); }
tcp::socket& lowest(TlsWs& ws) { return beast::get_lowest_layer(ws).socket(); }

}  // namespace

struct RelaySocket::Impl {
  template <class Next>
  Impl(std::in_place_type_t<websocket::stream<Next>> kind, Next next, std::shared_ptr<net::ssl::context> context)
      : tls(std::move(context)), ws(kind, std::move(next)), writeLock(lowestSocket().get_executor()) {}

  tcp::socket& lowestSocket() {
    return std::visit([](auto& w) -> tcp::socket& { return lowest(w); }, ws);
  }

  std::shared_ptr<net::ssl::context> tls;  // the certificate the connection started with
  std::variant<PlainWs, TlsWs> ws;
  WriteLock writeLock;
  beast::flat_buffer buffer;
  bool writesStopped = false;
  bool writing = false;  // a message (or ping) is being written
  Clock::time_point writeDeadline{};
  Clock::duration writeBound{};
  net::steady_timer* watch = nullptr;

  // A write starts: it must end within the bound.
  void beginWrite() {
    writing = true;
    writeDeadline = Clock::now() + writeBound;
    if (watch && writeDeadline < watch->expiry()) watch->cancel();
  }
};

RelaySocket::RelaySocket(tcp::socket socket)
    : impl_(std::make_unique<Impl>(std::in_place_type<PlainWs>, std::move(socket), nullptr)) {}

RelaySocket::RelaySocket(TlsStream stream, std::shared_ptr<net::ssl::context> context)
    : impl_(std::make_unique<Impl>(std::in_place_type<TlsWs>, std::move(stream), std::move(context))) {}

RelaySocket::~RelaySocket() = default;
RelaySocket::RelaySocket(RelaySocket&&) noexcept = default;
RelaySocket& RelaySocket::operator=(RelaySocket&&) noexcept = default;

std::optional<tcp::endpoint> RelaySocket::remoteEndpoint() const {
  error_code ec;
  auto ep = impl_->lowestSocket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

awaitable<error_code> RelaySocket::accept(http::request<http::string_body> request, std::size_t maxMessageBytes) {
  error_code ec;
  auto& sock = impl_->lowestSocket();
  sock.set_option(tcp::no_delay(true), ec);
  limitUnsentBytes(sock);
  setKeepAlive(sock);
  co_await std::visit(
      [&](auto& ws) -> awaitable<void> {
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "quorvel-server"); }));
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(5);  // opening and closing handshakes
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        ws.read_message_max(maxMessageBytes);
        ws.auto_fragment(false);
        ws.write_buffer_bytes(64 * 1024);
        co_await ws.async_accept(request, onError(ec));
      },
      impl_->ws);
  co_return ec;
}

void RelaySocket::onControlFrame(std::function<void()> handler) {
  std::visit(
      [&](auto& ws) {
        if (handler) {
          ws.control_callback([h = std::move(handler)](websocket::frame_type, beast::string_view) { h(); });
        } else {
          ws.control_callback();
        }
      },
      impl_->ws);
}

awaitable<std::size_t> RelaySocket::read(error_code& ec) {
  auto& buf = impl_->buffer;
  buf.consume(buf.size());
  if (auto* plain = std::get_if<PlainWs>(&impl_->ws)) return plain->async_read(buf, onError(ec));
  return std::get<TlsWs>(impl_->ws).async_read(buf, onError(ec));
}

ClientMessage RelaySocket::message() const {
  auto data = impl_->buffer.cdata();
  const bool text = std::visit([](const auto& ws) { return ws.got_text(); }, impl_->ws);
  return {text, {static_cast<const std::uint8_t*>(data.data()), data.size()}};
}

bool RelaySocket::closedByPeer(const error_code& ec) { return ec == websocket::error::closed; }

void RelaySocket::watchWrites(Clock::duration bound, net::steady_timer& watch) {
  impl_->writeBound = bound;
  impl_->watch = &watch;
}

std::optional<RelaySocket::Clock::time_point> RelaySocket::writeDeadline() const {
  if (!impl_->writing) return std::nullopt;
  return impl_->writeDeadline;
}

awaitable<error_code> RelaySocket::write(net::const_buffer data, bool text, Lane lane) {
  error_code ec;
  Impl& s = *impl_;
  WriteLock::Guard held;
  if (text || lane == Lane::Urgent) {
    held = co_await s.writeLock.lockUrgent();
  } else {
    held = co_await s.writeLock.lock();
  }
  if (s.writesStopped) co_return net::error::operation_aborted;
  s.beginWrite();
  if (auto* plain = std::get_if<PlainWs>(&s.ws)) {
    plain->text(text);
    co_await plain->async_write(data, onError(ec));
  } else {
    auto& tls = std::get<TlsWs>(s.ws);
    tls.text(text);
    co_await tls.async_write(data, onError(ec));
  }
  s.writing = false;
  co_return ec;
}

awaitable<void> RelaySocket::ping() {
  error_code ec;
  Impl& s = *impl_;
  auto held = co_await s.writeLock.lockUrgent();
  if (s.writesStopped) co_return;
  s.beginWrite();
  co_await std::visit([&](auto& ws) { return ws.async_ping({}, onError(ec)); }, s.ws);
  s.writing = false;
}

bool RelaySocket::isOpen() const {
  return std::visit([](const auto& ws) { return ws.is_open(); }, impl_->ws);
}

void RelaySocket::stopWrites() { impl_->writesStopped = true; }

awaitable<void> RelaySocket::goodbye(websocket::close_code code, std::string lastWords) {
  error_code ec;
  Impl& s = *impl_;
  auto held = co_await s.writeLock.lockUrgent();
  co_await std::visit(
      [&](auto& ws) -> awaitable<void> {
        if (!lastWords.empty()) {
          ws.text(true);
          auto data = net::buffer(lastWords);
          co_await ws.async_write(data, onError(ec));
        }
        if (!ec) {
          websocket::close_reason reason(code);
          co_await ws.async_close(reason, onError(ec));
        }
      },
      s.ws);
  closeNow();
}

void RelaySocket::closeNow() {
  error_code ec;
  impl_->lowestSocket().close(ec);
}

}  // namespace quorvel::server::detail
