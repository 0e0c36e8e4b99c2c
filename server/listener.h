// A listening socket of the service, and the one accept loop every listener
// of the server runs: the account API's, the metrics', and any other.
// Included by the server's .cpp files only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <future>
#include <type_traits>
#include <utility>

#include "accept_backoff.h"

namespace quorvel::server::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// What an accept loop says about failed accepts: by default nothing.
struct QuietAccepts {
  void failing(const boost::system::error_code&) {}
  void recovered(std::uint64_t) {}
};

// Accepts on `acceptor` until it is closed (an accept aborted, or one that
// finds no descriptor, ends the loop). Each connection's socket comes from
// `makeSocket()` and goes to `accepted(socket)`, which returns nothing, or
// whether to go on accepting (bool, or awaitable<bool> for a loop that
// awaits something per connection). A failed accept (out of descriptors and
// the like) waits `backoff`'s pause on the acceptor's executor rather than
// spin; `events.failing(ec)` hears the first failure of a burst, and
// `events.recovered(n)` the accept that ends a burst of n.
template <class MakeSocket, class Accepted, class Events = QuietAccepts>
net::awaitable<void> acceptWithBackoff(tcp::acceptor& acceptor, MakeSocket makeSocket, Accepted accepted,
                                       AcceptBackoff backoff = AcceptBackoff(), Events events = {}) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = makeSocket();
    co_await acceptor.async_accept(sock, net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
    if (ec) {
      const auto pause = backoff.failed();
      if (backoff.failures() == 1) events.failing(ec);
      net::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    if (const std::uint64_t ended = backoff.succeeded(); ended > 0) events.recovered(ended);
    using Result = decltype(accepted(std::move(sock)));
    if constexpr (std::is_void_v<Result>) {
      accepted(std::move(sock));
    } else if constexpr (std::is_same_v<Result, bool>) {
      if (!accepted(std::move(sock))) co_return;
    } else {
      if (!co_await accepted(std::move(sock))) co_return;
    }
  }
}

// An acceptor on a strand of its own (it is closed from another thread).
class Listener {
 public:
  explicit Listener(net::io_context& ioc) : acceptor_(net::make_strand(ioc)) {}

  // Opens, binds (reusing the address) and listens on `ep`.
  boost::system::error_code listen(const tcp::endpoint& ep) {
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor_.local_endpoint().port();
    return ec;
  }

  // The port listened on; 0 before listen().
  std::uint16_t port() const { return port_; }
  tcp::acceptor& acceptor() { return acceptor_; }

  // Closes the acceptor on its strand, where its accept loop runs, and
  // waits for that when network threads run it (`threadsRun`).
  void close(bool threadsRun) {
    std::promise<void> closed;
    net::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      closed.set_value();
    });
    if (threadsRun) closed.get_future().wait();
  }

 private:
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::server::detail
