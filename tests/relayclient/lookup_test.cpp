// Name lookups that never answer must not stretch a dial past its time-out,
// delay a cancellation, or hold up the end of a session.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "harness.h"
#include "protocol/data.h"

namespace quorvel::relayclient {
namespace {

using namespace std::chrono_literals;
using testing::LocalTCPServer;
using testing::ServedSession;
using testsupport::FakeRelayServer;

// A lookup whose name server never answers: every call blocks until the
// test releases it (at the latest when the object goes), then answers
// 127.0.0.1, which the session must have stopped waiting for.
class HangingLookup {
 public:
  HangingLookup() : st_(std::make_shared<State>()) {}
  ~HangingLookup() { release(); }

  NameLookup fn() const {
    return [st = st_](const std::string& host) -> Result<std::vector<std::string>> {
      std::unique_lock lock(st->mu);
      st->hosts.push_back(host);
      st->cv.notify_all();
      st->cv.wait(lock, [&] { return st->released; });
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  bool waitCalls(std::size_t n) const {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, 10s, [&] { return st_->hosts.size() >= n; });
  }
  std::vector<std::string> hosts() const {
    std::lock_guard lock(st_->mu);
    return st_->hosts;
  }
  void release() {
    std::lock_guard lock(st_->mu);
    st_->released = true;
    st_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> hosts;
    bool released = false;
  };
  std::shared_ptr<State> st_;
};

std::string relayURL(const FakeRelayServer& server) {
  return "ws://relay.test:" + std::to_string(server.port()) + "/v1/client";
}

TEST(LookupTest, RelayDialTimeOutAndCancellationHoldWhileTheLookupHangs) {
  FakeRelayServer server;
  HangingLookup hang;
  const NameLookup lookup = hang.fn();
  const std::string addr = "relay.test:" + std::to_string(server.port());

  auto timedOut =
      Session::DialAuthenticated(Context::background(), "relay-token", nullptr, 300ms, relayURL(server), lookup);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(),
            "connect relay daemon: dial tcp " + addr + ": lookup relay.test: context deadline exceeded");
  EXPECT_TRUE(is(timedOut.error(), ErrDeadlineExceeded));

  auto c = Context::withCancel(Context::background());
  auto dial = std::async(std::launch::async, [&] {
    return Session::DialAuthenticated(c.ctx, "relay-token", nullptr, 1h, relayURL(server), lookup);
  });
  ASSERT_TRUE(hang.waitCalls(2));
  c.cancel();
  ASSERT_EQ(dial.wait_for(10s), std::future_status::ready);
  auto cancelled = dial.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(),
            "connect relay daemon: dial tcp " + addr + ": lookup relay.test: context canceled");
  EXPECT_EQ(server.tcpAccepted(), 0);
  EXPECT_EQ(hang.hosts(), (std::vector<std::string>{"relay.test", "relay.test"}));
}

TEST(LookupTest, AnsweringLookupIsUsedForTheRelayAndTheLocalServer) {
  FakeRelayServer server;
  LocalTCPServer echo(LocalTCPServer::Mode::Echo);
  std::vector<std::string> asked;
  std::mutex mu;
  NameLookup lookup = [&](const std::string& host) -> Result<std::vector<std::string>> {
    std::lock_guard lock(mu);
    asked.push_back(host);
    if (host == "nowhere.test") return fail("no such host");
    return std::vector<std::string>{"127.0.0.1"};
  };
  ServedSession::Options opts;
  opts.localHost = "game.test";
  opts.localPort = echo.port();
  opts.seams.LocalLookup = lookup;
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, 1, "203.0.113.9", 40000, 0});
  ASSERT_TRUE(echo.waitAccepted(1));
  s.conn->sendData(protocol::DataKindTCP, 7, 1, "ping");
  auto back = s.conn->expectData();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Payload, "ping");
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"game.test"}));
}

TEST(LookupTest, LocalLookupsThatHangTimeOutAndNeverHoldTheSession) {
  for (const std::string mode : {"tcp_only", "udp_only"}) {
    SCOPED_TRACE(mode);
    FakeRelayServer server;
    HangingLookup hang;
    ServedSession::Options opts;
    opts.mode = mode;
    opts.localHost = "game.test";
    opts.localPort = 25565;
    opts.seams.LocalLookup = hang.fn();
    opts.relay.DialTimeout = 200ms;
    {
      ServedSession s(server, opts);
      ASSERT_TRUE(s.start()) << s.failure;
      // Each lookup is given up after the dial time-out; the session goes on.
      for (std::uint64_t id = 1; id <= 2; ++id) {
        if (mode == "tcp_only") {
          s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, id, "203.0.113.9", 40000, 0});
          auto close = s.conn->expectControl("tcp_close");
          ASSERT_TRUE(close) << close.error().text();
          EXPECT_EQ(close->Payload,
                    R"({"relay_id":7,"stream_id":)" + std::to_string(id) + R"(,"reason":"local_tcp_unavailable"})");
        } else {
          s.conn->sendData(protocol::DataKindUDP, 7, id, "datagram");
          ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPError, id));
          EXPECT_EQ(
              s.events.snapshot().back(),
              (TCPRelayEvent{
                  .Type = RelayEventType::TCPError, .RelayID = 7, .StreamID = id, .Error = "local_udp_unavailable"}));
        }
      }
      EXPECT_FALSE(s.result(0ms));
    }
    // Cancelled while a lookup hangs without a time-out in sight: the run
    // ends without error and the session goes away (the destructor of
    // ServedSession waits for it) while the lookup still hangs.
    opts.relay.DialTimeout = 1h;
    ServedSession s(server, opts);
    ASSERT_TRUE(s.start()) << s.failure;
    if (mode == "tcp_only") {
      s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, 9, "203.0.113.9", 40000, 0});
    } else {
      s.conn->sendData(protocol::DataKindUDP, 7, 9, "datagram");
    }
    ASSERT_TRUE(hang.waitCalls(3));
    s.cancel();
    auto result = s.result();
    ASSERT_TRUE(result) << "cancellation waited for the lookup";
    EXPECT_TRUE(*result) << result->error().text();
    EXPECT_EQ(s.events.count(RelayEventType::TCPError), 0u);
  }
}

// A process whose last session gave up on a lookup that never answers ends
// when it exits: the helper thread still inside the lookup is not waited for.
// (Run in a child process; the watchdog turns a hang at exit into a failure.)
TEST(LookupTest, AHungLookupNeverHoldsUpTheProcessAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          std::this_thread::sleep_for(60s);
          std::_Exit(4);
        }).detach();
        auto never = std::make_shared<std::promise<void>>();
        const NameLookup lookup = [never](const std::string&) -> Result<std::vector<std::string>> {
          never->get_future().wait();
          return std::vector<std::string>{"127.0.0.1"};
        };
        auto dial = Session::DialAuthenticated(Context::background(), "relay-token", nullptr, 100ms,
                                               "ws://relay.test:9/v1/client", lookup);
        std::exit(dial ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::relayclient
