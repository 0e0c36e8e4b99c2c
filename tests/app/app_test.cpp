/*
 * Checks what an App shows and reports: its state snapshot, screen log, public addresses, error
 * results, state events and log folder action. Most tests build an App on the fixture's fakes,
 * reach private state through AppTestAccess, and compare the returned state or result with what
 * the sink, platform or log file received. Operations with Locked in their name run here while an
 * AppLock holds the state locks; public calls such as ClearLogs are made without it. State events
 * reach the sink only once startup has run, though earlier calls already change the state.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <thread>

#include "app_test_support.h"
#include "clientcore/error.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using clientcore::makeError;
using quorvel::testing::readText;
using quorvel::testing::ScopedEnv;
using quorvel::testing::writeText;

class AppStateTest : public AppTestBase {};

TEST_F(AppStateTest, NewAppDefaults) {
  auto app = makeApp();
  DesktopState st = app->GetDesktopState();
  EXPECT_EQ(st.AppName, "Quorvel Port Relay");
  EXPECT_EQ(st.AppVersion, "1.0.2");
  AccountState signedOut;
  signedOut.RememberLogin = true;
  EXPECT_EQ(st.Account, signedOut);
  EXPECT_EQ(st.PlanName, "未ログイン");
  EXPECT_EQ(st.FixedPorts, (std::vector<std::int64_t>{10000, 10001, 10002}));
  EXPECT_EQ(st.ConnectionState, "idle");
  ASSERT_EQ(st.Slots.size(), 1u);
  SlotState want = defaultSlotState(0);
  // The address exists only in the snapshot, so it is added to the plain default here. While
  // signed out the port stays masked, although index 0 would select 10000.
  want.PublicAddress = "relay.quorvel.example:?????";
  EXPECT_EQ(st.Slots[0], want);
  EXPECT_EQ(want.Name, "公開設定1");
  EXPECT_EQ(want.PortKind, "fixed");
  EXPECT_EQ(want.PortIndex, 0);
  EXPECT_TRUE(st.Logs.empty());
  EXPECT_EQ(st.LogVersion, 0u);

  // Each App has its own fixed-port list.
  auto other = makeApp();
  AppTestAccess(*app).fixedPorts().push_back(1);
  EXPECT_EQ(other->GetDesktopState().FixedPorts.size(), 3u);
}

TEST_F(AppStateTest, DefaultSlotsByPosition) {
  // Position 1 is the one default with a random port, marked by index -1. Other positions use
  // their own number as index, even past the three fixed ports a new App has.
  for (int i = 0; i < 9; ++i) {
    SlotState s = defaultSlotState(i);
    EXPECT_EQ(s.Name, "公開設定" + std::to_string(i + 1));
    EXPECT_EQ(s.LocalPort, 0);
    EXPECT_EQ(s.Mode, "tcp_udp");
    EXPECT_FALSE(s.AutoStart);
    EXPECT_EQ(s.PortKind, i == 1 ? "random" : "fixed");
    EXPECT_EQ(s.PortIndex, i == 1 ? -1 : i);
  }
  EXPECT_EQ(fixedPortLetter(0), "A");
  EXPECT_EQ(fixedPortLetter(1), "B");
  EXPECT_EQ(fixedPortLetter(25), "Z");
  EXPECT_EQ(fixedPortLetter(26), "?");
  EXPECT_EQ(fixedPortLetter(-1), "?");
}

TEST_F(AppStateTest, LogKeepsThirtyNewestAndWritesTheDailyFile) {
  AppServices services;
  services.stateSink = sink_;
  // tm counts years from 1900 and months from 0, so month 2 is March. mktime reads the fields as
  // local time and -1 lets it work out daylight saving, so the expected 07:05:03 does not depend
  // on the machine's time zone.
  services.now = [] {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 9;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 3;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&t));
  };
  auto app = NewApp(services);
  AppTestAccess access(*app);
  {
    AppLock lock(access.mu());
    for (int i = 1; i <= 31; ++i) access.addLogLocked("line " + std::to_string(i));
  }
  DesktopState st = app->GetDesktopState();
  ASSERT_EQ(st.Logs.size(), 30u);
  EXPECT_EQ(st.Logs.front(), (LogEntry{"07:05:03", "line 31"}));
  EXPECT_EQ(st.Logs.back().Message, "line 2");
  EXPECT_EQ(st.LogVersion, 31u);

  std::string file = readText(dataDir() / "logs" / "2026-03-09.log");
  EXPECT_EQ(file.substr(0, 31), "2026-03-09 07:05:03\tline 1\n2026");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 31);

  // Clearing empties the screen log, counts as a change, and keeps the file.
  DesktopStateResult cleared = app->ClearLogs();
  EXPECT_TRUE(cleared.State.Logs.empty());
  EXPECT_EQ(cleared.State.LogVersion, 32u);
  // An empty log is written to JSON as null, not as an empty array.
  EXPECT_EQ(toJSON(cleared).find("\"logs\":null") != std::string::npos, true);
  // Clearing a log that is already empty still raises the version.
  EXPECT_EQ(app->ClearLogs().State.LogVersion, 33u);
  EXPECT_EQ(readText(dataDir() / "logs" / "2026-03-09.log"), file);
}

TEST_F(AppStateTest, EventsOnlyAfterStartupAndNeverUnderTheLock) {
  auto app = makeApp();
  AppTestAccess access(*app);
  app->ClearLogs();
  app->SaveSlotName(0, "x");
  // Index 5 is outside the single default slot, so the failing path is covered before startup too.
  app->SaveSlotName(5, "x");
  access.emitState();
  EXPECT_EQ(sink_->count(), 0u);
  EXPECT_FALSE(access.hasContext());

  app->startup(Context::background());
  EXPECT_TRUE(access.hasContext());
  ASSERT_EQ(sink_->count(), 1u);  // the first push
  EXPECT_EQ(sink_->states()[0], app->GetDesktopState());

  DesktopStateResult r = app->ClearLogs();
  ASSERT_EQ(sink_->count(), 2u);
  EXPECT_EQ(sink_->states()[1], r.State);
  app->GetDesktopState();  // sends nothing
  EXPECT_EQ(sink_->count(), 2u);
  {
    // The call takes over the held lock and releases it before returning, so the event can go out
    // unlocked. This event and the one from slotErrorResult bring the count from 2 to 4.
    AppLock lock(access.mu());
    access.resultAndUnlockWithLogs(lock, std::nullopt, true);  // also without an error
    EXPECT_FALSE(lock.owns_lock());
  }
  access.slotErrorResult(makeError("bad_slot", "公開番号の指定が不正です。"), true);
  EXPECT_EQ(sink_->count(), 4u);
  EXPECT_EQ(sink_->sentUnderLock.load(), 0);
}

// The state lock is three locks; the check that no state event goes out
// under it sees each of them held alone, and only on the holding thread.
TEST_F(AppStateTest, EveryLockOfTheStateCountsAsHeld) {
  auto app = makeApp();
  const StateLocks locks = AppTestAccess(*app).mu();
  EXPECT_FALSE(locks.heldByCurrentThread());
  for (AppMutex* m : {locks.screen, locks.slots, locks.account}) {
    std::lock_guard<AppMutex> g(*m);
    EXPECT_TRUE(locks.heldByCurrentThread());
    // Starts as true so that only the other thread's answer can make it false; join ensures that
    // answer is written before it is read.
    bool seenElsewhere = true;
    std::thread([&] { seenElsewhere = locks.heldByCurrentThread(); }).join();
    EXPECT_FALSE(seenElsewhere);
  }
  AppLock lock(locks);
  EXPECT_TRUE(locks.heldByCurrentThread());
  lock.unlock();
  EXPECT_FALSE(locks.heldByCurrentThread());
  lock.lock();
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(AppStateTest, PublicAddressOfEachSlot) {
  auto app = makeApp();
  AppTestAccess access(*app);
  struct Case {
    const char* name;
    bool loggedIn;
    SlotState slot;
    std::string address;
    bool canCopy;
  };
  auto slot = [](const char* kind, std::int64_t index, std::int64_t randomPort) {
    SlotState s = defaultSlotState(0);
    s.PortKind = kind;
    s.PortIndex = index;
    s.RandomPort = randomPort;
    return s;
  };
  // A fixed index picks from the list 10000, 10001, 10002, so index 1 gives 10001. An index
  // outside it falls back to RandomPort, as 5 does to 4242, and to question marks when that is 0.
  // Signed in, a fixed slot can be copied even while masked, but a random slot needs its port.
  // Signed out, the port is masked and copying is off.
  const Case cases[] = {
      {"fixed choice B", true, slot("fixed", 1, 0), "host.test:10001", true},
      {"fixed choice outside the list", true, slot("fixed", 3, 0), "host.test:?????", true},
      {"fixed choice negative", true, slot("fixed", -1, 0), "host.test:?????", true},
      {"fixed outside the list with a random port", true, slot("fixed", 5, 4242), "host.test:4242", true},
      {"random before the port is known", true, slot("random", -1, 0), "host.test:?????", false},
      {"random with its port", true, slot("random", -1, 40001), "host.test:40001", true},
      {"signed out, fixed", false, slot("fixed", 0, 0), "host.test:?????", false},
      {"signed out, random with a port", false, slot("random", -1, 40001), "host.test:?????", false},
  };
  for (const auto& c : cases) {
    AppLock lock(access.mu());
    access.publicHost() = "host.test";
    access.account().LoggedIn = c.loggedIn;
    access.setSlots({c.slot});
    DesktopState st = access.desktopStateLocked();
    EXPECT_EQ(st.Slots[0].PublicAddress, c.address) << c.name;
    EXPECT_EQ(st.Slots[0].CanCopy, c.canCopy) << c.name;
    // The slots themselves never carry the snapshot fields.
    EXPECT_TRUE(access.slots()[0].PublicAddress.empty()) << c.name;
  }
}

TEST_F(AppStateTest, ResultsFromErrors) {
  auto app = makeApp();
  AppTestAccess access(*app);
  struct Case {
    const char* name;
    std::optional<Err> err;
    bool withLogs;
    std::string code, message;
    bool logged;
  };
  // A line is logged only when logs are wanted and the message is not empty. Wrapping keeps the
  // inner code and message, while an error without a code gets a general pair and its own text is
  // not shown.
  const Case cases[] = {
      {"no error", std::nullopt, true, "", "", false},
      {"coded error", makeError("slot_busy", "公開中は設定を変更できません。"), true, "slot_busy",
       "公開中は設定を変更できません。", true},
      {"wrapped coded error", Err::Wrap("start", makeError("bad_slot", "公開番号の指定が不正です。")), true, "bad_slot",
       "公開番号の指定が不正です。", true},
      {"without logs", makeError("slot_busy", "公開中は設定を変更できません。"), false, "slot_busy",
       "公開中は設定を変更できません。", false},
      {"empty message", makeError("bad_local_port", ""), true, "bad_local_port", "", false},
      {"uncoded error", Err::New("disk on fire"), true, "operation_failed", "操作に失敗しました。", true},
  };
  for (const auto& c : cases) {
    AppLock lock(access.mu());
    // The cases share one App and its log keeps growing, so each is measured against the version
    // just before it.
    std::uint64_t before = access.logVersion();
    SlotActionResult r = access.resultLockedWithLogs(c.err, c.withLogs);
    EXPECT_EQ(r.ErrorCode, c.code) << c.name;
    EXPECT_EQ(r.ErrorMessage, c.message) << c.name;
    EXPECT_EQ(access.logVersion(), before + (c.logged ? 1 : 0)) << c.name;
    // The returned state already shows the new line.
    EXPECT_EQ(r.State.LogVersion, access.logVersion()) << c.name;
    // The first case leaves the log empty, and front() on an empty list is undefined.
    if (c.logged) {
      EXPECT_EQ(r.State.Logs.front().Message, c.message) << c.name;
    }
  }
}

TEST_F(AppStateTest, SlotIndexAndFlags) {
  auto app = makeApp();
  AppTestAccess access(*app);
  AppLock lock(access.mu());
  access.setSlots({defaultSlotState(0), defaultSlotState(1)});
  EXPECT_TRUE(access.runner().validateSlotIndex(0));
  EXPECT_TRUE(access.runner().validateSlotIndex(1));
  // The values are one below the range, one past its end, and 2^40, which would turn into the
  // valid index 0 if it were cut to 32 bits.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{2}, std::int64_t{1} << 40}) {
    auto st = access.runner().validateSlotIndex(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(*clientcore::asError(st.error()), (clientcore::Error{"bad_slot", "公開番号の指定が不正です。"}));
  }
  EXPECT_FALSE(access.runner().anyPublishedLocked());
  EXPECT_FALSE(access.runner().anyConnectingLocked());
  // A slot that is still connecting does not count as published.
  access.slots()[1].Connecting = true;
  EXPECT_FALSE(access.runner().anyPublishedLocked());
  EXPECT_TRUE(access.runner().anyConnectingLocked());
  access.slots()[0].Published = true;
  EXPECT_TRUE(access.runner().anyPublishedLocked());
}

TEST_F(AppStateTest, OpenLogFolder) {
  auto app = makeApp();
  app->startup(Context::background());
  // Startup has already sent an event, so later counts are compared with this baseline.
  size_t events = sink_->count();

  LogFolderActionResult ok = app->OpenLogFolder();
  EXPECT_EQ(ok.Path, (dataDir() / "logs").string());
  EXPECT_EQ(ok.ErrorCode, "");
  EXPECT_TRUE(fs::is_directory(dataDir() / "logs"));
  EXPECT_EQ(platform_->opened(), std::vector<fs::path>{dataDir() / "logs"});

  // The fake records the folder before it fails, so this attempt is counted in opened() as well.
  platform_->failOpen = true;
  LogFolderActionResult failed = app->OpenLogFolder();
  EXPECT_EQ(failed.Path, (dataDir() / "logs").string());
  EXPECT_EQ(failed.ErrorCode, "log_folder_open_failed");
  EXPECT_EQ(failed.ErrorMessage, "ログフォルダを開けませんでした。");

  // A plain file stands where the parent folder should be, so the logs folder below it cannot be
  // created.
  writeText(tmp_ / "file", "x");
  ScopedEnv bad(app_logs::LogDirEnvVar, (tmp_ / "file" / "logs").string());
  LogFolderActionResult unavailable = app->OpenLogFolder();
  EXPECT_EQ(unavailable.Path, "");
  EXPECT_EQ(unavailable.ErrorCode, "log_folder_unavailable");
  EXPECT_EQ(unavailable.ErrorMessage, "ログフォルダを準備できませんでした。");
  // Only the first two calls got as far as the platform; the third stopped when the folder could
  // not be prepared.
  EXPECT_EQ(platform_->opened().size(), 2u);

  // No log line and no event for any of them; with an unusable log folder
  // the screen log still works.
  EXPECT_EQ(app->GetDesktopState().LogVersion, 0u);
  EXPECT_EQ(sink_->count(), events);
  // The override is still in force here, and index 3 is out of range, so the error has to reach
  // the screen log without a usable log folder.
  app->SaveSlotName(3, "x");
  EXPECT_EQ(app->GetDesktopState().Logs.front().Message, "公開番号の指定が不正です。");
}

}  // namespace
}  // namespace quorvel::app
