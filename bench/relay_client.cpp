// quorvel-bench-client: one publication for the benchmarks, through public
// APIs only. Signs in to the account service, takes a relay token, publishes
// a local port with clientcore::Client and reports on stdout, one JSON object
// per line:
//   {"event":"relay_started","public_host":...,"public_port":...,"pid":...}
//   {"event":"error","code":...,"message":...}
//   {"stats":{...}}   every --stats-ms, cumulative counters of the events
// Ends on SIGTERM or SIGINT (exit 0), or when the publication ends (exit 1).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "accountclient/client.h"
#include "base/context.h"
#include "clientcore/client.h"
#include "config/config.h"

namespace {

using namespace quorvel;
using nlohmann::json;

// The local port starts at 0, which parse refuses, so a port must be given. The mode is passed on
// as typed; parse does not compare it with the values in the usage text.
struct Options {
  std::string configPath;
  std::string email;
  std::string password;
  std::int64_t localPort = 0;
  std::string mode = "tcp_udp";
  int statsMs = 500;
};

void usage() {
  std::fprintf(stderr,
               "usage: quorvel-bench-client --config PATH --email E --password P --local-port N\n"
               "                            [--mode tcp_udp|tcp_only|udp_only] [--stats-ms N]\n"
               "The password may also come from QUORVEL_BENCH_PASSWORD.\n");
}

// The environment password is read first, so a later --password replaces it. An unknown option, an
// option without its value, an empty path or e-mail, or a number not above zero makes the parse
// fail; a missing password does not.
bool parse(int argc, char** argv, Options& o) {
  if (const char* p = std::getenv("QUORVEL_BENCH_PASSWORD")) o.password = p;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so that the loop does not read the value as an
    // option. It fails when the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--config") {
      if (!value(o.configPath)) return false;
    } else if (a == "--email") {
      if (!value(o.email)) return false;
    } else if (a == "--password") {
      if (!value(o.password)) return false;
    } else if (a == "--mode") {
      if (!value(o.mode)) return false;
    } else if (a == "--local-port") {
      if (!value(v)) return false;
      // Text without leading digits reads as 0, so "abc" is refused by the range check at the end.
      o.localPort = std::atoll(v.c_str());
    } else if (a == "--stats-ms") {
      if (!value(v)) return false;
      o.statsMs = std::atoi(v.c_str());
    } else {
      return false;
    }
  }
  return !o.configPath.empty() && !o.email.empty() && o.localPort > 0 && o.statsMs > 0;
}

// Held for each write to stdout: the stats thread prints while the event callback or main may
// print too.
std::mutex outMu;
// The line is built before the lock is taken and written in one call, so two objects never mix on
// a line. The flush matters when stdout is a pipe, where the reader would otherwise wait for a
// full buffer.
void emit(const json& j) {
  std::string line = j.dump() + "\n";
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Counters of the client's public events; relaxed atomics keep the event
// callback cheap.
struct Counters {
  std::atomic<std::int64_t> opened{0}, closed{0};
  std::atomic<std::int64_t> tcpToLocalBytes{0}, tcpToRelayBytes{0};
  std::atomic<std::int64_t> udpToLocal{0}, udpToRelay{0};
  std::atomic<std::int64_t> udpToLocalBytes{0}, udpToRelayBytes{0};
  std::atomic<std::int64_t> drops{0}, dropBytes{0}, dropsFull{0}, dropsExpired{0};
  std::atomic<std::int64_t> errors{0};

  // Each counter is loaded on its own, so a snapshot is not one instant: a datagram may already be
  // in udp_to_local while its bytes are not yet in udp_to_local_bytes.
  json snapshot() const {
    auto r = [](const std::atomic<std::int64_t>& a) { return a.load(std::memory_order_relaxed); };
    return json{{"opened", r(opened)},
                {"closed", r(closed)},
                {"tcp_to_local_bytes", r(tcpToLocalBytes)},
                {"tcp_to_relay_bytes", r(tcpToRelayBytes)},
                {"udp_to_local", r(udpToLocal)},
                {"udp_to_relay", r(udpToRelay)},
                {"udp_to_local_bytes", r(udpToLocalBytes)},
                {"udp_to_relay_bytes", r(udpToRelayBytes)},
                {"udp_drops", r(drops)},
                {"udp_drop_bytes", r(dropBytes)},
                {"udp_drops_queue_full", r(dropsFull)},
                {"udp_drops_expired", r(dropsExpired)},
                {"errors", r(errors)}};
  }
};

void count(Counters& c, const clientcore::Event& ev) {
  constexpr auto rel = std::memory_order_relaxed;
  if (ev.Kind == clientcore::EventTransfer) {
    // Any other direction counts as towards the relay, and any protocol but "tcp" counts as UDP,
    // where one transfer event adds one to the count.
    const bool toLocal = ev.Direction == "relay_to_local";
    if (ev.Protocol == "tcp") {
      (toLocal ? c.tcpToLocalBytes : c.tcpToRelayBytes).fetch_add(ev.Bytes, rel);
    } else {
      (toLocal ? c.udpToLocal : c.udpToRelay).fetch_add(1, rel);
      (toLocal ? c.udpToLocalBytes : c.udpToRelayBytes).fetch_add(ev.Bytes, rel);
    }
  } else if (ev.Kind == clientcore::EventConnectionOpened) {
    c.opened.fetch_add(1, rel);
  } else if (ev.Kind == clientcore::EventConnectionClosed) {
    c.closed.fetch_add(1, rel);
  } else if (ev.Kind == clientcore::EventDrop) {
    // Counts drops of every reason, so queue_full and expired together may come to less than
    // udp_drops.
    c.drops.fetch_add(1, rel);
    c.dropBytes.fetch_add(ev.Bytes, rel);
    if (ev.Reason == "udp_queue_full") c.dropsFull.fetch_add(1, rel);
    if (ev.Reason == "udp_queue_expired") c.dropsExpired.fetch_add(1, rel);
  } else if (ev.Kind == clientcore::EventRelayStarted) {
    emit(json{{"event", "relay_started"},
              {"public_host", ev.Relay.PublicHost},
              {"public_port", ev.Relay.PublicPort},
              {"protocol_mode", ev.Relay.ProtocolMode},
              {"pid", static_cast<long>(::getpid())}});
  } else if (ev.Kind == clientcore::EventError) {
    // Only counted: the error lines on stdout come from main.
    c.errors.fetch_add(1, rel);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse(argc, argv, opt)) {
    usage();
    return 2;
  }

  // Signals are taken by one thread that cancels the run.
  sigset_t stopSignals;
  // New threads inherit the signal mask, so the block must come before the first thread starts.
  // Otherwise a signal could reach a thread that does not block it and end the process without the
  // final stats and the logout.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto cfg = config::Load(opt.configPath);
  if (!cfg) {
    emit(json{{"event", "error"}, {"code", "bad_config"}, {"message", cfg.error().text()}});
    return 1;
  }
  // The command line decides what is published, whatever the relay section of the file says.
  cfg->Relay.LocalHost = "127.0.0.1";
  cfg->Relay.LocalPort = opt.localPort;
  cfg->Relay.ProtocolMode = opt.mode;
  cfg->Relay.PublicPort = 0;

  auto account = accountclient::Client::New(cfg->Account.BaseURL, std::chrono::seconds(15));
  if (!account) {
    emit(json{{"event", "error"}, {"code", "account"}, {"message", account.error().text()}});
    return 1;
  }
  std::shared_ptr<accountclient::Client> client = *account;
  auto login = client->Login(Context::background(), opt.email, opt.password, "");
  if (!login) {
    emit(json{{"event", "error"}, {"code", "login"}, {"message", login.error().text()}});
    return 1;
  }
  // The first token is fetched here, so that a refusal is reported as "relay_token" and not as a
  // failure of the publication.
  auto token = client->IssueRelayToken(Context::background());
  if (!token) {
    emit(json{{"event", "error"}, {"code", "relay_token"}, {"message", token.error().text()}});
    return 1;
  }
  // Each call asks the account service for a new token. The lambda holds its own shared pointer,
  // which keeps the signed-in client alive as long as the provider exists.
  relayclient::TokenProvider provider = [client](const Context& ctx) -> Result<std::string> {
    auto fresh = client->IssueRelayToken(ctx);
    if (!fresh) return fail(fresh.error());
    return fresh->Token;
  };

  auto relay =
      clientcore::Client::New(*cfg, token->Token, provider, std::chrono::minutes(10), std::chrono::seconds(10));
  if (!relay) {
    emit(json{{"event", "error"}, {"code", "client"}, {"message", relay.error().text()}});
    return 1;
  }

  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> stopped{false};
  std::thread signals([&stopSignals, &stopped, cancel = cancel] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Set before the cancel, so that main finds it true when Serve returns because of the signal.
    stopped = true;
    cancel();
  });

  Counters counters;
  // The wait doubles as the timer: each interval that passes without a cancel prints one line, and
  // a cancel ends the loop without waiting out the interval.
  std::thread stats([&counters, ctx = ctx, ms = opt.statsMs] {
    while (!ctx.waitFor(std::chrono::milliseconds(ms))) emit(json{{"stats", counters.snapshot()}});
  });

  Status served = (*relay)->Serve(ctx, [&counters](clientcore::Event ev) { count(counters, ev); });
  int rc = 0;
  // No signal came, so the publication ended by itself. That is exit code 1 even when Serve
  // returned without an error.
  if (!stopped) {
    emit(json{{"event", "error"},
              {"code", "serve"},
              {"message", served ? std::string("publication ended") : served.error().text()}});
    rc = 1;
    // Let the signal thread end too.
    ::kill(::getpid(), SIGTERM);
  }
  // The cancel releases the stats thread. Both threads are joined before main returns because they
  // use its local variables, and the last stats line is printed only after the periodic ones have
  // stopped.
  cancel();
  stats.join();
  signals.join();
  emit(json{{"stats", counters.snapshot()}});
  (void)client->Logout(Context::background());
  return rc;
}
