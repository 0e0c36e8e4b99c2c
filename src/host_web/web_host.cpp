// The browser host's network side: the listener, plain HTTP, the bound
// calls and the way out (PageServer), each tab's WebSocket (PageSession),
// and run(). All Beast and Asio code of the host lives in this file, since
// instantiating Beast is what costs build time; the classes are declared in
// page_server.h. What a plain request gets is decided in page_routes.cpp,
// the listen address and the token are read and made in host_address.cpp.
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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bindings.h"
#include "app/state.h"
#include "base/report_exception.h"
#include "host_web/page_routes.h"
#include "host_web/page_server.h"
#include "host_web/peer_owner.h"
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

const auto reportConnectionFailure = base::exceptionReporter("web host: connection task failed");

Response toResponse(const Request& req, PageAnswer answer) {
  Response res{static_cast<http::status>(answer.status), req.version()};
  for (auto& [name, value] : answer.headers) res.set(name, value);
  res.body() = std::move(answer.body);
  return res;
}

// App::shutdown stops publications and joins App's own threads. (A template,
// so that an App without it still builds; it then ends with the process.)
template <typename A>
void shutdownApp(A& a) {
  if constexpr (requires { a.shutdown(); }) a.shutdown();
}

}  // namespace

PageServer::PageServer(net::io_context& ioc, std::shared_ptr<app::App> app, ListenAddress listen, std::string token,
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

Status PageServer::open() {
  error_code ec;
  tcp::endpoint ep(listen_.ip, listen_.port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on " + hostPort(listen_.ip, listen_.port) + ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();
  self_ = hostPort(listen_.ip, port_);
  hostNames_ = hostNames(listen_.ip, port_);
  if (auto bridge = page_assets::hostScript("web-bridge.js")) bridgePath_ = bridge->path;
  return {};
}

void PageServer::start() {
  net::co_spawn(ioc_, acceptLoop(shared_from_this()), reportConnectionFailure);
  stops_.start([this] { quit(); });
}

void PageServer::quit() {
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

void PageServer::finish() {
  finished_ = true;
  error_code ignored;
  stops_.finish();
  acceptor_.close(ignored);
  graceTimer_.cancel();
  calls_.join();
}

void PageServer::broadcast(std::string message) {
  auto shared = std::make_shared<const std::string>(std::move(message));
  net::post(ioc_, [this, shared] {
    for (auto& [id, weak] : sessions_) {
      if (auto s = weak.lock()) s->send(shared);
    }
  });
}

void PageServer::call(std::weak_ptr<PageSession> session, std::string id, std::string name, std::string args) {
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

void PageServer::tabConnected() {
  net::post(calls_, [this] { app_->domReady(hostCtx_); });
}

std::uint64_t PageServer::registerSession(const std::shared_ptr<PageSession>& s) {
  std::uint64_t id = ++nextId_;
  closers_[id] = [weak = std::weak_ptr<PageSession>(s)] {
    if (auto p = weak.lock()) p->closeGracefully();
  };
  return id;
}

std::optional<Response> PageServer::refuse(const Request& req, bool websocket) const {
  auto origin = req.find(http::field::origin);
  auto refused = refusal(hostNames_, sv(req[http::field::host]),
                         origin != req.end() ? std::optional(sv(origin->value())) : std::nullopt, websocket);
  if (!refused) return std::nullopt;
  return toResponse(req, std::move(*refused));
}

Response PageServer::answer(const Request& req) const {
  const bool getOrHead = req.method() == http::verb::get || req.method() == http::verb::head;
  return toResponse(req, pageAnswer(bridgePath_, getOrHead, pathOf(req), sv(req[http::field::host])));
}

net::awaitable<void> PageServer::acceptLoop(std::shared_ptr<PageServer> self) {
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
    net::co_spawn(self->ioc_, handleConnection(self, std::move(socket), user), reportConnectionFailure);
  }
}

net::awaitable<void> PageServer::handleConnection(std::shared_ptr<PageServer> self, tcp::socket socket,
                                                  std::string user) {
  struct Leave {
    PageServer* s;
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
    PageServer* s;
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
        res = toResponse(req, textAnswer(404, "Not found.\n"));
      } else {
        self->closers_.erase(closerId);
        stream->expires_never();
        auto session = std::make_shared<PageSession>(self, std::move(*stream), std::move(req));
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

net::awaitable<void> PageSession::serve() {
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
  if (server_->quitting()) closeGracefully();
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

void PageSession::authenticate(const std::string& text) {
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

void PageSession::handleMessage(const std::string& text) {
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

void PageSession::send(std::shared_ptr<const std::string> message) {
  if (closing_ || closed_) return;
  if (queue_.size() >= kMaxQueuedMessages) {
    // A tab that has stopped reading; it reloads to catch up.
    abort();
    return;
  }
  queue_.push_back(std::move(message));
  if (!writing_) writeNext();
}

void PageSession::writeNext() {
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

void PageSession::closeGracefully() {
  if (closing_) return;
  closing_ = true;
  if (!writing_) writeNext();
}

Status run(std::shared_ptr<app::App> app, const Options& opts) {
  if (!app) return fail("web host: no application");
  if (!opts.events) return fail("web host: no event hub");
  auto listen = parseListen(opts.listen);
  if (!listen) return fail(listen.error());
  std::string token = randomToken();
  if (token.empty()) return fail("web host: no random source for the access token");

  net::io_context ioc(1);
  auto server = std::make_shared<PageServer>(ioc, app, *listen, token, opts.onStopping);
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
