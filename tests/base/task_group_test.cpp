// The task group across threads: tasks on strands of a many-thread
// io_context, a cancel from a thread outside it, and the bounded wait that a
// server's stop uses.
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Threads {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  explicit Threads(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Threads() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
};

// Waits for a timer that only a cancellation ends, then counts its way out.
asio::awaitable<void> sleeper(std::atomic<int>& wayOut) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) ++wayOut;
}

TEST(BaseTaskGroupTest, ACancelFromAnotherThreadEndsTasksOnTheirStrandsAndTheWaitSeesThemGo) {
  Threads pool(4);
  TaskGroup group(pool.ioc.get_executor());
  std::atomic<int> wayOut{0};
  constexpr int kTasks = 32;
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(group.spawn(asio::make_strand(pool.ioc), sleeper(wayOut)));
  // The waiter starts before the cancel, so it must be woken by the last
  // task's end, not find the group empty.
  auto waiterStrand = asio::make_strand(pool.ioc);
  auto waited = asio::co_spawn(waiterStrand, group.wait(1h), asio::use_future);
  while (group.size() != kTasks) std::this_thread::yield();
  group.cancel();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(wayOut.load(), kTasks);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_FALSE(group.spawn(sleeper(wayOut))) << "nothing starts after cancel";
}

TEST(BaseTaskGroupTest, TheWaitGivesUpAtItsBoundWhenATaskDoesNotEnd) {
  Threads pool(2);
  TaskGroup group(pool.ioc.get_executor());
  auto strand = asio::make_strand(pool.ioc);
  asio::steady_timer stubborn(strand, 1h);
  // A task whose wait is not bound to its cancellation slot: cancel() does
  // not reach it.
  group.spawn(strand, [](asio::steady_timer& t) -> asio::awaitable<void> {
    co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                       asio::as_tuple(asio::use_awaitable)));
  }(stubborn));
  group.cancel();
  EXPECT_FALSE(asio::co_spawn(asio::make_strand(pool.ioc), group.wait(20ms), asio::use_future).get());
  EXPECT_EQ(group.size(), 1u);
  asio::post(strand, [&] { stubborn.cancel(); });
  EXPECT_TRUE(asio::co_spawn(asio::make_strand(pool.ioc), group.wait(1h), asio::use_future).get());
}

TEST(BaseTaskGroupTest, AWaitOnAnEmptyGroupReturnsAtOnce) {
  Threads pool(1);
  TaskGroup group(pool.ioc.get_executor());
  EXPECT_TRUE(asio::co_spawn(pool.ioc, group.wait(1h), asio::use_future).get());
}

}  // namespace
}  // namespace quorvel::base
