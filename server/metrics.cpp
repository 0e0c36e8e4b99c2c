/*
 * Turns the counters and gauges into Prometheus text and maps the enum values to the label strings
 * used there. render() drives a small Writer: family() opens a metric and remembers its name, and
 * the samples that follow are written under that name until the next family(). Arrays of counters
 * indexed by an enum are expanded through the Name overloads, one sample for each enumerator
 * before Count. Rendering only reads the metrics, so it can run while other threads add to them.
 */
#include "metrics.h"

#include <initializer_list>
#include <utility>

namespace quorvel::server {

// These strings become label values, so changing one starts a new time series and breaks queries
// on the old one. The switch has no default, which lets a compiler that checks switches point out
// an enumerator without a case. Count, the array size, and values outside the enum end as
// "unknown".
std::string_view Name(StreamCloseReason r) {
  switch (r) {
    case StreamCloseReason::WriteTimeout:
      return "public_tcp_write_timeout";
    case StreamCloseReason::BufferFull:
      return "public_tcp_buffer_full";
    case StreamCloseReason::RelayBufferFull:
      return "relay_buffer_full";
    case StreamCloseReason::Idle:
      return "public_tcp_idle";
    case StreamCloseReason::WriteFailed:
      return "public_tcp_write_failed";
    case StreamCloseReason::Count:
      break;
  }
  return "unknown";
}

std::string_view Name(StreamRefusal r) {
  switch (r) {
    case StreamRefusal::PerAddress:
      return "per_address";
    case StreamRefusal::PerRelay:
      // The label says publication where the enum says relay, in keeping with the metric names;
      // UDPRefusal does the same.
      return "per_publication";
    case StreamRefusal::Global:
      return "global";
    case StreamRefusal::Count:
      break;
  }
  return "unknown";
}

std::string_view Name(UDPRefusal r) {
  switch (r) {
    case UDPRefusal::PerAddress:
      return "per_address";
    case UDPRefusal::PerRelay:
      return "per_publication";
    case UDPRefusal::Count:
      break;
  }
  return "unknown";
}

std::string_view Name(ConnectionRefusal r) {
  switch (r) {
    case ConnectionRefusal::PerAddress:
      return "per_address";
    case ConnectionRefusal::Global:
      return "global";
    case ConnectionRefusal::Count:
      break;
  }
  return "unknown";
}

std::string_view Name(BlockedProtocol p) {
  switch (p) {
    case BlockedProtocol::TCP:
      return "tcp";
    case BlockedProtocol::UDP:
      return "udp";
    case BlockedProtocol::Count:
      break;
  }
  return "unknown";
}

std::string_view Name(LoginOutcome o) {
  switch (o) {
    case LoginOutcome::Ok:
      return "ok";
    case LoginOutcome::WrongCredentials:
      return "wrong_credentials";
    case LoginOutcome::RateLimited:
      return "rate_limited";
    case LoginOutcome::Busy:
      return "busy";
    case LoginOutcome::BadRequest:
      return "bad_request";
    case LoginOutcome::Error:
      return "error";
    case LoginOutcome::Count:
      break;
  }
  return "unknown";
}

// The order of the tests matters: 401 and 429 must be picked out before the 4xx range takes them
// as BadRequest, and 503 before the fallback. So 403 and 413 give BadRequest, while 500 and a
// redirect such as 302 give Error.
LoginOutcome LoginOutcomeOf(int status) {
  if (status >= 200 && status < 300) return LoginOutcome::Ok;
  if (status == 401) return LoginOutcome::WrongCredentials;
  if (status == 429) return LoginOutcome::RateLimited;
  if (status == 503) return LoginOutcome::Busy;
  if (status >= 400 && status < 500) return LoginOutcome::BadRequest;  // CSRF, malformed body, too large
  return LoginOutcome::Error;
}

// A single pass over the input, so backslashes added here are not escaped again. The value a"b
// comes out as a\"b. Other bytes are copied unchanged.
std::string EscapeLabelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Writes one metric family: its HELP and TYPE lines, then its samples.
class Writer {
 public:
  // Must come before the samples of its family. Only a view of the name is kept, so the characters
  // have to outlive those samples; render() passes string literals.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;  // plain text without backslashes or line feeds
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // A sample of the current family with the given labels (name, value).
  template <class V>
  void sample(V value, std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {}) {
    out_ += name_;
    // Without labels the braces are left out, giving "name 3" rather than "name{} 3".
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        // Only values are escaped; label names are written as given and must already be valid in
        // the format.
        out_ += EscapeLabelValue(v);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    // V keeps the type of the metric, so a gauge below zero prints with its sign and a counter
    // uses its full unsigned 64-bit range.
    out_ += std::to_string(value);
    out_ += '\n';
  }

  // E cannot be deduced from the array's size, so callers name it explicitly. That also ties the
  // array's length to the enum whose names are printed.
  template <class E>
  void byReason(const std::array<Counter, static_cast<std::size_t>(E::Count)>& counters, std::string_view label) {
    // The index is cast back to the enumerator, which relies on the enums numbering from 0 with
    // Count last. Zero counters are written too, so a series exists before its first event.
    for (std::size_t i = 0; i < counters.size(); ++i) {
      sample(counters[i].value(), {{label, Name(static_cast<E>(i))}});
    }
  }

  // Moves the text out, so this is the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view name_;
};

}  // namespace

// Each value is a separate relaxed load, so the text is no snapshot of one instant: a counter read
// late may include events that came after an earlier one was read. Gauges that the service copies
// in must be refreshed before the call.
std::string Metrics::render() const {
  Writer w;
  w.family("quorvel_service_connections", "gauge", "Connections to the service now, by kind.");
  w.sample(httpConnections.value(), {{"kind", "http"}});
  w.sample(relayConnections.value(), {{"kind", "relay"}});
  w.family("quorvel_publications", "gauge", "Publications (registered relays) now.");
  w.sample(publications.value());
  w.family("quorvel_public_tcp_streams", "gauge",
           "Public TCP streams now, those still draining to their peer included.");
  w.sample(publicTCPStreams.value());
  w.family("quorvel_udp_sessions", "gauge", "UDP sessions of public peers now.");
  w.sample(udpSessions.value());

  w.family("quorvel_public_bytes_total", "counter",
           "Payload bytes carried between public peers and relay clients, by protocol and direction.");
  // The two labels split one family into four series, so a query can sum over protocol or
  // direction. Both names must be spelled alike in the four samples.
  w.sample(tcpBytesToPublic.value(), {{"protocol", "tcp"}, {"direction", "to_public"}});
  w.sample(tcpBytesFromPublic.value(), {{"protocol", "tcp"}, {"direction", "from_public"}});
  w.sample(udpBytesToPublic.value(), {{"protocol", "udp"}, {"direction", "to_public"}});
  w.sample(udpBytesFromPublic.value(), {{"protocol", "udp"}, {"direction", "from_public"}});
  w.family("quorvel_udp_datagrams_total", "counter", "UDP datagrams carried, by direction.");
  w.sample(datagramsToPublic.value(), {{"direction", "to_public"}});
  w.sample(datagramsFromPublic.value(), {{"direction", "from_public"}});

  w.family("quorvel_public_tcp_streams_closed_total", "counter",
           "Public TCP streams the server closed because the peer broke a bound, by reason.");
  w.byReason<StreamCloseReason>(streamsClosed, "reason");
  w.family("quorvel_public_tcp_streams_refused_total", "counter", "Public TCP connections refused at a cap, by cap.");
  w.byReason<StreamRefusal>(streamsRefused, "cap");
  w.family("quorvel_udp_sessions_refused_total", "counter",
           "Datagrams from new public UDP peers dropped at a session cap, by cap.");
  w.byReason<UDPRefusal>(udpSessionsRefused, "cap");
  w.family("quorvel_udp_datagrams_dropped_total", "counter",
           "Datagrams from relay clients not sent: unknown or expired session, or a full send buffer.");
  w.sample(datagramsToPublicDropped.value(), {{"direction", "to_public"}});
  w.family("quorvel_service_connections_refused_total", "counter",
           "Connections to the service closed at accept because of a cap, by cap.");
  w.byReason<ConnectionRefusal>(connectionsRefused, "cap");
  w.family("quorvel_players_blocked_total", "counter",
           "Public peers kept off by a publication's block list, by protocol: TCP connections and streams closed, "
           "UDP datagrams dropped and sessions ended.");
  w.byReason<BlockedProtocol>(playersBlocked, "protocol");

  w.family("quorvel_logins_total", "counter", "Logins by outcome.");
  w.byReason<LoginOutcome>(logins, "outcome");
  w.family("quorvel_http_rate_limited_total", "counter", "Account API requests answered 429.");
  w.sample(rateLimited.value());
  w.family("quorvel_token_renewals_total", "counter", "Relay token renewals on open connections, by outcome.");
  // Two separate counters share a family here, told apart by the outcome label as byReason would
  // do for an enum.
  w.sample(renewalsAccepted.value(), {{"outcome", "accepted"}});
  w.sample(renewalsRefused.value(), {{"outcome", "refused"}});
  w.family("quorvel_token_grace_expired_total", "counter",
           "Publications ended because their token expired and was not renewed within the grace period.");
  w.sample(tokenGraceExpired.value());
  w.family("quorvel_tls_handshake_failures_total", "counter", "TLS handshakes with clients that failed.");
  w.sample(tlsHandshakesFailed.value());
  return w.take();
}

}  // namespace quorvel::server
