// The server's counters and gauges, and their text for Prometheus (the
// text exposition format, version 0.0.4). Every update is one relaxed
// atomic add: the data path pays one add per frame or datagram, never a
// lock. Free of Asio: included by the HTTP side, the relay side and tests.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::server {

// A count that only grows.
class Counter {
 public:
  void add(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// A count of things open now.
class Gauge {
 public:
  void add(std::int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  void set(std::int64_t n) { v_.store(n, std::memory_order_relaxed); }
  std::int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Why the server closed a public TCP stream (the "tcp_close" reasons the
// client is given).
enum class StreamCloseReason { WriteTimeout, BufferFull, RelayBufferFull, Idle, WriteFailed, Count };
// The cap a refused public stream, UDP session or connection ran into.
enum class StreamRefusal { PerAddress, PerRelay, Global, Count };
enum class UDPRefusal { PerAddress, PerRelay, Count };
enum class ConnectionRefusal { PerAddress, Global, Count };
// The side of a publication a player was kept off by its block list.
enum class BlockedProtocol { TCP, UDP, Count };
// How a login ended, as the HTTP side answered it.
enum class LoginOutcome { Ok, WrongCredentials, RateLimited, Busy, BadRequest, Error, Count };

std::string_view Name(StreamCloseReason r);
std::string_view Name(StreamRefusal r);
std::string_view Name(UDPRefusal r);
std::string_view Name(ConnectionRefusal r);
std::string_view Name(BlockedProtocol p);
std::string_view Name(LoginOutcome o);

// The outcome of a login from the status it was answered with.
LoginOutcome LoginOutcomeOf(int status);

struct Metrics {
  template <class E>
  using ByReason = std::array<Counter, static_cast<std::size_t>(E::Count)>;

  // Open now. The connections and streams are kept by the service for its
  // caps and copied here when the metrics are read.
  Gauge httpConnections;
  Gauge relayConnections;
  Gauge publications;
  Gauge publicTCPStreams;
  Gauge udpSessions;

  // The data path, each on a cache line of its own: the network threads add
  // to them all the time.
  alignas(64) Counter tcpBytesToPublic;
  alignas(64) Counter tcpBytesFromPublic;
  alignas(64) Counter udpBytesToPublic;
  alignas(64) Counter udpBytesFromPublic;
  alignas(64) Counter datagramsToPublic;
  alignas(64) Counter datagramsFromPublic;

  alignas(64) ByReason<StreamCloseReason> streamsClosed;
  ByReason<StreamRefusal> streamsRefused;
  ByReason<UDPRefusal> udpSessionsRefused;
  Counter datagramsToPublicDropped;  // unknown or expired session, or a full send buffer
  ByReason<ConnectionRefusal> connectionsRefused;
  // Players kept off by a publication's block list: TCP connections closed
  // at accept or open streams closed by a new list; datagrams dropped
  // before a session was made, or sessions ended by a new list.
  ByReason<BlockedProtocol> playersBlocked;
  ByReason<LoginOutcome> logins;
  Counter rateLimited;  // requests answered 429
  Counter renewalsAccepted;
  Counter renewalsRefused;
  Counter tokenGraceExpired;  // publications ended because their token was not renewed
  Counter tlsHandshakesFailed;

  template <class E>
  static Counter& at(ByReason<E>& c, E e) {
    return c[static_cast<std::size_t>(e)];
  }
  void closed(StreamCloseReason r) { at(streamsClosed, r).add(); }
  void refused(StreamRefusal r) { at(streamsRefused, r).add(); }
  void refused(UDPRefusal r) { at(udpSessionsRefused, r).add(); }
  void refused(ConnectionRefusal r) { at(connectionsRefused, r).add(); }
  void blocked(BlockedProtocol p, std::uint64_t n = 1) { at(playersBlocked, p).add(n); }
  void login(LoginOutcome o) { at(logins, o).add(); }

  // Every series in the text exposition format (version 0.0.4).
  std::string render() const;
};

// `s` as a label value of the text format: backslash, double quote and
// line feed escaped.
std::string EscapeLabelValue(std::string_view s);

// The media type of render()'s text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace quorvel::server
