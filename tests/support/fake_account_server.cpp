/*
 * Runs two loopback servers for client tests: an HTTP or HTTPS server that gives scripted answers,
 * and a CONNECT proxy that tunnels to local ports. Each owns an io_context run by a single thread,
 * where an accept loop starts one coroutine per connection. Tests call the public methods from
 * their own thread, and what both sides touch is guarded by a mutex. Requests are recorded before
 * they are answered, so a test can wait for one and inspect it even if the answer is held back.
 */
#include "support/fake_account_server.h"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::testsupport {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Header names compare without regard to case, and the first match wins when a name repeats. The
// cast to unsigned char matters because tolower is undefined for negative values.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

struct FakeAccountServer::Impl {
  // Declared before the io_context: connection coroutines still pending when
  // it is destroyed use these (TLS context, connection count) on the way out.
  std::optional<ssl::context> tls;
  // Guards seen, queue, routes and connections. It is mutable, like cv, because the const waiting
  // and reading methods lock it too. tls needs no lock: it is set before the thread starts and not
  // changed afterwards.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<SeenRequest> seen;
  std::deque<ScriptedResponse> queue;
  std::map<std::string, Handler> routes;
  int connections = 0;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Picks the answer in a fixed order: the oldest queued response whatever the request, then the
  // route for its method and path, then a 404. A queued response is used up; a route stays.
  ScriptedResponse answer(const SeenRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
      cv.notify_all();
      if (!queue.empty()) {
        ScriptedResponse r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      // The key is the method, a space and the path without its query, such as "GET /api/me".
      auto it = routes.find(req.method + " " + req.path);
      if (it != routes.end()) handler = it->second;
    }
    // The handler is a copy called without the lock, so it may use the server's own methods, such
    // as enqueue(), without deadlock. It runs on the server's only thread, so a handler that
    // blocks stalls the other connections as well.
    if (handler) return handler(req);
    return ScriptedResponse::json(404, R"({"error":{"code":"not_found","message":"no such endpoint"}})");
  }

  void connectionDelta(int d) {
    std::lock_guard lock(mu);
    connections += d;
    cv.notify_all();
  }
};

namespace {

std::string reasonPhrase(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string("Status") : std::string(r);
}

// Builds the status line and headers. 204, 304 and 1xx answers get neither a type nor a length.
// contentLength, when set, replaces the true size so that a test can announce a wrong one: with a
// 5-byte body and 100 announced, the client waits for 95 bytes that don't come.
std::string headFor(const ScriptedResponse& r) {
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
  const bool noBody = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (!noBody && !r.contentType.empty()) h += "Content-Type: " + r.contentType + "\r\n";
  for (const auto& c : r.setCookies) h += "Set-Cookie: " + c + "\r\n";
  for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
  if (r.chunked || r.endless) {
    h += "Transfer-Encoding: chunked\r\n";
  } else if (!noBody) {
    h += "Content-Length: " + std::to_string(r.contentLength.value_or(r.body.size())) + "\r\n";
  }
  h += "\r\n";
  return h;
}

// Frames data as one HTTP chunk with its size in hex: 4096 bytes start with "1000". Empty data
// would produce the chunk that ends a body, so callers pass at least one byte.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data).append("\r\n");
  return out;
}

// Answers requests one after another until the client closes, asks to close, or the script says
// so. It is a template so that plain and TLS streams share it. Errors arrive as values through
// as_tuple, and a failed read or write simply ends the connection.
template <typename Stream>
asio::awaitable<void> serveConnection(FakeAccountServer::Impl* impl, Stream& stream) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  // Lives outside the loop because a read may already have taken in the start of the next request.
  // The parser, by contrast, serves a single message and is made anew.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A request body over 16 MiB makes the read fail, which closes the connection without an
    // answer.
    parser.body_limit(16 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tok);
    if (ec) co_return;
    auto& msg = parser.get();

    SeenRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view path = req.target;
    if (auto scheme = path.find("://"); scheme != std::string_view::npos && path.front() != '/') {
      auto slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    req.path = std::string(path.substr(0, path.find('?')));
    for (const auto& field : msg.base()) req.headers.emplace_back(field.name_string(), field.value());
    req.body = msg.body();
    const bool keepAlive = msg.keep_alive();

    ScriptedResponse r = impl->answer(req);
    // The request is already recorded by now, so a test can still see it although the client gets
    // no byte back.
    if (r.drop) co_return;
    if (r.hold) {
      // Stay silent until the client gives up and closes.
      char byte;
      // Bytes that arrive meanwhile are read and dropped; the loop ends on a read error, which
      // includes the client's close.
      for (;;) {
        auto [rec, rn] = co_await stream.async_read_some(asio::buffer(&byte, 1), tok);
        if (rec) co_return;
      }
    }
    std::string out = headFor(r);
    if (r.chunked || r.endless) {
      std::string_view body = r.body;
      // A size of 0 would keep the loop below from advancing, so it stands for 4096. A body of
      // 10000 bytes then goes out as 4096, 4096 and 1808.
      const size_t size = r.chunkSize == 0 ? 4096 : r.chunkSize;
      while (!body.empty()) {
        out += chunk(body.substr(0, size));
        body.remove_prefix(std::min(size, body.size()));
      }
      // An endless answer leaves out the closing chunk, so the client goes on expecting data.
      if (!r.endless) out += "0\r\n\r\n";
    } else if (r.status != 204 && r.status != 304) {
      out += r.body;
    }
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), tok);
    if (wec) co_return;
    if (r.endless) {
      // Spaces are sent until a write fails, as it does once the client closes, which lets a test
      // check that the client limits what it reads.
      const std::string filler = chunk(std::string(16 * 1024, ' '));
      for (;;) {
        auto [fec, fn] = co_await asio::async_write(stream, asio::buffer(filler), tok);
        if (fec) co_return;
      }
    }
    // closeAfterBody ends the connection even if the client asked to keep it, and no Connection
    // header is added to announce it.
    if (!keepAlive || r.closeAfterBody) co_return;
  }
}

// Keeps the connection count while a connection is served.
struct ConnectionCount {
  FakeAccountServer::Impl* impl;
  explicit ConnectionCount(FakeAccountServer::Impl* i) : impl(i) { impl->connectionDelta(1); }
  // Being a destructor, this runs on early returns too, and also when a suspended coroutine is
  // destroyed along with the io_context.
  ~ConnectionCount() { impl->connectionDelta(-1); }
};

asio::awaitable<void> servePlain(FakeAccountServer::Impl* impl, tcp::socket socket) {
  ConnectionCount count(impl);
  co_await serveConnection(impl, socket);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

// The connection counts from before the handshake, so a client that rejects the certificate is
// counted until it goes. At the end the TCP connection is shut down without a TLS close_notify.
asio::awaitable<void> serveTLS(FakeAccountServer::Impl* impl, tcp::socket socket) {
  ConnectionCount count(impl);
  ssl::stream<tcp::socket> stream(std::move(socket), *impl->tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await serveConnection(impl, stream);
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

// Spawns each connection as a separate coroutine, so one that is held or endless doesn't keep
// others from being accepted.
asio::awaitable<void> acceptLoop(FakeAccountServer::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (impl->tls) {
      asio::co_spawn(impl->io, serveTLS(impl, std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(impl->io, servePlain(impl, std::move(socket)), asio::detached);
    }
  }
}

}  // namespace

// By the time the constructor returns the socket is listening, so a client can connect right away.
// Certificate or key files that can't be loaded throw here, before the thread exists.
FakeAccountServer::FakeAccountServer(std::optional<TLSFiles> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certFile);
    impl_->tls->use_private_key_file(tls->keyFile, ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts: run() returns when it has no work, and the pending accept is
  // what keeps it going.
  asio::co_spawn(impl_->io, acceptLoop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The thread must be joined before Impl is destroyed, since it works on Impl through a raw
// pointer. Coroutines still waiting are destroyed later with the io_context.
FakeAccountServer::~FakeAccountServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short FakeAccountServer::port() const {
  // The bind asked for port 0, so the number the system chose has to be read back from the socket.
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeAccountServer::baseURL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakeAccountServer::route(const std::string& methodAndPath, ScriptedResponse response) {
  // The handler keeps its own copy and returns a fresh one per request, so the route can answer
  // repeatedly.
  route(methodAndPath, [response](const SeenRequest&) { return response; });
}

void FakeAccountServer::route(const std::string& methodAndPath, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // A second route for the same key replaces the first.
  impl_->routes[methodAndPath] = std::move(handler);
}

void FakeAccountServer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(response));
}

std::vector<SeenRequest> FakeAccountServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

// n counts from the server's start, not from this call: after two requests, waiting for one more
// means passing 3. It returns at once if that many were already seen.
bool FakeAccountServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

// Idle means no open connection, so a kept-alive one counts even between requests. It is also true
// before the first client arrives.
bool FakeAccountServer::waitForIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->connections == 0; });
}

// ---- CONNECT proxy -------------------------------------------------------------

struct FakeTunnelProxy::Impl {
  // Guards refusal and targets, which the test's thread and the proxy's thread share.
  mutable std::mutex mu;
  std::optional<ScriptedResponse> refusal;
  std::vector<std::string> targets;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
};

namespace {

// Both ends of one tunnel, kept alive by the two pumps.
struct Tunnel {
  // origin takes its executor from the member client, which works because client is declared, and
  // so initialised, first.
  explicit Tunnel(tcp::socket c) : client(std::move(c)), origin(client.get_executor()) {}
  tcp::socket client;
  tcp::socket origin;
};

// Copies `from` to `to` until `from` ends, then ends the sending side of `to`.
// `tunnel` keeps both sockets alive while either pump runs.
asio::awaitable<void> pump([[maybe_unused]] std::shared_ptr<Tunnel> tunnel, tcp::socket& from, tcp::socket& to) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  std::array<char, 16384> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), tok);
    if (rec) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tok);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Closing just the sending side passes the end of data on while the other pump can still deliver
  // what remains in the opposite direction.
  to.shutdown(tcp::socket::shutdown_send, ignored);
  from.shutdown(tcp::socket::shutdown_receive, ignored);
}

// Handles one CONNECT request: notes the target, then refuses it or connects to the origin and
// leaves the two pumps running. Other methods get a 405 and are not recorded.
asio::awaitable<void> proxyConnection(FakeTunnelProxy::Impl* impl, tcp::socket socket) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT request has no body, whatever it announces
  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, tok);
  if (ec) co_return;
  auto& msg = parser.get();
  if (msg.method() != http::verb::connect) {
    std::string out = headFor(ScriptedResponse::json(405, ""));
    co_await asio::async_write(socket, asio::buffer(out), tok);
    co_return;
  }
  const std::string target(msg.target());
  std::optional<ScriptedResponse> refusal;
  {
    // The lock is confined to this block so it isn't held across a co_await. The refusal is copied
    // for the same reason, and the target is recorded even when it is refused.
    std::lock_guard lock(impl->mu);
    impl->targets.push_back(target);
    refusal = impl->refusal;
  }
  if (refusal) {
    std::string out = headFor(*refusal) + refusal->body;
    co_await asio::async_write(socket, asio::buffer(out), tok);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  auto tunnel = std::make_shared<Tunnel>(std::move(socket));
  unsigned long port = 0;
  if (auto colon = target.rfind(':'); colon != std::string::npos)
    port = std::strtoul(target.c_str() + colon + 1, nullptr, 10);
  auto [cec] = co_await tunnel->origin.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), tok);
  // The port is checked here as well because the cast above wraps: 70000 becomes 4464, where
  // something might be listening. A target without a port leaves 0 and also ends in a 502.
  if (cec || port == 0 || port > 65535) {
    std::string out = headFor(ScriptedResponse::json(502, ""));
    co_await asio::async_write(tunnel->client, asio::buffer(out), tok);
    co_return;
  }
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(tunnel->client, asio::buffer(established), tok);
  if (wec) co_return;
  // Bytes the client sent right behind its request belong to the origin.
  if (buffer.size() > 0) {
    // Has to finish before the pumps start, or later client bytes could overtake these.
    auto [fec, fn] = co_await asio::async_write(tunnel->origin, buffer.data(), tok);
    if (fec) co_return;
  }
  auto ex = tunnel->client.get_executor();
  // Each pump holds a reference to the tunnel, so the sockets close when the second one ends,
  // after this coroutine is gone.
  asio::co_spawn(ex, pump(tunnel, tunnel->client, tunnel->origin), asio::detached);
  asio::co_spawn(ex, pump(tunnel, tunnel->origin, tunnel->client), asio::detached);
}

asio::awaitable<void> proxyAcceptLoop(FakeTunnelProxy::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(impl->io, proxyConnection(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeTunnelProxy::FakeTunnelProxy() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, proxyAcceptLoop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeTunnelProxy::~FakeTunnelProxy() {
  // Open tunnels are cut off here too, since their pumps run on the same io_context.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeTunnelProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FakeTunnelProxy::refuse(ScriptedResponse answer) {
  std::lock_guard lock(impl_->mu);
  // Stays in force for later CONNECT requests; tunnels already open carry on.
  impl_->refusal = std::move(answer);
}

std::vector<std::string> FakeTunnelProxy::targets() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, in order of arrival, so the caller can read it while the proxy goes on adding
  // to its own list.
  return impl_->targets;
}

}  // namespace quorvel::testsupport
