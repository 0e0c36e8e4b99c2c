// Inside the server: what the HTTP side and the relay connections
// share. Included by the server's .cpp files only (service.cpp, the API
// and metrics servers, the relay connections).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account_api.h"
#include "accounts.h"
#include "base/report_exception.h"
#include "base/task_group.h"
#include "log_line.h"
#include "metrics.h"
#include "service.h"
#include "tls.h"

namespace quorvel::server::detail {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
// A connection to the service under TLS.
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The completion token of the service's coroutines: the error lands in `ec`
// instead of being thrown.
inline auto onError(boost::system::error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

// Places held per source address group (AddressGroup), up to a cap each.
// Refusals come in bursts: `take` reports only the first of a burst, so
// that one log line stands for all of them; the burst ends when the group
// is down to half its cap. Not synchronised.
class SourceCounts {
 public:
  explicit SourceCounts(std::size_t cap) : cap_(cap) {}

  enum class Taken { Yes, Refused, FirstRefusal };
  Taken take(const std::string& group) {
    Count& n = counts_[group];
    if (n.open >= cap_) {
      if (n.open == 0) counts_.erase(group);  // a cap of 0 refuses all
      if (n.refusing) return Taken::Refused;
      n.refusing = true;
      return Taken::FirstRefusal;
    }
    ++n.open;
    return Taken::Yes;
  }

  void give(const std::string& group) {
    auto it = counts_.find(group);
    if (it == counts_.end()) return;
    if (--it->second.open == 0) {
      counts_.erase(it);
    } else if (it->second.open <= cap_ / 2) {
      it->second.refusing = false;
    }
  }

  std::size_t cap() const { return cap_; }
  // A new cap: places already taken stay; new ones follow it.
  void setCap(std::size_t cap) { cap_ = cap; }

 private:
  struct Count {
    std::size_t open = 0;
    bool refusing = false;
  };
  std::size_t cap_;
  std::unordered_map<std::string, Count> counts_;
};

struct ServiceCore {
  ServiceCore(ServiceOptions o, std::shared_ptr<AccountStore> store, AccountSettings settings)
      : startup(o),
        accounts(std::move(store), settings, [this](const std::string& line) { log(line); }),
        api(accounts),
        logging(o.Log),
        live_(std::make_shared<const ServiceOptions>(std::move(o))) {
    std::lock_guard lock(taskFailureLogsMutex());
    taskFailureLogs().push_back(this);
  }
  ~ServiceCore() {
    std::lock_guard lock(taskFailureLogsMutex());
    std::erase(taskFailureLogs(), this);
  }
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  // The settings as started that only a restart changes (listen address,
  // port ranges, threads, users, metrics listener, log form).
  const StartupOptions startup;
  std::string publicHost;
  // The certificate when the service speaks TLS (https and wss), else none.
  std::unique_ptr<TlsCertificate> tls;
  Accounts accounts;
  AccountAPI api;

  std::atomic<std::uint64_t> nextRelayID{0};
  std::atomic<int> relayConnections{0};
  std::atomic<int> publications{0};
  std::atomic<int> tcpStreams{0};                 // public TCP streams, draining ones included
  std::atomic<bool> refusingStreamsAtCap{false};  // a refusal at MaxPublicStreams was logged
  std::atomic<int> httpConnections{0};
  std::atomic<int> connections{0};  // HTTP and WebSocket, against MaxConnections

  // Every relay connection runs as one task here, its goodbye included.
  // Stopping the service cancels the group (each connection closes with
  // 1001 "going away") and awaits it; after that no connection starts.
  // Each task runs on its connection's strand.
  base::TaskGroup relayTasks{net::system_executor()};

  std::atomic<bool> logging;

  // The settings new connections, streams and requests follow: the limits
  // and time-outs a reload may change. A connection keeps the ones it
  // started with.
  std::shared_ptr<const ServiceOptions> settings() const { return live_.load(); }
  void replaceSettings(std::shared_ptr<const ServiceOptions> next) { live_.store(std::move(next)); }

  // Counted by the HTTP side and the relay connections, read by GET /metrics.
  Metrics metrics;
  // The metrics with their gauges brought up to date from the counts above.
  const Metrics& refreshMetrics() {
    metrics.httpConnections.set(httpConnections.load(std::memory_order_relaxed));
    metrics.relayConnections.set(relayConnections.load(std::memory_order_relaxed));
    metrics.publications.set(publications.load(std::memory_order_relaxed));
    metrics.publicTCPStreams.set(tcpStreams.load(std::memory_order_relaxed));
    return metrics;
  }

  // One line on standard error (when logging is on), in the configured
  // form: text gets " peer=ADDRESS" unless the line names the peer already;
  // JSON gets the fields of their own. Never pass secrets.
  void log(const std::string& line, const LogFields& fields = {}) const;

 private:
  std::atomic<std::shared_ptr<const ServiceOptions>> live_;

  friend void reportTaskFailure(std::exception_ptr e);
  // The services alive in this process, newest last: a task that knows no
  // service reports its failure in the newest one's log.
  static std::mutex& taskFailureLogsMutex() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<const ServiceCore*>& taskFailureLogs() {
    static std::vector<const ServiceCore*> cores;
    return cores;
  }
};

// A task that threw (the connection or request it served is gone with it)
// is reported as "task failed: WHAT" in the service's log, in its form.
inline std::string taskFailureLine(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("task failed: ") + x.what();
  } catch (...) {
    return "task failed: unknown exception";
  }
}

// The completion handler of the co_spawns of `core`'s tasks.
inline auto taskFailureReporter(const ServiceCore& core) {
  return [&core](std::exception_ptr e) {
    if (e) core.log(taskFailureLine(e));
  };
}

// The same for tasks that know no service (relay connections, public
// streams): the newest service's log, or standard error when none lives
// any more (a task ending after its service).
inline void reportTaskFailure(std::exception_ptr e) {
  if (!e) return;
  std::lock_guard lock(ServiceCore::taskFailureLogsMutex());
  const auto& cores = ServiceCore::taskFailureLogs();
  if (!cores.empty()) {
    cores.back()->log(taskFailureLine(e));
  } else {
    base::reportException(e, "quorvel-server: task failed");
  }
}

// A connection's place among its source address's connections; given back
// when destroyed.
class AddressPlace {
 public:
  virtual ~AddressPlace() = default;
};

// Takes over an upgraded connection to /v1/client: accepts the WebSocket
// with the request already read and serves the relay protocol on it. The
// connection keeps its address's place until it has authenticated, so that
// one address cannot hold more anonymous WebSockets than connections. The
// socket's executor must be a strand of its own.
void StartRelayConnection(ServiceCore& core, tcp::socket socket, http::request<http::string_body> request,
                          std::unique_ptr<AddressPlace> place);
// The same over TLS; `context` is kept alive with the connection.
void StartRelayConnection(ServiceCore& core, TlsStream stream, std::shared_ptr<net::ssl::context> context,
                          http::request<http::string_body> request, std::unique_ptr<AddressPlace> place);

}  // namespace quorvel::server::detail
