// How a run of the browser host ends from outside on Windows: the console's
// events (Ctrl-C, Ctrl-Break, close, logoff, shutdown) through the routine
// the system calls, and SIGINT or SIGTERM raised in the process. A close
// keeps the process alive until the host has shut down; once it is ending,
// a second event has its default effect (the process ends at once).
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "host_web/console_events_windows.h"
#include "host_web/web_host_fixture.h"

namespace quorvel::host_web {

namespace webtest {
void limitWaits(tcp::socket& s) {
  const DWORD ms = 15000;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
}  // namespace webtest

namespace {

using namespace webtest;

// The routine on a thread of its own, as the system calls it.
std::future<BOOL> deliver(DWORD event) {
  return std::async(std::launch::async, [event] { return ConsoleEvents::routine(event); });
}

TEST(ConsoleEvents, EveryWatcherHearsTheEventUntilItLetsGo) {
  EXPECT_FALSE(ConsoleEvents::routine(CTRL_C_EVENT));  // nobody listens: the default

  std::vector<DWORD> a, b;
  std::mutex m;
  ConsoleEvents first([&](DWORD e) {
    std::lock_guard<std::mutex> g(m);
    a.push_back(e);
  });
  {
    ConsoleEvents second([&](DWORD e) {
      std::lock_guard<std::mutex> g(m);
      b.push_back(e);
    });
    EXPECT_TRUE(ConsoleEvents::routine(CTRL_C_EVENT));
    second.release();
    EXPECT_TRUE(ConsoleEvents::routine(CTRL_BREAK_EVENT));
  }
  EXPECT_EQ(a, (std::vector<DWORD>{CTRL_C_EVENT, CTRL_BREAK_EVENT}));
  EXPECT_EQ(b, (std::vector<DWORD>{CTRL_C_EVENT}));
  first.release();
  EXPECT_FALSE(ConsoleEvents::routine(CTRL_C_EVENT));
}

TEST(ConsoleEvents, AClosingConsoleWaitsForTheWatchersToFinish) {
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    std::promise<void> heard;
    auto watcher = std::make_unique<ConsoleEvents>([&](DWORD) { heard.set_value(); });
    auto returned = deliver(event);
    heard.get_future().wait();
    // Letting go is not finishing: the handler still waits.
    watcher->release();
    EXPECT_EQ(returned.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << ConsoleEvents::name(event);
    watcher.reset();
    EXPECT_TRUE(returned.get()) << ConsoleEvents::name(event);
  }
}

// Logoff and shutdown reach a program that has loaded user32 only as
// WM_ENDSESSION to its top-level windows.
TEST(ConsoleEvents, TheEndOfTheSessionReachesTheWatchers) {
  std::promise<DWORD> heard;
  auto watcher = std::make_unique<ConsoleEvents>([&](DWORD e) { heard.set_value(e); });
  HWND window = ConsoleEvents::sessionWindow();
  if (!window) GTEST_SKIP() << "no session window here (wine)";
  EXPECT_EQ(FindWindowW(ConsoleEvents::SessionWindowClass, nullptr), window);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  ASSERT_EQ(owner, GetCurrentProcessId());
  auto answered =
      std::async(std::launch::async, [window] { return SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF); });
  EXPECT_EQ(heard.get_future().get(), static_cast<DWORD>(CTRL_LOGOFF_EVENT));
  // The session may end once the watcher has finished.
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  watcher.reset();
  EXPECT_EQ(answered.get(), 0);
}

TEST(WebHost, ConsoleEventsEndTheRun) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    Running h;
    auto tab = h.tab();
    ASSERT_TRUE(tab);
    auto returned = deliver(event);
    ASSERT_TRUE(h.finished()) << ConsoleEvents::name(event);
    EXPECT_TRUE(h.result());
    EXPECT_TRUE(tab->event().is_null());
    // Handled; a close returns only now that the host has shut down.
    EXPECT_TRUE(returned.get()) << ConsoleEvents::name(event);
  }
}

TEST(WebHost, RaisedSignalsEndTheRun) {
  for (int sig : {SIGTERM, SIGINT}) {
    Running h;
    auto tab = h.tab();
    ASSERT_TRUE(tab);
    ::raise(sig);
    ASSERT_TRUE(h.finished()) << sig;
    EXPECT_TRUE(h.result());
  }
}

TEST(WebHost, ASecondCtrlCWhileShuttingDownHasItsDefaultEffect) {
  std::promise<BOOL> second;
  auto secondResult = second.get_future();
  {
    // The second Ctrl-C arrives while App is still shutting down.
    Running h("127.0.0.1:0",
              std::make_shared<HookedTimers>([&] { second.set_value(ConsoleEvents::routine(CTRL_C_EVENT)); }));
    EXPECT_TRUE(ConsoleEvents::routine(CTRL_C_EVENT));
    ASSERT_TRUE(h.finished(std::chrono::seconds(30)));
  }
  // Not handled: the system's default handler ends the process.
  EXPECT_FALSE(secondResult.get());
}

// A real Ctrl-C from the system, on a console of the test's own: a Ctrl-C
// reaches every process of a console, never to be sent to the one the test
// was started from (it goes back to that one afterwards).
TEST(WebHost, GeneratedCtrlCEndsTheRun) {
  DWORD list[2];
  const bool hadConsole = GetConsoleProcessList(list, 2) > 0;
  FreeConsole();
  if (!AllocConsole()) GTEST_SKIP() << "no console can be made here";
  // A new console starts with Ctrl-C ignored by processes made without one.
  SetConsoleCtrlHandler(nullptr, FALSE);
  {
    Running h;
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    EXPECT_TRUE(h.finished());
    EXPECT_TRUE(h.result());
  }
  FreeConsole();
  if (hadConsole) AttachConsole(ATTACH_PARENT_PROCESS);
}

}  // namespace
}  // namespace quorvel::host_web
