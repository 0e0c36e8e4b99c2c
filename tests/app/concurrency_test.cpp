/*
 * Six threads run a rotating mix of state reads, slot saves, log clearing and page hooks against
 * one App while the first of them also starts it up. Violations seen inside the threads go into an
 * atomic counter, and the remaining checks run after the join, on the final state, the event sink
 * and the settings file.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app_persistence/settings_file.h"
#include "app_test_support.h"

namespace quorvel::app {
namespace {

class AppConcurrencyTest : public AppTestBase {};

// Bound operations and hooks from many threads at once: run under
// ThreadSanitizer, this finds unguarded state; in any build it checks that no
// event is sent under the lock and that the state stays whole.
TEST_F(AppConcurrencyTest, BoundOperationsFromManyThreads) {
  auto app = makeApp();
  AppTestAccess access(*app);
  {
    // The inner scope releases the lock before the threads start; held any longer, it would block
    // their operations and the join would not return.
    AppLock lock(access.mu());
    access.runner().reconcileSlotCountLocked(3);
  }
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (t == 0) app->startup(Context::background());
      for (int i = 0; i < kRounds; ++i) {
        // Adding t staggers the threads: in round 0 threads 0 to 5 take cases 0 to 5, and over 40
        // rounds each thread passes through all seven.
        switch ((t + i) % 7) {
          case 0: {
            DesktopState st = app->GetDesktopState();
            if (st.Slots.size() != 3 || st.Logs.size() > MaxLogEntries) ++failures;
            (void)toJSON(st);
            break;
          }
          case 1:
            (void)toJSON(app->ClearLogs());
            break;
          case 2: {
            // Threads 0 and 3 both write slot 0, 1 and 4 slot 1, 2 and 5 slot 2, so saves to the
            // same slot compete.
            SlotInput in{"slot " + std::to_string(t), 1000 + i, "tcp_udp", i % 2 == 0, "fixed", t % 3};
            if (!app->SaveSlotSettings(t % 3, in).ErrorCode.empty()) ++failures;
            break;
          }
          case 3:
            // A failing save logs its message.
            (void)app->SaveSlotSettings(t % 3, SlotInput{"x", 1, "bad", false, "fixed", 0});
            break;
          // i % 4 also yields 3, one past the last of the three slots, so the refusal of a bad
          // index runs concurrently too.
          case 4:
            (void)toJSON(app->SaveSlotName(i % 4, "名前 " + std::to_string(i)));
            break;
          case 5:
            (void)toJSON(app->OpenLogFolder());
            break;
          case 6:
            app->domReady(Context::background());
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sink_->sentUnderLock.load(), 0);
  EXPECT_GT(sink_->count(), 0u);
  DesktopState st = app->GetDesktopState();
  EXPECT_LE(st.Logs.size(), MaxLogEntries);
  // Decoding fails if competing saves left the file torn or mixed.
  auto file = app_persistence::decodePersistedSettings(quorvel::testing::readText(dataDir() / "settings.json"));
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->Version, 1);
  EXPECT_FALSE(platform_->opened().empty());
}

}  // namespace
}  // namespace quorvel::app
