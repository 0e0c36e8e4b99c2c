// The data folder's lock: one holder at a time, what a later copy learns of
// the holder, and the wait for a holder that is shutting down.
#include "app_persistence/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "app_persistence/temp_env.h"

namespace quorvel::app_persistence {
namespace {

using namespace std::chrono_literals;

TEST(InstanceLock, OneHolderAtATimeAndTheOthersLearnWhoItIs) {
  testing::TempDir tmp;
  const auto dir = tmp / "data";
  auto first = InstanceLock::acquire(dir, 0ms, nullptr);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->has_value());
  ASSERT_TRUE((*first)->describe("web", "http://127.0.0.1:4242/"));

  InstanceInfo holder;
  auto second = InstanceLock::acquire(dir, 30s, &holder);  // not stopping: no wait
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(holder.pid, static_cast<long>(::getpid()));
  EXPECT_EQ(holder.mode, "web");
  EXPECT_EQ(holder.address, "http://127.0.0.1:4242/");
  EXPECT_FALSE(holder.stopping);

  // Released with its holder; the file's old text does not keep it taken.
  first->reset();
  auto third = InstanceLock::acquire(dir, 0ms, nullptr);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST(InstanceLock, ALaunchWaitsForAHolderThatIsStopping) {
  testing::TempDir tmp;
  auto first = InstanceLock::acquire(tmp.path(), 0ms, nullptr);
  ASSERT_TRUE(first && first->has_value());
  ASSERT_TRUE((*first)->markStopping());
  std::thread holder([&first] {
    std::this_thread::sleep_for(200ms);  // still shutting down for a moment
    first->reset();
  });
  auto second = InstanceLock::acquire(tmp.path(), 60s, nullptr);
  holder.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->has_value());
}

TEST(InstanceLock, InfoRoundTripsAndJunkIsSkipped) {
  const InstanceInfo info{.pid = 77, .mode = "window", .address = "", .stopping = true};
  const InstanceInfo back = parseInstanceInfo(formatInstanceInfo(info));
  EXPECT_EQ(back.pid, 77);
  EXPECT_EQ(back.mode, "window");
  EXPECT_TRUE(back.stopping);
  const InstanceInfo junk = parseInstanceInfo("pid=-3\nmode\nnonsense=1\npid=12x\n\0\n");
  EXPECT_EQ(junk.pid, 0);
  EXPECT_EQ(junk.mode, "");
  EXPECT_FALSE(junk.stopping);
}

}  // namespace
}  // namespace quorvel::app_persistence
