/*
 * Turns the first stop signal into one call of the callback on the io_context, until release()
 * hands the signals back.
 */
#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "host_web/stop_watch.h"

namespace quorvel::host_web {

struct StopWatch::Impl {
  explicit Impl(boost::asio::io_context& ioc) : signals(ioc) {}
  boost::asio::signal_set signals;
};

StopWatch::StopWatch(boost::asio::io_context& ioc) : impl_(std::make_unique<Impl>(ioc)) {}
StopWatch::~StopWatch() = default;

void StopWatch::start(std::function<void()> onStop) {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->signals.add(SIGHUP);  // the terminal went away
  // Only one wait is started, so a second signal does not call onStop again; a cancelled wait
  // arrives with ec set.
  impl_->signals.async_wait([onStop = std::move(onStop)](boost::system::error_code ec, int) {
    if (!ec) onStop();
  });
}

void StopWatch::release() {
  boost::system::error_code ignored;
  impl_->signals.clear(ignored);
}

void StopWatch::finish() {
  release();
}

}  // namespace quorvel::host_web
