// The service's listener and HTTP side: accepts connections, serves the
// account API, hands WebSocket upgrades of /v1/client to the relay side, and
// owns the threads.
#include "service.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/timefmt.h"
#include "service_core.h"
#include "sqlite_store.h"

namespace quorvel::server {

namespace detail {

void reportException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "quorvel-server: task failed: %s\n", x.what());
  }
}

void ServiceCore::log(const std::string& line, const LogFields& fields) const {
  if (!logging.load(std::memory_order_relaxed)) return;
  const auto now = std::chrono::system_clock::now();
  std::string text;
  if (opts.LogForm == ServiceOptions::LogFormat::JSON) {
    nlohmann::ordered_json j;
    j["time"] = formatRFC3339(now, std::chrono::minutes(0), true);
    j["msg"] = line;
    if (!fields.peer.empty()) j["peer"] = fields.peer;
    if (fields.relay != 0) j["relay"] = fields.relay;
    // Bytes that are not UTF-8 (from a peer's input) become U+FFFD rather
    // than losing the line.
    text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else {
    text = formatRFC3339(now) + " " + line;
    if (!fields.peer.empty() && line.find(fields.peer) == std::string::npos) text += " peer=" + fields.peer;
    text += "\n";
  }
  // One write a line: lines of several threads never interleave.
  std::fputs(text.c_str(), stderr);
}

}  // namespace detail

using namespace detail;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::awaitable;

namespace {

std::string hostForURL(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Every connection is a descriptor: take all the kernel allows, and share
// what the limit leaves after a reserve: half for connections to the
// service, half for publications' public streams (their listeners live on
// the reserve), so that idle peers on either side cannot use up the
// descriptors a token request or a new player needs. Returns a note for the
// log when that lowers a cap.
std::string fitToFileLimit(ServiceOptions& options) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return {};
  constexpr rlim_t reserve = 64;
  const rlim_t room = rl.rlim_cur > 2 * reserve ? (rl.rlim_cur - reserve) / 2 : rl.rlim_cur / 4;
  const std::size_t cap = std::max<std::size_t>(static_cast<std::size_t>(room), 4);
  if (cap >= options.MaxConnections && cap >= options.MaxPublicStreams) return {};
  options.MaxConnections = std::min(options.MaxConnections, cap);
  options.MaxPublicStreams = std::min(options.MaxPublicStreams, cap);
  return "open-files limit " + std::to_string(rl.rlim_cur) + ": at most " + std::to_string(options.MaxConnections) +
         " connections and " + std::to_string(options.MaxPublicStreams) + " public streams";
}

}  // namespace

struct PendingCall;

struct Server::Impl {
  // Destroyed last: the state every connection refers to.
  std::unique_ptr<ServiceCore> core;
  std::optional<DemoCredentials> demoCredentials;
  std::size_t users = 0;  // at start
  std::uint16_t port = 0;
  std::string urlHost;

  // Open HTTP connections per source address group (AddressGroup). Before
  // the io_context: the connections it destroys give their places back.
  std::mutex addressMu;
  std::optional<SourceCounts> perAddress;
  // Connections to the metrics listener (before the io_context too).
  std::atomic<int> metricsConnections{0};

  net::io_context ioc;
  // Account requests that hash nothing run here, logins on hashPool: a
  // flood of logins never delays a token renewal or a health check.
  std::unique_ptr<net::thread_pool> apiPool;
  std::unique_ptr<net::thread_pool> hashPool;
  // Logins hashing or waiting for a hash thread.
  std::atomic<std::size_t> loginsInLane{0};
  std::optional<tcp::acceptor> acceptor;
  // GET /metrics, when asked for: a listener of its own, answered on the
  // network threads from the counters (never behind the account requests).
  std::optional<tcp::acceptor> metricsAcceptor;
  std::uint16_t metricsPort = 0;
  std::vector<std::thread> threads;

  // A refusal at the global cap was logged since the last accepted connection.
  bool refusingAtCap = false;

  std::mutex stopMu;
  bool stopped = false;

  ~Impl() { stop(); }

  void stop();
  bool takeAddressSlot(const std::string& group);
  void giveAddressSlot(const std::string& group);
  static awaitable<void> acceptLoop(Impl* self);
  static awaitable<void> httpSession(Impl* self, tcp::socket socket, std::string group);
  static awaitable<void> metricsAcceptLoop(Impl* self);
  static awaitable<void> metricsSession(Impl* self, tcp::socket socket);
  const Metrics& refreshMetrics();
  template <class Stream>
  static awaitable<bool> serveRequests(Impl* self, Stream& stream, std::string peer,
                                       std::unique_ptr<AddressPlace>& slot, std::shared_ptr<net::ssl::context> tls);
  void startLogin(const std::shared_ptr<PendingCall>& call);
};

bool Server::Impl::takeAddressSlot(const std::string& group) {
  std::lock_guard lock(addressMu);
  auto taken = perAddress->take(group);
  if (taken != SourceCounts::Taken::Yes) core->metrics.refused(ConnectionRefusal::PerAddress);
  if (taken == SourceCounts::Taken::FirstRefusal) {
    core->log("connections from " + group + " refused: " + std::to_string(perAddress->cap()) + " open", {group});
  }
  return taken == SourceCounts::Taken::Yes;
}

void Server::Impl::giveAddressSlot(const std::string& group) {
  std::lock_guard lock(addressMu);
  perAddress->give(group);
}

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

// Runs one API request on the worker pool and resumes on the session's
// strand with its answer.
}  // namespace

struct PendingCall {
  explicit PendingCall(net::any_io_executor ex) : done(std::move(ex), std::chrono::steady_clock::time_point::max()) {}
  APIRequest in;
  APIResponse out;
  bool finished = false;
  net::steady_timer done;
};

namespace {

// Hands `out` to the session waiting for `call`, on the session's strand.
void finishCall(const std::shared_ptr<PendingCall>& call, APIResponse out) {
  auto ex = call->done.get_executor();
  net::post(ex, [call, out = std::move(out)]() mutable {
    call->out = std::move(out);
    call->finished = true;
    call->done.cancel();
  });
}

// `handle`'s answer; a handler that threw answers 500.
template <typename F>
auto answerSafely(F&& handle) -> decltype(handle()) {
  try {
    return handle();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel-server: account request failed: %s\n", e.what());
    return AccountAPI::Error(500, "internal_error", "the request could not be handled");
  }
}

void startCall(net::thread_pool& pool, AccountAPI& api, const std::shared_ptr<PendingCall>& call) {
  net::post(pool, [&api, call] { finishCall(call, answerSafely([&] { return api.Handle(call->in); })); });
}

}  // namespace

namespace {

// The place a connection holds among its source's (taken at accept); a
// relay WebSocket takes it along.
struct AddressSlot final : AddressPlace {
  AddressSlot(Server::Impl* self, std::string group) : self(self), group(std::move(group)) {}
  ~AddressSlot() override { self->giveAddressSlot(group); }
  Server::Impl* self;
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

// The requests of one connection, plain or TLS, until it ends or is handed
// to the relay side (true then: `stream` is no longer this caller's).
template <class Stream>
awaitable<bool> Server::Impl::serveRequests(Impl* self, Stream& stream, std::string peer,
                                            std::unique_ptr<AddressPlace>& slot,
                                            std::shared_ptr<net::ssl::context> tls) {
  ServiceCore& core = *self->core;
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
      self->startLogin(call);
    } else {
      startCall(*self->apiPool, core.api, call);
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

awaitable<void> Server::Impl::httpSession(Impl* self, tcp::socket socket, std::string group) {
  ServiceCore& core = *self->core;
  std::unique_ptr<AddressPlace> slot = std::make_unique<AddressSlot>(self, std::move(group));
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

// A login first passes the cheap checks (CSRF, the failed-login limits) on
// the API threads, so that refused logins never take the hash lane's
// places; then it waits for a hash thread in a bounded queue, and one that
// finds the queue full is answered 503 with Retry-After at once.
void Server::Impl::startLogin(const std::shared_ptr<PendingCall>& call) {
  net::post(*apiPool, [this, call] {
    if (auto refused = answerSafely([&] { return core->api.RefuseLogin(call->in); })) {
      finishCall(call, std::move(*refused));
      return;
    }
    const std::size_t laneSize = static_cast<std::size_t>(std::max(core->opts.LoginHashThreads, 1)) + core->settings()->LoginQueue;
    if (++loginsInLane > laneSize) {
      --loginsInLane;
      APIResponse busy = AccountAPI::Error(503, "login_busy", "too many logins at once; try again shortly");
      busy.RetryAfter = "1";
      finishCall(call, std::move(busy));
      return;
    }
    net::post(*hashPool, [this, call] {
      APIResponse out = answerSafely([&] { return core->api.Handle(call->in); });
      --loginsInLane;
      finishCall(call, std::move(out));
    });
  });
}

awaitable<void> Server::Impl::acceptLoop(Impl* self) {
  ServiceCore& core = *self->core;
  // Failed accepts in the current burst, and the pause before the next try:
  // one log line when a burst starts and one when it ends, not one a try.
  std::uint64_t failures = 0;
  auto backoff = std::chrono::milliseconds(50);
  for (;;) {
    error_code ec;
    tcp::socket sock(net::make_strand(self->ioc));
    co_await self->acceptor->async_accept(sock, onError(ec));
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
    if (ec) {
      // Out of descriptors and the like: back off rather than spin.
      if (failures++ == 0) {
        core.log("accept failed: " + ec.message() + "; new connections wait");
      }
      net::steady_timer pause(self->acceptor->get_executor(), backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      co_await pause.async_wait(onError(ec));
      continue;
    }
    if (failures > 0) {
      core.log("accepting again after " + std::to_string(failures) + " failed attempts");
      failures = 0;
      backoff = std::chrono::milliseconds(50);
    }
    const std::size_t maxConnections = core.settings()->MaxConnections;
    if (core.connections.load() >= static_cast<int>(maxConnections)) {
      core.metrics.refused(ConnectionRefusal::Global);
      if (!self->refusingAtCap) {
        self->refusingAtCap = true;
        core.log("connections refused: " + std::to_string(maxConnections) + " open (the cap)");
      }
      sock.close(ec);
      continue;
    }
    self->refusingAtCap = false;
    auto remote = sock.remote_endpoint(ec);
    if (ec) {
      sock.close(ec);
      continue;
    }
    std::string group = AddressGroup(remote.address().to_string());
    if (!self->takeAddressSlot(group)) {
      sock.close(ec);
      continue;
    }
    auto ex = sock.get_executor();
    net::co_spawn(ex, httpSession(self, std::move(sock), std::move(group)), reportException);
  }
}

namespace {

// Connections to the metrics listener at once: a scraper needs one or two.
constexpr int kMaxMetricsConnections = 16;

}  // namespace

const Metrics& Server::Impl::refreshMetrics() {
  ServiceCore& c = *core;
  c.metrics.httpConnections.set(c.httpConnections.load(std::memory_order_relaxed));
  c.metrics.relayConnections.set(c.relayConnections.load(std::memory_order_relaxed));
  c.metrics.publications.set(c.publications.load(std::memory_order_relaxed));
  c.metrics.publicTCPStreams.set(c.tcpStreams.load(std::memory_order_relaxed));
  return c.metrics;
}

awaitable<void> Server::Impl::metricsAcceptLoop(Impl* self) {
  auto backoff = std::chrono::milliseconds(50);
  for (;;) {
    error_code ec;
    tcp::socket sock(net::make_strand(self->ioc));
    co_await self->metricsAcceptor->async_accept(sock, onError(ec));
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
    if (ec) {
      // Out of descriptors and the like: the service's own listener logs
      // such bursts; this one only waits.
      net::steady_timer pause(self->metricsAcceptor->get_executor(), backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      co_await pause.async_wait(onError(ec));
      continue;
    }
    backoff = std::chrono::milliseconds(50);
    // Counted here, not when the session starts: a burst of connections
    // cannot slip past the cap.
    if (self->metricsConnections.load() >= kMaxMetricsConnections) {
      sock.close(ec);
      continue;
    }
    ++self->metricsConnections;
    auto ex = sock.get_executor();
    net::co_spawn(ex, metricsSession(self, std::move(sock)), reportException);
  }
}

// GET /metrics (HEAD too) on a kept-alive connection; nothing else. The
// bounds of the service's HTTP side: a small request, the idle time-out
// between requests, a bounded write.
awaitable<void> Server::Impl::metricsSession(Impl* self, tcp::socket socket) {
  // The place taken by the accept loop, given back when the session ends.
  struct Place {
    std::atomic<int>& n;
    ~Place() { --n; }
  } place{self->metricsConnections};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(1024);
    stream.expires_after(self->core->opts.HTTPIdleTimeout);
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
      res.body() = self->refreshMetrics().render();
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

void Server::Impl::stop() {
  {
    std::lock_guard lock(stopMu);
    if (stopped) return;
    stopped = true;
  }
  // The network threads run until the relay connections are done, even
  // once the acceptors are closed.
  auto work = net::make_work_guard(ioc);
  // No relay connection starts from here on.
  core->relayTasks.cancel();
  // Each acceptor is closed on its own strand, where its accept loop runs.
  auto closeOnStrand = [&](std::optional<tcp::acceptor>& a) {
    if (!a) return;
    std::promise<void> closed;
    net::post(a->get_executor(), [&] {
      error_code ec;
      a->close(ec);
      closed.set_value();
    });
    if (!threads.empty()) closed.get_future().wait();
  };
  closeOnStrand(acceptor);
  closeOnStrand(metricsAcceptor);
  // The cancelled relay connections say goodbye; give the relay clients a
  // moment to read their close frames, then end whatever is left (idle HTTP
  // connections, unanswered close handshakes).
  if (!threads.empty()) {
    std::promise<void> finished;
    net::co_spawn(net::make_strand(ioc), core->relayTasks.wait(std::chrono::seconds(2)),
                  [&finished](std::exception_ptr, bool) { finished.set_value(); });
    finished.get_future().wait();
  }
  work.reset();
  ioc.stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  if (apiPool) apiPool->join();
  if (hashPool) hashPool->join();
  // The io_context, destroyed with this object, destroys the suspended
  // coroutines and with them every socket.
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) {
    impl_->stop();
  }
}

void Server::Stop() {
  impl_->stop();
}

namespace {

// The account store the service runs on, with the users file and the demo
// user put in it.
struct OpenedStore {
  std::shared_ptr<AccountStore> store;
  std::size_t users = 0;
  std::optional<DemoCredentials> demo;
  std::vector<std::string> notes;  // lines for the log
};

Result<OpenedStore> openStore(const ServiceOptions& o) {
  OpenedStore out;
  const bool memory = o.Database.empty();
  auto opened = SqliteStore::Open(memory ? ":memory:" : o.Database);
  if (!opened) return fail(opened.error());
  if (!memory && (*opened)->foundVersion() > 0 && (*opened)->foundVersion() < SqliteStore::SchemaVersion()) {
    out.notes.push_back("database " + o.Database + ": schema upgraded from version " +
                        std::to_string((*opened)->foundVersion()) + " to " +
                        std::to_string(SqliteStore::SchemaVersion()));
  }
  out.store = std::move(*opened);
  if (!o.UsersFile.empty()) {
    auto entries = LoadUsersFile(o.UsersFile);
    if (!entries) return fail(entries.error());
    if (auto put = out.store->PutUsers(*entries, o.FixedPorts); !put) {
      return failWrap("users file " + o.UsersFile, put.error());
    }
  }
  if (o.Demo) {
    auto entry = DemoUser(o.DemoEmail, o.DemoPassword, o.DemoPlan);
    if (!entry) return fail(entry.error());
    if (auto put = out.store->PutUsers({*entry}, o.FixedPorts); !put) return failWrap("demo user", put.error());
    out.demo = DemoCredentials{o.DemoEmail, o.DemoPassword, o.DemoPlan};
  }
  auto count = out.store->CountUsers();
  if (!count) return fail(count.error());
  out.users = *count;
  if (out.users == 0) {
    out.notes.push_back(memory ? "no users: start with --demo for a demo user, or keep users in a database: "
                                 "quorvel-server --database PATH user add EMAIL, then start with --database PATH"
                               : "no users: add one with quorvel-server --database " + o.Database +
                                     " user add EMAIL (it counts at once, no restart needed)");
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServiceOptions options) {
  if (options.Threads < 1) options.Threads = 1;
  const std::string limitNote = fitToFileLimit(options);
  AccountSettings settings;
  settings.LoginFailures = options.LoginFailures;
  settings.TokenLifetime = std::chrono::duration_cast<std::chrono::seconds>(options.TokenLifetime);
  if (settings.TokenLifetime < std::chrono::seconds(1)) settings.TokenLifetime = std::chrono::seconds(1);

  // A port drawn at random must never be a port some account owns.
  if (options.RandomPorts.First <= options.FixedPorts.Last && options.FixedPorts.First <= options.RandomPorts.Last) {
    return fail("--random-ports " + std::to_string(options.RandomPorts.First) + "-" +
                std::to_string(options.RandomPorts.Last) + " overlaps --fixed-ports " +
                std::to_string(options.FixedPorts.First) + "-" + std::to_string(options.FixedPorts.Last));
  }

  auto store = openStore(options);
  if (!store) return fail(store.error());

  error_code ec;
  auto publicAddress = net::ip::make_address(options.PublicBind, ec);
  if (ec) return fail("--public-bind: not an IP address: " + options.PublicBind);
  auto listenAddress = net::ip::make_address(options.ListenHost, ec);
  if (ec) return fail("--listen: not an IP address: " + options.ListenHost);

  auto impl = std::make_unique<Impl>();
  impl->apiPool = std::make_unique<net::thread_pool>(std::max(options.ApiThreads, 1));
  impl->hashPool = std::make_unique<net::thread_pool>(std::max(options.LoginHashThreads, 1));
  impl->core = std::make_unique<ServiceCore>(options, std::move(store->store), settings);
  if (!options.TLSCertFile.empty() || !options.TLSKeyFile.empty()) {
    if (options.TLSCertFile.empty() || options.TLSKeyFile.empty()) {
      return fail("TLS needs both a certificate chain (--tls-cert) and its key (--tls-key)");
    }
    auto cert = TlsCertificate::Load(options.TLSCertFile, options.TLSKeyFile);
    if (!cert) return fail(Err::Wrap("TLS", cert.error()));
    impl->core->tls = std::move(*cert);
    impl->core->log("TLS certificate " + impl->core->tls->describe());
  }
  impl->perAddress.emplace(options.MaxConnectionsPerAddress);
  if (!limitNote.empty()) impl->core->log(limitNote);
  for (const auto& note : store->notes) impl->core->log(note);
  impl->demoCredentials = store->demo;
  impl->users = store->users;
  ServiceCore& core = *impl->core;
  if (!options.PublicHost.empty()) {
    core.publicHost = options.PublicHost;
  } else if (publicAddress.is_unspecified()) {
    core.publicHost = publicAddress.is_v6() ? "::1" : "127.0.0.1";
  } else {
    core.publicHost = publicAddress.to_string();
  }

  tcp::endpoint ep(listenAddress, options.ListenPort);
  // On a strand of its own: Stop() closes it from another thread.
  impl->acceptor.emplace(net::make_strand(impl->ioc));
  impl->acceptor->open(ep.protocol(), ec);
  if (!ec) impl->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("listen on " + hostForURL(options.ListenHost) + ":" + std::to_string(options.ListenPort) + ": " +
                ec.message());
  }
  impl->port = impl->acceptor->local_endpoint().port();
  impl->urlHost = listenAddress.is_unspecified() ? (listenAddress.is_v6() ? "[::1]" : "127.0.0.1")
                                                 : hostForURL(listenAddress.to_string());
  // Under TLS the clients must use the name the certificate is for: the
  // public host name when one is given.
  if (core.tls && !options.PublicHost.empty()) impl->urlHost = hostForURL(options.PublicHost);

  if (!options.MetricsHost.empty()) {
    auto metricsAddress = net::ip::make_address(options.MetricsHost, ec);
    if (ec) return fail("--metrics: not an IP address: " + options.MetricsHost);
    tcp::endpoint mep(metricsAddress, options.MetricsPort);
    impl->metricsAcceptor.emplace(net::make_strand(impl->ioc));
    impl->metricsAcceptor->open(mep.protocol(), ec);
    if (!ec) impl->metricsAcceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl->metricsAcceptor->bind(mep, ec);
    if (!ec) impl->metricsAcceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      return fail("metrics listen on " + hostForURL(options.MetricsHost) + ":" + std::to_string(options.MetricsPort) +
                  ": " + ec.message());
    }
    impl->metricsPort = impl->metricsAcceptor->local_endpoint().port();
  }

  Impl* self = impl.get();
  net::co_spawn(impl->acceptor->get_executor(), Impl::acceptLoop(self), reportException);
  if (impl->metricsAcceptor) {
    net::co_spawn(impl->metricsAcceptor->get_executor(), Impl::metricsAcceptLoop(self), reportException);
  }
  for (int i = 0; i < options.Threads; ++i) {
    impl->threads.emplace_back([self] {
      for (;;) {
        try {
          self->ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "quorvel-server: network thread: %s\n", e.what());
        }
      }
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  return impl_->port;
}

std::uint16_t Server::metricsPort() const {
  return impl_->metricsPort;
}

const Metrics& Server::metrics() const {
  return impl_->refreshMetrics();
}

Status Server::ReloadCertificate() {
  ServiceCore& core = *impl_->core;
  if (!core.tls) return {};
  if (auto s = core.tls->Reload(); !s) {
    core.log("TLS certificate not reloaded, the old one stays in use: " + s.error().text());
    return s;
  }
  core.log("TLS certificate reloaded: " + core.tls->describe());
  return {};
}

namespace {

// The settings only a restart changes, by the name of their flag.
std::vector<std::string> restartOnlyChanges(const ServiceOptions& a, const ServiceOptions& b) {
  std::vector<std::string> out;
  auto differs = [&](bool changed, const char* name) {
    if (changed) out.emplace_back(name);
  };
  differs(a.ListenHost != b.ListenHost || a.ListenPort != b.ListenPort, "--listen");
  differs(a.PublicBind != b.PublicBind, "--public-bind");
  differs(a.PublicHost != b.PublicHost, "--public-host");
  differs(a.TLSCertFile != b.TLSCertFile || a.TLSKeyFile != b.TLSKeyFile, "--tls-cert/--tls-key");
  differs(a.UsersFile != b.UsersFile, "--users");
  differs(a.DemoEmail != b.DemoEmail || a.DemoPassword != b.DemoPassword || a.DemoPlan != b.DemoPlan, "demo user");
  differs(!(a.FixedPorts == b.FixedPorts), "--fixed-ports");
  differs(!(a.RandomPorts == b.RandomPorts), "--random-ports");
  differs(a.Threads != b.Threads, "--threads");
  differs(a.ApiThreads != b.ApiThreads || a.LoginHashThreads != b.LoginHashThreads, "login threads");
  differs(a.MetricsHost != b.MetricsHost || a.MetricsPort != b.MetricsPort, "--metrics");
  differs(a.LogForm != b.LogForm, "--log-format");
  return out;
}

}  // namespace

Status Server::Reload(ServiceOptions next) {
  ServiceCore& core = *impl_->core;
  if (auto s = ReloadCertificate(); !s) return s;
  const ServiceOptions& started = core.opts;
  auto changes = restartOnlyChanges(started, next);
  if (!changes.empty()) {
    std::string names;
    for (const auto& c : changes) names += (names.empty() ? "" : ", ") + c;
    core.log("reload: changed " + names + ": takes effect at the next start");
  }
  // What only a restart changes stays as started; the rest applies to new
  // connections, streams and requests from now on.
  ServiceOptions live = next;
  live.ListenHost = started.ListenHost;
  live.ListenPort = started.ListenPort;
  live.PublicBind = started.PublicBind;
  live.PublicHost = started.PublicHost;
  live.TLSCertFile = started.TLSCertFile;
  live.TLSKeyFile = started.TLSKeyFile;
  live.UsersFile = started.UsersFile;
  live.DemoEmail = started.DemoEmail;
  live.DemoPassword = started.DemoPassword;
  live.DemoPlan = started.DemoPlan;
  live.FixedPorts = started.FixedPorts;
  live.RandomPorts = started.RandomPorts;
  live.Threads = started.Threads;
  live.ApiThreads = started.ApiThreads;
  live.LoginHashThreads = started.LoginHashThreads;
  live.MetricsHost = started.MetricsHost;
  live.MetricsPort = started.MetricsPort;
  live.LogForm = started.LogForm;
  if (auto note = fitToFileLimit(live); !note.empty()) core.log(note);
  {
    std::lock_guard lock(impl_->addressMu);
    impl_->perAddress->setCap(live.MaxConnectionsPerAddress);
  }
  core.logging.store(live.Log);
  core.accounts.loginLimiter().SetLimits(live.LoginFailures);
  core.accounts.setTokenLifetime(std::chrono::duration_cast<std::chrono::seconds>(live.TokenLifetime));
  core.replaceSettings(std::make_shared<const ServiceOptions>(std::move(live)));
  core.log("settings reloaded");
  return {};
}

bool Server::tls() const {
  return impl_->core->tls != nullptr;
}

std::string Server::accountBaseURL() const {
  return (tls() ? "https://" : "http://") + impl_->urlHost + ":" + std::to_string(impl_->port);
}

std::string Server::relayURL() const {
  return (tls() ? "wss://" : "ws://") + impl_->urlHost + ":" + std::to_string(impl_->port) + "/v1/client";
}

const std::optional<DemoCredentials>& Server::demo() const {
  return impl_->demoCredentials;
}

std::string Server::startLine() const {
  const ServiceCore& core = *impl_->core;
  nlohmann::ordered_json j;
  j["event"] = "started";
  j["account_base_url"] = accountBaseURL();
  j["relay_url"] = relayURL();
  j["listen_port"] = impl_->port;
  if (impl_->metricsPort != 0) j["metrics_port"] = impl_->metricsPort;
  j["public_bind"] = core.opts.PublicBind;
  j["public_host"] = core.publicHost;
  j["token_lifetime_seconds"] = core.accounts.tokenLifetime().count();
  j["users"] = impl_->users;
  if (impl_->demoCredentials) {
    j["demo_user"] = {{"email", impl_->demoCredentials->Email},
                      {"password", impl_->demoCredentials->Password},
                      {"plan", impl_->demoCredentials->Plan}};
  }
  return j.dump();
}

std::string Server::clientConfigTOML() const {
  // Written by hand: two quoted URLs that hold no quote or backslash.
  return "# Written by quorvel-server: points the client at this service.\n"
         "[account]\n"
         "base_url = \"" +
         accountBaseURL() +
         "\"\n\n"
         "[relay]\n"
         "url = \"" +
         relayURL() + "\"\n";
}

ServiceStats Server::stats() const {
  const ServiceCore& c = *impl_->core;
  return ServiceStats{c.relayConnections.load(), c.publications.load(), c.tcpStreams.load(), c.httpConnections.load()};
}

Status WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("write " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write " + path + ": " + std::strerror(code));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return fail("write " + path + ": " + std::strerror(code));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return fail("write " + path + ": " + std::strerror(code));
  }
  return {};
}

}  // namespace quorvel::server
