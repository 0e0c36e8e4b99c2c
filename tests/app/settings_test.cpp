/*
 * Exercises how the App reads, checks, applies and writes its settings file. Start-up decodes the
 * file into a remembered list, which waits until an account is signed in; applying it then copies
 * each entry into the live slot of the same index, field by field. A save runs the other way:
 * while signed in the live slots first replace the remembered list, and while signed out that list
 * is written as it stands. The tests sign in by setting the account state by hand under AppLock,
 * and release the lock before calling the App's public methods.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app_persistence/settings_file.h"
#include "app_test_support.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using app_persistence::slotSettings;
using quorvel::testing::readText;
using quorvel::testing::writeText;

class AppSettingsTest : public AppTestBase {
 protected:
  fs::path settingsFile() const { return dataDir() / "settings.json"; }
};

TEST_F(AppSettingsTest, StartWithoutSettingsFile) {
  auto app = makeApp();
  app->startup(Context::background());
  DesktopState st = app->GetDesktopState();
  EXPECT_TRUE(st.Logs.empty());
  EXPECT_EQ(st.Slots.size(), 1u);
  ASSERT_EQ(sink_->count(), 1u);
  // Start-up only reads: a missing file is not created with defaults.
  EXPECT_FALSE(fs::exists(settingsFile()));
}

TEST_F(AppSettingsTest, UnreadableSettingsAreLoggedAndDefaultsStay) {
  // Broken in two ways: no JSON at all, and valid JSON whose version is a string. Each text gets a
  // new App, so the single log line belongs to that text.
  for (const std::string& text : {std::string("{not json"), std::string(R"({"version":"1"})")}) {
    writeText(settingsFile(), text);
    auto app = makeApp();
    app->startup(Context::background());
    DesktopState st = app->GetDesktopState();
    ASSERT_EQ(st.Logs.size(), 1u) << text;
    EXPECT_EQ(st.Logs[0].Message, "ローカル設定を読み込めませんでした。");
    EXPECT_TRUE(st.Account.RememberLogin);
    // The first push already shows the line.
    EXPECT_EQ(sink_->states().back(), st);
  }
}

TEST_F(AppSettingsTest, OtherVersionIsIgnoredAndOverwritten) {
  writeText(settingsFile(), R"({"version":2,"rememberLogin":false,"slots":[{"name":"v2"}]})");
  auto app = makeApp();
  AppTestAccess access(*app);
  app->startup(Context::background());
  // Unlike an unreadable file, another version is skipped without a log line.
  EXPECT_TRUE(app->GetDesktopState().Logs.empty());
  EXPECT_TRUE(app->GetDesktopState().Account.RememberLogin);
  EXPECT_TRUE(access.savedSlots().empty());
  ASSERT_EQ(app->SaveSlotName(0, "x").ErrorCode, "");
  // Nobody is signed in, so the empty remembered list is written, as null; the name "x" is in the
  // live slot only.
  EXPECT_EQ(readText(settingsFile()), "{\n  \"version\": 1,\n  \"rememberLogin\": true,\n  \"slots\": null\n}");
}

TEST_F(AppSettingsTest, LoadedSlotsWaitForAnAccount) {
  writeText(settingsFile(), R"({"version":1,"rememberLogin":false,"slots":[
      {"name":"公開設定1","localPort":25565,"mode":"tcp_udp","autoStart":false,"portKind":"fixed","portIndex":0},
      {"name":"公開設定2","localPort":7777,"mode":"tcp_udp","autoStart":false,"portKind":"random","portIndex":-1},
      {"name":"公開設定3","localPort":7778,"mode":"tcp_udp","autoStart":false,"portKind":"fixed","portIndex":2}]})");
  auto app = makeApp();
  AppTestAccess access(*app);
  app->startup(Context::background());
  DesktopState st = app->GetDesktopState();
  EXPECT_FALSE(st.Account.RememberLogin);
  EXPECT_EQ(st.Slots[0], app->GetDesktopState().Slots[0]);
  EXPECT_EQ(st.Slots[0].LocalPort, 0);  // nothing applied while signed out
  ASSERT_EQ(access.savedSlots().size(), 3u);
  // 25565 in the first entry and 7777 in the second count as never chosen and become 0. The third
  // entry also has a default name, but its 7778 is kept.
  EXPECT_EQ(access.savedSlots()[0].LocalPort, 0);     // implicit default cleared
  EXPECT_EQ(access.savedSlots()[1].LocalPort, 0);     // implicit default cleared
  EXPECT_EQ(access.savedSlots()[2].LocalPort, 7778);  // chosen by the user

  // With an account bound, loading applies the entries at once.
  AppLock lock(access.mu());
  access.account().LoggedIn = true;
  // Emptied so that slot 0 can get its name and port only from the file written below.
  access.savedSlots().clear();
  lock.unlock();
  writeText(settingsFile(), R"({"version":1,"slots":[{"name":"applied","localPort":8080}]})");
  ASSERT_TRUE(access.loadPersistedSettings());
  EXPECT_EQ(app->GetDesktopState().Slots[0].Name, "applied");
  EXPECT_EQ(app->GetDesktopState().Slots[0].LocalPort, 8080);
}

TEST_F(AppSettingsTest, ApplyingRememberedEntriesChecksEachField) {
  auto app = makeApp();
  AppTestAccess access(*app);
  AppLock lock(access.mu());
  access.setSlots({defaultSlotState(0), defaultSlotState(1)});
  // 999 is a marker: it shows later whether an entry cleared the assigned port or left it.
  access.slots()[0].RandomPort = 999;
  access.slots()[1].RandomPort = 999;
  access.slots()[1].LocalPort = 3000;
  access.savedSlots() = {
      // invalid values everywhere: only AutoStart is taken
      {"", 0, "TCP", true, "fixed", 3},
      // valid values: all taken; random clears the assigned port
      {"名前", 65535, "udp_only", false, "random", 2},
      // a third entry without a slot is ignored
      {"extra", 1, "tcp_only", false, "fixed", 0},
  };
  // Each field is judged alone, so one bad value does not spoil the rest. In the first entry the
  // empty name, port 0, mode "TCP" and fixed choice 3 are refused, since valid choices are 0 to 2,
  // while the flag is taken.
  access.applySavedSlotsLocked();
  const SlotState& a = access.slots()[0];
  EXPECT_EQ(a.Name, "公開設定1");
  EXPECT_EQ(a.LocalPort, 0);
  EXPECT_EQ(a.Mode, "tcp_udp");
  EXPECT_TRUE(a.AutoStart);
  EXPECT_EQ(a.PortKind, "fixed");
  EXPECT_EQ(a.PortIndex, 0);
  EXPECT_EQ(a.RandomPort, 999);
  const SlotState& b = access.slots()[1];
  EXPECT_EQ(b.Name, "名前");
  EXPECT_EQ(b.LocalPort, 65535);
  EXPECT_EQ(b.Mode, "udp_only");
  EXPECT_FALSE(b.AutoStart);
  EXPECT_EQ(b.PortKind, "random");
  EXPECT_EQ(b.PortIndex, -1);
  EXPECT_EQ(b.RandomPort, 0);
  EXPECT_EQ(access.slots().size(), 2u);

  // Out-of-range ports leave the slot's port; a valid fixed choice is taken.
  access.savedSlots() = {{"x", 65536, "tcp_udp", false, "fixed", 2}, {"y", -1, "tcp_udp", false, "bogus", 0}};
  access.applySavedSlotsLocked();
  EXPECT_EQ(access.slots()[0].LocalPort, 0);
  EXPECT_EQ(access.slots()[0].PortIndex, 2);
  // The live slots are not reset between the two passes, so -1 leaves the 65535 from the first
  // pass, and "bogus" leaves "random".
  EXPECT_EQ(access.slots()[1].LocalPort, 65535);
  EXPECT_EQ(access.slots()[1].PortKind, "random");
}

TEST_F(AppSettingsTest, SavingWritesTheCurrentSlotsOnlyWhileSignedIn) {
  auto app = makeApp();
  AppTestAccess access(*app);
  AppLock lock(access.mu());
  // Three entries against one live slot: the signed-out save must not cut the list to the slots
  // that exist.
  const std::vector<slotSettings> remembered = {{"one", 1, "tcp_udp", false, "fixed", 0},
                                                {"two", 2, "tcp_udp", false, "random", -1},
                                                {"three", 3, "tcp_only", true, "fixed", 2}};
  access.savedSlots() = remembered;

  // Signed out: the remembered list is written as it is, also beyond the
  // current slot count.
  ASSERT_TRUE(access.savePersistedSettingsLocked());
  auto file = app_persistence::decodePersistedSettings(readText(settingsFile()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Slots, remembered);

  // Signed in: the current slots replace the remembered ones.
  access.account().LoggedIn = true;
  access.account().RememberLogin = false;
  access.slots()[0].Name = "a<b>&c";
  ASSERT_TRUE(access.savePersistedSettingsLocked());
  EXPECT_EQ(readText(settingsFile()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"rememberLogin\": false,\n"
            "  \"slots\": [\n"
            "    {\n"
            "      \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "      \"localPort\": 0,\n"
            "      \"mode\": \"tcp_udp\",\n"
            "      \"autoStart\": false,\n"
            "      \"portKind\": \"fixed\",\n"
            "      \"portIndex\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  // Saving also changed the list in memory: its three entries were replaced by the one live slot.
  EXPECT_EQ(access.savedSlots().size(), 1u);
}

TEST_F(AppSettingsTest, SettingsSurviveARestart) {
  {
    auto app = makeApp();
    AppTestAccess access(*app);
    {
      AppLock lock(access.mu());
      access.account().LoggedIn = true;
      access.runner().reconcileSlotCountLocked(2);
    }
    // Index 1 exists only because the count was raised to 2 above; with one slot it would be
    // refused.
    ASSERT_EQ(app->SaveSlotSettings(1, SlotInput{"Minecraft", 25565, "tcp_only", true, "fixed", 1}).ErrorCode, "");
  }
  auto app = makeApp();
  AppTestAccess access(*app);
  app->startup(Context::background());
  AppLock lock(access.mu());
  access.account().LoggedIn = true;
  // The count has to grow before the entries are applied, because an entry without a slot is
  // ignored and "Minecraft" belongs to slot 1.
  access.runner().reconcileSlotCountLocked(2);
  access.applySavedSlotsLocked();
  const SlotState& s = access.slots()[1];
  EXPECT_EQ((SlotInput{s.Name, s.LocalPort, s.Mode, s.AutoStart, s.PortKind, s.PortIndex}),
            (SlotInput{"Minecraft", 25565, "tcp_only", true, "fixed", 1}));
}

TEST_F(AppSettingsTest, PlayerSettingsLoadTolerantly) {
  struct Case {
    std::string name;
    std::string slot;  // the second slot's entry; the first is always good
    std::string proxy;
    std::vector<std::string> blockList;
    std::vector<std::string> logs;  // oldest first
  };
  // Traced for the malformed case: six entries go in. The repeated address is kept once, without a
  // log line; the IPv4-mapped IPv6 address becomes plain IPv4; 7, "nope" and the text with a line
  // break are refused with one line each, the break shown as "?". In the good case the host part
  // of the /24 entry is cleared, so its final 9 becomes 0.
  const std::vector<Case> cases = {
      {"older file", R"({"name":"n","localPort":8080})", "off", {}, {}},
      {"good",
       R"({"name":"n","proxyProtocol":"v1","blockList":["203.0.113.9/24","2001:db8::1"]})",
       "v1",
       {"203.0.113.0/24", "2001:db8::1"},
       {}},
      {"malformed entries",
       R"({"name":"n","blockList":["10.0.0.1",7,"nope","10.0.0.1","::ffff:10.0.0.2","bad\nline"]})",
       "off",
       {"10.0.0.1", "10.0.0.2"},
       {"公開番号2のブロックリストの「7」は正しいアドレスではないため読み込みませんでした。",
        "公開番号2のブロックリストの「nope」は正しいアドレスではないため読み込みませんでした。",
        "公開番号2のブロックリストの「bad?line」は正しいアドレスではないため読み込みませんでした。"}},
      {"unknown proxy value",
       R"({"name":"n","proxyProtocol":"v3","blockList":{"a":1}})",
       "off",
       {},
       {"公開番号2のPROXYプロトコルの設定「v3」は不明なため、オフとして読み込みました。",
        R"(公開番号2のブロックリストの「{"a":1}」は正しいアドレスではないため読み込みませんでした。)"}},
  };
  for (const auto& c : cases) {
    writeText(settingsFile(), R"({"version":1,"rememberLogin":false,"slots":[)"
                              R"({"name":"first","localPort":25000,"proxyProtocol":"v2","blockList":["192.0.2.1"]},)" +
                                  c.slot + "]}");
    auto app = makeApp();
    AppTestAccess access(*app);
    app->startup(Context::background());
    std::vector<std::string> logs;
    // The log is newest first; inserting at the front turns it into the oldest-first order of the
    // table.
    for (const auto& e : app->GetDesktopState().Logs) logs.insert(logs.begin(), e.Message);
    EXPECT_EQ(logs, c.logs) << c.name;
    AppLock lock(access.mu());
    access.account().LoggedIn = true;
    access.runner().reconcileSlotCountLocked(2);
    access.applySavedSlotsLocked();
    // The rest of the file loads all the same.
    EXPECT_EQ(access.slots()[0].Name, "first") << c.name;
    EXPECT_EQ(access.slots()[0].LocalPort, 25000) << c.name;
    EXPECT_EQ(access.slots()[0].ProxyProtocol, "v2") << c.name;
    EXPECT_EQ(access.slots()[0].BlockList, std::vector<std::string>{"192.0.2.1"}) << c.name;
    EXPECT_EQ(access.slots()[1].Name, "n") << c.name;
    EXPECT_EQ(access.slots()[1].ProxyProtocol, c.proxy) << c.name;
    EXPECT_EQ(access.slots()[1].BlockList, c.blockList) << c.name;
    // What is written back is what was kept.
    ASSERT_TRUE(access.savePersistedSettingsLocked()) << c.name;
    auto file = app_persistence::decodePersistedSettings(readText(settingsFile()));
    ASSERT_TRUE(file) << c.name;
    // Off is stored as no value at all, so the decoded entry is empty and not "off".
    EXPECT_EQ(file->Slots[1].ProxyProtocol, c.proxy == "off" ? "" : c.proxy) << c.name;
    EXPECT_EQ(file->Slots[1].BlockList, c.blockList) << c.name;
  }
}

TEST_F(AppSettingsTest, ProxyProtocolIsCheckedAfterTheModeAndBeforeTheBusySlot) {
  auto app = makeApp();
  AppTestAccess access(*app);
  {
    AppLock lock(access.mu());
    access.account().LoggedIn = true;
  }
  SlotInput in{"x", 25565, "tcp_only", false, "random", -1, "v3"};
  SlotActionResult bad = app->SaveSlotSettings(0, in);
  EXPECT_EQ(bad.ErrorCode, "bad_proxy_protocol");
  EXPECT_EQ(bad.ErrorMessage, "PROXYプロトコルの指定が不正です。");
  // Two fields are wrong now; the mode's code comes back, so the mode is checked first.
  in.Mode = "sctp";
  EXPECT_EQ(app->SaveSlotSettings(0, in).ErrorCode, "bad_protocol_mode");
  in.Mode = "tcp_only";
  {
    AppLock lock(access.mu());
    access.slots()[0].Published = true;
  }
  // The slot is published and the value still "v3": the bad value is reported, and "slot_busy"
  // appears only once the value is valid.
  EXPECT_EQ(app->SaveSlotSettings(0, in).ErrorCode, "bad_proxy_protocol");
  in.ProxyProtocol = "v2";
  EXPECT_EQ(app->SaveSlotSettings(0, in).ErrorCode, "slot_busy");
  {
    AppLock lock(access.mu());
    access.slots()[0].Published = false;
  }
  ASSERT_EQ(app->SaveSlotSettings(0, in).ErrorCode, "");
  EXPECT_EQ(app->GetDesktopState().Slots[0].ProxyProtocol, "v2");
  EXPECT_EQ(access.runner().slotInputLocked(0).ProxyProtocol, "v2");
  EXPECT_NE(readText(settingsFile()).find("\"proxyProtocol\": \"v2\""), std::string::npos);
  // Empty is off.
  in.ProxyProtocol = "";
  ASSERT_EQ(app->SaveSlotSettings(0, in).ErrorCode, "");
  EXPECT_EQ(app->GetDesktopState().Slots[0].ProxyProtocol, "off");
  EXPECT_EQ(readText(settingsFile()).find("proxyProtocol"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::app
