// quorvel-server: the account API and relay server on this machine.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"
#include "passwords.h"
#include "service.h"

using namespace quorvel::server;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = ParseCommandLine(args);
  if (!cl) {
    std::fprintf(stderr, "quorvel-server: %s\n", cl.error().text().c_str());
    return 2;
  }
  if (cl->Action == CommandLine::Mode::Help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  // --- operator commands
  if (cl->Action == CommandLine::Mode::Command) return RunCommand(*cl);
  // ---
  if (cl->Action == CommandLine::Mode::HashPassword) {
    auto password = ReadPassword("Password: ", false);
    if (!password) {
      std::fprintf(stderr, "quorvel-server: %s\n", password.error().text().c_str());
      return 2;
    }
    auto hash = HashPassword(*password);
    if (!hash) {
      std::fprintf(stderr, "quorvel-server: %s\n", hash.error().text().c_str());
      return 1;
    }
    std::printf("%s\n", hash->c_str());
    return 0;
  }

  // Signals are taken by this thread alone, with sigwait; the network
  // threads started below inherit the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto service = Server::Start(cl->Service);
  if (!service) {
    std::fprintf(stderr, "quorvel-server: %s\n", service.error().text().c_str());
    return 1;
  }
  if (!cl->WriteClientConfig.empty()) {
    if (auto s = WriteFileAtomically(cl->WriteClientConfig, (*service)->clientConfigTOML()); !s) {
      std::fprintf(stderr, "quorvel-server: %s\n", s.error().text().c_str());
      return 1;
    }
  }
  if (cl->Service.Demo && cl->Service.ListenHost != "127.0.0.1" && cl->Service.ListenHost != "::1") {
    std::fputs(
        "quorvel-server: warning: the demo user's password is known; use --demo-password, or users "
        "in a database, when others can reach this address\n",
        stderr);
  }
  std::printf("%s\n", (*service)->startLine().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*service)->Stop();
  service->reset();
  std::printf("{\"event\":\"stopped\"}\n");
  std::fflush(stdout);
  return 0;
}
