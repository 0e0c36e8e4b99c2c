#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  bool ran = false;
  auto cb = bg.onCancel([&] { ran = true; });
  EXPECT_FALSE(bg.waitFor(1ms));
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent.ctx);
  auto grandchild = Context::withCancel(child.ctx);
  child.cancel();
  EXPECT_FALSE(parent.ctx.done());
  EXPECT_TRUE(child.ctx.done());
  EXPECT_TRUE(grandchild.ctx.done());
  ASSERT_TRUE(grandchild.ctx.err());
  EXPECT_TRUE(is(*grandchild.ctx.err(), ErrCanceled));
  EXPECT_EQ(grandchild.ctx.err()->text(), "context canceled");
  // Cancelling again changes nothing.
  child.cancel();
  EXPECT_TRUE(is(*child.ctx.err(), ErrCanceled));
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnceWithParentsReason) {
  auto parent = Context::withTimeout(Context::background(), -1s);
  ASSERT_TRUE(parent.ctx.done());
  auto child = Context::withCancel(parent.ctx);
  ASSERT_TRUE(child.ctx.done());
  EXPECT_TRUE(is(*child.ctx.err(), ErrDeadlineExceeded));
}

TEST(ContextTest, DeadlineFiresAndIsInherited) {
  auto parent = Context::withTimeout(Context::background(), 20ms);
  auto child = Context::withTimeout(parent.ctx, 1h);
  ASSERT_TRUE(child.ctx.deadline());
  EXPECT_EQ(*child.ctx.deadline(), *parent.ctx.deadline());  // the earlier one
  child.ctx.wait();
  EXPECT_TRUE(is(*child.ctx.err(), ErrDeadlineExceeded));
  EXPECT_EQ(child.ctx.err()->text(), "context deadline exceeded");
  EXPECT_TRUE(is(*parent.ctx.err(), ErrDeadlineExceeded));
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceledReason) {
  auto c = Context::withTimeout(Context::background(), 1h);
  c.cancel();
  EXPECT_TRUE(is(*c.ctx.err(), ErrCanceled));
}

TEST(ContextTest, CallbacksRunOnceAndUnregister) {
  auto c = Context::withCancel(Context::background());
  int first = 0, second = 0, removed = 0;
  auto a = c.ctx.onCancel([&] { ++first; });
  auto b = c.ctx.onCancel([&] { ++second; });
  {
    auto gone = c.ctx.onCancel([&] { ++removed; });
  }
  c.cancel();
  c.cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(removed, 0);
  // Registering on a done context runs at once.
  int late = 0;
  auto l = c.ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, WaitFromAnotherThread) {
  auto c = Context::withCancel(Context::background());
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    c.ctx.wait();
    woke = true;
  });
  EXPECT_FALSE(c.ctx.waitFor(5ms));
  c.cancel();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(ContextTest, UnregisteringWaitsForARunningCallback) {
  auto c = Context::withCancel(Context::background());
  std::atomic<bool> started{false}, release{false}, finished{false};
  auto cb = c.ctx.onCancel([&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([&] { c.cancel(); });
  while (!started) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    release = true;
  });
  cb.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  canceller.join();
  releaser.join();
}

// A callback unregistered while cancel() runs an earlier one never runs: its
// owner may be gone as soon as reset() returns (a session's io_context, say).
TEST(ContextTest, ACallbackUnregisteredWhileAnotherRunsNeverRuns) {
  auto c = Context::withCancel(Context::background());
  std::atomic<bool> started{false}, release{false}, secondRan{false};
  auto first = c.ctx.onCancel([&] {
    started = true;
    while (!release) std::this_thread::yield();
  });
  auto second = c.ctx.onCancel([&] { secondRan = true; });
  std::thread canceller([&] { c.cancel(); });
  while (!started) std::this_thread::yield();
  second.reset();  // not running yet: returns at once, and it must not run later
  release = true;
  canceller.join();
  EXPECT_FALSE(secondRan);
}

TEST(ContextTest, ChildrenDroppedBeforeTheParentIsCancelledAreSafe) {
  auto parent = Context::withCancel(Context::background());
  for (int i = 0; i < 1000; ++i) {
    auto child = Context::withTimeout(parent.ctx, 1h);
    (void)child;
  }
  // The children are gone; cancelling the parent must not reach freed state.
  parent.cancel();
  EXPECT_TRUE(parent.ctx.done());
}

// A parent cancelled on another thread while children are being created:
// every child ends up done, with the parent's reason, and ThreadSanitizer sees
// no race between the child's registration and its cancellation.
TEST(ContextTest, ChildCreatedWhileTheParentIsCancelledElsewhere) {
  for (int round = 0; round < 200; ++round) {
    auto parent = Context::withCancel(Context::background());
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) {
      }
      parent.cancel();
    });
    std::vector<ContextWithCancel> children;
    for (int i = 0; i < 20; ++i) {
      if (i == 2) go = true;
      children.push_back(Context::withCancel(parent.ctx));
    }
    canceller.join();
    for (auto& c : children) {
      ASSERT_TRUE(c.ctx.done());
      EXPECT_TRUE(is(*c.ctx.err(), ErrCanceled));
      c.cancel();  // after the parent's cancellation: nothing changes
    }
  }
}

}  // namespace
}  // namespace quorvel
