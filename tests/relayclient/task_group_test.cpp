// The session's task group: one cancel() ends every kind of wait a session
// task can be in, the tasks go on to their way out without exceptions, and
// nothing starts after it.
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "relayclient/lookup.h"
#include "relayclient/reauth.h"

namespace quorvel::relayclient {
using base::TaskGroup;
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A name server that answers only when the test lets it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// What the tasks below saw. Coroutines take it as a parameter: a lambda's
// captures would be gone by the time its coroutine runs.
struct Seen {
  std::optional<Status> slept;
  std::optional<Result<std::vector<asio::ip::address>>> looked;
  std::optional<boost::system::error_code> read;
  int wayOut = 0;  // tasks that awaited again after their wait was cancelled
  bool lateRan = false;
};

Task<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

Task<void> sleeper(Seen* seen, const StopReason* stop) {
  seen->slept = co_await sleepUnlessStopped(*stop, 1h);
  co_await yield();
  ++seen->wayOut;
}

Task<void> looker(Seen* seen, const StopReason* stop, NameLookup lookup) {
  const std::string host = "game.test";
  const std::optional<std::chrono::steady_clock::time_point> noDeadline;
  const StopCheck stopped = [stop] { return stop->why(); };
  seen->looked = co_await lookupHost(lookup, host, stopped, noDeadline);
  co_await yield();
  ++seen->wayOut;
}

Task<void> reader(Seen* seen, tcp::socket* sock) {
  char byte = 0;
  auto [ec, n] = co_await sock->async_read_some(asio::buffer(&byte, 1), nothrow);
  (void)n;
  seen->read = ec;
  co_await yield();
  ++seen->wayOut;
}

Task<void> late(Seen* seen) {
  seen->lateRan = true;
  co_return;
}

TEST(TaskGroupTest, OneCancelEndsEveryWaitAndNothingStartsAfterIt) {
  asio::io_context ioc;
  TaskGroup group(ioc.get_executor());
  StopReason serving;

  // A connected pair whose far end never writes.
  tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  tcp::socket nearEnd(ioc), farEnd(ioc);
  nearEnd.connect(acceptor.local_endpoint());
  acceptor.accept(farEnd);

  auto gate = std::make_shared<Gate>();
  const NameLookup hanging = [gate](const std::string&) -> Result<std::vector<std::string>> {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::vector<std::string>{"127.0.0.1"};
  };

  Seen seen;
  group.spawn(sleeper(&seen, &serving));
  group.spawn(looker(&seen, &serving, hanging));
  group.spawn(reader(&seen, &nearEnd));
  EXPECT_EQ(group.size(), 3u);

  // Once every task waits, end them the way a session does: its stop
  // reason first, then the group.
  asio::steady_timer later(ioc);
  later.expires_after(50ms);
  later.async_wait([&](const boost::system::error_code&) {
    serving.set(ErrCanceled);
    group.cancel();
    group.spawn(late(&seen));
  });
  ioc.run_for(10s);
  gate->release();

  EXPECT_TRUE(ioc.stopped()) << "a wait outlived the cancellation";
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(seen.wayOut, 3);
  EXPECT_FALSE(seen.lateRan);
  ASSERT_TRUE(seen.slept && seen.looked && seen.read);
  ASSERT_FALSE(*seen.slept);
  EXPECT_TRUE(is(seen.slept->error(), ErrCanceled));
  ASSERT_FALSE(*seen.looked);
  EXPECT_TRUE(is(seen.looked->error(), ErrCanceled));
  EXPECT_EQ(*seen.read, asio::error::operation_aborted);
}

Task<int> seven() {
  co_return 7;
}

TEST(TaskGroupTest, ARunTaskStartsAfterCancelAndHandsBackItsResult) {
  asio::io_context ioc;
  TaskGroup group(ioc.get_executor());
  group.cancel();
  std::optional<int> got;
  group.run(seven(), [&](std::exception_ptr e, int v) {
    EXPECT_FALSE(e);
    got = v;
  });
  ioc.run();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(group.size(), 0u);
}

Task<void> sleepTwice(StopReason* stop, std::optional<Status>* zero, std::optional<Status>* done) {
  *zero = co_await sleepUnlessStopped(*stop, Duration::zero());
  stop->set(ErrDeadlineExceeded);
  *done = co_await sleepUnlessStopped(*stop, 1h);
}

TEST(SleepUnlessStoppedTest, ZeroReturnsAtOnceAndAStoppedSessionFailsAtOnceWithItsReason) {
  asio::io_context ioc;
  TaskGroup group(ioc.get_executor());
  StopReason stop;
  std::optional<Status> zero, done;
  group.spawn(sleepTwice(&stop, &zero, &done));
  ioc.run();
  ASSERT_TRUE(zero && done);
  EXPECT_TRUE(*zero);
  ASSERT_FALSE(*done);
  EXPECT_TRUE(is(done->error(), ErrDeadlineExceeded));
}

TEST(StopReasonTest, TheFirstReasonStays) {
  StopReason stop;
  EXPECT_FALSE(stop.stopped());
  EXPECT_FALSE(stop.why());
  stop.set(ErrDeadlineExceeded);
  stop.set(ErrCanceled);
  EXPECT_TRUE(stop.stopped());
  ASSERT_TRUE(stop.why());
  EXPECT_TRUE(is(*stop.why(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace quorvel::relayclient
