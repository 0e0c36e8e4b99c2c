// How a run of the browser host ends from outside on Linux: a signal, and
// a second one during a slow shutdown.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>

#include "host_web/web_host_fixture.h"

namespace quorvel::host_web {

namespace webtest {
void limitWaits(tcp::socket& s) {
  timeval tv{15, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
}  // namespace webtest

namespace {

using namespace webtest;

TEST(WebHost, TerminationSignalEndsTheRun) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Running h;
    auto tab = h.tab();
    ASSERT_TRUE(tab);
    ::raise(sig);
    ASSERT_TRUE(h.finished()) << sig;
    EXPECT_TRUE(h.result());
    EXPECT_TRUE(tab->event().is_null());
  }
}

TEST(WebHostDeathTest, ASecondCtrlCWhileShuttingDownEndsTheProgramAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The second Ctrl-C arrives while App is still shutting down.
        Running h("127.0.0.1:0", std::make_shared<HookedTimers>([] { ::raise(SIGINT); }));
        ::raise(SIGINT);
        (void)h.finished(std::chrono::seconds(30));
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace quorvel::host_web
