// The fake relay server's I/O side. All of its Beast code lives in this one
// file: instantiating the WebSocket stream is what costs build time, so no
// header of the test support pulls it in. The test-facing side of a
// connection is in fake_relay_connection.cpp, the CONNECT proxy in
// fake_connect_proxy.cpp.
//
// Threading: each server or proxy owns one I/O thread running an io_context.
// Test threads never touch Asio objects; they post commands to the I/O thread
// and wait on condition variables for what it reports. Coroutines on the I/O
// thread own the sockets; when the owner stops, the io_context is destroyed,
// which destroys every suspended coroutine and with it every socket.
#include "support/fake_relay_server.h"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "support/fake_relay_io.h"
#include "support/fake_relay_shared.h"

namespace quorvel::testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;

namespace detail {

bool postToIo(IoThread& io, std::function<void()> f) {
  return io.post(std::move(f));
}

// State shared by the FakeRelayServer and its coroutines. The coroutines hold this struct, which
// holds the IoThread, whose context holds the coroutines; that cycle is broken by the stop() in
// the server's destructor. `opts` and `port` are written before the thread starts and need no
// lock, the counters are atomic, and `mu` guards `ready`.
struct ServerCore {
  std::shared_ptr<IoThread> io = std::make_shared<IoThread>();
  FakeRelayServer::Options opts;
  std::uint16_t port = 0;
  std::atomic<int> tcpAccepted{0};
  std::atomic<int> handshakeFailures{0};

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<ConnShared>> ready;
};

namespace {

// One accepted connection, over plain TCP or TLS depending on `Next`. readLoop and writeLoop each
// hold a shared_ptr to it and so keep the socket alive; once both have returned, the weak pointer
// in ConnShared expires and further commands fail as "connection is gone".
template <typename Next>
struct ConnIo final : ConnIoBase {
  websocket::stream<Next> ws;
  std::shared_ptr<ConnShared> shared;
  std::deque<Command> queue;
  net::steady_timer wake;    // cancelled when a command arrives or on abort
  net::steady_timer resume;  // cancelled when reading resumes or on abort
  bool reading = true;
  bool aborted = false;
  bool closing = false;  // the server started the closing handshake
  // After closeFrameThen: Beast is done with this connection; the reader
  // discards raw bytes and wakes `clientAnswered` at the first of them (the
  // client's echoed close frame) or at the end of the connection.
  bool raw = false;
  bool clientAnswered = false;
  net::steady_timer answered;

  ConnIo(Next&& next, std::shared_ptr<ConnShared> s)
      : ws(std::move(next)),
        shared(std::move(s)),
        wake(ws.get_executor()),
        resume(ws.get_executor()),
        answered(ws.get_executor()) {
    // The timers serve as wake-up signals: with an expiry that never comes, a wait ends through
    // cancel(). A cancel without a waiter is lost, so the flag or queue is changed first, and both
    // loops check that state again before they wait.
    wake.expires_at(net::steady_timer::time_point::max());
    resume.expires_at(net::steady_timer::time_point::max());
  }

  void command(Command cmd) override {
    // After an abort the writer may already have returned, and a queued command would then never
    // be counted as done. Failing it here keeps flush() from waiting for it.
    if (aborted) {
      shared->finishSend("connection dropped by the server");
      return;
    }
    queue.push_back(std::move(cmd));
    wake.cancel();
  }
  void setReading(bool on) override {
    // Turning reading off doesn't cancel the read in flight, so one more message can still reach
    // the inbox. After that the reader parks on `resume`, and unread bytes pile up in the socket
    // buffers until the client's sends stall.
    reading = on;
    if (on) resume.cancel();
  }
  void abort() override {
    if (aborted) return;
    aborted = true;
    // Closes the TCP socket below TLS and WebSocket: the client gets neither a close frame nor a
    // TLS shutdown. Operations pending on the socket fail, and the two cancels wake a loop that
    // waits on a timer instead.
    beast::get_lowest_layer(ws).close();
    wake.cancel();
    resume.cancel();
  }
};

// The reader after closeFrameThen took the stream away from Beast: raw bytes
// are discarded until the connection ends.
template <typename Next>
net::awaitable<void> readRaw(std::shared_ptr<ConnIo<Next>> c) {
  std::array<char, 4096> scratch;
  error_code ec;
  while (!c->aborted) {
    std::size_t n = co_await c->ws.next_layer().async_read_some(net::buffer(scratch), onError(ec));
    // An end of the connection counts as an answer too; otherwise a client that closes without
    // echoing would hold the writer for its full waiting time.
    if (n > 0 || ec) {
      c->clientAnswered = true;
      c->answered.cancel();
    }
    if (ec) break;
  }
  c->shared->markEnded(false, 0, ec ? ec.message() : "connection dropped by the server");
}

template <typename Next>
net::awaitable<void> readLoop(std::shared_ptr<ConnIo<Next>> c) {
  beast::flat_buffer buffer;
  for (;;) {
    if (c->aborted) {
      c->shared->markEnded(false, 0, "connection dropped by the server");
      co_return;
    }
    error_code ec;
    if (!c->reading) {
      // The error code is ignored, since being cancelled is the expected way for this wait to end.
      // The loop then looks at `aborted`, `reading` and `raw` afresh.
      co_await c->resume.async_wait(onError(ec));
      continue;
    }
    if (!c->raw) co_await c->ws.async_read(buffer, onError(ec));
    // Checked before `ec`, because closeFrameThen cancels the read above and the resulting error
    // must not be reported as the end of the connection. The check before the read covers a reader
    // that was parked on `resume` when the switch came.
    if (c->raw) {
      co_await readRaw(c);
      co_return;
    }
    if (ec) {
      // During a closing handshake started here, the close operation takes
      // the client's close frame; it reports how the connection ended.
      if (c->closing && !c->aborted && ec != websocket::error::closed) co_return;
      // error::closed means that a close frame arrived from the client, and reason() then holds
      // its code. Other errors, such as a reset or an end of stream without a close frame, are
      // recorded with closeFrameReceived false and code 0.
      bool closed = ec == websocket::error::closed;
      c->shared->markEnded(closed, closed ? static_cast<std::uint16_t>(c->ws.reason().code) : 0,
                           c->aborted ? "connection dropped by the server" : ec.message());
      co_return;
    }
    WsMessage m{c->ws.got_text(), beast::buffers_to_string(buffer.data())};
    // async_read appends to the buffer, so without this the next message would begin with the
    // bytes of this one.
    buffer.consume(buffer.size());
    c->shared->pushMessage(std::move(m));
  }
}

template <typename Next>
net::awaitable<void> writeLoop(std::shared_ptr<ConnIo<Next>> c) {
  for (;;) {
    error_code ec;
    // This coroutine sends the commands one at a time, in the order they were posted. Beast allows
    // only one write to be outstanding on a stream, so sends must go through the queue rather than
    // start from command().
    if (c->queue.empty()) {
      if (c->aborted) break;
      co_await c->wake.async_wait(onError(ec));
      continue;
    }
    Command cmd = std::move(c->queue.front());
    c->queue.pop_front();
    std::string failure;
    switch (cmd.kind) {
      case kText:
      case kBinary:
        // Sets the type for the message that follows. It is set each time because the stream keeps
        // the last value, and a text after a binary would otherwise go out as binary.
        c->ws.text(cmd.kind == kText);
        co_await c->ws.async_write(net::buffer(cmd.data), onError(ec));
        break;
      case kRaw:
        // Goes below the WebSocket layer, so the bytes are sent without a frame header and a test
        // can build frames Beast would refuse to produce. With TLS they are still encrypted, since
        // the next layer is the TLS stream.
        co_await net::async_write(c->ws.next_layer(), net::buffer(cmd.data), onError(ec));
        break;
      case kPing:
        // ping_data throws when given more than its capacity. The exception would end this
        // coroutine and leave the command uncounted, so the length is turned into a send error
        // first.
        if (cmd.data.size() > websocket::ping_data::static_capacity) {
          failure = "ping payload longer than 125 bytes";
          break;
        }
        {
          websocket::ping_data payload(cmd.data.data(), cmd.data.size());
          co_await c->ws.async_ping(payload, onError(ec));
        }
        break;
      case kClose: {
        std::string_view reason(cmd.data);
        // A control frame carries at most 125 bytes and the code takes 2 of them, which leaves 123
        // for the reason. A longer one is cut, as reason_string would throw.
        reason = reason.substr(0, websocket::reason_string::static_capacity);
        websocket::close_reason why(static_cast<websocket::close_code>(cmd.code), reason);
        // Set before the close starts, so that readLoop, whose read may fail while the handshake
        // runs, leaves the report to this branch. A client that doesn't answer lets async_close
        // fail after the handshake timeout set in upgrade().
        c->closing = true;
        co_await c->ws.async_close(why, onError(ec));
        // Success means the client's close frame arrived.
        c->shared->markEnded(!ec, !ec ? static_cast<std::uint16_t>(c->ws.reason().code) : 0,
                             !ec ? "closed by the server" : ec.message());
        break;
      }
      case kDrop:
        c->abort();
        break;
      case kCloseFrameThen: {
        // Beast's reader is cancelled first (that ends Beast's use of the
        // stream), so that the client's answer never starts Beast's own
        // closing handshake on this side.
        c->raw = true;
        c->reading = true;
        c->resume.cancel();
        beast::get_lowest_layer(c->ws).cancel();
        std::string frame;
        frame.push_back(static_cast<char>(0x88));  // FIN + close, unmasked
        // The payload is at most 125 bytes, so its length fits this single byte with the mask bit
        // clear, as frames from a server must be. Code 1000 with reason "bye" gives 88 05 03 E8 62
        // 79 65: five payload bytes, two for the code and three for the text.
        frame.push_back(static_cast<char>(cmd.data.size()));
        frame += cmd.data;
        co_await net::async_write(c->ws.next_layer(), net::buffer(frame), onError(ec));
        if (ec) break;
        auto after = static_cast<FakeRelayConnection::AfterClose>(cmd.code);
        // Nothing more to do here: the TCP connection stays up after the close frame, and readRaw
        // goes on discarding input until the client leaves.
        if (after == FakeRelayConnection::AfterClose::KeepOpen) break;
        // Leave once the client reacted (echo or close), so that the close
        // frame is read before the connection ends under it.
        if (!c->clientAnswered) {
          // Gives this timer a real deadline, so a client that neither echoes nor closes delays
          // the end by five seconds at most. readRaw cancels the wait as soon as something
          // arrives.
          c->answered.expires_after(std::chrono::seconds(5));
          error_code waited;
          co_await c->answered.async_wait(onError(waited));
        }
        auto& sock = beast::get_lowest_layer(c->ws).socket();
        error_code ignored;
        if (after == FakeRelayConnection::AfterClose::Reset) {
          // Linger with a zero timeout makes close() send a reset instead of an orderly end. The
          // other branch sends a FIN. Both act on the TCP socket directly, so over TLS no
          // close_notify precedes them.
          sock.set_option(net::socket_base::linger(true, 0), ignored);
        } else {
          sock.shutdown(tcp::socket::shutdown_send, ignored);
        }
        sock.close(ignored);
        break;
      }
    }
    if (ec) failure = ec.message();
    // Reached for each command taken off the queue, whatever its outcome; an empty string counts
    // it as done without recording an error.
    c->shared->finishSend(failure);
  }
  while (!c->queue.empty()) {
    c->queue.pop_front();
    c->shared->finishSend("connection dropped by the server");
  }
}

// Reads the HTTP upgrade request on an established stream (plain or after the
// TLS handshake), accepts the WebSocket and hands the connection to the test.
template <typename Next>
net::awaitable<void> upgrade(std::shared_ptr<ServerCore> core, Next next, std::string serverName) {
  error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::get_lowest_layer(next).expires_after(std::chrono::seconds(30));
  co_await http::async_read(next, buffer, req, onError(ec));
  if (ec) {
    core->handshakeFailures++;
    co_return;
  }
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  if (!websocket::is_upgrade(req) || path != core->opts.path) {
    bool upgrade = websocket::is_upgrade(req);
    http::response<http::string_body> res{upgrade ? http::status::not_found : http::status::bad_request, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = upgrade ? "no such endpoint\n" : "websocket upgrade required\n";
    res.keep_alive(false);
    res.prepare_payload();
    core->handshakeFailures++;
    co_await http::async_write(next, res, onError(ec));
    co_return;
  }

  auto shared = std::make_shared<ConnShared>();
  shared->io = core->io;
  shared->target = target;
  shared->serverName = std::move(serverName);
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto [it, inserted] = shared->headers.emplace(name, std::string(field.value()));
    if (!inserted) it->second += ", " + std::string(field.value());
  }

  auto c = std::make_shared<ConnIo<Next>>(std::move(next), shared);
  beast::get_lowest_layer(c->ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;  // the test decides about every ping
  c->ws.set_option(timeouts);
  c->ws.auto_fragment(false);
  c->ws.control_callback([s = shared](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) s->pushPong(std::string(payload));
  });
  co_await c->ws.async_accept(req, onError(ec));
  if (ec) {
    core->handshakeFailures++;
    co_return;
  }
  shared->conn = c;
  auto ex = c->ws.get_executor();
  net::co_spawn(ex, readLoop(c), reportCoroutineFailure);
  net::co_spawn(ex, writeLoop(c), reportCoroutineFailure);
  std::lock_guard lock(core->mu);
  core->ready.push_back(std::move(shared));
  core->cv.notify_all();
}

net::awaitable<void> serveTLS(std::shared_ptr<ServerCore> core, tcp::socket socket, std::shared_ptr<ssl::context> tls) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, onError(ec));
  if (ec) {
    core->handshakeFailures++;
    co_return;
  }
  // Has to be read before the stream is moved into upgrade(). The result is null when the client
  // sent no server name, as is usual when it connects to a bare IP address; tlsServerName() then
  // returns an empty string.
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  std::string serverName = sni != nullptr ? sni : "";
  co_await upgrade(core, std::move(stream), std::move(serverName));
}

net::awaitable<void> acceptLoop(std::shared_ptr<ServerCore> core, tcp::acceptor acceptor,
                                std::shared_ptr<ssl::context> tls) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(onError(ec));
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    core->tcpAccepted++;
    auto ex = acceptor.get_executor();
    if (tls) {
      net::co_spawn(ex, serveTLS(core, std::move(socket), tls), reportCoroutineFailure);
    } else {
      net::co_spawn(ex, upgrade(core, beast::tcp_stream(std::move(socket)), std::string()), reportCoroutineFailure);
    }
  }
}

}  // namespace

tcp::acceptor listen(net::io_context& ioc, const std::string& address, int receiveBufferBytes) {
  error_code ec;
  auto ip = net::ip::make_address(address, ec);
  if (ec) throw std::runtime_error("fake relay: bad listen address " + address);
  // Port 0 lets the system pick a free port, so tests running in parallel don't collide. The
  // callers read the chosen one from local_endpoint().
  tcp::endpoint ep(ip, 0);
  tcp::acceptor acceptor(ioc);
  acceptor.open(ep.protocol(), ec);
  // Set on the listening socket, before listen, because accepted sockets inherit it and TCP
  // settles its window scaling while connecting. A small value makes a client feel back pressure
  // sooner; 0 keeps the system's default. In this chain a step is skipped once `ec` is set, so the
  // first failure is the one reported.
  if (!ec && receiveBufferBytes > 0) acceptor.set_option(net::socket_base::receive_buffer_size(receiveBufferBytes), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("fake relay: listen on " + address + ": " + ec.message());
  return acceptor;
}

}  // namespace detail

// -------------------------------------------------------------------- server

FakeRelayServer::FakeRelayServer() : FakeRelayServer(Options{}) {}

FakeRelayServer::FakeRelayServer(Options opts) : core_(std::make_shared<detail::ServerCore>()) {
  core_->opts = std::move(opts);
  std::shared_ptr<ssl::context> tls;
  if (core_->opts.tls != nullptr) {
    tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    error_code ec;
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
    if (!ec) tls->use_certificate_chain_file(core_->opts.tls->certFile(), ec);
    if (!ec) tls->use_private_key_file(core_->opts.tls->keyFile(), ssl::context::pem, ec);
    if (ec) throw std::runtime_error("fake relay: load certificate: " + ec.message());
  }
  auto acceptor = detail::listen(*core_->io->ioc, core_->opts.address, core_->opts.receiveBufferBytes);
  core_->port = acceptor.local_endpoint().port();
  net::co_spawn(*core_->io->ioc, detail::acceptLoop(core_, std::move(acceptor), tls), detail::reportCoroutineFailure);
  core_->io->start();
}

FakeRelayServer::~FakeRelayServer() {
  // Has to be explicit: the coroutines hold the core too, so releasing core_ alone would leave the
  // thread running. Connections still held by a test stay usable for messages already received,
  // while new sends fail as "server stopped".
  core_->io->stop();
}

std::string FakeRelayServer::url(const std::string& host) const {
  // An IPv6 literal needs brackets in a URL: "::1" becomes "[::1]", while "[::1]" and "localhost"
  // stay as they are. An empty host fails the first test, so front() isn't called on it.
  std::string h = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  return std::string(core_->opts.tls != nullptr ? "wss://" : "ws://") + h + ":" + std::to_string(core_->port) +
         core_->opts.path;
}

std::uint16_t FakeRelayServer::port() const {
  return core_->port;
}

std::unique_ptr<FakeRelayConnection> FakeRelayServer::accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mu);
  // Connections come in the order in which their WebSocket handshakes finished, which can differ
  // from the order of their TCP connects. Failed handshakes don't show up here, so a test waiting
  // for one gets a null pointer after the timeout.
  if (!core_->cv.wait_for(lock, timeout, [&] { return !core_->ready.empty(); })) return nullptr;
  auto shared = std::move(core_->ready.front());
  core_->ready.pop_front();
  return std::unique_ptr<FakeRelayConnection>(new FakeRelayConnection(std::move(shared)));
}

int FakeRelayServer::tcpAccepted() const {
  return core_->tcpAccepted.load();
}
int FakeRelayServer::handshakeFailures() const {
  return core_->handshakeFailures.load();
}

}  // namespace quorvel::testsupport
