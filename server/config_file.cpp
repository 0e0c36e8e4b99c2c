#include "config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "options.h"

namespace quorvel::server {
namespace {

// Limits the bytes held in memory: LoadConfigFile checks it against the size the file reports and
// again while reading.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
// Applies to durations written as integers. A billion seconds is 10^12 milliseconds, so the
// conversion to Millis stays far inside 64 bits.
constexpr std::int64_t kMaxDurationSeconds = 1'000'000'000;
// 2^40 bytes, 1 TiB. The shift is done on a 64-bit value because a 32-bit int could not hold the
// result.
constexpr std::int64_t kMaxSizeBytes = std::int64_t(1) << 40;

// Why a value was refused; none when it was taken.
using Refusal = std::optional<std::string>;

// What a setter may need beyond the value: the folder relative paths are
// taken from ("" or ending in '/').
struct Where {
  std::string folder;
};

using Setter = std::function<Refusal(const toml::node&, ServiceOptions&, const Where&)>;

// Whether two settings differ in what a key sets.
using Differs = bool (*)(const ServiceOptions&, const ServiceOptions&);

struct Key {
  std::string_view name;
  Setter set;
  Differs differs;
};

struct Table {
  std::string_view name;
  std::vector<Key> keys;
};

// Worded with its article so that it fits after "expected ..., not " in the refusals.
std::string typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date or time";
    default:
      return "nothing";
  }
}

// A string as TOML would write it, control characters escaped, so that an
// error line shows exactly what the file holds.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned, or bytes from 0x80 up could turn negative and pass for control characters;
  // UTF-8 text goes through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789ABCDEF";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// "2s", "1500ms": a duration as the configuration writes it.
std::string durationText(Millis d) {
  // 90000 ms gives "90s", while 1500 ms is no whole number of seconds and gives "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// `get` maps a ServiceOptions to a reference to one field, and the returned setter keeps its own
// copy of it. The other factories with a Get parameter work the same way.
template <typename Get>
Setter text(Get get) {
  return [get](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    const auto* s = n.as_string();
    if (!s) return "expected a string, not " + typeName(n);
    get(o) = s->get();
    return std::nullopt;
  };
}

template <typename Get>
Setter nonEmptyText(Get get) {
  return [get](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    const auto* s = n.as_string();
    if (!s) return "expected a string, not " + typeName(n);
    if (s->get().empty()) return "must not be empty";
    get(o) = s->get();
    return std::nullopt;
  };
}

// A file name; a relative one is taken from the configuration file's folder,
// not from wherever the server happens to be started.
template <typename Get>
Setter path(Get get) {
  return [get](const toml::node& n, ServiceOptions& o, const Where& w) -> Refusal {
    const auto* s = n.as_string();
    if (!s) return "expected a string, not " + typeName(n);
    // An empty value stays empty rather than becoming the folder itself. With the folder
    // "/etc/relay/", "tls/cert.pem" becomes "/etc/relay/tls/cert.pem" and "/srv/cert.pem" is left
    // alone.
    const std::string& v = s->get();
    get(o) = v.empty() || v.front() == '/' ? v : w.folder + v;
    return std::nullopt;
  };
}

// Uses the overload that reports through `ec`, so a bad address becomes a refusal and not an
// exception. IPv4 and IPv6 literals pass; a host name such as "localhost" is refused, as nothing
// is resolved here.
Refusal checkIPAddress(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return quoted(host) + " is not an IP address";
  return std::nullopt;
}

template <typename Get>
Setter ipAddress(Get get) {
  return [get](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    const auto* s = n.as_string();
    if (!s) return "expected an IP address, not " + typeName(n);
    if (auto r = checkIPAddress(s->get())) return r;
    get(o) = s->get();
    return std::nullopt;
  };
}

Setter listenAddress() {
  return [](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    const auto* s = n.as_string();
    if (!s) return "expected \"HOST:PORT\", not " + typeName(n);
    // Parsed into locals first, so that host and port are stored together and only after both
    // checks have passed.
    std::string host;
    std::uint16_t port = 0;
    if (auto st = ParseHostPort(s->get(), host, port); !st) return quoted(s->get()) + ": " + st.error().text();
    if (auto r = checkIPAddress(host)) return r;
    o.ListenHost = host;
    o.ListenPort = port;
    return std::nullopt;
  };
}

// Where the metrics are served: "HOST:PORT", or "" for nowhere.
Setter metricsAddress() {
  return [](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    const auto* s = n.as_string();
    if (!s) return "expected \"HOST:PORT\" or \"\", not " + typeName(n);
    if (s->get().empty()) {
      o.MetricsHost.clear();
      o.MetricsPort = 0;
      return std::nullopt;
    }
    std::string host;
    std::uint16_t port = 0;
    if (auto st = ParseMetricsAddress(s->get(), host, port); !st) return quoted(s->get()) + ": " + st.error().text();
    if (auto r = checkIPAddress(host)) return r;
    o.MetricsHost = host;
    o.MetricsPort = port;
    return std::nullopt;
  };
}

Setter logFormat() {
  return [](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    const auto* s = n.as_string();
    if (!s) return "expected \"text\" or \"json\", not " + typeName(n);
    auto f = ParseLogFormat(s->get());
    if (!f) return quoted(s->get()) + ": " + f.error().text();
    o.LogForm = *f;
    return std::nullopt;
  };
}

Setter demoPlan() {
  return [](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    const auto* s = n.as_string();
    if (!s) return "expected a string, not " + typeName(n);
    // Only the existence of the plan is checked here; the option keeps the name and not the Plan.
    if (!FindPlan(s->get())) return quoted(s->get()) + " is not a plan: free, standard or pro";
    o.DemoPlan = s->get();
    return std::nullopt;
  };
}

template <typename Get>
Setter portRange(Get get) {
  return [get](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    const auto* s = n.as_string();
    if (!s) return "expected \"FIRST-LAST\", not " + typeName(n);
    auto r = ParsePortRange(s->get());
    if (!r) return quoted(s->get()) + " is not a port range: expected FIRST-LAST within 1-65535";
    get(o) = *r;
    return std::nullopt;
  };
}

// A duration: the text of the command line ("90s", "15m", "1500ms") or a
// whole number of seconds; at least `least`.
template <typename Get>
Setter duration(Get get, Millis least = Millis(0)) {
  return [get, least](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    Millis d{0};
    // The value as the file has it, text in quotes and an integer bare, for use in the refusals
    // below.
    std::string shown;
    if (const auto* s = n.as_string()) {
      shown = quoted(s->get());
      auto parsed = ParseDuration(s->get());
      if (!parsed) return shown + " is not a duration (such as 90s, 15m, 2h or 1500ms)";
      d = *parsed;
    } else if (const auto* i = n.as_integer()) {
      shown = std::to_string(i->get());
      // Checked before the conversion below, which multiplies by 1000.
      if (i->get() < 0 || i->get() > kMaxDurationSeconds) {
        return shown + " is not a duration: expected 0 to " + std::to_string(kMaxDurationSeconds) + " seconds";
      }
      d = Seconds(i->get());
    } else {
      return "expected a duration such as \"90s\" or a number of seconds, not " + typeName(n);
    }
    // Both forms meet here, so "0s" and 0 are treated alike. With `least` at 2 s, an integer 1 is
    // refused with "1 is too short: at least 2s".
    if (d < least) {
      // A least of 1 ms is how the table says "not zero", so the message says that instead of
      // naming a millisecond.
      if (least == Millis(1)) return shown + " is too short: must be more than 0";
      return shown + " is too short: at least " + durationText(least);
    }
    get(o) = d;
    return std::nullopt;
  };
}

// A size: the text of the command line ("16M", "512K") or a number of bytes.
template <typename Get>
Setter size(Get get) {
  return [get](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    if (const auto* s = n.as_string()) {
      auto parsed = ParseByteSize(s->get());
      if (!parsed) return quoted(s->get()) + " is not a size (such as 65536, 512K, 4M or 1G)";
      get(o) = *parsed;
      return std::nullopt;
    }
    if (const auto* i = n.as_integer()) {
      // Zero is refused along with negative numbers, so the cast to size_t below cannot wrap. The
      // text form goes by ParseByteSize instead.
      if (i->get() < 1 || i->get() > kMaxSizeBytes) {
        return std::to_string(i->get()) + " is not a size: expected 1 to " + std::to_string(kMaxSizeBytes) + " bytes";
      }
      get(o) = static_cast<std::size_t>(i->get());
      return std::nullopt;
    }
    return "expected a size such as \"16M\" or a number of bytes, not " + typeName(n);
  };
}

// Both ends of the range are allowed. The comparison is made on the 64-bit value before it is cast
// to the field's own type, so `hi` has to fit that type when a key is added.
template <typename Get>
Setter count(Get get, std::int64_t lo, std::int64_t hi) {
  return [get, lo, hi](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    // as_integer() matches TOML integers only: 4.0 and "4" are both refused.
    const auto* i = n.as_integer();
    if (!i) return "expected a whole number, not " + typeName(n);
    if (i->get() < lo || i->get() > hi) {
      return std::to_string(i->get()) + " is out of range: expected " + std::to_string(lo) + " to " +
             std::to_string(hi);
    }
    using T = std::remove_reference_t<decltype(get(o))>;
    get(o) = static_cast<T>(i->get());
    return std::nullopt;
  };
}

template <typename Get>
Setter boolean(Get get) {
  return [get](const toml::node& n, ServiceOptions& o, const Where&) -> Refusal {
    const auto* b = n.as_boolean();
    if (!b) return "expected true or false, not " + typeName(n);
    get(o) = b->get();
    return std::nullopt;
  };
}

// The field a key sets, as an accessor the setters above take.
// clang-format off
#define FIELD(member) [](ServiceOptions& o) -> auto& { return o.member; }
#define DIFF(member) [](const ServiceOptions& a, const ServiceOptions& b) { return !(a.member == b.member); }
#define DIFF2(m1, m2) \
  [](const ServiceOptions& a, const ServiceOptions& b) { return !(a.m1 == b.m1) || !(a.m2 == b.m2); }
// clang-format on

// Every key of the file. The ranges are the command line's where a flag
// exists (options.cpp); the comment names it.
const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = {
      {"listen",
       {
           {"address", listenAddress(), DIFF2(ListenHost, ListenPort)},  // --listen
           {"threads", count(FIELD(Threads), 1, 64), DIFF(Threads)},     // --threads
           {"http_idle_timeout", duration(FIELD(HTTPIdleTimeout), Millis(1)), DIFF(HTTPIdleTimeout)},
           {"max_message_size", size(FIELD(MaxMessageBytes)), DIFF(MaxMessageBytes)},
       }},
      {"public",
       {
           {"bind", ipAddress(FIELD(PublicBind)), DIFF(PublicBind)},                       // --public-bind
           {"host", text(FIELD(PublicHost)), DIFF(PublicHost)},                            // --public-host
           {"fixed_ports", portRange(FIELD(FixedPorts)), DIFF(FixedPorts)},                // --fixed-ports
           {"random_ports", portRange(FIELD(RandomPorts)), DIFF(RandomPorts)},             // --random-ports
           {"idle_timeout", duration(FIELD(PublicIdleTimeout)), DIFF(PublicIdleTimeout)},  // --public-idle-timeout
           {"stream_write_timeout", duration(FIELD(StreamWriteTimeout), Millis(1)),
            DIFF(StreamWriteTimeout)},  // --stream-write-timeout
           {"udp_session_timeout", duration(FIELD(UDPSessionTimeout), Millis(1)), DIFF(UDPSessionTimeout)},
       }},
      {"tls",
       {
           {"cert", path(FIELD(TLSCertFile)), DIFF(TLSCertFile)},  // --tls-cert
           {"key", path(FIELD(TLSKeyFile)), DIFF(TLSKeyFile)},     // --tls-key
       }},
      {"users",
       {
           {"database", path(FIELD(Database)), DIFF(Database)},  // --database
           {"file", path(FIELD(UsersFile)), DIFF(UsersFile)},    // --users
       }},
      {"demo",
       {
           {"enabled", boolean(FIELD(Demo)), DIFF(Demo)},                        // --demo
           {"email", text(FIELD(DemoEmail)), DIFF(DemoEmail)},                   // --demo-email
           {"password", nonEmptyText(FIELD(DemoPassword)), DIFF(DemoPassword)},  // --demo-password
           {"plan", demoPlan(), DIFF(DemoPlan)},                                 // --demo-plan
       }},
      {"tokens",
       {
           {"lifetime", duration(FIELD(TokenLifetime), Seconds(2)), DIFF(TokenLifetime)},  // --token-lifetime
           {"grace", duration(FIELD(TokenGrace)), DIFF(TokenGrace)},                       // --token-grace
           {"reauth_lead", duration(FIELD(ReauthLead)), DIFF(ReauthLead)},                 // --reauth-lead
       }},
      {"clients",
       {
           {"heartbeat_interval", duration(FIELD(HeartbeatInterval), Millis(1)),
            DIFF(HeartbeatInterval)},                                                        // --heartbeat-interval
           {"ping_interval", duration(FIELD(PingInterval), Millis(1)), DIFF(PingInterval)},  // --ping-interval
           {"timeout", duration(FIELD(ClientTimeout), Millis(1)), DIFF(ClientTimeout)},      // --client-timeout
           {"write_timeout", duration(FIELD(ClientWriteTimeout), Millis(1)),
            DIFF(ClientWriteTimeout)},  // --client-write-timeout
           {"handshake_timeout", duration(FIELD(HandshakeTimeout), Millis(1)), DIFF(HandshakeTimeout)},
       }},
      {"limits",
       {
           {"stream_budget", size(FIELD(StreamBudget)), DIFF(StreamBudget)},                // --stream-budget
           {"relay_budget", size(FIELD(RelayBudget)), DIFF(RelayBudget)},                   // --relay-budget
           {"stream_pause_at", size(FIELD(StreamPendingLimit)), DIFF(StreamPendingLimit)},  // --stream-pause-at
           {"stream_read_size", size(FIELD(TCPReadBytes)), DIFF(TCPReadBytes)},
           {"streams_per_address", count(FIELD(MaxStreamsPerAddress), 1, 1'000'000),
            DIFF(MaxStreamsPerAddress)},  // --streams-per-address
           {"udp_sessions_per_address", count(FIELD(MaxUDPSessionsPerAddress), 1, 1'000'000),
            DIFF(MaxUDPSessionsPerAddress)},  // --udp-sessions-per-address
           {"connections_per_address", count(FIELD(MaxConnectionsPerAddress), 1, 1'000'000),
            DIFF(MaxConnectionsPerAddress)},  // --connections-per-address
           {"streams_per_relay", count(FIELD(MaxStreamsPerRelay), 1, 1'000'000), DIFF(MaxStreamsPerRelay)},
           {"udp_sessions_per_relay", count(FIELD(MaxUDPSessionsPerRelay), 1, 1'000'000), DIFF(MaxUDPSessionsPerRelay)},
           {"public_streams", count(FIELD(MaxPublicStreams), 1, 1'000'000), DIFF(MaxPublicStreams)},
           {"connections", count(FIELD(MaxConnections), 1, 1'000'000), DIFF(MaxConnections)},
       }},
      {"logins",
       {
           {"hash_threads", count(FIELD(LoginHashThreads), 1, 64), DIFF(LoginHashThreads)},
           {"queue", count(FIELD(LoginQueue), 0, 1'000'000), DIFF(LoginQueue)},
           {"api_threads", count(FIELD(ApiThreads), 1, 64), DIFF(ApiThreads)},
           {"failures_per_address", count(FIELD(LoginFailures.AddressBurst), 1, 1'000'000),
            DIFF(LoginFailures.AddressBurst)},
           {"address_refill", duration(FIELD(LoginFailures.AddressRefill)), DIFF(LoginFailures.AddressRefill)},
           {"failures_per_account", count(FIELD(LoginFailures.AccountBurst), 1, 1'000'000),
            DIFF(LoginFailures.AccountBurst)},
           {"account_refill", duration(FIELD(LoginFailures.AccountRefill)), DIFF(LoginFailures.AccountRefill)},
           {"tracked", count(FIELD(LoginFailures.MaxTracked), 1, 10'000'000), DIFF(LoginFailures.MaxTracked)},
       }},
      {"log",
       {
           {"enabled", boolean(FIELD(Log)), DIFF(Log)},  // --quiet sets it to false
           {"format", logFormat(), DIFF(LogForm)},       // --log-format
       }},
      {"metrics",
       {
           {"address", metricsAddress(), DIFF2(MetricsHost, MetricsPort)},  // --metrics
       }},
  };
  return tables;
}

#undef FIELD
#undef DIFF
#undef DIFF2

// One refused key or value, kept with its position so that the faults can be sorted before they
// are put into words.
struct Fault {
  toml::source_position at;
  std::string text;
};

// Gives "NAME:12:3", or just "NAME" when the position is unset: toml++ counts lines and columns
// from 1, so 0 means not known.
std::string place(std::string_view name, const toml::source_position& at) {
  std::string out(name);
  if (at.line > 0) out += ":" + std::to_string(at.line);
  if (at.line > 0 && at.column > 0) out += ":" + std::to_string(at.column);
  return out;
}

}  // namespace

// `name` does two jobs: it heads each error line, and its folder is the base for relative paths in
// the file.
Result<ServiceOptions> ParseConfigFile(std::string_view text, std::string_view name) {
  toml::table root;
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    // A syntax error is reported alone, since without a parsed document there are no keys to
    // check.
    return fail(place(name, e.source().begin) + ": " + std::string(e.description()));
  }
  Where where;
  // The slash is kept: "/etc/relay/server.toml" gives "/etc/relay/". A bare "server.toml" leaves
  // the folder empty, and relative paths then stay as written.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) where.folder = name.substr(0, slash + 1);

  ServiceOptions o;
  // Every fault of the file is reported, in the order of the file, so that
  // one start shows everything to mend.
  std::vector<Fault> faults;
  for (const auto& [tableKey, tableNode] : root) {
    const std::string_view tableName = tableKey.str();
    const auto& tables = Tables();
    auto table = std::find_if(tables.begin(), tables.end(), [&](const Table& t) { return t.name == tableName; });
    if (table == tables.end()) {
      // Points at the key, as the name is what is wrong. The text depends on the node: a real
      // table is unknown, while a plain value was probably meant to stand inside a table.
      faults.push_back({tableKey.source().begin,
                        tableNode.is_table()
                            ? "unknown table [" + std::string(tableName) + "]"
                            : std::string(tableName) + ": unknown key (settings belong in tables such as [listen])"});
      continue;
    }
    const toml::table* t = tableNode.as_table();
    if (!t) {
      faults.push_back(
          {tableNode.source().begin, std::string(tableName) + ": expected a table, not " + typeName(tableNode)});
      // Moves on to the next entry, so that one fault does not hide those after it.
      continue;
    }
    for (const auto& [key, value] : *t) {
      const std::string full = std::string(tableName) + "." + std::string(key.str());
      auto k = std::find_if(table->keys.begin(), table->keys.end(), [&](const Key& x) { return x.name == key.str(); });
      if (k == table->keys.end()) {
        faults.push_back({key.source().begin, full + ": unknown key"});
        continue;
      }
      // Setters write straight into `o`, even after an earlier fault. That does no harm, because
      // `o` is given back only when there are no faults at all.
      if (auto refused = k->set(value, o, where)) faults.push_back({value.source().begin, full + ": " + *refused});
    }
  }
  if (faults.empty()) return o;
  // toml++ walks a table by key name and not by place in the file, so the faults are put in order
  // here. Faults at 12:3, 4:1 and 12:1 come out as 4:1, 12:1, 12:3.
  std::stable_sort(faults.begin(), faults.end(), [](const Fault& a, const Fault& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
  });
  std::string all;
  for (const auto& f : faults) {
    // The newline goes between faults only, so the text has no empty line at its end.
    if (!all.empty()) all += "\n";
    all += place(name, f.at) + ": " + f.text;
  }
  return fail(all);
}

std::vector<std::string> ChangedConfigKeys(const ServiceOptions& before, const ServiceOptions& after) {
  std::vector<std::string> keys;
  for (const auto& t : Tables()) {
    for (const auto& k : t.keys) {
      if (k.differs(before, after)) keys.push_back(std::string(t.name) + "." + std::string(k.name));
    }
  }
  return keys;
}

// Full names in the order of Tables(), beginning with "listen.address"; they have the same
// TABLE.KEY form as in the error lines.
std::vector<std::string> ConfigFileKeys() {
  std::vector<std::string> keys;
  for (const auto& t : Tables()) {
    for (const auto& k : t.keys) keys.push_back(std::string(t.name) + "." + std::string(k.name));
  }
  return keys;
}

// The checks run from cheap to costly: open, kind of file, mode, reported size, then the content.
// Each failure names the path.
Result<ServiceOptions> LoadConfigFile(const std::string& path) {
  // Opened without blocking, so that a FIFO given by mistake is refused
  // rather than waited on; everything is checked on the opened file itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  // Closes the descriptor on every return below. It is created only after open() succeeded, so it
  // never holds -1.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(path + ": " + std::strerror(errno));
  // Turns away folders, devices and FIFOs, for which the size below would mean nothing.
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  // Only the write bit for others is tested here: mode 0666 is refused, 0644 passes.
  if (st.st_mode & S_IWOTH) {
    char mode[8];
    // The mask leaves at most four octal digits, which fit the buffer with their end mark; file
    // type bits are cut off.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(path + ": every user may write this file (mode " + mode +
                "); make it writable by its owner only (chmod o-w " + path + ")");
  }
  // Spares reading a file that is already known to be too large.
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) return fail(path + ": larger than 1 MiB");
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before any data came; that is no error, and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since fstat, so the bytes really read are counted too. The text
    // passes the limit by at most one buffer before this stops it.
    if (text.size() > kMaxFileBytes) return fail(path + ": larger than 1 MiB");
  }
  // The path serves as the name, so relative paths in the file start from the folder as it was
  // given.
  return ParseConfigFile(text, path);
}

}  // namespace quorvel::server
