// The relay server and CONNECT proxy for tests. All Beast and Asio code lives
// in this one file: instantiating the WebSocket stream is what costs build
// time, so no header of the test support pulls it in.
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
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "protocol/data.h"

namespace quorvel::testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace detail {
namespace {

// Completion of a spawned coroutine: they report failures through error
// codes, so an exception here is a bug in this file; say so and go on.
void reportException(std::exception_ptr e) {
  // co_spawn calls this handler with a null pointer when the coroutine ran to its end, so there is
  // nothing to report.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "fake relay: coroutine failed: %s\n", x.what());
  }
}

}  // namespace

// One io_context with its thread. `post` is safe from any thread and turns
// into a no-op once `stop` began, so test objects that outlive their server
// never reach a destroyed io_context.
struct IoThread {
  // Guards `stopped` and, through it, the use of `ioc` by `post`. Whoever posts holds it from the
  // check to the end of net::post.
  std::mutex mu;
  bool stopped = false;
  // Held in optionals so that `stop` can destroy the context at a chosen moment, after the thread
  // has been joined, while the IoThread object itself lives on for late callers of `post`.
  std::optional<net::io_context> ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;

  IoThread() {
    // The hint 1 says that a single thread runs this context. The code relies on that: what the
    // coroutines of a connection share has no lock, and changes hands only where one of them
    // suspends.
    ioc.emplace(1);
    // Without the guard, `run` would return as soon as no work is pending, and anything posted
    // later would stay in the queue.
    work.emplace(ioc->get_executor());
  }
  ~IoThread() { stop(); }

  // Called last by the owners' constructors, after the acceptor is open and its accept loop is
  // spawned. Until then the constructing thread may use the context directly, because no second
  // thread exists.
  void start() {
    thread = std::thread([this] { ioc->run(); });
  }

  template <typename F>
  bool post(F&& f) {
    // The lock stays held across net::post, so `stop` can't get past its own locked section and
    // destroy the context between the check and the call. net::post doesn't run the function
    // inline, so posted code can take this mutex later without deadlock.
    std::lock_guard lock(mu);
    if (stopped) return false;
    net::post(*ioc, std::forward<F>(f));
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      // A second call returns at once. That is the normal case when an owner has stopped the
      // thread and the destructor follows.
      if (stopped) return;
      stopped = true;
    }
    // The order matters: stop makes `run` return despite the work guard, join ensures that no
    // handler is still executing, the guard goes before the context it refers to, and the context
    // goes last. Destroying it earlier would pull the coroutines out from under the running
    // thread.
    ioc->stop();
    // The thread isn't joinable if an owner's constructor threw before `start`, for example on a
    // listen address that doesn't parse.
    if (thread.joinable()) thread.join();
    work.reset();
    ioc.reset();  // destroys suspended coroutines and their sockets
  }
};

// Unscoped, so that the values convert to the plain int that FakeRelayConnection::post takes and
// Command stores.
enum CommandKind { kText, kBinary, kRaw, kPing, kClose, kDrop, kCloseFrameThen };

// One order from the test to a connection's writer. `data` is the message, the raw bytes, the ping
// payload or the close reason, depending on `kind`; for kCloseFrameThen it is the finished close
// payload. `code` is the close code for kClose, but carries the AfterClose choice for
// kCloseFrameThen.
struct Command {
  int kind = kText;
  std::string data;
  std::uint16_t code = 0;
};

// The I/O side of one connection; used on the I/O thread only.
struct ConnIoBase {
  virtual ~ConnIoBase() = default;
  // These calls hide whether the connection runs over TLS: ConnIo is a template over the stream
  // below the WebSocket, while ConnShared and FakeRelayConnection need one type for both.
  virtual void command(Command cmd) = 0;
  virtual void setReading(bool on) = 0;
  virtual void abort() = 0;
};

// What a connection shares between the I/O thread and the test's thread.
struct ConnShared {
  // Keeps the IoThread object alive for a connection that outlives its server, so its `post` can
  // still answer false. The reference to the connection below is weak because ConnIo owns a
  // pointer to this struct; two strong ones would keep each other alive.
  std::shared_ptr<IoThread> io;
  // Set on the I/O thread before the connection is handed to the test, never
  // changed afterwards.
  std::weak_ptr<ConnIoBase> conn;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string serverName;

  // Guards everything below it. One condition variable serves all waiters, so each change uses
  // notify_all and each waiter checks its own predicate.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> inbox;
  std::deque<std::string> pongs;
  FakeRelayConnection::Ended end;
  // `queued` counts commands issued by the test and `done` those that finished, with or without
  // success. flush() compares the two, so a path that raises `queued` must also raise `done`, or
  // flush() runs into its timeout.
  std::uint64_t queued = 0;
  std::uint64_t done = 0;
  std::string sendError;

  void pushMessage(WsMessage m) {
    std::lock_guard lock(mu);
    inbox.push_back(std::move(m));
    cv.notify_all();
  }
  void pushPong(std::string data) {
    std::lock_guard lock(mu);
    pongs.push_back(std::move(data));
    cv.notify_all();
  }
  void markEnded(bool closeFrame, std::uint16_t code, std::string error) {
    std::lock_guard lock(mu);
    // The first report wins. Reader and writer can both notice the same end, for example after a
    // close started here, and the later one must not replace the cause already recorded.
    if (end.ended) return;
    end.ended = true;
    end.closeFrameReceived = closeFrame;
    end.closeCode = code;
    end.error = std::move(error);
    cv.notify_all();
  }
  void finishSend(const std::string& error) {
    std::lock_guard lock(mu);
    ++done;
    // Keeps the first error; later ones are often just consequences of it. Nothing in this file
    // resets it, so it stays visible for the rest of the connection.
    if (!error.empty() && sendError.empty()) sendError = error;
    cv.notify_all();
  }
};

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

// The proxy's counterpart of ServerCore, with the same ownership cycle ended by stop(). `port` is
// fixed before the thread starts; `targets` grows on the I/O thread while tests read it, hence the
// mutex.
struct ProxyCore {
  std::shared_ptr<IoThread> io = std::make_shared<IoThread>();
  std::uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<std::string> targets;
};

namespace {

// Makes co_await store a failure in `ec` instead of throwing, so an ordinary disconnect doesn't
// end a coroutine through reportException.
auto onError(error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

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
  // Bounds the wait for the request, so a client that connects and stays silent ends as a
  // handshake failure. Over TLS this replaces the deadline serveTLS set for its handshake, giving
  // the request its own 30 seconds.
  beast::get_lowest_layer(next).expires_after(std::chrono::seconds(30));
  co_await http::async_read(next, buffer, req, onError(ec));
  if (ec) {
    core->handshakeFailures++;
    co_return;
  }
  std::string target(req.target());
  // The query doesn't take part in the comparison: "/ws?token=1" is compared as "/ws", while
  // requestTarget() still returns the full text. Without a '?', find gives npos and substr keeps
  // the whole target.
  std::string path = target.substr(0, target.find('?'));
  if (!websocket::is_upgrade(req) || path != core->opts.path) {
    bool upgrade = websocket::is_upgrade(req);
    // A proper upgrade to the wrong path gets 404, and a request that isn't an upgrade gets 400.
    // Both count as handshake failures and never reach accept().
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
    // Names are stored in lower case, so tests look them up that way. The cast to unsigned char is
    // required because tolower is undefined for negative values.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto [it, inserted] = shared->headers.emplace(name, std::string(field.value()));
    // A repeated header is joined in arrival order: "X-A: 1" followed by "x-a: 2" becomes "1, 2"
    // under "x-a".
    if (!inserted) it->second += ", " + std::string(field.value());
  }

  auto c = std::make_shared<ConnIo<Next>>(std::move(next), shared);
  // The WebSocket stream has timeouts of its own. The 30 seconds set above for the request would
  // otherwise keep running and cut off a healthy connection.
  beast::get_lowest_layer(c->ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;  // the test decides about every ping
  c->ws.set_option(timeouts);
  // Each message goes out as a single frame instead of being split at the write buffer size.
  c->ws.auto_fragment(false);
  // Beast calls this from inside a read, so pongs are noticed only while readLoop is reading;
  // after stopReading() they wait along with the messages. The capture holds ConnShared and not
  // the ConnIo, which owns the stream and would otherwise keep itself alive.
  c->ws.control_callback([s = shared](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) s->pushPong(std::string(payload));
  });
  // Takes the request already parsed above. The overload without it would wait for a second
  // request on the wire.
  co_await c->ws.async_accept(req, onError(ec));
  if (ec) {
    core->handshakeFailures++;
    co_return;
  }
  // Must be set before the push into `ready`: the test may send as soon as accept() returns, and
  // FakeRelayConnection reads this pointer without a lock. Handing it over under core->mu makes
  // the write visible to the test's thread.
  shared->conn = c;
  auto ex = c->ws.get_executor();
  net::co_spawn(ex, readLoop(c), reportException);
  net::co_spawn(ex, writeLoop(c), reportException);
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
      // A closed or cancelled acceptor ends the loop. Other errors concern a single attempt, such
      // as a client that gave up early, and must not stop the server from accepting the next one.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    // Counted before TLS and HTTP, so connections that later fail their handshake are included
    // here as well as in handshakeFailures.
    core->tcpAccepted++;
    // Each connection gets its own coroutine, so a client that stalls in its handshake doesn't
    // hold up the others.
    auto ex = acceptor.get_executor();
    if (tls) {
      net::co_spawn(ex, serveTLS(core, std::move(socket), tls), reportException);
    } else {
      net::co_spawn(ex, upgrade(core, beast::tcp_stream(std::move(socket)), std::string()), reportException);
    }
  }
}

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

// --- CONNECT proxy

struct Tunnel {
  tcp::socket client;
  tcp::socket upstream;
  void closeBoth() {
    error_code ec;
    client.close(ec);
    upstream.close(ec);
  }
};

net::awaitable<void> pump(std::shared_ptr<Tunnel> t, bool fromClient) {
  tcp::socket& from = fromClient ? t->client : t->upstream;
  tcp::socket& to = fromClient ? t->upstream : t->client;
  std::vector<char> buf(16384);
  // The next read waits until the last block is written, so a slow receiver slows the sender and
  // at most 16384 bytes are held per direction.
  for (;;) {
    error_code ec;
    std::size_t n = co_await from.async_read_some(net::buffer(buf), onError(ec));
    if (ec) {
      // The end of one direction is passed on as a half-close, and the other pump keeps running: a
      // side that has finished sending can still receive the rest of the answer. On other errors
      // both sockets are closed, which also makes the opposite pump's pending read fail and
      // return.
      if (ec == net::error::eof) {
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
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

net::awaitable<void> reply(tcp::socket& socket, std::string_view text) {
  // A failed write is ignored, because the callers return right after this and so close the socket
  // in any case.
  error_code ec;
  co_await net::async_write(socket, net::buffer(text), onError(ec));
}

// The port of an authority "host:port" or "[v6]:port"; 0 when malformed.
std::uint16_t authorityPort(const std::string& target) {
  auto colon = target.rfind(':');
  // Also rejects an empty host such as ":443".
  if (colon == std::string::npos || colon == 0) return 0;
  // Catches an IPv6 literal without a port: in "[::1]" the last colon lies inside the brackets and
  // the character before it isn't ']'. "[::1]:443" passes.
  if (target.front() == '[' && target[colon - 1] != ']') return 0;
  std::uint16_t port = 0;
  const char* first = target.data() + colon + 1;
  const char* last = target.data() + target.size();
  auto [ptr, err] = std::from_chars(first, last, port);
  // The whole rest must be a number that fits 16 bits: "host:65536" is out of range, "host:44x"
  // leaves a remainder and "host:" has no digits. "host:0" parses, but its result is treated as
  // malformed by the caller as well.
  if (err != std::errc() || ptr != last || first == last) return 0;
  return port;
}

net::awaitable<void> proxyConnection(std::shared_ptr<ProxyCore> core, tcp::socket client) {
  error_code ec;
  std::string head;
  // `n` counts the bytes up to and including the blank line, although `head` may hold more. A
  // header section that doesn't end within 16384 bytes is an error, and the connection closes
  // without an answer.
  std::size_t n = co_await net::async_read_until(client, net::dynamic_buffer(head, 16384), "\r\n\r\n", onError(ec));
  if (ec) co_return;
  std::string early = head.substr(n);  // bytes the client sent after the request
  std::string line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' ');
  // Passing npos on unchanged matters: npos + 1 would wrap to 0 and start the search over from the
  // beginning. For "CONNECT host:443 HTTP/1.1" the spaces are at 7 and 16, so the target is the 8
  // characters between them.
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
    std::lock_guard lock(core->mu);
    // Recorded before the port is checked and before connecting, so targets() also lists requests
    // that are then answered with 400 or 502.
    core->targets.push_back(target);
  }
  std::uint16_t port = authorityPort(target);
  if (port == 0) {
    co_await reply(client, kBadRequest);
    co_return;
  }
  tcp::socket upstream(client.get_executor());
  // The host named in the request is deliberately unused and no name is looked up. Test clients
  // can ask for made-up host names and still arrive at a server on this machine.
  tcp::endpoint upstreamEndpoint(net::ip::address_v4::loopback(), port);
  co_await upstream.async_connect(upstreamEndpoint, onError(ec));
  if (ec) {
    co_await reply(client, kBadGateway);
    co_return;
  }
  // Sent only after the upstream connection stands, so a client that sees 200 has a working tunnel
  // and a failed connect can still be reported as 502.
  co_await net::async_write(client, net::buffer(kEstablished), onError(ec));
  if (ec) co_return;
  // These bytes were read together with the request and would be lost to the pumps, which read
  // from the socket. They go upstream before the pumps start, so they stay ahead of what follows.
  if (!early.empty()) {
    co_await net::async_write(upstream, net::buffer(early), onError(ec));
    if (ec) co_return;
  }
  auto t = std::make_shared<Tunnel>(Tunnel{std::move(client), std::move(upstream)});
  auto ex = t->client.get_executor();
  net::co_spawn(ex, pump(t, true), reportException);
  net::co_spawn(ex, pump(t, false), reportException);
}

net::awaitable<void> proxyAcceptLoop(std::shared_ptr<ProxyCore> core, tcp::acceptor acceptor) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(onError(ec));
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    net::co_spawn(acceptor.get_executor(), proxyConnection(core, std::move(socket)), reportException);
  }
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------- connection

FakeRelayConnection::FakeRelayConnection(std::shared_ptr<detail::ConnShared> shared) : shared_(std::move(shared)) {}

FakeRelayConnection::~FakeRelayConnection() {
  // Captures the weak pointer and not `this`, because the function runs after the object is gone.
  // Aborting makes both loops return and frees the socket; if the server has already stopped, the
  // post is refused and there is nothing left to abort.
  shared_->io->post([w = shared_->conn] {
    if (auto c = w.lock()) c->abort();
  });
}

std::string FakeRelayConnection::requestTarget() const {
  return shared_->target;
}
std::map<std::string, std::string> FakeRelayConnection::requestHeaders() const {
  return shared_->headers;
}
std::string FakeRelayConnection::tlsServerName() const {
  return shared_->serverName;
}

std::optional<WsMessage> FakeRelayConnection::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  // Messages that came before the end are still handed out after it, one per call. An empty result
  // means either a timeout or an end with nothing left to read; noMessage() tells the two apart.
  shared_->cv.wait_for(lock, timeout, [&] { return !shared_->inbox.empty() || shared_->end.ended; });
  if (shared_->inbox.empty()) return std::nullopt;
  WsMessage m = std::move(shared_->inbox.front());
  shared_->inbox.pop_front();
  return m;
}

namespace {

std::string noMessage(const detail::ConnShared& s, const std::string& wanted) {
  // Takes the mutex itself, so callers must not hold it; next() has released it by the time it
  // returns.
  std::lock_guard lock(s.mu);
  if (s.end.ended) return "connection ended (" + s.end.error + ") while waiting for " + wanted;
  return "timed out waiting for " + wanted;
}

std::string preview(const std::string& data) {
  return data.size() <= 200 ? data : data.substr(0, 200) + "...";
}

}  // namespace

Result<protocol::ControlFrame> FakeRelayConnection::expectControl(const std::string& type,
                                                                  std::chrono::milliseconds timeout) {
  std::string wanted = "control frame \"" + type + "\"";
  auto m = next(timeout);
  // A message of the wrong kind or type is consumed all the same. The next call looks at the one
  // after it, so expectations have to follow the order in which the client sends.
  if (!m) return fail(noMessage(*shared_, wanted));
  if (!m->text) return fail("got a binary message of " + std::to_string(m->data.size()) + " bytes, want " + wanted);
  auto frame = protocol::DecodeControl(m->data);
  if (!frame)
    return fail(Err::WithCause(
        "got an undecodable text message " + preview(m->data) + " (" + frame.error().text() + "), want " + wanted,
        frame.error()));
  if (frame->Type != type) return fail("got control frame " + preview(m->data) + ", want " + wanted);
  return frame;
}

Result<ReceivedData> FakeRelayConnection::expectData(std::chrono::milliseconds timeout) {
  auto m = next(timeout);
  if (!m) return fail(noMessage(*shared_, "a data frame"));
  if (m->text) return fail("got text message " + preview(m->data) + ", want a data frame");
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size());
  auto frame = protocol::DecodeDataFrame(bytes);
  if (!frame) return fail(Err::Wrap("got an undecodable binary message", frame.error()));
  ReceivedData out;
  out.Version = frame->Version;
  out.Kind = frame->Kind;
  out.Reserved = frame->Reserved;
  out.RelayID = frame->RelayID;
  out.StreamID = frame->StreamID;
  // Copies the payload into a string of its own, so the result doesn't depend on the message `m`,
  // which is gone when this function returns.
  out.Payload.assign(reinterpret_cast<const char*>(frame->Payload.data()), frame->Payload.size());
  return out;
}

void FakeRelayConnection::post(int kind, std::string data, std::uint16_t code) {
  {
    std::lock_guard lock(shared_->mu);
    // Counted before the command is posted, so a flush() right after a send includes it, even if
    // the I/O thread hasn't seen it yet.
    ++shared_->queued;
  }
  detail::Command cmd{kind, std::move(data), code};
  // The lambda is mutable so that the data can be moved on into the queue instead of copied. It
  // takes ConnShared as well, to report a command whose connection has ended in the meantime.
  bool posted = shared_->io->post([w = shared_->conn, s = shared_, cmd = std::move(cmd)]() mutable {
    if (auto c = w.lock()) {
      c->command(std::move(cmd));
    } else {
      s->finishSend("connection is gone");
    }
  });
  if (!posted) shared_->finishSend("server stopped");
}

void FakeRelayConnection::sendText(std::string text) {
  post(detail::kText, std::move(text));
}
void FakeRelayConnection::sendBinary(std::string bytes) {
  post(detail::kBinary, std::move(bytes));
}
void FakeRelayConnection::sendRawBytes(std::string bytes) {
  post(detail::kRaw, std::move(bytes));
}
void FakeRelayConnection::ping(std::string data) {
  post(detail::kPing, std::move(data));
}
void FakeRelayConnection::close(std::uint16_t code, std::string reason) {
  post(detail::kClose, std::move(reason), code);
}
void FakeRelayConnection::drop() {
  post(detail::kDrop, {});
}
void FakeRelayConnection::closeFrameThen(std::optional<std::uint16_t> code, std::string reason, AfterClose after) {
  std::string payload;
  if (code) {
    // The code goes first in network byte order: 1000 is 0x03E8 and becomes 03 E8. The reason is
    // cut to 123 bytes to keep the payload within 125. Without a code the payload stays empty and
    // the reason is dropped, since a close frame can't carry a reason alone.
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xff));
    payload += reason.substr(0, 123);
  }
  // The AfterClose choice travels in the field that otherwise holds the close code, which is
  // already part of the payload here.
  post(detail::kCloseFrameThen, std::move(payload), static_cast<std::uint16_t>(after));
}

void FakeRelayConnection::sendControl(const std::string& type, const std::string& requestID,
                                      const protocol::Payload& payload) {
  auto text = protocol::EncodeControl(type, requestID, payload);
  if (!text) {
    // Never sent: visible through lastSendError() and flush() still counts it.
    std::lock_guard lock(shared_->mu);
    ++shared_->queued;
    ++shared_->done;
    if (shared_->sendError.empty()) shared_->sendError = "encode control frame: " + text.error().text();
    shared_->cv.notify_all();
    return;
  }
  sendText(std::move(*text));
}

void FakeRelayConnection::sendData(std::uint8_t kind, std::uint64_t relayID, std::uint64_t streamID,
                                   std::string payload) {
  protocol::DataFrame frame;
  frame.Kind = kind;
  frame.RelayID = relayID;
  frame.StreamID = streamID;
  // The span only points into `payload`, which lives until the end of this function; the encoded
  // bytes are copied into a string before they are queued.
  frame.Payload = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto bytes = protocol::EncodeDataFrame(frame);
  if (!bytes) {
    std::lock_guard lock(shared_->mu);
    ++shared_->queued;
    ++shared_->done;
    if (shared_->sendError.empty()) shared_->sendError = "encode data frame: " + bytes.error().text();
    shared_->cv.notify_all();
    return;
  }
  sendBinary(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<std::string> FakeRelayConnection::waitPong(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  // Like next(), also wakes when the connection ends, so a test doesn't sit out the timeout for a
  // pong that can't come. Pongs that arrived earlier are still returned in order.
  shared_->cv.wait_for(lock, timeout, [&] { return !shared_->pongs.empty() || shared_->end.ended; });
  if (shared_->pongs.empty()) return std::nullopt;
  std::string data = std::move(shared_->pongs.front());
  shared_->pongs.pop_front();
  return data;
}

bool FakeRelayConnection::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  // The goal is fixed at the call, so commands posted later by another thread don't prolong the
  // wait. True means that the commands ended, not that they succeeded; lastSendError() tells
  // whether one failed.
  std::uint64_t target = shared_->queued;
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->done >= target; });
}

std::string FakeRelayConnection::lastSendError() const {
  std::lock_guard lock(shared_->mu);
  return shared_->sendError;
}

void FakeRelayConnection::stopReading() {
  shared_->io->post([w = shared_->conn] {
    if (auto c = w.lock()) c->setReading(false);
  });
}

void FakeRelayConnection::resumeReading() {
  shared_->io->post([w = shared_->conn] {
    if (auto c = w.lock()) c->setReading(true);
  });
}

FakeRelayConnection::Ended FakeRelayConnection::waitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  // On a timeout the result is returned as it stands, with `ended` still false, so callers have to
  // check that field before they use the others.
  shared_->cv.wait_for(lock, timeout, [&] { return shared_->end.ended; });
  return shared_->end;
}

// -------------------------------------------------------------------- server

FakeRelayServer::FakeRelayServer() : FakeRelayServer(Options{}) {}

FakeRelayServer::FakeRelayServer(Options opts) : core_(std::make_shared<detail::ServerCore>()) {
  core_->opts = std::move(opts);
  std::shared_ptr<ssl::context> tls;
  // Without certificate files `tls` stays null, and acceptLoop takes that as the sign to serve
  // plain WebSocket.
  if (core_->opts.tls != nullptr) {
    tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    error_code ec;
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
    if (!ec) tls->use_certificate_chain_file(core_->opts.tls->certFile(), ec);
    if (!ec) tls->use_private_key_file(core_->opts.tls->keyFile(), ssl::context::pem, ec);
    if (ec) throw std::runtime_error("fake relay: load certificate: " + ec.message());
  }
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns. If listen() throws, the core is released and IoThread's destructor
  // copes with the thread that was never started.
  auto acceptor = detail::listen(*core_->io->ioc, core_->opts.address, core_->opts.receiveBufferBytes);
  core_->port = acceptor.local_endpoint().port();
  net::co_spawn(*core_->io->ioc, detail::acceptLoop(core_, std::move(acceptor), tls), detail::reportException);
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

// --------------------------------------------------------------------- proxy

FakeConnectProxy::FakeConnectProxy() : core_(std::make_shared<detail::ProxyCore>()) {
  // Same sequence as in FakeRelayServer: listen, read the port, spawn the accept loop, and only
  // then start the thread.
  auto acceptor = detail::listen(*core_->io->ioc, "127.0.0.1", 0);
  core_->port = acceptor.local_endpoint().port();
  net::co_spawn(*core_->io->ioc, detail::proxyAcceptLoop(core_, std::move(acceptor)), detail::reportException);
  core_->io->start();
}

FakeConnectProxy::~FakeConnectProxy() {
  // Ends the open tunnels as well, since their pumps live in the context that is destroyed here.
  core_->io->stop();
}

std::string FakeConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(core_->port);
}
std::uint16_t FakeConnectProxy::port() const {
  return core_->port;
}

std::vector<std::string> FakeConnectProxy::targets() const {
  // Returns a copy made under the lock, because the I/O thread may append while the test looks at
  // the list.
  std::lock_guard lock(core_->mu);
  return core_->targets;
}

}  // namespace quorvel::testsupport
