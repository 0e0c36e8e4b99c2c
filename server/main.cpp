// quorvel-server: the account API and relay server on this machine.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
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
    // A config file's faults come one per line; each line carries the
    // program's name, as the journal shows them apart.
    std::istringstream lines(cl.error().text());
    for (std::string line; std::getline(lines, line);) std::fprintf(stderr, "quorvel-server: %s\n", line.c_str());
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
  sigaddset(&stopSignals, SIGHUP);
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
        "quorvel-server: warning: the demo user's password is known; set the demo password "
        "(--demo-password, demo.password), or keep users in a database, when others can reach this address\n",
        stderr);
  }
  std::printf("%s\n", (*service)->startLine().c_str());
  std::fflush(stdout);
  // Under systemd (Type=notify): ready once the listener accepts. Without
  // NOTIFY_SOCKET these calls do nothing.
  sd_notify(0, "READY=1");

  // SIGHUP reads the config file and the certificate again and applies
  // the limits (the service logs the outcome); a file with faults is
  // refused whole and the running settings stay. SIGINT and SIGTERM stop.
  for (;;) {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (sig != SIGHUP) break;
    sd_notify(0, "RELOADING=1");
    if (auto again = ParseCommandLine(args); !again) {
      std::istringstream lines(again.error().text());
      for (std::string line; std::getline(lines, line);) {
        std::fprintf(stderr, "quorvel-server: reload refused, the running settings stay: %s\n", line.c_str());
      }
    } else {
      (void)(*service)->Reload(again->Service);
    }
    sd_notify(0, "READY=1");
  }
  sd_notify(0, "STOPPING=1");
  (*service)->Stop();
  service->reset();
  std::printf("{\"event\":\"stopped\"}\n");
  std::fflush(stdout);
  return 0;
}
