// The pieces of the program's entry, one file each: the data folder's lock
// and the control socket that every running mode serves (control.cpp), the
// headless host (headless.cpp) and the terminal commands (cli_commands.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_persistence/instance_lock.h"

namespace quorvel::app {
class App;
}
namespace quorvel::host_cli {
class ControlServer;
}

namespace quorvel::shell {

// A launch that finds the data folder taken waits this long for a copy that
// is shutting down, so that quitting and starting again at once works.
inline constexpr auto WaitForStoppingCopy = std::chrono::seconds(10);

// The data folder's lock, or none when another copy holds it (then that copy
// has been reported). A folder that cannot be locked at all (no home folder)
// is left to App, which reports it in its own way.
struct LockOutcome {
  bool otherCopy = false;
  std::optional<std::filesystem::path> dir;
  std::optional<app_persistence::InstanceLock> lock;
};
LockOutcome lockDataFolder();

// Serves the control socket in `dir` for `app` until the returned server is
// stopped or destroyed (before the App's last owner lets it go). None, with
// a line on standard error, when the socket cannot be set up: the program
// runs on without it.
std::unique_ptr<host_cli::ControlServer> serveControlSocket(const std::shared_ptr<app::App>& app,
                                                            const std::optional<std::filesystem::path>& dir);

struct HeadlessOptions {
  bool web = false;
  std::optional<std::string> listen;
};
// Runs headless until SIGTERM, SIGINT or SIGHUP; the exit status.
int runHeadless(const HeadlessOptions& opts, LockOutcome& locked);

// Runs one terminal command (words[0] is the command); the exit status.
int runCommand(const std::vector<std::string>& words);

}  // namespace quorvel::shell
