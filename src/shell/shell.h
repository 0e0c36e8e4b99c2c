// The pieces of the program's entry, one file each: the data folder's lock
// and the control socket that every running mode serves (control.cpp), the
// headless host (headless.cpp) and the terminal commands (cli_commands.cpp).
// What differs per system is in files of their own: the default mode's
// window (window_posix.cpp: the GTK window; window_windows.cpp: the browser
// page in the user's default browser) and the process's setup, terminal and
// stop events (process_posix.cpp, process_windows.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_persistence/instance_lock.h"
#include "base/result.h"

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
// runs on without it. `showWindow` answers a second launch's request to show
// this copy's window (true when shown); without it there is none to show.
std::unique_ptr<host_cli::ControlServer> serveControlSocket(const std::shared_ptr<app::App>& app,
                                                            const std::optional<std::filesystem::path>& dir,
                                                            std::function<bool()> showWindow = {});

// The default mode: the window until it is closed.
Status runWindow(LockOutcome& locked);
// Asks the window of the copy running on `dir` to come forward, as a second
// launch does; true when it did. What that did, for the second launch's
// line ("its window was brought to the front").
bool presentRunningWindow(const std::filesystem::path& dir);
extern const char* const PresentedRunningWindow;

// Once at the start, before anything is printed: on Windows the console
// takes UTF-8 (the status lines are Japanese); nothing on Linux.
void prepareProcess();
// Before a running mode starts: every public connection holds a few
// descriptors, and Linux's usual soft limit of 1024 runs out at a few
// hundred players, so the hard limit is taken. Windows has no such limit.
void raiseOpenFilesLimit();
// The program's arguments after its name, as UTF-8.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Asks on the terminal (the console on Windows); the answer is not echoed
// when `secret`.
Result<std::string> askTerminal(const char* prompt, bool secret);
// One line of standard input without its line break; none at its end or
// when longer than `maxLength`.
std::optional<std::string> readStandardInputLine(std::size_t maxLength);
// Overwrites a secret before its memory is given back.
void wipe(std::string& secret);

// The events that end the headless host: SIGINT, SIGTERM and SIGHUP on
// Linux; Ctrl-C, Ctrl-Break, the console closing, logoff and shutdown on
// Windows.
class StopEvents {
 public:
  // Starts listening. On Linux the signals are blocked in the calling thread
  // and taken only by wait(), so call this before starting any thread: every
  // thread started later inherits the block.
  static std::unique_ptr<StopEvents> listen();
  virtual ~StopEvents() = default;
  // Waits for the first event; its name ("SIGTERM", "Ctrl-C", ...).
  virtual std::string wait() = 0;
  // The events have their default effect again: a second one ends a slow
  // shutdown at once. Destroying this (after the shutdown) lets a console
  // that is closing end the process.
  virtual void release() = 0;
};

struct HeadlessOptions {
  bool web = false;
  std::optional<std::string> listen;
};
// Runs headless until SIGTERM, SIGINT or SIGHUP; the exit status.
int runHeadless(const HeadlessOptions& opts, LockOutcome& locked);

// Runs one terminal command (words[0] is the command); the exit status.
int runCommand(const std::vector<std::string>& words);

}  // namespace quorvel::shell
