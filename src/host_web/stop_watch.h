// The events from outside that end the browser host, heard on its
// io_context: SIGINT, SIGTERM and SIGHUP on Linux (stop_watch_posix.cpp);
// on Windows Ctrl-C, Ctrl-Break, the console closing, logoff and shutdown
// (console_events_windows.h), and SIGINT and SIGTERM raised in the process
// (stop_watch_windows.cpp). Only the host's server uses this (page_server.h,
// web_host.cpp).
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

namespace quorvel::host_web {

class StopWatch {
 public:
  explicit StopWatch(boost::asio::io_context& ioc);
  ~StopWatch();

  // Calls `onStop` on the io_context's thread when the first event arrives.
  void start(std::function<void()> onStop);
  // The events have their default effect again (a second one ends the
  // program at once).
  void release();
  // The host has shut down: nothing more is heard, and a close or shutdown
  // of the console that waited for that may end the process now.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::host_web
