/*
 * Checks the rules for changing slots and for fitting them to the plan. A save passes the checks
 * on index, port, mode, port choice and busy state before any field changes, then updates the slot
 * in memory and writes the settings file. The runner's own steps are called directly under
 * AppLock: the port-collision check, the change of slot count, and the adjustment of port choices
 * to the fixed ports. Table rows share one App per test, so each row sets up its slots afresh, and
 * counts of log lines and events are compared with values read just before.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app_persistence/settings_file.h"
#include "app_test_support.h"
#include "clientcore/error.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::readText;
using quorvel::testing::ScopedEnv;
using quorvel::testing::writeText;

// Does nothing but count stop() calls and is never fired, so the test can tell how often a removed
// run ended its timer.
class CountingTimer : public Timer {
 public:
  void stop() override { ++stops; }
  int stops = 0;
};

class SlotSettingsTest : public AppTestBase {
 protected:
  // app_ is declared before access_, because access_ is built from *app_ and members are
  // initialised in that order. Each test begins with a started App, signed out, with one slot.
  SlotSettingsTest() : app_(makeApp()), access_(*app_) { app_->startup(Context::background()); }

  std::shared_ptr<App> app_;
  AppTestAccess access_;
};

SlotInput validInput() {
  return SlotInput{"サーバー", 25565, "tcp_only", true, "fixed", 2};
}

TEST_F(SlotSettingsTest, ValidationOrderAndMessages) {
  struct Case {
    const char* name;
    std::int64_t index;
    SlotInput input;
    bool published, connecting;
    // An empty message means that the code alone is returned and nothing is logged.
    std::string code, message;
  };
  auto with = [](auto change) {
    SlotInput in = validInput();
    change(in);
    return in;
  };
  // Rows with two errors settle the order: index -1 with port -5 gives bad_slot, port 65536 with
  // mode "x" gives bad_local_port, and an empty mode with port kind "x" gives bad_protocol_mode.
  // The published slot with mode "udp" shows that input errors come before slot_busy.
  const Case cases[] = {
      {"index below 0 before everything else", -1, with([](SlotInput& i) { i.LocalPort = -5; }), false, false,
       "bad_slot", "公開番号の指定が不正です。"},
      {"index past the slots", 1, validInput(), false, false, "bad_slot", "公開番号の指定が不正です。"},
      {"port above 65535 before the mode", 0, with([](SlotInput& i) {
         i.LocalPort = 65536;
         i.Mode = "x";
       }),
       false, false, "bad_local_port", ""},
      {"negative port", 0, with([](SlotInput& i) { i.LocalPort = -1; }), false, false, "bad_local_port", ""},
      {"mode compared exactly", 0, with([](SlotInput& i) { i.Mode = "TCP_ONLY"; }), false, false, "bad_protocol_mode",
       "モードの指定が不正です。"},
      {"mode before port kind", 0, with([](SlotInput& i) {
         i.Mode = "";
         i.PortKind = "x";
       }),
       false, false, "bad_protocol_mode", "モードの指定が不正です。"},
      {"fixed choice past the list", 0, with([](SlotInput& i) { i.PortIndex = 3; }), false, false, "bad_fixed_port",
       "固定ポートの指定が不正です。"},
      {"fixed choice negative", 0, with([](SlotInput& i) { i.PortIndex = -1; }), false, false, "bad_fixed_port",
       "固定ポートの指定が不正です。"},
      {"unknown port kind", 0, with([](SlotInput& i) { i.PortKind = "Fixed"; }), false, false, "bad_port_kind",
       "使用するポートの指定が不正です。"},
      {"input error of a published slot", 0, with([](SlotInput& i) { i.Mode = "udp"; }), true, false,
       "bad_protocol_mode", "モードの指定が不正です。"},
      {"valid input of a published slot", 0, validInput(), true, false, "slot_busy", "公開中は設定を変更できません。"},
      {"valid input of a connecting slot", 0, validInput(), false, true, "slot_busy", "公開中は設定を変更できません。"},
  };
  for (const auto& c : cases) {
    {
      AppLock lock(access_.mu());
      access_.setSlots({defaultSlotState(0)});
      access_.slots()[0].Published = c.published;
      access_.slots()[0].Connecting = c.connecting;
    }
    // The whole slot list is copied, so a check that fails after changing just one field is
    // noticed.
    std::vector<SlotState> before = access_.slots().states();
    std::uint64_t logVersion = app_->GetDesktopState().LogVersion;
    size_t events = sink_->count();

    SlotActionResult r = app_->SaveSlotSettings(c.index, c.input);
    EXPECT_EQ(r.ErrorCode, c.code) << c.name;
    EXPECT_EQ(r.ErrorMessage, c.message) << c.name;
    EXPECT_EQ(access_.slots().states(), before) << c.name << ": a failed check changed the slot";
    // A non-empty message is logged; the state event is sent either way.
    EXPECT_EQ(r.State.LogVersion, logVersion + (c.message.empty() ? 0 : 1)) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.State.Logs.front().Message, c.message) << c.name;
    }
    EXPECT_EQ(sink_->count(), events + 1) << c.name;
  }
  EXPECT_FALSE(fs::exists(dataDir() / "settings.json"));
}

TEST_F(SlotSettingsTest, SavingAndStartingRulesForThePort) {
  AppLock lock(access_.mu());
  SlotInput notSet = validInput();
  notSet.LocalPort = 0;
  // The second argument tells saving (true) from starting (false). Port 0 stands for "not set": it
  // may be saved, but a slot cannot be started with it.
  EXPECT_TRUE(access_.runner().applyInputLocked(0, true, notSet));
  EXPECT_EQ(access_.slots()[0].LocalPort, 0);
  auto st = access_.runner().applyInputLocked(0, false, notSet);
  ASSERT_FALSE(st);
  EXPECT_EQ(*clientcore::asError(st.error()), (clientcore::Error{"bad_local_port", ""}));
  for (std::int64_t port : {1, 65535}) {
    SlotInput in = validInput();
    in.LocalPort = port;
    EXPECT_TRUE(access_.runner().applyInputLocked(0, false, in)) << port;
  }
}

TEST_F(SlotSettingsTest, SaveStoresTheSettings) {
  {
    AppLock lock(access_.mu());
    // Signed in, because only then does a save write the live slots to the file that is decoded at
    // the end.
    access_.account().LoggedIn = true;
    // Seeded so that the two saves can be told apart: the fixed one leaves 40000, the random one
    // sets 0.
    access_.slots()[0].RandomPort = 40000;
  }
  SlotActionResult r = app_->SaveSlotSettings(0, validInput());
  EXPECT_EQ(r.ErrorCode, "");
  SlotState s = r.State.Slots[0];
  EXPECT_EQ((SlotInput{s.Name, s.LocalPort, s.Mode, s.AutoStart, s.PortKind, s.PortIndex}), validInput());
  EXPECT_EQ(s.RandomPort, 40000);  // a fixed slot keeps the field
  EXPECT_EQ(sink_->states().back(), r.State);

  // "random" ignores the index and forgets the random port.
  SlotInput random{"", 0, "udp_only", false, "random", 7};
  r = app_->SaveSlotSettings(0, random);
  EXPECT_EQ(r.ErrorCode, "");
  EXPECT_EQ(r.State.Slots[0].PortIndex, -1);
  EXPECT_EQ(r.State.Slots[0].RandomPort, 0);
  EXPECT_EQ(r.State.Slots[0].Name, "");

  auto file = app_persistence::decodePersistedSettings(readText(dataDir() / "settings.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Slots, (std::vector<app_persistence::slotSettings>{{"", 0, "udp_only", false, "random", -1}}));
}

TEST_F(SlotSettingsTest, FailedSaveKeepsTheSettingsInMemory) {
  // "file" is a regular file, so no directory can be made below it and writing the settings has to
  // fail.
  writeText(tmp_ / "file", "x");
  ScopedEnv unusable(app_persistence::DataDirEnvVar, (tmp_ / "file" / "data").string());
  SlotActionResult r = app_->SaveSlotSettings(0, validInput());
  EXPECT_EQ(r.ErrorCode, "settings_save_failed");
  EXPECT_EQ(r.ErrorMessage, "ローカル設定を保存できませんでした。");
  EXPECT_EQ(r.State.Logs.front().Message, "ローカル設定を保存できませんでした。");
  // The slot is changed before the write is tried and is not rolled back when it fails.
  EXPECT_EQ(r.State.Slots[0].Name, "サーバー");

  r = app_->SaveSlotName(0, "新しい名前");
  EXPECT_EQ(r.ErrorCode, "settings_save_failed");
  EXPECT_EQ(r.State.Slots[0].Name, "新しい名前");
}

TEST_F(SlotSettingsTest, SaveSlotName) {
  {
    AppLock lock(access_.mu());
    access_.slots()[0].Published = true;  // names may change at any time
  }
  // Names are stored unchanged: spaces are not trimmed, an empty name is accepted and 300
  // characters are not cut.
  for (const std::string& name : {std::string("  spaced  "), std::string(""), std::string(300, 'n')}) {
    SlotActionResult r = app_->SaveSlotName(0, name);
    EXPECT_EQ(r.ErrorCode, "");
    EXPECT_EQ(r.State.Slots[0].Name, name);
    EXPECT_EQ(sink_->states().back(), r.State);
  }
  SlotActionResult bad = app_->SaveSlotName(1, "x");
  EXPECT_EQ(bad.ErrorCode, "bad_slot");
  EXPECT_EQ(bad.State.Logs.front().Message, "公開番号の指定が不正です。");
}

TEST_F(SlotSettingsTest, FixedPortCollisions) {
  auto slot = [](const char* kind, std::int64_t index, bool published, bool connecting) {
    SlotState s = defaultSlotState(0);
    s.PortKind = kind;
    s.PortIndex = index;
    s.Published = published;
    s.Connecting = connecting;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<SlotState> slots;
    int index;
    std::string message;  // empty: allowed
  };
  // Fixed choices appear as letters, 1 as B and 2 as C, and slots are counted from 1: slots[1]
  // holding choice 1 gives B and number 2. Choice 30 lies past Z, which is 25, so "?" is shown.
  const Case cases[] = {
      {"published slot 1 holds B",
       {slot("fixed", 0, false, false), slot("fixed", 1, true, false), slot("fixed", 1, false, false)},
       2,
       "固定ポートBは公開番号2で使用中です。"},
      {"first holder decides",
       {slot("fixed", 2, true, false), slot("fixed", 2, true, false), slot("fixed", 2, false, false)},
       2,
       "固定ポートCは公開番号1で使用中です。"},
      {"connecting holder does not count", {slot("fixed", 1, false, true), slot("fixed", 1, false, false)}, 1, ""},
      {"random holder does not count", {slot("random", 1, true, false), slot("fixed", 1, false, false)}, 1, ""},
      {"own slot does not count", {slot("fixed", 1, true, false)}, 0, ""},
      {"random slot always passes", {slot("fixed", -1, true, false), slot("random", -1, false, false)}, 1, ""},
      {"other choice", {slot("fixed", 0, true, false), slot("fixed", 1, false, false)}, 1, ""},
      {"choice beyond Z",
       {slot("fixed", 30, true, false), slot("fixed", 30, false, false)},
       1,
       "固定ポート?は公開番号1で使用中です。"},
  };
  for (const auto& c : cases) {
    AppLock lock(access_.mu());
    access_.setSlots(c.slots);
    // The slot's own entry is passed as the candidate, and the check skips it in the list;
    // otherwise a published slot would collide with itself.
    auto st = access_.runner().validatePortUseLocked(c.index, c.slots[static_cast<size_t>(c.index)]);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(*clientcore::asError(st.error()), (clientcore::Error{"fixed_port_in_use", c.message})) << c.name;
  }
}

TEST_F(SlotSettingsTest, SlotCountFollowsThePlan) {
  struct Case {
    const char* name;
    int from;
    std::int64_t count;
    std::vector<int> runAt;  // slots with a run before
    size_t want;
    std::vector<std::string> newLogs;  // oldest first
  };
  // The count is held between 1 and 9: 0 becomes 1 and 12 becomes 9.
  const Case cases[] = {
      {"shrink stops the runs of removed slots",
       3,
       1,
       {0, 1, 2},
       1,
       {"公開設定2 を契約枠数に合わせて停止しました。", "公開設定3 を契約枠数に合わせて停止しました。"}},
      {"only slots with a run are logged", 3, 1, {2}, 1, {"公開設定3 を契約枠数に合わせて停止しました。"}},
      {"zero becomes one", 2, 0, {}, 1, {}},
      {"twelve becomes nine", 1, 12, {}, 9, {}},
      {"same count changes nothing", 3, 3, {0, 1, 2}, 3, {}},
  };
  for (const auto& c : cases) {
    AppLock lock(access_.mu());
    std::vector<SlotState> fresh;
    for (int i = 0; i < c.from; ++i) fresh.push_back(defaultSlotState(i));
    access_.setSlots(fresh);
    std::map<int, int> cancels;
    std::map<int, std::shared_ptr<CountingTimer>> timers;
    // The test keeps its own pointers to the runs and timers, because a removed slot gives its run
    // up and the effects still have to be checked.
    std::map<int, std::shared_ptr<slotRun>> runs;
    for (int i : c.runAt) {
      auto run = std::make_shared<slotRun>();
      run->id = static_cast<std::uint64_t>(i + 1);
      run->cancel = [&cancels, i] { ++cancels[i]; };
      timers[i] = std::make_shared<CountingTimer>();
      run->freePlanAutoStopTimer = timers[i];
      runs[i] = run;
      access_.run(i) = run;
    }
    std::uint64_t logVersion = access_.logVersion();
    access_.runner().reconcileSlotCountLocked(c.count);

    EXPECT_EQ(access_.slots().size(), c.want) << c.name;
    for (int i : c.runAt) {
      // Going from 3 slots to 1, runs 1 and 2 are removed and run 0 stays. A removed run is marked
      // stopping, cancelled once, and its timer stopped once and released; a kept one is
      // untouched.
      bool removed = static_cast<size_t>(i) >= c.want;
      if (!removed) {
        EXPECT_EQ(access_.run(i), runs[i]) << c.name << " slot " << i;
      }
      EXPECT_EQ(runs[i]->stopping, removed) << c.name << " slot " << i;
      EXPECT_EQ(cancels[i], removed ? 1 : 0) << c.name << " slot " << i;
      EXPECT_EQ(timers[i]->stops, removed ? 1 : 0) << c.name << " slot " << i;
      EXPECT_EQ(runs[i]->freePlanAutoStopTimer == nullptr, removed) << c.name << " slot " << i;
    }
    // ASSERT ends the test here on a mismatch; the loop below indexes Logs, and with too few lines
    // it would read past the end.
    ASSERT_EQ(access_.logVersion(), logVersion + c.newLogs.size()) << c.name;
    DesktopState st = access_.desktopStateLocked();
    for (size_t k = 0; k < c.newLogs.size(); ++k) {
      // The log is newest first, the table oldest first. With two new lines, k = 0 is found at
      // Logs[1] and k = 1 at Logs[0].
      EXPECT_EQ(st.Logs[c.newLogs.size() - 1 - k].Message, c.newLogs[k]) << c.name;
    }
    for (size_t i = 0; i < access_.slots().size(); ++i) {
      EXPECT_EQ(access_.slots()[i].Name, "公開設定" + std::to_string(i + 1)) << c.name;
    }
    // The runs' cancel actions refer to this iteration's counters.
    access_.setSlots({});
  }
}

TEST_F(SlotSettingsTest, GrowingAddsDefaultSlotsAndPortChoicesFollow) {
  AppLock lock(access_.mu());
  access_.runner().reconcileSlotCountLocked(3);
  ASSERT_EQ(access_.slots().size(), 3u);
  EXPECT_EQ(access_.slots()[1].Name, "公開設定2");
  EXPECT_EQ(access_.slots()[1].PortKind, "random");
  EXPECT_EQ(access_.slots()[2].Name, "公開設定3");
  EXPECT_EQ(access_.slots()[2].PortKind, "fixed");
  EXPECT_EQ(access_.slots()[2].PortIndex, 2);

  access_.fixedPorts() = {10000, 10001};
  access_.runner().reconcileSlotPortChoicesLocked();
  // With two fixed ports only choices 0 and 1 exist, so slot 2's choice 2 has no port and falls
  // back to random, -1.
  EXPECT_EQ(access_.slots()[2].PortKind, "random");
  EXPECT_EQ(access_.slots()[2].PortIndex, -1);
}

TEST_F(SlotSettingsTest, PortChoicesFollowTheFixedPorts) {
  struct SlotCase {
    const char* kind;
    std::int64_t index;
    bool running;
  };
  struct Want {
    const char* kind;
    std::int64_t index;
    std::int64_t randomPort;
  };
  // Slots 0..3 before: fixed 0, fixed 5 (invalid), random, fixed 2 (running);
  // slot 4: fixed 9, idle. Every slot starts with a random port of 555.
  const std::vector<SlotCase> before = {
      {"fixed", 0, false}, {"fixed", 5, false}, {"random", -1, false}, {"fixed", 2, true}, {"fixed", 9, false}};
  struct Case {
    const char* name;
    std::vector<std::int64_t> ports;
    std::vector<Want> want;
  };
  // Traced for two fixed ports: slot 0 keeps choice 0; slot 1's choice 5 is invalid and becomes 1,
  // its own index. Slots 3 and 4 have no port at 2, 9 or their own index, so both turn random;
  // running slot 3 keeps 555, idle slot 4 drops to 0. Slot 2 was random already and keeps its port
  // here, but loses it when there are no fixed ports at all.
  const Case cases[] = {
      {"no fixed ports: every slot random, idle ones lose their port",
       {},
       {{"random", -1, 0}, {"random", -1, 0}, {"random", -1, 0}, {"random", -1, 555}, {"random", -1, 0}}},
      {"two fixed ports",
       {10000, 10001},
       {{"fixed", 0, 555}, {"fixed", 1, 555}, {"random", -1, 555}, {"random", -1, 555}, {"random", -1, 0}}},
      {"three fixed ports",
       {10000, 10001, 10002},
       {{"fixed", 0, 555}, {"fixed", 1, 555}, {"random", -1, 555}, {"fixed", 2, 555}, {"random", -1, 0}}},
  };
  for (const auto& c : cases) {
    AppLock lock(access_.mu());
    access_.fixedPorts() = c.ports;
    access_.setSlots({});
    for (size_t i = 0; i < before.size(); ++i) {
      SlotState s = defaultSlotState(static_cast<int>(i));
      s.PortKind = before[i].kind;
      s.PortIndex = before[i].index;
      s.Published = before[i].running;
      s.RandomPort = 555;
      access_.slots().push_back(s);
    }
    access_.runner().reconcileSlotPortChoicesLocked();
    for (size_t i = 0; i < before.size(); ++i) {
      const SlotState& s = access_.slots()[i];
      EXPECT_EQ(s.PortKind, c.want[i].kind) << c.name << " slot " << i;
      EXPECT_EQ(s.PortIndex, c.want[i].index) << c.name << " slot " << i;
      EXPECT_EQ(s.RandomPort, c.want[i].randomPort) << c.name << " slot " << i;
    }
  }
}

}  // namespace
}  // namespace quorvel::app
