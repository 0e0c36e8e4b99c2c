// The local relay and account service: one HTTP listener that serves the
// account API and the relay endpoint /v1/client (WebSocket), plus the public
// TCP and UDP listeners of every publication.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accounts.h"
#include "base/result.h"
#include "users.h"

namespace quorvel::server {

using Seconds = std::chrono::seconds;
using Millis = std::chrono::milliseconds;

// The settings only a restart changes: what the listeners, the threads,
// the store's set-up and the form of the log are made of. A reload compares
// them as one record and reports the ones that differ (they take effect at
// the next start).
struct StartupOptions {
  // Where the account API and the relay endpoint listen; port 0 picks one.
  std::string ListenHost = "127.0.0.1";
  std::uint16_t ListenPort = 47800;
  // Address the public listeners of publications bind to.
  std::string PublicBind = "127.0.0.1";
  // Host name reported to clients as the public address; empty: the bind
  // address (127.0.0.1 for a wildcard bind).
  std::string PublicHost;
  // The certificate chain and its key (PEM files): with both, the listener
  // speaks TLS only (https and wss). A reload reads the same files again.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  // Users file, imported into the database at start (the users it names
  // are updated from it); empty: none.
  std::string UsersFile;
  std::string DemoEmail = "demo@quorvel.example";
  std::string DemoPassword = "quorvel-demo";
  std::string DemoPlan = "pro";
  PortRange FixedPorts;
  // Where a publication that asks for no particular port gets one; kept
  // apart from FixedPorts so that an account's fixed port is never handed
  // to somebody else.
  PortRange RandomPorts{20000, 29999};

  int Threads = 1;
  // Logins that compute a password hash at once; they run on threads of
  // their own, apart from the other account requests (ApiThreads).
  int LoginHashThreads = 1;
  // Threads for the account requests that hash nothing.
  int ApiThreads = 2;
  // Where GET /metrics is served (Prometheus); an empty host: nowhere.
  std::string MetricsHost;
  std::uint16_t MetricsPort = 0;
  // The form of the log lines: text ("TIME message peer=ADDRESS") or one
  // JSON object a line.
  enum class LogFormat { Text, JSON };
  LogFormat LogForm = LogFormat::Text;

  bool operator==(const StartupOptions&) const = default;
};

// Every setting of the service: the start-up ones, and the limits and
// time-outs a reload applies to new connections, streams and requests.
struct ServiceOptions : StartupOptions {
  // --- lasting state
  // SQLite database of users, signed-in sessions and relay tokens; empty: a
  // private in-memory database, lost at exit.
  std::string Database;
  // The built-in demo user (DemoEmail, DemoPassword, DemoPlan) exists only
  // when set.
  bool Demo = false;
  // ---

  // Applies to tokens issued from then on.
  Millis TokenLifetime = std::chrono::minutes(30);
  // Time after a token's expiry during which a renewal is still accepted.
  Millis TokenGrace = std::chrono::minutes(2);
  // How long before expiry "reauth_required" is sent (at most half the lifetime).
  Millis ReauthLead = std::chrono::minutes(2);
  Millis HeartbeatInterval = Seconds(25);
  Millis PingInterval = Seconds(30);
  // A relay connection with nothing received for this long is closed.
  Millis ClientTimeout = Seconds(120);
  // Bound of "auth" and "relay_register" after connecting.
  Millis HandshakeTimeout = Seconds(10);
  // A public UDP peer silent for this long loses its session.
  Millis UDPSessionTimeout = Seconds(60);
  // Idle bound of an HTTP connection between requests.
  Millis HTTPIdleTimeout = Seconds(30);

  // Largest TCP frame sent to a client (bytes read from a public socket at once).
  std::size_t TCPReadBytes = 64 * 1024;
  // Bytes waiting for one slow public TCP peer before the relay stops reading
  // from that peer (until it catches up).
  std::size_t StreamPendingLimit = 1024 * 1024;
  // Flow bounds (see public_tcp.cpp): a public peer whose queued bytes
  // pass StreamBudget, or that takes StreamWriteTimeout over one queued piece,
  // loses its stream; a publication's queues together hold at most
  // RelayBudget; a client that takes ClientWriteTimeout over one message is cut.
  std::size_t StreamBudget = 16 * 1024 * 1024;
  std::size_t RelayBudget = 64 * 1024 * 1024;
  Millis StreamWriteTimeout = Seconds(10);
  Millis ClientWriteTimeout = Seconds(15);
  // A public TCP stream with no byte either way for this long is closed;
  // zero: never.
  Millis PublicIdleTimeout = std::chrono::minutes(10);
  std::size_t MaxStreamsPerRelay = 1024;
  std::size_t MaxUDPSessionsPerRelay = 4096;
  // Public TCP streams and UDP sessions of one publication from one source
  // address (one /64 for IPv6); more are refused.
  std::size_t MaxStreamsPerAddress = 64;
  std::size_t MaxUDPSessionsPerAddress = 64;
  // Public TCP streams of all publications together. Lowered at start to
  // what the open-files limit leaves room for, as MaxConnections.
  std::size_t MaxPublicStreams = 16384;
  // HTTP and WebSocket connections at once, all sources together. Lowered at
  // start to what the open-files limit leaves room for (half of it, after a
  // reserve), the soft limit having been raised to the hard one.
  std::size_t MaxConnections = 4096;
  // HTTP and WebSocket connections at once from one source address (one /64
  // for IPv6); more are closed as soon as they are accepted.
  std::size_t MaxConnectionsPerAddress = 64;
  // Logins waiting for a hash thread; past this a login is answered 503 with
  // Retry-After at once.
  std::size_t LoginQueue = 16;
  // Failed logins allowed per source address and per account.
  LoginLimits LoginFailures;
  // Largest WebSocket message accepted from a client.
  std::size_t MaxMessageBytes = 1024 * 1024 + 64;
  // Log one line per notable event on standard error.
  bool Log = true;

  // Every field compared: a reload can tell whether anything changed.
  bool operator==(const ServiceOptions&) const = default;
};

struct DemoCredentials {
  std::string Email;
  std::string Password;
  std::string Plan;
};

struct Metrics;

class Server {
 public:
  // Binds the listener and starts serving on its own threads.
  static Result<std::unique_ptr<Server>> Start(ServiceOptions options);
  // Stops (as Stop) and waits for every thread.
  ~Server();

  // Stops accepting, says goodbye to every relay client (close code 1001),
  // closes every listener and connection. Idempotent; waits until done.
  void Stop();

  std::uint16_t port() const;
  // The metrics listener's port; 0 when it is off.
  std::uint16_t metricsPort() const;
  // Whether the listener speaks TLS.
  bool tls() const;
  // Reads the certificate files again for new connections; open
  // connections keep theirs. On failure the old certificate stays in use.
  Status ReloadCertificate();
  // Applies settings read again (the config file and the same flags): the
  // certificate files are read again, and the limits, time-outs, token
  // lifetime and login limits serve new connections, streams, tokens and
  // requests from now on (open ones keep theirs). The StartupOptions that
  // differ from the running ones are logged as such and kept. Fails,
  // changing nothing but what it logged, when the certificate cannot be read.
  Status Reload(ServiceOptions next);
  std::string accountBaseURL() const;
  std::string relayURL() const;
  const std::optional<DemoCredentials>& demo() const;
  // The one JSON line printed at start.
  std::string startLine() const;
  // The client's configuration file pointing at this service.
  std::string clientConfigTOML() const;
  // The counters behind GET /metrics, the gauges brought up to date.
  const Metrics& metrics() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes `text` to `path` with owner-only permissions, replacing it whole.
Status WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace quorvel::server
