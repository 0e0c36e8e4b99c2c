// Program entry: reads the flags, creates the application and runs it in the
// desktop window, or with --web in the browser host for machines without a
// display. A host that cannot start is reported as one "Error: " line on
// standard error; the exit status stays 0 (only bad flags give 2).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/state.h"
#include "host_gtk/gtk_host.h"
#include "host_web/web_host.h"

namespace {

using namespace quorvel;

constexpr const char* kUsage =
    "Usage: quorvel-port-relay [--web [--listen 127.0.0.1:PORT]]\n"
    "\n"
    "Makes a server on this computer reachable from the internet through the relay service.\n"
    "\n"
    "  (no flags)       open the window\n"
    "  --web            serve the window to a browser on this computer instead (for machines\n"
    "                   without a display); the address to open is printed\n"
    "  --listen ADDR    with --web: the loopback address and port to listen on\n"
    "                   (default 127.0.0.1:0, any free port)\n"
    "  --version        print the version\n"
    "  --help           print this help\n"
    "\n"
    "Environment: QUORVEL_RELAY_CLIENT_CONFIG names a TOML file with the service addresses;\n"
    "QUORVEL_RELAY_CLIENT_DATA_DIR and QUORVEL_RELAY_CLIENT_LOG_DIR move the data and log folders.\n";

struct Flags {
  bool help = false;
  bool version = false;
  bool web = false;
  std::string listen;
};

// Parses the flags; on a bad flag prints why and returns false.
bool parseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      f.help = true;
    } else if (a == "--version") {
      f.version = true;
    } else if (a == "--web") {
      f.web = true;
    } else if (a == "--listen") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quorvel-port-relay: --listen needs an address (127.0.0.1:PORT)\n");
        return false;
      }
      f.listen = argv[++i];
    } else if (a.starts_with("--listen=")) {
      f.listen = std::string(a.substr(9));
    } else {
      std::fprintf(stderr, "quorvel-port-relay: unknown flag %s (see --help)\n", argv[i]);
      return false;
    }
  }
  if (!f.listen.empty() && !f.web) {
    std::fprintf(stderr, "quorvel-port-relay: --listen only applies with --web\n");
    return false;
  }
  return true;
}

// Every public connection holds a few descriptors; the usual soft limit of
// 1024 runs out at a few hundred players, and each failure would then look
// like an unreachable local server. The hard limit is ours to take.
void raiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

Status runWindow() {
  auto sink = std::make_shared<host_gtk::WindowStateSink>();
  auto application = app::NewApp({.stateSink = sink});
  host_gtk::Options opts;
  // For the window tests only: see host_gtk::Options::testControl.
  opts.testControl = envFlag("QUORVEL_GTK_TEST_CONTROL");
  return host_gtk::run(std::move(application), std::move(sink), opts);
}

Status runWeb(const Flags& flags) {
  auto events = std::make_shared<host_web::EventHub>();
  auto application = app::NewApp({.stateSink = events});
  host_web::Options opts;
  if (!flags.listen.empty()) opts.listen = flags.listen;
  opts.events = std::move(events);
  return host_web::run(std::move(application), opts);
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parseFlags(argc, argv, flags)) return 2;
  if (flags.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (flags.version) {
    std::printf("%s %s\n", app::AppName, app::AppVersion);
    return 0;
  }
  raiseOpenFilesLimit();

  const Status st = flags.web ? runWeb(flags) : runWindow();
  if (!st) std::fprintf(stderr, "Error: %s\n", st.error().text().c_str());
  return 0;
}
