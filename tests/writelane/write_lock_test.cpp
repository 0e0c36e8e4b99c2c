// The order in which waiting writes get a relay connection: the answer to a
// ping first, then control messages and datagrams, then stream frames, each
// in arrival order (streams take turns, a frame each).
#include "writelane/write_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

namespace quorvel {
namespace {

namespace asio = boost::asio;

enum class Kind { Stream, Urgent, Ahead };

// A writer that takes the lock as `kind` says, notes its name and lets go.
asio::awaitable<void> writer(WriteLock& lock, Kind kind, std::string name, std::vector<std::string>& order) {
  WriteLock::Guard held;
  if (kind == Kind::Stream) {
    held = co_await lock.lock();
  } else if (kind == Kind::Urgent) {
    held = co_await lock.lockUrgent();
  } else {
    held = co_await lock.lockAhead();
  }
  order.push_back(name);
}

TEST(WriteLockTest, PongThenControlAndDatagramsThenStreamFramesInTurn) {
  asio::io_context ioc;
  WriteLock lock(ioc.get_executor());
  std::vector<std::string> order;
  // A download's frame is being written while the others arrive.
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    auto held = co_await lock.lock();
    order.push_back("download");
    asio::co_spawn(ioc, writer(lock, Kind::Stream, "player A", order), asio::detached);
    asio::co_spawn(ioc, writer(lock, Kind::Urgent, "datagram", order), asio::detached);
    asio::co_spawn(ioc, writer(lock, Kind::Stream, "player B", order), asio::detached);
    asio::co_spawn(ioc, writer(lock, Kind::Urgent, "tcp_close", order), asio::detached);
    asio::co_spawn(ioc, writer(lock, Kind::Ahead, "pong", order), asio::detached);
    // Let every writer reach the lock before this write ends.
    for (int i = 0; i < 10; ++i) co_await asio::post(ioc, asio::use_awaitable);
  }, asio::detached);
  ioc.run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"download", "pong", "datagram", "tcp_close", "player A", "player B"}));
}

TEST(WriteLockTest, AFreeLockIsTakenAtOnceAndReleasedWhenNobodyWaits) {
  asio::io_context ioc;
  WriteLock lock(ioc.get_executor());
  std::vector<std::string> order;
  asio::co_spawn(ioc, writer(lock, Kind::Stream, "one", order), asio::detached);
  ioc.run();
  ioc.restart();
  asio::co_spawn(ioc, writer(lock, Kind::Urgent, "two", order), asio::detached);
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace quorvel
