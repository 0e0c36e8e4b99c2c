// quorvel-server: the account API and relay server on this machine.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "log_line.h"
#include "options.h"
#include "passwords.h"
#include "service.h"

using namespace quorvel::server;

namespace {

using LogFormat = ServiceOptions::LogFormat;

// The log form the flags ask for, for faults found before the settings are
// known (a file that cannot be read, a bad flag): --log-format json before
// any command word, else text.
LogFormat logFormOfFlags(const std::vector<std::string>& args) {
  LogFormat form = LogFormat::Text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i].starts_with("-")) break;
    std::optional<std::string> value;
    if (args[i] == "--log-format" && i + 1 < args.size()) {
      value = args[++i];
    } else if (args[i].starts_with("--log-format=")) {
      value = args[i].substr(std::string_view("--log-format=").size());
    }
    if (value) {
      if (auto f = ParseLogFormat(*value)) form = *f;
    }
  }
  return form;
}

// Writes `text` on standard error, one line for each of its lines (a config
// file's faults come one a line): in the text form each carries the
// program's name, as the journal shows them apart; in the JSON form each is
// one object, as every other log line.
void report(LogFormat form, const std::string& text, const std::string& prefix = "") {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (form == LogFormat::JSON) {
      std::fputs(detail::FormatLogLine(form, std::chrono::system_clock::now(), prefix + line, {}).c_str(), stderr);
    } else {
      std::fprintf(stderr, "quorvel-server: %s%s\n", prefix.c_str(), line.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = ParseCommandLine(args);
  if (!cl) {
    report(logFormOfFlags(args), cl.error().text());
    return 2;
  }
  const LogFormat form = cl->Service.LogForm;
  if (cl->Action == CommandLine::Mode::Help) {
    std::fputs((cl->Command.empty() ? UsageText() : CommandUsageText(cl->Command)).c_str(), stdout);
    return 0;
  }
  // --- operator commands
  if (cl->Action == CommandLine::Mode::Command) return RunCommand(*cl);
  // ---
  if (cl->Action == CommandLine::Mode::HashPassword) {
    auto password = ReadPassword("Password: ", false);
    if (!password) {
      report(form, password.error().text());
      return 2;
    }
    auto hash = HashPassword(*password);
    if (!hash) {
      report(form, hash.error().text());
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
    report(form, service.error().text());
    return 1;
  }
  if (!cl->WriteClientConfig.empty()) {
    if (auto s = WriteFileAtomically(cl->WriteClientConfig, (*service)->clientConfigTOML()); !s) {
      report(form, s.error().text());
      return 1;
    }
  }
  if (cl->Service.Demo && cl->Service.ListenHost != "127.0.0.1" && cl->Service.ListenHost != "::1") {
    report(form,
           "warning: the demo user's password is known; set the demo password "
           "(--demo-password, demo.password), or keep users in a database, when others can reach this address");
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
      // In the running form of the log: a reload never changes it.
      report(form, again.error().text(), "reload refused, the running settings stay: ");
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
