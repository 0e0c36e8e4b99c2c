// quorvel-local-publish: publishes one local port through a relay service
// with the project's own client library, without the desktop program. Signs
// in, takes a relay token (renewed while running), registers, prints one JSON
// line with the public address, and runs until SIGTERM or SIGINT.
//
//   quorvel-local-publish --config client.toml --email E --password-stdin
//       --local-port 25565 [--mode tcp_udp] [--public-port 0]
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "accountclient/client.h"
#include "clientcore/client.h"
#include "config/config.h"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// Turns command-line options into a relay configuration and keeps one client run alive between two
// threads. After parsing, main loads the config, overrides its relay fields, logs in and obtains a
// first token before building the client. A second thread then serves while main sleeps in
// sigwait, and they share the run context and the result slot. Either side can end the run: a
// signal makes main cancel the context, and a finished Serve raises SIGTERM to wake main. Bad
// usage exits with 2, later failures with 1.
int usage(const char* why) {
  std::fprintf(stderr,
               "quorvel-local-publish: %s\n"
               "usage: quorvel-local-publish --config FILE --email ADDRESS (--password TEXT | --password-stdin)\n"
               "                             --local-port N [--local-host H] [--mode tcp_only|udp_only|tcp_udp]\n"
               "                             [--public-port N]\n",
               why);
  return 2;
}

// Succeeds only if the whole string is consumed, so "25565" passes while "25565x" and an empty
// string fail.
bool toInt(const std::string& s, std::int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath, email, password, localHost = "127.0.0.1", mode = "tcp_udp";
  std::int64_t localPort = 0, publicPort = 0;
  bool passwordStdin = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances i past the value it returns, so the loop does not read that value as an option;
    // null means the arguments ran out.
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    const std::string* v = nullptr;
    if (a == "--password-stdin") {
      passwordStdin = true;
      continue;
    }
    // Runs before the option name is checked, so an unknown option in last place is reported as a
    // missing value.
    if (!(v = value())) return usage(("missing value for " + a).c_str());
    if (a == "--config")
      configPath = *v;
    else if (a == "--email")
      email = *v;
    else if (a == "--password")
      password = *v;
    else if (a == "--local-host")
      localHost = *v;
    else if (a == "--mode")
      mode = *v;
    else if (a == "--local-port") {
      if (!toInt(*v, localPort)) return usage("--local-port: a number");
    } else if (a == "--public-port") {
      if (!toInt(*v, publicPort)) return usage("--public-port: a number");
    } else {
      return usage(("unknown option " + a).c_str());
    }
  }
  // Read after parsing, so the stdin line replaces any --password text wherever the two options
  // stood.
  if (passwordStdin) std::getline(std::cin, password);
  // Zero marks an unset local port, whereas a public port of 0 is let through.
  if (configPath.empty() || email.empty() || password.empty() || localPort == 0) {
    return usage("--config, --email, a password and --local-port are required");
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must precede thread creation: new threads inherit the mask, and sigwait needs these signals
  // blocked. One that arrives during login stays pending and ends the run once sigwait is reached.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto cfg = config::Load(configPath);
  if (!cfg) return std::fprintf(stderr, "quorvel-local-publish: %s\n", cfg.error().text().c_str()), 1;
  cfg->Relay.LocalHost = localHost;
  cfg->Relay.LocalPort = localPort;
  cfg->Relay.ProtocolMode = mode;
  cfg->Relay.PublicPort = publicPort;
  auto account = accountclient::Client::New(cfg->Account.BaseURL, 15s);
  if (!account) return std::fprintf(stderr, "quorvel-local-publish: %s\n", account.error().text().c_str()), 1;
  auto acc = *account;
  if (auto l = acc->Login(Context::background(), email, password, ""); !l) {
    return std::fprintf(stderr, "quorvel-local-publish: login: %s\n", l.error().text().c_str()), 1;
  }
  auto token = acc->IssueRelayToken(Context::background());
  if (!token) return std::fprintf(stderr, "quorvel-local-publish: relay token: %s\n", token.error().text().c_str()), 1;
  // Captures acc by value, so the callback keeps its own handle for fetching later tokens; the
  // first token is passed to New directly.
  relayclient::TokenProvider provider = [acc](const Context& ctx) -> Result<std::string> {
    auto t = acc->IssueRelayToken(ctx);
    if (!t) return fail(t.error());
    return t->Token;
  };
  auto client = clientcore::Client::New(*cfg, token->Token, provider, 0s, 0s);
  if (!client) return std::fprintf(stderr, "quorvel-local-publish: %s\n", client.error().text().c_str()), 1;

  auto run = Context::withCancel(Context::background());
  std::optional<Status> result;
  // The thread uses main's locals by reference, so it must be joined before main returns.
  std::thread serving([&] {
    result = (*client)->Serve(run.ctx, [](clientcore::Event e) {
      if (e.Kind == clientcore::EventRelayStarted) {
        nlohmann::ordered_json j{{"event", "published"},
                                 {"public_host", e.Relay.PublicHost},
                                 {"public_port", e.Relay.PublicPort},
                                 {"protocol_mode", e.Relay.ProtocolMode}};
        std::printf("%s\n", j.dump().c_str());
        // A piped stdout is block-buffered, so without the flush a reading process might not see
        // the line while the run lasts.
        std::fflush(stdout);
      } else if (e.Kind == clientcore::EventError) {
        std::fprintf(stderr, "quorvel-local-publish: %s: %s\n", e.Code.c_str(), e.Message.c_str());
      }
    });
    // The run ended by itself: wake the main thread.
    ::kill(::getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  run.cancel();
  // Joining makes result ready to read. After an outside signal, the thread's own SIGTERM still
  // follows, but it stays blocked and cannot interrupt the logout.
  serving.join();
  acc->Logout(Context::background());
  // An error from Serve gives exit code 1 even when a signal requested the stop.
  if (result && !*result) {
    std::fprintf(stderr, "quorvel-local-publish: %s\n", result->error().text().c_str());
    return 1;
  }
  return 0;
}
