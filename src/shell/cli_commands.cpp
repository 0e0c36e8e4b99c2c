// The terminal commands. With a copy running on the data folder they are
// sent to it over the control socket, so that the running copy applies
// them; otherwise they run on an App of their own that holds the folder's
// lock for the command's duration and never publishes anything.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "app/app.h"
#include "app_persistence/data_dir.h"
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

// The terminal's settings while the password is typed without echo, put
// back by a signal that ends the program meanwhile.
int gTtyFd = -1;
termios gTtySaved{};

void restoreTtyAndReraise(int sig) {
  if (gTtyFd >= 0) ::tcsetattr(gTtyFd, TCSAFLUSH, &gTtySaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// One line from `fd` without its newline; none at end of input or when too long.
std::optional<std::string> readFdLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    if (line.size() >= MaxInputLine) return std::nullopt;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Asks on the controlling terminal; the answer is not echoed when `secret`.
Result<std::string> askTerminal(const char* prompt, bool secret) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail("no terminal to ask on");
  writeFd(fd, prompt);
  termios saved{};
  const bool noEcho = secret && ::tcgetattr(fd, &saved) == 0;
  struct sigaction old[3]{};
  const int sigs[3] = {SIGINT, SIGTERM, SIGHUP};
  if (noEcho) {
    gTtyFd = fd;
    gTtySaved = saved;
    struct sigaction sa {};
    sa.sa_handler = restoreTtyAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) ::sigaction(sigs[i], &sa, &old[i]);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  auto line = readFdLine(fd);
  if (noEcho) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    for (int i = 0; i < 3; ++i) ::sigaction(sigs[i], &old[i], nullptr);
    gTtyFd = -1;
  }
  ::close(fd);
  if (!line) return fail("no answer was typed");
  return *line;
}

// Fills in the e-mail and the password of a login.
Status readCredentials(hc::Request& r) {
  if (r.email.empty()) {
    auto email = askTerminal("E-mail: ", false);
    if (!email) return fail("give the e-mail address with --email (" + email.error().text() + ")");
    r.email = *email;
  }
  if (r.passwordFromStdin) {
    auto line = readFdLine(STDIN_FILENO);
    if (!line) return fail("--password-stdin: no password line on standard input");
    r.password = std::move(*line);
  } else {
    auto pw = askTerminal("Password: ", true);
    if (!pw) return fail("cannot ask for the password (" + pw.error().text() + "): use --password-stdin");
    r.password = std::move(*pw);
  }
  return {};
}

void wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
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
                   holder.pid > 0 ? (" (process " + std::to_string(holder.pid) + ")").c_str() : "", dir->c_str());
      return hc::ExitFailed;
    }
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace quorvel::shell
