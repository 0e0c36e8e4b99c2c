/*
 * Joins console events and raised signals into one callback run on the io_context; start()
 * connects both sources and release() lets go of both.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <optional>

#include "host_web/console_events_windows.h"
#include "host_web/stop_watch.h"

namespace quorvel::host_web {

struct StopWatch::Impl {
  explicit Impl(boost::asio::io_context& io) : ioc(io), signals(io) {}
  boost::asio::io_context& ioc;
  boost::asio::signal_set signals;
  // Empty before start() and after finish(), which is why release() checks it.
  std::optional<ConsoleEvents> console;
};

StopWatch::StopWatch(boost::asio::io_context& ioc) : impl_(std::make_unique<Impl>(ioc)) {}
StopWatch::~StopWatch() = default;

void StopWatch::start(std::function<void()> onStop) {
  // The console's events arrive on a thread of the system's: posted.
  impl_->console.emplace([&ioc = impl_->ioc, onStop](DWORD) { boost::asio::post(ioc, onStop); });
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  // The console handler took a copy of onStop above, so the move must come second. Either source
  // can fire after the other, so onStop has to bear repeated calls.
  impl_->signals.async_wait([onStop = std::move(onStop)](boost::system::error_code ec, int) {
    if (!ec) onStop();
  });
}

void StopWatch::release() {
  boost::system::error_code ignored;
  impl_->signals.clear(ignored);
  if (impl_->console) impl_->console->release();
}

void StopWatch::finish() {
  release();
  impl_->console.reset();
}

}  // namespace quorvel::host_web
