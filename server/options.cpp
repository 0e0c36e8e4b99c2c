/*
 * Parses the service's command line into a CommandLine: settings, the action to take and the words
 * of an operator command. Small parsers for integers, port ranges, sizes, durations and addresses
 * check the single values, and applyFlags walks the arguments, writing each result over the
 * settings it was handed. ParseCommandLine runs that walk once on defaults and, when a config file
 * is named, again on the file's settings, so flags win over the file. Errors come back as results
 * and nothing is printed. The outcome depends only on the arguments and the file, which is why the
 * same arguments can be parsed again for a reload.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "config_file.h"

namespace quorvel::server {
namespace {

// The whole of s must be the number: from_chars stops at the first character it cannot use, so
// "12x" leaves ptr short of the end and is refused. Leading spaces and a plus sign are refused as
// well. A minus sign parses, and the lower bound then decides. Overflow shows in ec. Both bounds
// are inclusive.
Result<std::int64_t> parseInteger(std::string_view s, std::int64_t lo, std::int64_t hi) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty() || v < lo || v > hi) {
    return fail("expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return v;
}

}  // namespace

// A lone port is a range of one: "41000" gives 41000 to 41000, because without a dash the first
// substr takes the whole text and b copies a. "41000-" and "-41999" fail on their empty half.
std::optional<PortRange> ParsePortRange(std::string_view text) {
  const auto dash = text.find('-');
  auto a = parseInteger(text.substr(0, dash), 1, 65535);
  auto b = dash == std::string_view::npos ? a : parseInteger(text.substr(dash + 1), 1, 65535);
  // A reversed range is refused, not swapped. Port 0 never gets this far, since the halves start
  // at 1, and the upper bound makes the casts below lossless.
  if (!a || !b || *b < *a) return std::nullopt;
  return PortRange{static_cast<std::uint16_t>(*a), static_cast<std::uint16_t>(*b)};
}

// Splits the text into leading digits and a unit that must match exactly, so "4m", "4 M" and
// "1.5G" are refused. Zero is refused too, by the lower bound of 1.
Result<std::size_t> ParseByteSize(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const auto bad = [] { return fail("expected a size such as 65536, 512K, 4M or 1G"); };
  if (digits == 0) return bad();
  auto n = parseInteger(text.substr(0, digits), 1, 1'000'000'000);
  if (!n) return bad();
  std::string_view unit = text.substr(digits);
  std::size_t scale = 1;
  if (unit == "K" || unit == "KiB") {
    scale = 1024;
  } else if (unit == "M" || unit == "MiB") {
    scale = 1024 * 1024;
  } else if (unit == "G" || unit == "GiB") {
    scale = 1024 * 1024 * 1024;
  } else if (!unit.empty()) {
    return bad();
  }
  const auto v = static_cast<std::size_t>(*n);
  // Caps the result at 1 TiB. Dividing the cap, instead of multiplying v, makes the test before
  // any product could overflow: for G the quotient is 1024, so 1024G passes and 1025G does not.
  if (v > (std::size_t(1) << 40) / scale) return bad();
  return v * scale;
}

// A bare number means seconds, so "90" and "90s" both give 90000 ms. Zero is accepted here;
// options that cannot take it check for themselves.
Result<Millis> ParseDuration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return fail("expected a duration such as 90s, 15m, 2h or 1500ms");
  // The bound on the number also protects the products below: a billion hours is 3.6e15 ms, well
  // within 64 bits.
  auto n = parseInteger(text.substr(0, digits), 0, 1'000'000'000);
  if (!n) return fail("expected a duration such as 90s, 15m, 2h or 1500ms");
  std::string_view unit = text.substr(digits);
  if (unit.empty() || unit == "s") return Millis(*n * 1000);
  if (unit == "ms") return Millis(*n);
  if (unit == "m") return Millis(*n * 60'000);
  if (unit == "h") return Millis(*n * 3'600'000);
  return fail("expected a duration such as 90s, 15m, 2h or 1500ms");
}

// Writes host and port only once the whole text has been accepted, so a failure leaves both as
// they were.
Status ParseHostPort(std::string_view text, std::string& host, std::uint16_t& port) {
  std::string_view h, p;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return fail("expected [address]:port");
    // For "[::1]:47800" close is 4, so the host is the three characters from index 1 and the port
    // starts at index 6.
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("expected host:port");
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    // The split was at the last colon, so a colon left in the host means an IPv6 address without
    // brackets. In "::1:80" nobody could tell where the address ends.
    if (h.find(':') != std::string_view::npos) return fail("write IPv6 addresses as [address]:port");
  }
  // Port 0 is let through: for a listener it means that the system picks one.
  auto n = parseInteger(p, 0, 65535);
  if (!n) return fail("port: " + n.error().text());
  host = h.empty() ? "0.0.0.0" : std::string(h);
  port = static_cast<std::uint16_t>(*n);
  return {};
}

// Differs from ParseHostPort in the host it fills in when none is given: loopback instead of every
// interface.
Status ParseMetricsAddress(std::string_view text, std::string& host, std::uint16_t& port) {
  if (auto s = ParseHostPort(text, host, port); !s) return s;
  if (text.starts_with(":")) host = "127.0.0.1";
  return {};
}

Result<ServiceOptions::LogFormat> ParseLogFormat(std::string_view text) {
  if (text == "text") return ServiceOptions::LogFormat::Text;
  if (text == "json") return ServiceOptions::LogFormat::JSON;
  return fail("expected text or json");
}

// Printed as it stands. The defaults in this text are written by hand, so a changed default in the
// options needs the same change here, as does an added or renamed flag.
std::string UsageText() {
  return R"(usage: quorvel-server [options]
       quorvel-server --hash-password   (reads the password from standard input)
       quorvel-server --database PATH [--fixed-ports FIRST-LAST] user add EMAIL
                      [--plan NAME] [--name DISPLAY] [--fixed-ports N,N]
       quorvel-server --database PATH user passwd EMAIL
       quorvel-server --database PATH [--fixed-ports FIRST-LAST] user plan EMAIL NAME
       quorvel-server --database PATH user remove EMAIL
       quorvel-server --database PATH user list
       quorvel-server --database PATH [--fixed-ports FIRST-LAST] user import FILE
       quorvel-server --database PATH backup NEW-FILE
       (the commands also take --config FILE instead of --database: the
       database and fixed-port range of the service's config file)

Runs the Quorvel account API and relay server on this machine. Prints one JSON
line with its URLs when it is ready; stops on SIGTERM or SIGINT.

  --config FILE               read the settings from this TOML file (see
                              server.toml.example); flags given here override it
  --listen HOST:PORT          account API and relay endpoint (default 127.0.0.1:47800; port 0 picks one)
  --public-bind ADDRESS       address of the publications' public TCP/UDP ports (default 127.0.0.1)
  --public-host NAME          host name given to clients as the public address (default: the bind address)
  --tls-cert FILE             certificate chain (PEM): with --tls-key the listener speaks
                              https and wss only; SIGHUP reads both files again
  --tls-key FILE              the certificate's private key (PEM, no passphrase)
  --users FILE                users file (TOML), imported into the database at start
  --database PATH             SQLite database of users, sessions and relay tokens (kept
                              across restarts); without it all of them are lost at exit
  --demo                      a built-in demo user (for trying the server out; not with --database)
  --demo-email ADDRESS        e-mail of the demo user (default demo@quorvel.example)
  --demo-password TEXT        password of the demo user (default quorvel-demo)
  --demo-plan PLAN            plan of the demo user: free, standard, pro (default pro)
  --fixed-ports FIRST-LAST    range fixed ports are assigned from (default 41000-41999)
  --random-ports FIRST-LAST   range ports are drawn from for publications that ask for
                              none (default 20000-29999; must not overlap --fixed-ports)
  --token-lifetime DURATION   lifetime of relay tokens (default 30m)
  --token-grace DURATION      renewal still accepted this long after expiry (default 2m)
  --reauth-lead DURATION      reauth_required this long before expiry (default 2m)
  --heartbeat-interval DURATION   (default 25s)
  --ping-interval DURATION        WebSocket pings to clients (default 30s)
  --client-timeout DURATION       close a relay client silent this long (default 120s)
  --client-write-timeout DURATION cut a relay client that takes no message this long (default 15s)
  --stream-write-timeout DURATION close a public TCP stream whose peer takes nothing this long (default 10s)
  --stream-budget SIZE        close a public TCP stream with more queued for its peer (default 16M)
  --relay-budget SIZE         bytes queued for the public peers of one publication, all
                              together; past it the streams holding most are closed (default 64M)
  --stream-pause-at SIZE      stop reading a public TCP peer with more queued for it, until it
                              catches up (default 1M)
  --public-idle-timeout DURATION  close a public TCP stream with no byte either way this
                              long; 0: never (default 10m)
  --streams-per-address N     public TCP streams of one publication from one address (default 64)
  --udp-sessions-per-address N    UDP sessions of one publication from one address (default 64)
  --connections-per-address N connections to the service from one address (default 64)
  --threads N                 network threads (default 1)
  --write-client-config PATH  write the client's TOML configuration pointing here
  --quiet                     no log lines on standard error
  --log-format text|json      form of the log lines: text (default) or one JSON object a line
  --metrics HOST:PORT         serve GET /metrics (Prometheus text format) there (default: off);
                              :PORT alone is 127.0.0.1:PORT, give 0.0.0.0:PORT for every interface
  --help

Durations: 90, 90s, 1500ms, 15m, 2h. Sizes: 65536, 512K, 4M, 1G (K = 1024).

The user commands change the database while the server runs; the server sees
a change at once. Passwords are read from the terminal without echo, or as
one line of standard input. Fixed ports are assigned from --fixed-ports.
)";
}

namespace {

// Applies the flags to `cl`, whose Service holds the settings they override.
Result<CommandLine> applyFlags(const std::vector<std::string>& args, CommandLine cl) {
  // cl was taken by value, so the flags alter a private copy. An error return drops it, and the
  // caller never sees settings that were half applied.
  ServiceOptions& o = cl.Service;
  std::vector<std::string> given;  // the options named, for the checks at the end
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // --- operator commands: the rest of the line is the command's.
    if (!arg.starts_with("-")) {
      // The first word without a leading dash ends the service's flags. Values of earlier options
      // do not reach this test, because next() has already stepped over them.
      if (arg != "user" && arg != "backup") return fail("unknown command " + arg + " (user, backup; see --help)");
      // Keeps the command word and everything after it, options included. That is how
      // --fixed-ports can mean a range before the word and a list of ports after it.
      cl.Command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      // "user --help", "user add --help": the command's help, which needs
      // no database.
      const bool help = std::any_of(cl.Command.begin(), cl.Command.end(),
                                    [](const std::string& w) { return w == "--help" || w == "-h"; });
      // Help wins wherever it stands: a --help among the command's words sets it, and one given
      // before the word is kept by the branch below.
      if (help) {
        cl.Action = CommandLine::Mode::Help;
      } else if (cl.Action != CommandLine::Mode::Help) {
        cl.Action = CommandLine::Mode::Command;
      }
      break;
    }
    // ---
    std::string value;
    bool hasValue = false;
    // Splits at the first equals sign, so a value may hold more of them: --demo-password=a=b gives
    // "a=b". Short options are not split.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    // Recorded after the split, so the later checks see the bare name in both spellings.
    given.push_back(arg);
    // Yields the value after the equals sign or else consumes the next argument. It moves the
    // loop's own i, so a branch may call it once at most. The argument is taken whatever it looks
    // like, even with a leading dash.
    const auto next = [&]() -> Result<std::string> {
      if (hasValue) return value;
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      return args[++i];
    };
    const auto duration = [&](Millis& out) -> Status {
      auto v = next();
      if (!v) return fail(v.error());
      auto d = ParseDuration(*v);
      if (!d) return fail(arg + ": " + d.error().text());
      out = *d;
      return {};
    };
    // Zero is refused after out has been written, which is of no consequence because the failure
    // discards the whole CommandLine.
    const auto positiveDuration = [&](Millis& out) -> Status {
      if (auto s = duration(out); !s) return s;
      if (out <= Millis(0)) return fail(arg + " must be more than 0");
      return {};
    };
    const auto size = [&](std::size_t& out) -> Status {
      auto v = next();
      if (!v) return fail(v.error());
      auto n = ParseByteSize(*v);
      if (!n) return fail(arg + ": " + n.error().text());
      out = *n;
      return {};
    };
    // Shared by the per-address caps. Zero is refused, so these flags cannot express "none" or "no
    // limit".
    const auto count = [&](std::size_t& out) -> Status {
      auto v = next();
      if (!v) return fail(v.error());
      auto n = parseInteger(*v, 1, 1'000'000);
      if (!n) return fail(arg + ": " + n.error().text());
      out = static_cast<std::size_t>(*n);
      return {};
    };
    // Starts as success. Branches that use the helpers above leave their outcome here for the one
    // test at the end of the loop; the others return their errors directly.
    Status st;
    if (arg == "--help" || arg == "-h") {
      cl.Action = CommandLine::Mode::Help;
    } else if (arg == "--hash-password") {
      cl.Action = CommandLine::Mode::HashPassword;
    } else if (arg == "--config") {
      // Read by ParseCommandLine before the flags are applied over it.
      auto v = next();
      if (!v) return fail(v.error());
      if (v->empty()) return fail("--config needs a file name");
      // Repeating the same name is allowed, but two different files are refused, since only one is
      // read.
      if (!cl.ConfigFile.empty() && cl.ConfigFile != *v) return fail("--config given twice");
      cl.ConfigFile = *v;
    } else if (arg == "--listen") {
      auto v = next();
      if (!v) return fail(v.error());
      if (auto s = ParseHostPort(*v, o.ListenHost, o.ListenPort); !s) return fail("--listen: " + s.error().text());
    } else if (arg == "--public-bind") {
      auto v = next();
      if (!v) return fail(v.error());
      o.PublicBind = *v;
    } else if (arg == "--public-host") {
      auto v = next();
      if (!v) return fail(v.error());
      o.PublicHost = *v;
    } else if (arg == "--tls-cert") {
      auto v = next();
      if (!v) return fail(v.error());
      o.TLSCertFile = *v;
    } else if (arg == "--tls-key") {
      auto v = next();
      if (!v) return fail(v.error());
      o.TLSKeyFile = *v;
    } else if (arg == "--users") {
      auto v = next();
      if (!v) return fail(v.error());
      o.UsersFile = *v;
      // --- lasting state
    } else if (arg == "--database") {
      auto v = next();
      if (!v) return fail(v.error());
      if (v->empty()) return fail("--database needs a path");
      o.Database = *v;
    } else if (arg == "--demo") {
      o.Demo = true;
      // ---
    } else if (arg == "--demo-email") {
      auto v = next();
      if (!v) return fail(v.error());
      o.DemoEmail = *v;
    } else if (arg == "--demo-password") {
      auto v = next();
      if (!v) return fail(v.error());
      if (v->empty()) return fail("--demo-password must not be empty");
      o.DemoPassword = *v;
    } else if (arg == "--demo-plan") {
      auto v = next();
      if (!v) return fail(v.error());
      // Looks the plan up now, so a misspelt name is reported as a bad flag; the name itself is
      // what gets stored.
      if (!FindPlan(*v)) return fail("--demo-plan: free, standard or pro");
      o.DemoPlan = *v;
    } else if (arg == "--fixed-ports") {
      auto v = next();
      if (!v) return fail(v.error());
      auto r = ParsePortRange(*v);
      if (!r) return fail("--fixed-ports: expected FIRST-LAST, for example 41000-41999");
      o.FixedPorts = *r;
    } else if (arg == "--random-ports") {
      auto v = next();
      if (!v) return fail(v.error());
      auto r = ParsePortRange(*v);
      if (!r) return fail("--random-ports: expected FIRST-LAST, for example 20000-29999");
      o.RandomPorts = *r;
    } else if (arg == "--token-lifetime") {
      st = duration(o.TokenLifetime);
      // st is tested first: after a failed parse the lifetime still holds its earlier value, and
      // the parse error is the one to report.
      if (st && o.TokenLifetime < Seconds(2)) return fail("--token-lifetime must be at least 2s");
    } else if (arg == "--token-grace") {
      st = duration(o.TokenGrace);
    } else if (arg == "--reauth-lead") {
      st = duration(o.ReauthLead);
    } else if (arg == "--heartbeat-interval") {
      st = positiveDuration(o.HeartbeatInterval);
    } else if (arg == "--ping-interval") {
      st = positiveDuration(o.PingInterval);
    } else if (arg == "--client-timeout") {
      st = positiveDuration(o.ClientTimeout);
    } else if (arg == "--client-write-timeout") {
      st = positiveDuration(o.ClientWriteTimeout);
    } else if (arg == "--stream-write-timeout") {
      st = positiveDuration(o.StreamWriteTimeout);
    } else if (arg == "--stream-budget") {
      st = size(o.StreamBudget);
    } else if (arg == "--relay-budget") {
      st = size(o.RelayBudget);
    } else if (arg == "--stream-pause-at") {
      st = size(o.StreamPendingLimit);
    } else if (arg == "--public-idle-timeout") {
      // Uses duration and not positiveDuration, because 0 has a meaning here: streams are never
      // closed for being idle.
      st = duration(o.PublicIdleTimeout);
    } else if (arg == "--streams-per-address") {
      st = count(o.MaxStreamsPerAddress);
    } else if (arg == "--udp-sessions-per-address") {
      st = count(o.MaxUDPSessionsPerAddress);
    } else if (arg == "--connections-per-address") {
      st = count(o.MaxConnectionsPerAddress);
    } else if (arg == "--threads") {
      // Parsed apart from count because the upper bound is 64 and the field is an int.
      auto v = next();
      if (!v) return fail(v.error());
      auto n = parseInteger(*v, 1, 64);
      if (!n) return fail("--threads: " + n.error().text());
      o.Threads = static_cast<int>(*n);
    } else if (arg == "--write-client-config") {
      auto v = next();
      if (!v) return fail(v.error());
      cl.WriteClientConfig = *v;
    } else if (arg == "--quiet") {
      o.Log = false;
    } else if (arg == "--log-format") {
      auto v = next();
      if (!v) return fail(v.error());
      auto f = ParseLogFormat(*v);
      if (!f) return fail("--log-format: " + f.error().text());
      o.LogForm = *f;
    } else if (arg == "--metrics") {
      auto v = next();
      if (!v) return fail(v.error());
      if (auto s = ParseMetricsAddress(*v, o.MetricsHost, o.MetricsPort); !s) {
        return fail("--metrics: " + s.error().text());
      }
    } else {
      return fail("unknown option " + arg + " (see --help)");
    }
    // Errors from the helpers already name the option, so they pass on unchanged.
    if (!st) return fail(st.error());
  }
  // --- lasting state
  const auto named = [&](std::string_view option) {
    return std::find(given.begin(), given.end(), option) != given.end();
  };
  if (cl.Action == CommandLine::Mode::Command) {
    // The walk stopped at the command word, so given holds just the options before it. Refusing
    // the rest tells an operator that, say, --threads has no effect on a command, instead of
    // dropping it silently.
    for (const auto& g : given) {
      if (g != "--database" && g != "--fixed-ports" && g != "--random-ports" && g != "--config") {
        return fail(g +
                    " is not an option of the user and backup commands (those take --config, --database, "
                    "--fixed-ports and --random-ports)");
      }
    }
  }
  // Checked after the walk so that --demo may come after the options that depend on it.
  if (!o.Demo) {
    for (const char* d : {"--demo-email", "--demo-password", "--demo-plan"}) {
      if (named(d)) return fail(std::string(d) + " needs --demo");
    }
  }
  // The demo user's password is known: it never goes into a database that
  // outlives this run.
  if (o.Demo && !o.Database.empty()) {
    return fail(
        "--demo is for trying the server out and cannot be used with --database; add users with "
        "quorvel-server --database PATH user add EMAIL");
  }
  // ---
  return cl;
}

}  // namespace

// Two passes: the flags alone first (so that a bad flag is reported without
// reading anything, and to learn --config), then the file with the same
// flags applied over it.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  // Starts from default settings. When a file is named, only the errors, the file name and the
  // help action of this pass are used.
  auto flags = applyFlags(args, CommandLine{});
  // The commands read the database and the fixed-port range from the same
  // file as the service, so an operator names one path.
  if (!flags || flags->ConfigFile.empty() || flags->Action == CommandLine::Mode::Help) return flags;
  auto file = LoadConfigFile(flags->ConfigFile);
  if (!file) return fail(file.error());
  // A fresh CommandLine whose settings alone come from the file; the second pass fills in the
  // action, command words and file name again. If the file sets 4 threads and the flags say
  // --threads 2, the result is 2, and a setting no flag names keeps the file's value. The checks
  // at the end of applyFlags then run on the merged settings.
  CommandLine base;
  base.Service = std::move(*file);
  return applyFlags(args, std::move(base));
}

}  // namespace quorvel::server
