/*
 * Settles which copy of the program owns a data folder and lets terminal commands reach that copy.
 * At startup lockDataFolder either hands the caller the folder's lock or tells the user which copy
 * holds it. The owner then passes that folder and its App to serveControlSocket, whose handler
 * turns each request line into a JSON reply.
 */
#include <cstdio>

#include "app/app.h"
#include "app_persistence/data_dir.h"
#include "base/platform_text.h"
#include "host_cli/command.h"
#include "host_cli/control_socket.h"
#include "shell/shell.h"

namespace quorvel::shell {

// A failed folder lookup or lock attempt returns no lock but leaves otherCopy unset, so main still
// goes on to run; a set otherCopy makes it end.
LockOutcome lockDataFolder() {
  LockOutcome out;
  auto dir = app_persistence::dataDir();
  if (!dir) return out;
  out.dir = *dir;
  app_persistence::InstanceInfo holder;
  auto got = app_persistence::InstanceLock::acquire(*dir, WaitForStoppingCopy, &holder);
  if (!got) {
    std::fprintf(stderr, "quorvel-port-relay: %s\n", got.error().text().c_str());
    return out;
  }
  if (*got) {
    out.lock = std::move(*got);
    return out;
  }
  // Acquiring succeeded but gave no lock: another copy has the folder, and holder describes it.
  out.otherCopy = true;
  std::string who = holder.pid > 0 ? " (process " + std::to_string(holder.pid) + ")" : "";
  const std::string folder = pathToUtf8(*dir);
  if (holder.mode == "web") {
    std::printf(
        "Quorvel Port Relay is already running for %s in a browser%s at %s\n"
        "Open the address it printed when it started; that one carries its access token.\n",
        folder.c_str(), who.c_str(), holder.address.c_str());
  } else if (holder.mode == "headless") {
    std::printf(
        "Quorvel Port Relay is already running headless for %s%s%s%s\n"
        "`quorvel-port-relay status` shows its slots.\n",
        folder.c_str(), who.c_str(), holder.address.empty() ? "" : " with its browser page at ",
        holder.address.c_str());
  } else if (holder.mode == "command") {
    std::printf("A quorvel-port-relay command is using %s%s; try again in a moment.\n", folder.c_str(), who.c_str());
  } else {
    // A window (or a copy still starting): ask a running window to come
    // forward.
    const bool presented = presentRunningWindow(*dir);
    std::printf("Quorvel Port Relay is already running for %s%s%s%s\n", folder.c_str(), who.c_str(),
                presented ? "; " : ".", presented ? PresentedRunningWindow : "");
  }
  std::fflush(stdout);
  return out;
}

// Returns null without a folder or when the socket cannot start; the program runs on either way,
// so test the pointer before calling stop.
std::unique_ptr<host_cli::ControlServer> serveControlSocket(const std::shared_ptr<app::App>& app,
                                                            const std::optional<std::filesystem::path>& dir,
                                                            std::function<bool()> showWindow) {
  if (!dir) return nullptr;
  // The captured shared_ptr keeps the App alive for the handler after a browser host has moved its
  // own pointer away.
  auto server = host_cli::ControlServer::start(*dir, [app, showWindow](const std::string& line) {
    auto request = host_cli::requestFromJSON(line);
    if (!request) {
      return host_cli::replyToJSON(host_cli::Reply{host_cli::ExitUsage, {}, request.error().text() + "\n"});
    }
    // Without a showWindow callback, as in the headless host, this request goes on to execute like
    // the others.
    if (request->op == host_cli::Op::ShowWindow && showWindow) {
      return host_cli::replyToJSON(showWindow()
                                       ? host_cli::Reply{}
                                       : host_cli::Reply{host_cli::ExitFailed, {}, "the window could not be shown\n"});
    }
    const std::string answer = host_cli::replyToJSON(host_cli::execute(*app, *request));
    // Wiped only after execute, which needs the password for a login.
    wipe(request->password);
    return answer;
  });
  if (!server) {
    std::fprintf(stderr, "quorvel-port-relay: the terminal commands cannot reach this copy: %s\n",
                 server.error().text().c_str());
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace quorvel::shell
