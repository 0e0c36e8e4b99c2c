// The service's HTTP side (see http_servers.h): the account API's server
// and the metrics server. One file for both: they instantiate the same
// Beast HTTP code for plain connections, which is compiled once here.
#include "http_servers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <mutex>

#include "listener.h"
#include "service_core.h"

namespace quorvel::server::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::awaitable;

namespace {

// The answer to one API request, written as HTTP.
http::response<http::string_body> toHTTP(const APIResponse& r, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.Status), version};
  res.set(http::field::server, "quorvel-server");
  res.set(http::field::cache_control, "no-store");
  if (!r.Body.empty()) res.set(http::field::content_type, "application/json");
  for (const auto& c : r.SetCookies) res.insert(http::field::set_cookie, c);
  if (!r.Allow.empty()) res.set(http::field::allow, r.Allow);
  if (!r.RetryAfter.empty()) res.set(http::field::retry_after, r.RetryAfter);
  res.body() = r.Body;
  res.keep_alive(keepAlive);
  if (r.Status != 204) res.prepare_payload();  // a 204 carries no length
  return res;
}

// One API request on its way through a worker thread; the session waits on
// `done` (on its strand) until `finished`.
struct PendingCall {
  explicit PendingCall(net::any_io_executor ex) : done(std::move(ex), std::chrono::steady_clock::time_point::max()) {}
  APIRequest in;
  APIResponse out;
  bool finished = false;
  net::steady_timer done;
};

// Hands `out` to the session waiting for `call`, on the session's strand.
void finishCall(const std::shared_ptr<PendingCall>& call, APIResponse out) {
  auto ex = call->done.get_executor();
  net::post(ex, [call, out = std::move(out)]() mutable {
    call->out = std::move(out);
    call->finished = true;
    call->done.cancel();
  });
}

// `handle`'s answer; a handler that threw answers 500, and the service's
// log says why.
template <typename F>
auto answerSafely(const ServiceCore& core, F&& handle) -> decltype(handle()) {
  try {
    return handle();
  } catch (const std::exception& e) {
    core.log(std::string("account request failed: ") + e.what());
    return AccountAPI::Error(500, "internal_error", "the request could not be handled");
  }
}

// Why a TLS handshake failed, for the log: OpenSSL's reason, or what the
// peer or the clock did.
std::string handshakeFailureReason(const error_code& ec) {
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return "the peer closed the connection";
  if (ec == net::error::connection_reset) return "the peer reset the connection";
  if (ec == beast::error::timeout) return "no handshake in time";
  return ec.message();
}

// Where account requests run: those that hash nothing on the API threads,
// logins on the hash threads, so that a flood of logins never delays a
// token renewal or a health check.
class RequestLanes {
 public:
  explicit RequestLanes(ServiceCore& core)
      : core_(core),
        apiPool_(static_cast<std::size_t>(std::max(core.startup.ApiThreads, 1))),
        hashPool_(static_cast<std::size_t>(std::max(core.startup.LoginHashThreads, 1))) {}

  // Runs one request that hashes nothing and resumes the session with its
  // answer.
  void startCall(const std::shared_ptr<PendingCall>& call) {
    net::post(apiPool_,
              [this, call] { finishCall(call, answerSafely(core_, [&] { return core_.api.Handle(call->in); })); });
  }
  void startLogin(const std::shared_ptr<PendingCall>& call);

  // Waits for the requests under way.
  void join() {
    apiPool_.join();
    hashPool_.join();
  }

 private:
  ServiceCore& core_;
  net::thread_pool apiPool_;
  net::thread_pool hashPool_;
  // Logins hashing or waiting for a hash thread.
  std::atomic<std::size_t> loginsInLane_{0};
};

// A login first passes the cheap checks (CSRF, the failed-login limits) on
// the API threads, so that refused logins never take the hash lane's
// places; then it waits for a hash thread in a bounded queue, and one that
// finds the queue full is answered 503 with Retry-After at once.
void RequestLanes::startLogin(const std::shared_ptr<PendingCall>& call) {
  net::post(apiPool_, [this, call] {
    if (auto refused = answerSafely(core_, [&] { return core_.api.RefuseLogin(call->in); })) {
      finishCall(call, std::move(*refused));
      return;
    }
    const std::size_t laneSize =
        static_cast<std::size_t>(std::max(core_.startup.LoginHashThreads, 1)) + core_.settings()->LoginQueue;
    if (++loginsInLane_ > laneSize) {
      --loginsInLane_;
      APIResponse busy = AccountAPI::Error(503, "login_busy", "too many logins at once; try again shortly");
      busy.RetryAfter = "1";
      finishCall(call, std::move(busy));
      return;
    }
    net::post(hashPool_, [this, call] {
      APIResponse out = answerSafely(core_, [&] { return core_.api.Handle(call->in); });
      --loginsInLane_;
      finishCall(call, std::move(out));
    });
  });
}

// Open HTTP connections per source address group (AddressGroup). Shared
// with the places the connections hold: the io_context destroys the last
// connections after the server is gone, and they give their places back.
struct AddressCounts {
  explicit AddressCounts(std::size_t cap) : counts(cap) {}
  std::mutex mu;
  SourceCounts counts;
};

// The place a connection holds among its source's (taken at accept); a
// relay WebSocket takes it along.
struct AddressSlot final : AddressPlace {
  AddressSlot(std::shared_ptr<AddressCounts> counts, std::string group)
      : counts(std::move(counts)), group(std::move(group)) {}
  ~AddressSlot() override {
    std::lock_guard lock(counts->mu);
    counts->counts.give(group);
  }
  std::shared_ptr<AddressCounts> counts;
  std::string group;
};

// Hands an upgraded connection to the relay side.
void handOver(ServiceCore& core, beast::tcp_stream& stream, const std::shared_ptr<net::ssl::context>&,
              http::request<http::string_body> req, std::unique_ptr<AddressPlace> slot) {
  StartRelayConnection(core, stream.release_socket(), std::move(req), std::move(slot));
}
void handOver(ServiceCore& core, TlsStream& stream, const std::shared_ptr<net::ssl::context>& context,
              http::request<http::string_body> req, std::unique_ptr<AddressPlace> slot) {
  StartRelayConnection(core, std::move(stream), context, std::move(req), std::move(slot));
}

}  // namespace

struct ApiServer::Impl {
  Impl(ServiceCore& core, net::io_context& ioc)
      : core(core),
        ioc(ioc),
        perAddress(std::make_shared<AddressCounts>(core.settings()->MaxConnectionsPerAddress)),
        lanes(core),
        listener(ioc) {}

  ServiceCore& core;
  net::io_context& ioc;
  std::shared_ptr<AddressCounts> perAddress;
  RequestLanes lanes;
  Listener listener;
  // A refusal at the global cap was logged since the last accepted
  // connection. On the listener's strand.
  bool refusingAtCap = false;
  // Which failed TLS handshakes are logged.
  HandshakeFailureLog handshakeFailures;

  static awaitable<void> acceptLoop(Impl* self);
  void admit(tcp::socket sock);
  bool takeAddressSlot(const std::string& group);
  static awaitable<void> httpSession(Impl* self, tcp::socket socket, std::string group);
  template <class Stream>
  static awaitable<bool> serveRequests(Impl* self, Stream& stream, std::string peer,
                                       std::unique_ptr<AddressPlace>& slot, std::shared_ptr<net::ssl::context> tls);
};

bool ApiServer::Impl::takeAddressSlot(const std::string& group) {
  std::lock_guard lock(perAddress->mu);
  auto taken = perAddress->counts.take(group);
  if (taken != SourceCounts::Taken::Yes) core.metrics.refused(ConnectionRefusal::PerAddress);
  if (taken == SourceCounts::Taken::FirstRefusal) {
    core.log("connections from " + group + " refused: " + std::to_string(perAddress->counts.cap()) + " open", {group});
  }
  return taken == SourceCounts::Taken::Yes;
}

// The requests of one connection, plain or TLS, until it ends or is handed
// to the relay side (true then: `stream` is no longer this caller's).
template <class Stream>
awaitable<bool> ApiServer::Impl::serveRequests(Impl* self, Stream& stream, std::string peer,
                                               std::unique_ptr<AddressPlace>& slot,
                                               std::shared_ptr<net::ssl::context> tls) {
  ServiceCore& core = self->core;
  const auto opts = core.settings();
  auto& lowest = beast::get_lowest_layer(stream);
  error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(MaxAPIBodyBytes);
    lowest.expires_after(opts->HTTPIdleTimeout);
    co_await http::async_read(stream, buffer, parser, onError(ec));
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
      break;
    }
    if (ec) {
      // Unreadable request: say so once and close.
      bool tooLarge = ec == http::error::body_limit || ec == http::error::header_limit;
      APIResponse bad = tooLarge ? AccountAPI::Error(413, "payload_too_large", "the request is too large")
                                 : AccountAPI::Error(400, "bad_request", "the request is not valid HTTP");
      auto res = toHTTP(bad, 11, false);
      lowest.expires_after(std::chrono::seconds(5));
      co_await http::async_write(stream, res, onError(ec));
      break;
    }
    http::request<http::string_body> req = parser.release();
    if (websocket::is_upgrade(req)) {
      std::string_view target(req.target().data(), req.target().size());
      target = target.substr(0, target.find('?'));
      if (target == "/v1/client") {
        lowest.expires_never();
        handOver(core, stream, tls, std::move(req), std::move(slot));
        co_return true;
      }
      auto res = toHTTP(AccountAPI::Error(404, "not_found", "no WebSocket endpoint here"), req.version(), false);
      lowest.expires_after(std::chrono::seconds(5));
      co_await http::async_write(stream, res, onError(ec));
      break;
    }
    auto call = std::make_shared<PendingCall>(stream.get_executor());
    call->in.Method = std::string(req.method_string());
    call->in.Target = std::string(req.target());
    call->in.Cookie = std::string(req[http::field::cookie]);
    call->in.CSRF = std::string(req["X-CSRF-Token"]);
    call->in.Body = std::move(req.body());
    call->in.Peer = peer;
    call->in.Secure = tls != nullptr;
    // Off the network thread; logins, which hash a password, in a lane of
    // their own.
    const bool login = AccountAPI::HashesPassword(call->in);
    if (login) {
      self->lanes.startLogin(call);
    } else {
      self->lanes.startCall(call);
    }
    while (!call->finished) {
      co_await call->done.async_wait(onError(ec));
    }
    if (login) core.metrics.login(LoginOutcomeOf(call->out.Status));
    if (call->out.Status == 429) core.metrics.rateLimited.add();
    if (!call->out.LogLine.empty()) core.log(call->out.LogLine, {peer});
    const bool keepAlive = req.keep_alive();
    auto res = toHTTP(call->out, req.version(), keepAlive);
    lowest.expires_after(std::chrono::seconds(30));
    co_await http::async_write(stream, res, onError(ec));
    if (ec || !keepAlive) break;
  }
  co_return false;
}

awaitable<void> ApiServer::Impl::httpSession(Impl* self, tcp::socket socket, std::string group) {
  ServiceCore& core = self->core;
  std::unique_ptr<AddressPlace> slot = std::make_unique<AddressSlot>(self->perAddress, group);
  struct Count {
    ServiceCore& c;
    explicit Count(ServiceCore& c) : c(c) {
      c.httpConnections++;
      c.connections++;
    }
    ~Count() {
      c.httpConnections--;
      c.connections--;
    }
  } count(core);
  error_code ec;
  std::string peer;
  {
    auto remote = socket.remote_endpoint(ec);
    if (!ec) {
      auto a = remote.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
      peer = a.to_string();
    }
  }
  if (core.tls) {
    // Connections keep the certificate they started with; a reload serves
    // the next ones.
    auto context = core.tls->current();
    TlsStream stream(std::move(socket), *context);
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(core.settings()->HandshakeTimeout);
    co_await stream.async_handshake(net::ssl::stream_base::server, onError(ec));
    if (ec) {
      core.metrics.tlsHandshakesFailed.add();
      if (auto line = self->handshakeFailures.failed(group, peer, handshakeFailureReason(ec),
                                                     HandshakeFailureLog::Clock::now())) {
        core.log(*line, {peer});
      }
      lowest.close();
      co_return;
    }
    if (co_await serveRequests(self, stream, peer, slot, context)) co_return;
    // close_notify, briefly: a peer that does not answer it is cut anyway.
    lowest.expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(onError(ec));
    lowest.close();
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  if (co_await serveRequests(self, stream, peer, slot, nullptr)) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

awaitable<void> ApiServer::Impl::acceptLoop(Impl* self) {
  // One log line when a burst of failed accepts starts and one when it
  // ends, not one a try.
  struct Events {
    ServiceCore& core;
    void failing(const error_code& ec) { core.log("accept failed: " + ec.message() + "; new connections wait"); }
    void recovered(std::uint64_t failures) {
      core.log("accepting again after " + std::to_string(failures) + " failed attempts");
    }
  };
  co_await acceptWithBackoff(
      self->listener.acceptor(), [self] { return tcp::socket(net::make_strand(self->ioc)); },
      [self](tcp::socket sock) { self->admit(std::move(sock)); }, AcceptBackoff(), Events{self->core});
}

// An accepted connection: served when the caps leave room for it, else
// closed at once.
void ApiServer::Impl::admit(tcp::socket sock) {
  error_code ec;
  const std::size_t maxConnections = core.settings()->MaxConnections;
  if (core.connections.load() >= static_cast<int>(maxConnections)) {
    core.metrics.refused(ConnectionRefusal::Global);
    if (!refusingAtCap) {
      refusingAtCap = true;
      core.log("connections refused: " + std::to_string(maxConnections) + " open (the cap)");
    }
    sock.close(ec);
    return;
  }
  refusingAtCap = false;
  auto remote = sock.remote_endpoint(ec);
  if (ec) {
    sock.close(ec);
    return;
  }
  std::string group = AddressGroup(remote.address().to_string());
  if (!takeAddressSlot(group)) {
    sock.close(ec);
    return;
  }
  auto ex = sock.get_executor();
  net::co_spawn(ex, httpSession(this, std::move(sock), std::move(group)), taskFailureReporter(core));
}

ApiServer::ApiServer(ServiceCore& core, net::io_context& ioc) : impl_(std::make_unique<Impl>(core, ioc)) {}

ApiServer::~ApiServer() = default;

Status ApiServer::listen(const net::ip::address& address, std::uint16_t port) {
  if (auto ec = impl_->listener.listen(tcp::endpoint(address, port))) return fail(ec.message());
  return {};
}

std::uint16_t ApiServer::port() const {
  return impl_->listener.port();
}

void ApiServer::start() {
  net::co_spawn(impl_->listener.acceptor().get_executor(), Impl::acceptLoop(impl_.get()),
                taskFailureReporter(impl_->core));
}

void ApiServer::close(bool threadsRun) {
  impl_->listener.close(threadsRun);
}

void ApiServer::join() {
  impl_->lanes.join();
}

void ApiServer::setPerAddressCap(std::size_t cap) {
  std::lock_guard lock(impl_->perAddress->mu);
  impl_->perAddress->counts.setCap(cap);
}

// ---- GET /metrics -----------------------------------------------------

namespace {

// Connections to the metrics listener at once: a scraper needs one or two.
constexpr int kMaxMetricsConnections = 16;
// Of those, from one source address (AddressGroup): one peer cannot take
// every place and shut the scraper out.
constexpr std::size_t kMaxMetricsConnectionsPerAddress = 8;

}  // namespace

struct MetricsServer::Impl {
  Impl(ServiceCore& core, net::io_context& ioc, std::chrono::milliseconds idleTimeout)
      : core(core), ioc(ioc), idleTimeout(idleTimeout), listener(ioc) {}

  ServiceCore& core;
  net::io_context& ioc;
  const std::chrono::milliseconds idleTimeout;
  // Connections open, counted by the accept loop; shared with the sessions,
  // which the io_context may destroy after this object.
  std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);
  // The same connections by source address; shared for the same reason.
  std::shared_ptr<AddressCounts> perAddress = std::make_shared<AddressCounts>(kMaxMetricsConnectionsPerAddress);
  Listener listener;

  static awaitable<void> acceptLoop(Impl* self);
  static awaitable<void> session(Impl* self, tcp::socket socket, std::unique_ptr<AddressSlot> slot);
};

awaitable<void> MetricsServer::Impl::acceptLoop(Impl* self) {
  // Failed accepts (out of descriptors and the like) only wait: the
  // service's own listener logs such bursts.
  co_await acceptWithBackoff(
      self->listener.acceptor(), [self] { return tcp::socket(net::make_strand(self->ioc)); },
      [self](tcp::socket sock) {
        // Counted here, not when the session starts: a burst of connections
        // cannot slip past the cap.
        error_code ec;
        if (self->connections->load() >= kMaxMetricsConnections) {
          sock.close(ec);
          return;
        }
        auto remote = sock.remote_endpoint(ec);
        if (ec) {
          sock.close(ec);
          return;
        }
        std::string group = AddressGroup(remote.address().to_string());
        SourceCounts::Taken taken = SourceCounts::Taken::Refused;
        {
          std::lock_guard lock(self->perAddress->mu);
          taken = self->perAddress->counts.take(group);
        }
        if (taken != SourceCounts::Taken::Yes) {
          if (taken == SourceCounts::Taken::FirstRefusal) {
            self->core.log("metrics connections from " + group +
                               " refused: " + std::to_string(kMaxMetricsConnectionsPerAddress) + " open",
                           {group});
          }
          sock.close(ec);
          return;
        }
        auto slot = std::make_unique<AddressSlot>(self->perAddress, group);
        ++*self->connections;
        auto ex = sock.get_executor();
        net::co_spawn(ex, session(self, std::move(sock), std::move(slot)), taskFailureReporter(self->core));
      });
}

// GET /metrics (HEAD too) on a kept-alive connection; nothing else. The
// bounds of the service's HTTP side: a small request, the idle time-out
// between requests, a bounded write.
awaitable<void> MetricsServer::Impl::session(Impl* self, tcp::socket socket, std::unique_ptr<AddressSlot> slot) {
  // The places taken by the accept loop (`slot`: among its source's),
  // given back when the session ends.
  struct Place {
    std::shared_ptr<std::atomic<int>> n;
    std::unique_ptr<AddressSlot> slot;
    ~Place() { --*n; }
  } place{self->connections, std::move(slot)};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(1024);
    stream.expires_after(self->idleTimeout);
    co_await http::async_read(stream, buffer, parser, onError(ec));
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::bad_method ||
          ec == http::error::bad_target || ec == http::error::bad_version) {
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.set(http::field::server, "quorvel-server");
        bad.keep_alive(false);
        bad.prepare_payload();
        stream.expires_after(std::chrono::seconds(5));
        co_await http::async_write(stream, bad, onError(ec));
      }
      break;
    }
    const auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    target = target.substr(0, target.find('?'));
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "quorvel-server");
    res.set(http::field::cache_control, "no-store");
    if (target != "/metrics") {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "not found: the metrics are at /metrics\n";
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET, HEAD");
    } else {
      res.set(http::field::content_type, kMetricsContentType);
      res.body() = self->core.refreshMetrics().render();
    }
    const bool keepAlive = req.keep_alive();
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    stream.expires_after(std::chrono::seconds(30));
    co_await http::async_write(stream, res, onError(ec));
    if (ec || !keepAlive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

MetricsServer::MetricsServer(ServiceCore& core, net::io_context& ioc, std::chrono::milliseconds idleTimeout)
    : impl_(std::make_unique<Impl>(core, ioc, idleTimeout)) {}

MetricsServer::~MetricsServer() = default;

Status MetricsServer::listen(const net::ip::address& address, std::uint16_t port) {
  if (auto ec = impl_->listener.listen(tcp::endpoint(address, port))) return fail(ec.message());
  return {};
}

std::uint16_t MetricsServer::port() const {
  return impl_->listener.port();
}

void MetricsServer::start() {
  net::co_spawn(impl_->listener.acceptor().get_executor(), Impl::acceptLoop(impl_.get()),
                taskFailureReporter(impl_->core));
}

void MetricsServer::close(bool threadsRun) {
  impl_->listener.close(threadsRun);
}

}  // namespace quorvel::server::detail
