// GET /metrics on a listener of its own (see metrics_server.h).
#include "metrics_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "listener.h"
#include "service_core.h"

namespace quorvel::server::detail {

namespace beast = boost::beast;
using boost::system::error_code;
using net::awaitable;

namespace {

// Connections to the metrics listener at once: a scraper needs one or two.
constexpr int kMaxMetricsConnections = 16;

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
  Listener listener;

  static awaitable<void> acceptLoop(Impl* self);
  static awaitable<void> session(Impl* self, tcp::socket socket);
};

awaitable<void> MetricsServer::Impl::acceptLoop(Impl* self) {
  // Failed accepts (out of descriptors and the like) only wait: the
  // service's own listener logs such bursts.
  co_await acceptWithBackoff(
      self->listener.acceptor(), [self] { return tcp::socket(net::make_strand(self->ioc)); },
      [self](tcp::socket sock) {
        // Counted here, not when the session starts: a burst of connections
        // cannot slip past the cap.
        if (self->connections->load() >= kMaxMetricsConnections) {
          error_code ec;
          sock.close(ec);
          return;
        }
        ++*self->connections;
        auto ex = sock.get_executor();
        net::co_spawn(ex, session(self, std::move(sock)), base::exceptionReporter(kTaskFailed));
      });
}

// GET /metrics (HEAD too) on a kept-alive connection; nothing else. The
// bounds of the service's HTTP side: a small request, the idle time-out
// between requests, a bounded write.
awaitable<void> MetricsServer::Impl::session(Impl* self, tcp::socket socket) {
  // The place taken by the accept loop, given back when the session ends.
  struct Place {
    std::shared_ptr<std::atomic<int>> n;
    ~Place() { --*n; }
  } place{self->connections};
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
                base::exceptionReporter(kTaskFailed));
}

void MetricsServer::close(bool threadsRun) {
  impl_->listener.close(threadsRun);
}

}  // namespace quorvel::server::detail
