// The browser host. All Beast and Asio code of the host lives in this file.
//
// Threading: run() drives one single-threaded io_context on its own thread;
// every socket, session and registry below is touched only there. Bound
// operations block on the network, so they run on a small thread pool and
// post their answers back. App's state events arrive on any thread through
// the EventHub and are posted to the io_context the same way.
//
// Access: the page and its files hold no secret and are served to anyone on
// this machine who names this address in the Host header. The program's
// operations are reached only over the WebSocket, and only after its first
// message has presented this run's token, which the printed address carries
// in its fragment (never sent to any server, so no other site or port ever
// sees it). Connections are counted per local user, so that no user can hold
// all of them.
//
// Shutdown: Quit, a signal or the stop context close the listener and every
// connection (WebSockets with a close frame once their queued messages are
// out), and stop the io_context when the last connection is gone or after a
// short grace period. run() then cancels the host context, runs
// App::shutdown once, waits for the bound calls still running and detaches
// the event hub before the io_context, and with it every suspended coroutine
// and socket, is destroyed.
#include "host_web/web_host.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/app.h"
#include "app/bindings.h"
#include "app/state.h"
#include "host_web/peer_owner.h"
#include "host_web/stop_watch.h"
#include "host_web/tab_message.h"
#include "page_assets/page_assets.h"

namespace quorvel::host_web {

// The host's side door into the hub.
struct EventHubAccess {
  static void attach(EventHub& hub, std::function<void(std::string)> target) {
    std::lock_guard lock(hub.mu_);
    hub.target_ = std::move(target);
  }
  static void detach(EventHub& hub) {
    std::lock_guard lock(hub.mu_);
    hub.target_ = nullptr;
  }
};

void EventHub::emitDesktopState(const app::DesktopState& state) {
  std::string message = R"({"event":"desktop-state","data":[)" + app::toJSON(state) + "]}";
  std::lock_guard lock(mu_);
  if (target_) target_(std::move(message));
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// Limits that keep one misbehaving client from hurting the others.
constexpr std::size_t kMaxConnections = 128;
// Per local user (by the owner of the connecting socket): a browser needs a
// handful of connections and one per tab.
constexpr std::size_t kMaxConnectionsPerUser = 32;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
// Messages waiting for a tab that does not read; beyond this it is dropped.
constexpr std::size_t kMaxQueuedMessages = 512;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A WebSocket must present the token this soon after it opened.
constexpr auto kAuthTimeout = std::chrono::seconds(10);
constexpr auto kQuitGrace = std::chrono::seconds(2);
// Bound calls waiting on the network at once (several tabs, saves beside a
// login); more wait in line.
constexpr std::size_t kCallThreads = 8;

void reportException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "web host: connection task failed: %s\n", x.what());
  }
}

// --- listen address ---

struct ListenAddress {
  net::ip::address ip;
  std::uint16_t port = 0;
};

Result<ListenAddress> parseListen(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("listen address \"" + text + "\": expected [address]:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
      return fail("listen address \"" + text + "\": expected address:port");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("listen address \"" + text + "\": bad port");
  }
  ListenAddress out;
  out.port = static_cast<std::uint16_t>(value);
  if (host == "localhost") {
    out.ip = net::ip::address_v4::loopback();
  } else {
    error_code parseErr;
    out.ip = net::ip::make_address(host, parseErr);
    if (parseErr) return fail("listen address \"" + text + "\": not an IP address");
  }
  if (!out.ip.is_loopback()) {
    return fail("listen address \"" + text + "\": only loopback addresses are allowed (127.0.0.1, ::1)");
  }
  return out;
}

std::string hostPort(const net::ip::address& ip, std::uint16_t port) {
  std::string h = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return h + ":" + std::to_string(port);
}

std::string randomToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

std::string_view pathOf(const Request& req) {
  std::string_view target = sv(req.target());
  return target.substr(0, target.find('?'));
}

// --- the server ---

class Server;

// One open tab.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server> server, beast::tcp_stream stream, Request req)
      : server_(std::move(server)), ws_(std::move(stream)), req_(std::move(req)), authTimer_(ws_.get_executor()) {}

  net::awaitable<void> serve();
  // Queues a text message; on the I/O thread only.
  void send(std::shared_ptr<const std::string> message);
  // Sends what is queued, then a close frame.
  void closeGracefully();
  void abort() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void writeNext();
  void handleMessage(const std::string& text);
  // The first message: the token, or the end of the connection.
  void authenticate(const std::string& text);

  std::shared_ptr<Server> server_;
  websocket::stream<beast::tcp_stream> ws_;
  Request req_;  // the upgrade request
  net::steady_timer authTimer_;
  std::uint64_t id_ = 0;
  bool authenticated_ = false;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(net::io_context& ioc, std::shared_ptr<app::App> app, ListenAddress listen, std::string token,
         std::function<void()> onStopping)
      : ioc_(ioc),
        app_(std::move(app)),
        acceptor_(ioc),
        stops_(ioc),
        graceTimer_(ioc),
        listen_(listen),
        token_(std::move(token)),
        onStopping_(std::move(onStopping)),
        calls_(kCallThreads) {}

  Status open() {
    error_code ec;
    tcp::endpoint ep(listen_.ip, listen_.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen on " + hostPort(listen_.ip, listen_.port) + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    self_ = hostPort(listen_.ip, port_);
    // The names a browser may put in Host for this address: with and
    // without the port when it is HTTP's own (browsers leave it out then).
    for (std::string name : {hostPort(listen_.ip, port_), "localhost:" + std::to_string(port_)}) {
      hostNames_.push_back(name);
      if (port_ == 80) hostNames_.push_back(name.substr(0, name.rfind(':')));
    }
    if (auto bridge = page_assets::hostScript("web-bridge.js")) bridgePath_ = bridge->path;
    return {};
  }

  // The token rides in the fragment, which browsers keep to themselves.
  std::string url() const { return "http://" + self_ + "/#token=" + token_; }

  bool tokenMatches(std::string_view presented) const { return sameSecret(presented, token_); }

  void start() {
    net::co_spawn(ioc_, acceptLoop(shared_from_this()), reportException);
    stops_.start([this] { quit(); });
  }

  // Ends serving; safe to call more than once, on the I/O thread only.
  void quit() {
    if (quitting_) return;
    quitting_ = true;
    if (onStopping_) onStopping_();
    error_code ignored;
    acceptor_.close(ignored);
    // From here on the signals have their default effect again: a second
    // Ctrl-C while publications shut down ends the program at once.
    stops_.release();
    for (auto& [id, close] : closers_) close();
    graceTimer_.expires_after(kQuitGrace);
    graceTimer_.async_wait([this](error_code ec) {
      if (!ec) ioc_.stop();
    });
    stopWhenIdle();
  }

  // After the io_context stopped: no more signals, waits for the bound
  // calls still running. Coroutines destroyed with the io_context later find
  // `finished_` set and leave the io_context alone.
  void finish() {
    finished_ = true;
    error_code ignored;
    stops_.finish();
    acceptor_.close(ignored);
    graceTimer_.cancel();
    calls_.join();
  }

  // Broadcast from any thread.
  void broadcast(std::string message) {
    auto shared = std::make_shared<const std::string>(std::move(message));
    net::post(ioc_, [this, shared] {
      for (auto& [id, weak] : sessions_) {
        if (auto s = weak.lock()) s->send(shared);
      }
    });
  }

  // A bound call from a tab: runs on the pool, answers on the I/O thread.
  void call(std::weak_ptr<Session> session, std::string id, std::string name, std::string args) {
    net::post(calls_,
              [this, session = std::move(session), id = std::move(id), name = std::move(name), args = std::move(args)] {
                auto result = app::callBound(*app_, name, args);
                std::string answer;
                if (result) {
                  answer = R"({"id":)" + id + R"(,"result":)" + *result + "}";
                } else {
                  answer = R"({"id":)" + id + R"(,"error":)" +
                           json(result.error().text()).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
                }
                auto shared = std::make_shared<const std::string>(std::move(answer));
                net::post(ioc_, [session, shared] {
                  if (auto s = session.lock()) s->send(shared);
                });
              });
  }

  void tabConnected() {
    net::post(calls_, [this] { app_->domReady(hostCtx_); });
  }

  void setHostContext(Context ctx) { hostCtx_ = std::move(ctx); }

  // Every open socket is closed on quit; only tabs that presented the
  // token receive events.
  std::uint64_t registerSession(const std::shared_ptr<Session>& s) {
    std::uint64_t id = ++nextId_;
    closers_[id] = [weak = std::weak_ptr<Session>(s)] {
      if (auto p = weak.lock()) p->closeGracefully();
    };
    return id;
  }
  void subscribe(std::uint64_t id, const std::shared_ptr<Session>& s) { sessions_[id] = s; }
  void unregister(std::uint64_t id) {
    sessions_.erase(id);
    closers_.erase(id);
  }

 private:
  // Both hold the server in `self` for as long as they run or lie
  // suspended, so whatever they destroy at the end still finds it.
  static net::awaitable<void> acceptLoop(std::shared_ptr<Server> self);
  static net::awaitable<void> handleConnection(std::shared_ptr<Server> self, tcp::socket socket, std::string user);
  // Nullopt when the request may go on; otherwise the refusal to send.
  std::optional<Response> refuse(const Request& req, bool websocket) const;
  Response answer(const Request& req) const;

  void stopWhenIdle() {
    if (quitting_ && !finished_ && connections_ == 0) ioc_.stop();
  }

  friend class Session;

  net::io_context& ioc_;
  std::shared_ptr<app::App> app_;
  tcp::acceptor acceptor_;
  StopWatch stops_;
  net::steady_timer graceTimer_;
  ListenAddress listen_;
  std::string token_;
  std::function<void()> onStopping_;
  std::uint16_t port_ = 0;
  std::string self_;                    // "127.0.0.1:PORT"
  std::vector<std::string> hostNames_;  // what Host may say
  std::string_view bridgePath_;
  Context hostCtx_;
  net::thread_pool calls_;

  bool quitting_ = false;
  bool finished_ = false;
  std::size_t connections_ = 0;
  std::map<std::string, std::size_t> connectionsByUser_;  // "": owner unknown
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions_;
  std::map<std::uint64_t, std::function<void()>> closers_;
};

Response textResponse(const Request& req, http::status status, std::string text) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(text);
  return res;
}

std::optional<Response> Server::refuse(const Request& req, bool websocket) const {
  // Only this very address: a foreign name that resolves to 127.0.0.1 (DNS
  // rebinding) carries its own name here.
  const std::string_view host = sv(req[http::field::host]);
  auto known = [&](std::string_view name) {
    for (const auto& h : hostNames_) {
      if (equalsNoCase(name, h)) return true;
    }
    return false;
  };
  if (!known(host)) return textResponse(req, http::status::forbidden, "Forbidden: unknown host name.\n");
  // A page of another site may send requests here; its Origin gives it away.
  // Browsers always send one with a WebSocket.
  auto origin = req.find(http::field::origin);
  bool originOk = !websocket;
  if (origin != req.end()) {
    const std::string_view o = sv(origin->value());
    originOk = o.starts_with("http://") && known(o.substr(7));
  }
  if (!originOk) return textResponse(req, http::status::forbidden, "Forbidden: foreign origin.\n");
  return std::nullopt;
}

Response Server::answer(const Request& req) const {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response res = textResponse(req, http::status::method_not_allowed, "Method not allowed.\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  std::string_view path = pathOf(req);
  const page_assets::Asset* asset = nullptr;
  std::string body;
  if (!bridgePath_.empty() && path == bridgePath_) {
    asset = page_assets::hostScript("web-bridge.js");
    body = std::string(asset->body);
  } else {
    asset = page_assets::find(path);
    if (!asset) return textResponse(req, http::status::not_found, "Not found.\n");
    body = std::string(asset->body);
    if (!page_assets::isImmutable(*asset)) {
      // The bridge runs before the page's modules: a classic script in the
      // head executes while the document is parsed, modules after.
      std::string tag = "<script src=\"" + std::string(bridgePath_) + "\"></script>\n  ";
      auto at = body.find("<script");
      if (at == std::string::npos) at = body.find("</head>");
      if (at != std::string::npos) body.insert(at, tag);
    }
  }
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, asset->contentType);
  res.set(http::field::cache_control,
          page_assets::isImmutable(*asset) ? "private, max-age=31536000, immutable" : "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  // The socket's address as this tab names it (Host was checked above).
  res.set("Content-Security-Policy",
          page_assets::contentSecurityPolicy("ws://" + std::string(sv(req[http::field::host]))));
  res.set("X-Frame-Options", "DENY");
  res.body() = std::move(body);
  return res;
}

net::awaitable<void> Server::acceptLoop(std::shared_ptr<Server> self) {
  for (;;) {
    tcp::socket socket(self->ioc_);
    auto [ec] = co_await self->acceptor_.async_accept(socket, nothrow);
    if (ec) {
      if (self->quitting_ || ec == net::error::operation_aborted) co_return;
      continue;  // a client that left before it was accepted
    }
    // Counted here, not when the connection's task starts: a burst of
    // connections is accepted before any of them runs.
    const std::string user = loopbackPeerOwner(socket.native_handle()).value_or(std::string());
    std::size_t& mine = self->connectionsByUser_[user];
    if (self->connections_ >= kMaxConnections || mine >= kMaxConnectionsPerUser) {
      if (mine == 0) self->connectionsByUser_.erase(user);
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++self->connections_;
    ++mine;
    net::co_spawn(self->ioc_, handleConnection(self, std::move(socket), user), reportException);
  }
}

net::awaitable<void> Server::handleConnection(std::shared_ptr<Server> self, tcp::socket socket, std::string user) {
  struct Leave {
    Server* s;
    std::string user;
    ~Leave() {
      --s->connections_;
      if (auto it = s->connectionsByUser_.find(user); it != s->connectionsByUser_.end() && --it->second == 0) {
        s->connectionsByUser_.erase(it);
      }
      s->stopWhenIdle();
    }
  } leave{self.get(), user};

  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  std::uint64_t closerId = ++self->nextId_;
  self->closers_[closerId] = [weak = std::weak_ptr<beast::tcp_stream>(stream)] {
    if (auto s = weak.lock()) {
      error_code ignored;
      s->socket().close(ignored);
    }
  };
  struct Unregister {
    Server* s;
    std::uint64_t id;
    ~Unregister() { s->closers_.erase(id); }
  } unregister{self.get(), closerId};

  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    stream->expires_after(kRequestTimeout);
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, nothrow);
    if (ec) co_return;
    Request req = parser.release();
    bool upgrade = websocket::is_upgrade(req);
    std::optional<Response> res = self->refuse(req, upgrade);
    if (!res && upgrade) {
      if (pathOf(req) != "/ws") {
        res = textResponse(req, http::status::not_found, "Not found.\n");
      } else {
        self->closers_.erase(closerId);
        stream->expires_never();
        auto session = std::make_shared<Session>(self, std::move(*stream), std::move(req));
        co_await session->serve();
        co_return;
      }
    }
    if (!res) res = self->answer(req);
    res->keep_alive(req.keep_alive() && !upgrade && !self->quitting_);
    res->prepare_payload();
    // HEAD: the headers of GET, Content-Length included, and no body.
    if (req.method() == http::verb::head) res->body().clear();
    auto [wec, wn] = co_await http::async_write(*stream, *res, nothrow);
    if (wec || !res->keep_alive()) {
      error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

net::awaitable<void> Session::serve() {
  ws_.set_option(websocket::stream_base::timeout{
      std::chrono::seconds(30),  // handshake and close
      std::chrono::seconds(60),  // idle: a tab that stops answering pings is gone
      true,
  });
  ws_.read_message_max(kMaxMessageBytes);
  auto [ec] = co_await ws_.async_accept(req_, nothrow);
  if (ec) co_return;

  auto self = shared_from_this();
  id_ = server_->registerSession(self);
  if (server_->quitting_) closeGracefully();
  authTimer_.expires_after(kAuthTimeout);
  authTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto s = weak.lock();
    if (!ec && s && !s->authenticated_) s->abort();
  });

  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws_.async_read(buffer, nothrow);
    if (rec) break;
    // Binary messages mean nothing here; before the token, nothing but the
    // token is taken.
    if (!authenticated_) {
      authenticate(ws_.got_text() ? beast::buffers_to_string(buffer.data()) : std::string());
      if (!authenticated_) break;
    } else if (ws_.got_text()) {
      handleMessage(beast::buffers_to_string(buffer.data()));
    }
    buffer.consume(buffer.size());
  }
  closed_ = true;
  authTimer_.cancel();
  server_->unregister(id_);
}

void Session::authenticate(const std::string& text) {
  auto msg = parseTabMessage(text);
  if (!msg || msg->kind != TabMessage::Kind::Auth || !server_->tokenMatches(msg->token)) {
    // Closed at once, without a closing handshake: whoever sent this gets
    // no answer to learn from and holds no connection.
    abort();
    return;
  }
  authenticated_ = true;
  authTimer_.cancel();
  server_->subscribe(id_, shared_from_this());
  server_->tabConnected();
}

void Session::handleMessage(const std::string& text) {
  auto msg = parseTabMessage(text);
  if (!msg || msg->kind == TabMessage::Kind::Auth) return;
  if (msg->kind == TabMessage::Kind::Call) {
    server_->call(weak_from_this(), msg->id, msg->name, msg->args);
    return;
  }
  if (msg->name == "Quit") {
    send(std::make_shared<const std::string>(R"({"id":)" + msg->id + R"(,"result":null})"));
    server_->quit();
    return;
  }
  send(std::make_shared<const std::string>(R"({"id":)" + msg->id + R"(,"error":"not a host operation"})"));
}

void Session::send(std::shared_ptr<const std::string> message) {
  if (closing_ || closed_) return;
  if (queue_.size() >= kMaxQueuedMessages) {
    // A tab that has stopped reading; it reloads to catch up.
    abort();
    return;
  }
  queue_.push_back(std::move(message));
  if (!writing_) writeNext();
}

void Session::writeNext() {
  if (queue_.empty()) {
    writing_ = false;
    if (closing_ && !closed_) {
      closed_ = true;
      ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](error_code) {});
    }
    return;
  }
  writing_ = true;
  ws_.text(true);
  auto message = queue_.front();
  ws_.async_write(net::buffer(*message), [self = shared_from_this(), message](error_code ec, std::size_t) {
    self->queue_.pop_front();
    if (ec) {
      self->queue_.clear();
      self->writing_ = false;
      self->closed_ = true;
      return;
    }
    self->writeNext();
  });
}

void Session::closeGracefully() {
  if (closing_) return;
  closing_ = true;
  if (!writing_) writeNext();
}

// App::shutdown stops publications and joins App's own threads. (A template,
// so that an App without it still builds; it then ends with the process.)
template <typename A>
void shutdownApp(A& a) {
  if constexpr (requires { a.shutdown(); }) a.shutdown();
}

}  // namespace

Status run(std::shared_ptr<app::App> app, const Options& opts) {
  if (!app) return fail("web host: no application");
  if (!opts.events) return fail("web host: no event hub");
  auto listen = parseListen(opts.listen);
  if (!listen) return fail(listen.error());
  std::string token = randomToken();
  if (token.empty()) return fail("web host: no random source for the access token");

  net::io_context ioc(1);
  auto server = std::make_shared<Server>(ioc, app, *listen, token, opts.onStopping);
  if (auto opened = server->open(); !opened) return opened;

  auto host = Context::withCancel(Context::background());
  server->setHostContext(host.ctx);
  EventHubAccess::attach(*opts.events,
                         [&server = *server](std::string message) { server.broadcast(std::move(message)); });
  // The stop context ends the run like Quit; the callback only posts.
  auto stopWatch = opts.stop.onCancel([&ioc, &server = *server] { net::post(ioc, [&server] { server.quit(); }); });

  app->startup(host.ctx);
  server->start();
  if (opts.onListening) {
    opts.onListening(server->url());
  } else {
    std::printf("Quorvel Port Relay: open %s in a browser on this machine\n", server->url().c_str());
    std::fflush(stdout);
  }

  ioc.run();

  stopWatch.reset();
  host.cancel();
  shutdownApp(*app);
  server->finish();
  EventHubAccess::detach(*opts.events);
  server.reset();
  // Destroying the io_context now destroys the suspended coroutines, their
  // sockets and, with the last of them, the server.
  return {};
}

}  // namespace quorvel::host_web
