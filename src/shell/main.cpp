// Program entry: reads the flags, takes the data folder's lock, creates the
// application and runs it in the desktop window, or with --web in the
// browser host for machines without a display. A host that cannot start is
// reported as one "Error: " line on standard error; the exit status stays 0
// (only bad flags give 2). A copy started while another runs on the same
// data folder says where that one is (bringing its window forward) and ends
// with 0.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/state.h"
#include "app_persistence/data_dir.h"
#include "app_persistence/instance_lock.h"
#include "host_gtk/gtk_host.h"
#include "host_web/web_host.h"
#ifdef QUORVEL_GTK_TEST_CONTROL
#include "host_gtk/test_control.h"
#endif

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
  std::optional<std::string> listen;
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
  if (f.listen && f.listen->empty()) {
    std::fprintf(stderr, "quorvel-port-relay: --listen needs an address (127.0.0.1:PORT), not an empty one\n");
    return false;
  }
  if (f.listen && !f.web) {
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

#ifdef QUORVEL_GTK_TEST_CONTROL
bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}
#endif

Status runWindow(app_persistence::InstanceLock* lock) {
  if (lock) lock->describe("window");
  auto sink = std::make_shared<host_gtk::WindowStateSink>();
  auto application = app::NewApp({.stateSink = sink});
  host_gtk::Options opts;
  opts.onStopping = [lock] {
    if (lock) lock->markStopping();
  };
#ifdef QUORVEL_GTK_TEST_CONTROL
  // Only the window tests' build of the program has the test interpreter.
  if (envFlag("QUORVEL_GTK_TEST_CONTROL")) host_gtk::enableTestControl(opts);
#endif
  return host_gtk::run(std::move(application), std::move(sink), opts);
}

// A launch that finds the data folder taken waits this long for a copy that
// is shutting down, so that quitting and starting again at once works.
constexpr auto kWaitForStoppingCopy = std::chrono::seconds(10);

// The data folder's lock, or none when another copy holds it (then that copy
// has been reported). A folder that cannot be locked at all (no home folder)
// is left to App, which reports it in its own way.
struct LockOutcome {
  bool otherCopy = false;
  std::optional<app_persistence::InstanceLock> lock;
};

LockOutcome lockDataFolder() {
  LockOutcome out;
  auto dir = app_persistence::dataDir();
  if (!dir) return out;
  app_persistence::InstanceInfo holder;
  auto got = app_persistence::InstanceLock::acquire(*dir, kWaitForStoppingCopy, &holder);
  if (!got) {
    std::fprintf(stderr, "quorvel-port-relay: %s\n", got.error().text().c_str());
    return out;
  }
  if (*got) {
    out.lock = std::move(*got);
    return out;
  }
  out.otherCopy = true;
  std::string who = holder.pid > 0 ? " (process " + std::to_string(holder.pid) + ")" : "";
  if (holder.mode == "web") {
    std::printf(
        "Quorvel Port Relay is already running for %s in a browser%s at %s\n"
        "Open the address it printed when it started; that one carries its access token.\n",
        dir->c_str(), who.c_str(), holder.address.c_str());
  } else {
    // A window (or a copy still starting): ask a running window to come
    // forward.
    const bool presented = host_gtk::presentRunningWindow();
    std::printf("Quorvel Port Relay is already running for %s%s%s\n", dir->c_str(), who.c_str(),
                presented ? "; its window was brought to the front." : ".");
  }
  std::fflush(stdout);
  return out;
}

Status runWeb(const Flags& flags, app_persistence::InstanceLock* lock) {
  auto events = std::make_shared<host_web::EventHub>();
  auto application = app::NewApp({.stateSink = events});
  host_web::Options opts;
  if (flags.listen) opts.listen = *flags.listen;
  opts.events = std::move(events);
  opts.onListening = [lock](const std::string& url) {
    if (lock) lock->describe("web", url.substr(0, url.find('#')));
    std::printf("Quorvel Port Relay: open %s in a browser on this machine\n", url.c_str());
    std::fflush(stdout);
  };
  opts.onStopping = [lock] {
    if (lock) lock->markStopping();
  };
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

  LockOutcome locked = lockDataFolder();
  if (locked.otherCopy) return 0;
  auto* lock = locked.lock ? &*locked.lock : nullptr;
  const Status st = flags.web ? runWeb(flags, lock) : runWindow(lock);
  if (!st) std::fprintf(stderr, "Error: %s\n", st.error().text().c_str());
  return 0;
}
