// The headless host: App without a window or browser, for servers and
// systemd. It signs in from the saved login, publishes the slots marked for
// automatic publishing, writes the status lines to standard output and ends
// on SIGTERM, SIGINT or SIGHUP (on Windows: Ctrl-C, Ctrl-Break, the console
// closing, logoff or shutdown). With --web it serves the browser page too.
#include <cstdio>

#include "app/app.h"
#include "app/state.h"
#include "app_persistence/data_dir.h"
#include "app_persistence/files.h"
#include "app_persistence/saved_login.h"
#include "base/platform_text.h"
#include "host_cli/command.h"
#include "host_cli/control_socket.h"
#include "host_cli/status_lines.h"
#include "host_web/web_host.h"
#include "shell/shell.h"

namespace quorvel::shell {

namespace {

using namespace std::chrono_literals;

// How long the check for a saved login may wait for protected storage.
constexpr auto SavedLoginCheckTimeout = 30s;

// True when a saved login can be read back; otherwise says why not.
bool haveSavedLogin() {
  ContextWithCancel c = Context::withTimeout(Context::background(), SavedLoginCheckTimeout);
  auto saved = app_persistence::loadPersistedSession(c.ctx);
  c.cancel();
  if (saved) return true;
  if (is(saved.error(), app_persistence::ErrNotExist)) {
    std::fprintf(stderr, "quorvel-port-relay: not signed in: run `quorvel-port-relay login` first\n");
  } else {
    std::fprintf(stderr,
                 "quorvel-port-relay: the saved login cannot be read (%s): run `quorvel-port-relay login` again\n",
                 saved.error().text().c_str());
  }
  return false;
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int runWithBrowserPage(const HeadlessOptions& opts, LockOutcome& locked,
                       const std::shared_ptr<host_cli::StatusLineSink>& lines) {
  auto* lock = locked.lock ? &*locked.lock : nullptr;
  auto events = std::make_shared<host_web::EventHub>();
  auto sink = std::make_shared<host_cli::FanOutSink>(std::vector<std::shared_ptr<app::StateSink>>{lines, events});
  auto application = app::NewApp({.stateSink = sink});
  auto control = serveControlSocket(application, locked.dir);
  host_web::Options web;
  if (opts.listen) web.listen = *opts.listen;
  web.events = std::move(events);
  web.onListening = [lock](const std::string& url) {
    if (lock) lock->describe("headless", url.substr(0, url.find('#')));
    printLine("Quorvel Port Relay: open " + url + " in a browser on this machine");
  };
  web.onStopping = [lock] {
    if (lock) lock->markStopping();
  };
  const Status st = host_web::run(std::move(application), web);
  if (control) control->stop();
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().text().c_str());
    return host_cli::ExitFailed;
  }
  return host_cli::ExitOk;
}

}  // namespace

int runHeadless(const HeadlessOptions& opts, LockOutcome& locked) {
  auto* lock = locked.lock ? &*locked.lock : nullptr;
  if (lock) lock->describe("headless");
  if (!haveSavedLogin()) return host_cli::ExitUsage;
  printLine(std::string(app::AppName) + " " + app::AppVersion + " running headless" +
            (locked.dir ? " for " + pathToUtf8(*locked.dir) : std::string()));
  auto lines = host_cli::StatusLineSink::toStdout();
  if (opts.web) return runWithBrowserPage(opts, locked, lines);

  // Listening before App starts any thread (see StopEvents::listen).
  auto stops = StopEvents::listen();

  auto application = app::NewApp({.stateSink = lines});
  auto control = serveControlSocket(application, locked.dir);
  ContextWithCancel host = Context::withCancel(Context::background());
  application->startup(host.ctx);

  printLine("stopping (" + stops->wait() + ")");
  if (lock) lock->markStopping();
  // A second signal ends a slow shutdown at once.
  stops->release();
  application->shutdown();
  host.cancel();
  if (control) control->stop();
  stops.reset();
  return host_cli::ExitOk;
}

}  // namespace quorvel::shell
