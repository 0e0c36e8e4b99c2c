// The order in which waiting writes get the relay client's WebSocket:
// urgent messages (control, datagrams) before stream frames, streams in turn,
// each lane in arrival order.
#include "write_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

namespace quorvel::server {
namespace {

namespace net = boost::asio;

// A writer that takes the lock in `lane`, notes its name and lets go.
net::awaitable<void> writer(WriteLock& lock, Lane lane, std::string name, std::vector<std::string>& order) {
  co_await lock.lock(lane);
  LockGuard guard(lock);
  order.push_back(name);
}

TEST(WriteLockTest, UrgentWritesGoBeforeQueuedStreamFramesAndStreamsTakeTurns) {
  net::io_context ioc;
  WriteLock lock(ioc.get_executor());
  std::vector<std::string> order;
  // A download's frame is being written while the others arrive.
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    co_await lock.lock(Lane::Stream);
    LockGuard guard(lock);
    order.push_back("download");
    net::co_spawn(ioc, writer(lock, Lane::Stream, "player A", order), net::detached);
    net::co_spawn(ioc, writer(lock, Lane::Urgent, "datagram", order), net::detached);
    net::co_spawn(ioc, writer(lock, Lane::Stream, "player B", order), net::detached);
    net::co_spawn(ioc, writer(lock, Lane::Urgent, "heartbeat", order), net::detached);
    // Let every writer reach the lock before this write ends.
    for (int i = 0; i < 10; ++i) co_await net::post(ioc, net::use_awaitable);
  }, net::detached);
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"download", "datagram", "heartbeat", "player A", "player B"}));
}

TEST(WriteLockTest, AFreeLockIsTakenAtOnceAndReleasedWhenNobodyWaits) {
  net::io_context ioc;
  WriteLock lock(ioc.get_executor());
  std::vector<std::string> order;
  net::co_spawn(ioc, writer(lock, Lane::Stream, "one", order), net::detached);
  ioc.run();
  ioc.restart();
  net::co_spawn(ioc, writer(lock, Lane::Urgent, "two", order), net::detached);
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace quorvel::server
