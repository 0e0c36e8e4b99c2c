// The terminal commands. With a copy running on the data folder they are
// sent to it over the control socket, so that the running copy applies
// them; otherwise they run on an App of their own that holds the folder's
// lock for the command's duration and never publishes anything.
#include <cstdio>
#include <thread>

#include "app/app.h"
#include "app_persistence/data_dir.h"
#include "base/platform_text.h"
#include "host_cli/command.h"
#include "host_cli/control_socket.h"
#include "shell/shell.h"

namespace quorvel::shell {

namespace {

using namespace std::chrono_literals;
namespace hc = host_cli;

// A password longer than this is not one.
constexpr std::size_t MaxInputLine = 4096;
// How long a command waits for the saved login to be checked with the
// account service before it gives up.
constexpr auto RestoreWait = 30s;
// How long a running copy may take to answer (a sign-in alone may take 15 s).
constexpr auto AnswerTimeout = 60s;
// How long a command waits for a copy that is starting, or for another
// command, to let it in.
constexpr auto BusyWait = 15s;

// Fills in the e-mail and the password of a login.
Status readCredentials(hc::Request& r) {
  if (r.email.empty()) {
    auto email = askTerminal("E-mail: ", false);
    if (!email) return fail("give the e-mail address with --email (" + email.error().text() + ")");
    r.email = *email;
  }
  if (r.passwordFromStdin) {
    auto line = readStandardInputLine(MaxInputLine);
    if (!line) return fail("--password-stdin: no password line on standard input");
    r.password = std::move(*line);
  } else {
    auto pw = askTerminal("Password: ", true);
    if (!pw) return fail("cannot ask for the password (" + pw.error().text() + "): use --password-stdin");
    r.password = std::move(*pw);
  }
  return {};
}

int finish(const hc::Reply& reply) {
  std::fputs(reply.out.c_str(), stdout);
  std::fflush(stdout);
  if (!reply.err.empty()) std::fprintf(stderr, "quorvel-port-relay: %s", reply.err.c_str());
  return reply.exitCode;
}

// Runs the request on an App of the command's own; the caller holds the lock.
hc::Reply runLocally(const hc::Request& request) {
  app::AppServices services;
  services.autoPublish = false;
  auto application = app::NewApp(services);
  ContextWithCancel life = Context::withCancel(Context::background());
  application->startup(life.ctx);
  hc::Reply reply;
  // A login replaces any saved one and need not wait for it; everything else
  // acts on the account the saved login names.
  const bool restored = request.op == hc::Op::Login || application->waitForSavedLoginRestore(RestoreWait);
  if (!restored && request.op != hc::Op::Logout) {
    reply = hc::Reply{hc::ExitFailed,
                      {},
                      "the saved login could not be checked: the account service does not answer (see the log "
                      "folder); try again later\n"};
  } else {
    reply = hc::execute(*application, request);
  }
  application->shutdown();
  life.cancel();
  return reply;
}

}  // namespace

int runCommand(const std::vector<std::string>& words) {
  auto parsed = hc::parseCommand(words);
  if (!parsed) {
    std::fprintf(stderr, "quorvel-port-relay: %s\n", parsed.error().text().c_str());
    return hc::ExitUsage;
  }
  hc::Request request = std::move(*parsed);
  if (request.op == hc::Op::Login) {
    if (auto st = readCredentials(request); !st) {
      std::fprintf(stderr, "quorvel-port-relay: %s\n", st.error().text().c_str());
      return hc::ExitUsage;
    }
  }
  struct Wiper {
    hc::Request& r;
    ~Wiper() { wipe(r.password); }
  } wiper{request};

  auto dir = app_persistence::dataDir();
  if (!dir) {
    std::fprintf(stderr, "quorvel-port-relay: %s\n", dir.error().text().c_str());
    return hc::ExitFailed;
  }
  const auto deadline = std::chrono::steady_clock::now() + BusyWait;
  for (;;) {
    app_persistence::InstanceInfo holder;
    auto got = app_persistence::InstanceLock::acquire(*dir, WaitForStoppingCopy, &holder);
    if (!got) {
      std::fprintf(stderr, "quorvel-port-relay: %s\n", got.error().text().c_str());
      return hc::ExitFailed;
    }
    if (*got) {
      (*got)->describe("command");
      return finish(runLocally(request));
    }
    // Another copy holds the folder. A running program answers on its
    // control socket; a command, or a program still starting, lets go soon.
    if (holder.mode != "command") {
      std::string line = hc::requestToJSON(request);
      auto answer = hc::askControlSocket(*dir, line, AnswerTimeout);
      wipe(line);
      if (!answer) {
        std::fprintf(stderr, "quorvel-port-relay: %s\n", answer.error().text().c_str());
        return hc::ExitFailed;
      }
      if (*answer) {
        auto reply = hc::replyFromJSON(**answer);
        if (!reply) {
          std::fprintf(stderr, "quorvel-port-relay: the running copy's answer: %s\n", reply.error().text().c_str());
          return hc::ExitFailed;
        }
        return finish(*reply);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "quorvel-port-relay: another copy%s holds %s and does not answer\n",
                   holder.pid > 0 ? (" (process " + std::to_string(holder.pid) + ")").c_str() : "",
                   pathToUtf8(*dir).c_str());
      return hc::ExitFailed;
    }
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace quorvel::shell
