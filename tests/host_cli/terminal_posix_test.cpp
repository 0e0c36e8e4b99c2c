// The Linux process's own pieces of the terminal side: the signals that end
// the headless host, and standard input from another program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "host_cli/stdin_cases.h"
#include "shell/shell.h"

namespace quorvel::shell {
namespace {

TEST(StopEventsPosix, TheFirstSignalEndsTheWait) {
  const std::pair<int, const char*> cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [sig, name] : cases) {
    auto stops = StopEvents::listen();
    ::raise(sig);  // held until taken: the signal is blocked
    EXPECT_EQ(stops->wait(), name);
    stops->release();
    sigset_t blocked;
    pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    EXPECT_FALSE(sigismember(&blocked, sig)) << name;  // a second one has its default effect
  }
}

TEST(TerminalPosix, StandardInputFromAnotherProgram) {
  const auto cases = quorvel::testing::stdinCases();
  const int saved = ::dup(STDIN_FILENO);
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    for (const auto& want : c.lines) EXPECT_EQ(readStandardInputLine(4096), want) << c.input.substr(0, 20);
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace quorvel::shell
