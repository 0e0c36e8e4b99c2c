// The accept loop every listener of the server runs: its pause over a
// burst of failed accepts, what it says about the burst, and its end when
// the listener is closed.
#include "listener.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <string>
#include <vector>

#include "accept_backoff.h"

namespace quorvel::server::detail {
namespace {

using std::chrono::milliseconds;

TEST(AcceptBackoffTest, GrowsOverABurstUpToItsBoundAndStartsOverAfterASuccess) {
  AcceptBackoff b;
  std::vector<long> pauses;
  for (int i = 0; i < 7; ++i) pauses.push_back(b.failed().count());
  EXPECT_EQ(pauses, (std::vector<long>{50, 100, 200, 400, 800, 1000, 1000}));
  EXPECT_EQ(b.failures(), 7u);
  EXPECT_EQ(b.succeeded(), 7u);
  EXPECT_EQ(b.succeeded(), 0u);  // no burst to end
  EXPECT_EQ(b.failed(), milliseconds(50));
  EXPECT_EQ(b.failures(), 1u);

  AcceptBackoff fixed(milliseconds(100), milliseconds(100));
  EXPECT_EQ(fixed.failed(), milliseconds(100));
  EXPECT_EQ(fixed.failed(), milliseconds(100));
}

// An acceptor bound but not listening fails every accept; once it listens
// the next accept takes the waiting connection. The burst is told once at
// its start and once at its end, with its length, and closing the acceptor
// ends the loop.
TEST(AcceptLoopTest, ABurstOfFailuresIsToldOnceAndTheLoopEndsWhenClosed) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);

  struct Events {
    std::vector<std::string>* told;
    void failing(const boost::system::error_code&) { told->push_back("failing"); }
    void recovered(std::uint64_t n) { told->push_back("recovered after " + std::to_string(n)); }
  };
  std::vector<std::string> told;
  int tries = 0, accepted = 0;
  bool ended = false;
  std::exception_ptr thrown;
  auto makeSocket = [&] {
    // Three failed tries, then a listener with a connection waiting.
    if (++tries == 4) {
      acceptor.listen();
      client.connect(acceptor.local_endpoint());
    }
    return tcp::socket(ioc);
  };
  auto onAccepted = [&](tcp::socket s) {
    ++accepted;
    EXPECT_TRUE(s.is_open());
    acceptor.close();
  };
  net::co_spawn(ioc,
                acceptWithBackoff(acceptor, makeSocket, onAccepted, AcceptBackoff(milliseconds(1), milliseconds(4)),
                                  Events{&told}),
                [&](std::exception_ptr e) {
                  ended = true;
                  thrown = e;
                });
  ioc.run();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(thrown);
  EXPECT_EQ(tries, 5);  // the fifth found the acceptor closed
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(told, (std::vector<std::string>{"failing", "recovered after 3"}));
}

// A handler that says to stop ends the loop with the acceptor still open.
TEST(AcceptLoopTest, AHandlerThatReturnsFalseEndsTheLoop) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket a(ioc), b(ioc);
  a.connect(acceptor.local_endpoint());
  b.connect(acceptor.local_endpoint());
  int accepted = 0;
  bool ended = false;
  net::co_spawn(ioc,
                acceptWithBackoff(
                    acceptor, [&] { return tcp::socket(ioc); }, [&](tcp::socket) { return ++accepted < 2; }),
                [&](std::exception_ptr) { ended = true; });
  ioc.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(accepted, 2);
  EXPECT_TRUE(acceptor.is_open());
}

}  // namespace
}  // namespace quorvel::server::detail
