// The service's HTTP side: the account API's server and the metrics
// server, each with a listener of its own. Free of Asio and Beast; included
// by service.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"

namespace boost::asio {
class io_context;
namespace ip {
class address;
}
}  // namespace boost::asio

namespace quorvel::server::detail {

struct ServiceCore;

// The account API: accepts connections within the connection caps, serves
// the account requests on worker threads (logins in a lane of their own),
// and hands WebSocket upgrades of /v1/client to the relay side.
class ApiServer {
 public:
  // The request threads (core.startup's ApiThreads and LoginHashThreads)
  // start here; nothing listens yet. Connections run on strands of `ioc`.
  ApiServer(ServiceCore& core, boost::asio::io_context& ioc);
  // Call close() and join() first: requests not yet run are dropped here.
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds and listens (the failure's text is the system's reason alone).
  // Accepts nothing until start().
  Status listen(const boost::asio::ip::address& address, std::uint16_t port);
  std::uint16_t port() const;
  // Starts the accept loop.
  void start();

  // Stops accepting: the listener is closed on its strand, waited for when
  // the network threads run (`threadsRun`).
  void close(bool threadsRun);
  // Waits for the account requests under way; after the network threads
  // have ended.
  void join();

  // A new cap of connections per source address: open ones stay, new ones
  // follow it.
  void setPerAddressCap(std::size_t cap);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET /metrics (Prometheus) on a listener of its own, answered on the
// network threads from the counters, never behind the account requests.
class MetricsServer {
 public:
  // Connections run on strands of `ioc`; each waits at most `idleTimeout`
  // for its next request (the bound as started: a reload keeps it).
  MetricsServer(ServiceCore& core, boost::asio::io_context& ioc, std::chrono::milliseconds idleTimeout);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds and listens (the failure's text is the system's reason alone).
  // Accepts nothing until start().
  Status listen(const boost::asio::ip::address& address, std::uint16_t port);
  std::uint16_t port() const;
  // Starts the accept loop.
  void start();
  // Stops accepting: the listener is closed on its strand, waited for when
  // the network threads run (`threadsRun`).
  void close(bool threadsRun);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::server::detail
