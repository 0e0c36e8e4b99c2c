// Program entry: reads the flags, takes the data folder's lock, creates the
// application and runs it in the desktop window (on Windows: the page in the
// default browser), with --web in the browser host for machines without a
// display, or with --headless without either; or runs one terminal command
// (login, logout, status, slot). A window or browser host that cannot start
// is reported as one "Error: " line on standard error; the exit status stays
// 0 (only bad flags give 2). A copy started while another runs on the same
// data folder says where that one is (bringing its window forward) and ends
// with 0. Every running copy serves the control socket (a named pipe on
// Windows) through which the commands reach it. The arguments are read as
// UTF-8 on every system.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/state.h"
#include "app_persistence/data_dir.h"
#include "app_persistence/instance_lock.h"
#include "host_cli/command.h"
#include "host_cli/control_socket.h"
#include "host_web/web_host.h"
#include "shell/shell.h"

namespace {

using namespace quorvel;
using shell::LockOutcome;

constexpr const char* kUsage =
    "Usage: quorvel-port-relay [--web [--listen 127.0.0.1:PORT]]\n"
    "       quorvel-port-relay --headless [--web [--listen 127.0.0.1:PORT]]\n"
    "       quorvel-port-relay COMMAND [ARGUMENTS]\n"
    "\n"
    "Makes a server on this computer reachable from the internet through the relay service.\n"
    "\n"
    "Modes:\n"
    "  (no flags)       open the window\n"
    "  --web            serve the window to a browser on this computer instead (for machines\n"
    "                   without a display); the address to open is printed\n"
    "  --headless       run without a window or browser (servers, systemd): sign in with the\n"
    "                   saved login, publish the slots set to auto-publish, print each status\n"
    "                   line; ends on SIGTERM or SIGINT. With --web also serves the browser page.\n"
    "  --listen ADDR    with --web: the loopback address and port to listen on\n"
    "                   (default 127.0.0.1:0, any free port)\n"
    "  --version        print the version\n"
    "  --help           print this help\n"
    "\n"
    "Commands (sent to the copy running on the same data folder, if any):\n"
    "  login [--email ADDR] [--password-stdin]\n"
    "                   sign in and save the login; the password is asked for without echo,\n"
    "                   or read as one line from standard input with --password-stdin\n"
    "  logout           sign out and forget the saved login\n"
    "  status [--check] whether signed in, and each slot with its state, public address, players,\n"
    "                   block list and notes; --check first tests from outside whether each\n"
    "                   published slot is reachable (exit status 1 when one is not)\n"
    "  slot N [--name TEXT] [--local-port P] [--protocol tcp|udp|both]\n"
    "         [--port random|fixed|fixed:LETTER] [--auto-publish on|off]\n"
    "         [--proxy-protocol off|v1|v2] [--block ADDR[/LEN]]... [--unblock ADDR[/LEN]]...\n"
    "                   change slot N's settings (fixed:A is the plan's first fixed port);\n"
    "                   --proxy-protocol tells the local server each player's address;\n"
    "                   --block and --unblock change the block list, also while published\n"
    "\n"
    "Exit status: 0 done; 1 the operation failed; 2 bad usage, or --headless without a saved login.\n"
    "\n"
    "Environment: QUORVEL_RELAY_CLIENT_CONFIG names a TOML file with the service addresses;\n"
    "QUORVEL_RELAY_CLIENT_DATA_DIR and QUORVEL_RELAY_CLIENT_LOG_DIR move the data and log folders.\n";

struct Flags {
  bool help = false;
  bool version = false;
  bool web = false;
  bool headless = false;
  std::optional<std::string> listen;
};

// Parses the flags; on a bad flag prints why and returns false.
bool parseFlags(const std::vector<std::string>& args, Flags& f) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      f.help = true;
    } else if (a == "--version") {
      f.version = true;
    } else if (a == "--web") {
      f.web = true;
    } else if (a == "--headless") {
      f.headless = true;
    } else if (a == "--listen") {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "quorvel-port-relay: --listen needs an address (127.0.0.1:PORT)\n");
        return false;
      }
      f.listen = args[++i];
    } else if (a.starts_with("--listen=")) {
      f.listen = std::string(a.substr(9));
    } else {
      std::fprintf(stderr, "quorvel-port-relay: unknown flag %s (see --help)\n", args[i].c_str());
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

Status runWeb(const Flags& flags, LockOutcome& locked) {
  auto* lock = locked.lock ? &*locked.lock : nullptr;
  auto events = std::make_shared<host_web::EventHub>();
  auto application = app::NewApp({.stateSink = events});
  auto control = shell::serveControlSocket(application, locked.dir);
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
  const std::vector<std::string> args = shell::commandLineArguments(argc, argv);
  shell::prepareProcess();
  if (!args.empty() && host_cli::isCommandName(args[0])) return shell::runCommand(args);
  Flags flags;
  if (!parseFlags(args, flags)) return 2;
  if (flags.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (flags.version) {
    std::printf("%s %s\n", app::AppName, app::AppVersion);
    return 0;
  }
  shell::raiseOpenFilesLimit();

  LockOutcome locked = shell::lockDataFolder();
  if (flags.headless) {
    // Under a service manager a second copy is a failure to notice.
    if (locked.otherCopy) return host_cli::ExitFailed;
    return shell::runHeadless(shell::HeadlessOptions{flags.web, flags.listen}, locked);
  }
  if (locked.otherCopy) return 0;
  const Status st = flags.web ? runWeb(flags, locked) : shell::runWindow(locked);
  if (!st) std::fprintf(stderr, "Error: %s\n", st.error().text().c_str());
  return 0;
}
