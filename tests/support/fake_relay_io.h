// The Asio side the fake relay server and the CONNECT proxy share: the I/O
// thread each object owns, the listening socket, and the completion of the
// coroutines they spawn. Included by fake_relay_server.cpp and
// fake_connect_proxy.cpp only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/report_exception.h"

namespace quorvel::testsupport {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace detail {

// The completion of every coroutine spawned here: they report failures
// through error codes, so an exception is a bug in the fake relay; it is
// said on standard error and the tests go on.
inline const auto reportCoroutineFailure = base::exceptionReporter("fake relay: coroutine failed");

// One io_context with its thread. `post` is safe from any thread and turns
// into a no-op once `stop` began, so test objects that outlive their server
// never reach a destroyed io_context.
struct IoThread {
  std::mutex mu;
  bool stopped = false;
  std::optional<net::io_context> ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;

  IoThread() {
    ioc.emplace(1);
    work.emplace(ioc->get_executor());
  }
  ~IoThread() { stop(); }

  void start() {
    thread = std::thread([this] { ioc->run(); });
  }

  template <typename F>
  bool post(F&& f) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    net::post(*ioc, std::forward<F>(f));
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
    }
    ioc->stop();
    if (thread.joinable()) thread.join();
    work.reset();
    ioc.reset();  // destroys suspended coroutines and their sockets
  }
};

inline auto onError(error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

// A listening socket on `address` with a port the system picks; throws
// std::runtime_error when it cannot listen.
tcp::acceptor listen(net::io_context& ioc, const std::string& address, int receiveBufferBytes);

}  // namespace detail
}  // namespace quorvel::testsupport
