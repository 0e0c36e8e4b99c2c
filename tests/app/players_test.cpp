// The players' features of App: the players table from the driver's events,
// the block list while published, what the run's local connections and the
// local server check say, and the reachability self-test.
#include "app/players.h"

#include <gtest/gtest.h>

#include <future>

#include "app_world.h"
#include "relayclient/player_gate.h"

namespace quorvel::app {
namespace {

using clientcore::Event;
using clientcore::EventKind;

TEST(PlayerTableTest, JoinBytesLeaveAndTheCaps) {
  PlayerTable t;
  // The first key member picks the protocol: true is listed as "udp", false as "tcp". a and b
  // share both ids and differ only in that flag, while c differs from a only in its last id, so
  // all three are different players.
  const PlayerTable::Key a{false, 1, 1}, b{true, 1, 1}, c{false, 1, 2};
  // b joins before a, although its flag is the larger one, so the list below can tell join order
  // from key order.
  ASSERT_TRUE(t.join(b, "2001:db8::9", 19132, 1000));
  ASSERT_TRUE(t.join(a, "203.0.113.9", 40000, 2000));
  EXPECT_FALSE(t.join(a, "203.0.113.9", 40000, 3000));  // known already
  // The flag gives the direction: true adds to the bytes in, false to the bytes out. Both calls
  // also move the time of last activity, so a ends with joined 2000, last active 2600, 5 in and 7
  // out, while b, which carried nothing, keeps 1000 for both times.
  EXPECT_TRUE(t.addBytes(a, true, 5, 2500));
  EXPECT_TRUE(t.addBytes(a, false, 7, 2600));
  EXPECT_FALSE(
      t.addBytes(c, true, 1, 2700));  // not listed (a stream of the same ids but another protocol counts apart)
  std::vector<PlayerState> l = t.list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], (PlayerState{"udp", "2001:db8::9", 19132, 1000, 1000, 0, 0}));  // oldest first
  EXPECT_EQ(l[1], (PlayerState{"tcp", "203.0.113.9", 40000, 2000, 2600, 5, 7}));
  // leave() hands back the final record, so the totals can still be reported after the player is
  // gone. A second leave() of the same key returns nothing, which keeps a departure from being
  // reported twice.
  auto left = t.leave(a);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->BytesIn, 5);
  EXPECT_FALSE(t.leave(a));
  EXPECT_EQ(t.size(), 1u);

  PlayerTable full;
  // Every stream here has the same address and port, so players are told apart by key alone. Two
  // limits apply: the table refuses a join once MaxTrackedPlayers are held, while list() returns
  // at most MaxListedPlayers of them and size() still counts them all.
  for (std::uint64_t i = 0; i < MaxTrackedPlayers; ++i) ASSERT_TRUE(full.join({false, 1, i}, "192.0.2.1", 1, 0));
  EXPECT_FALSE(full.join({false, 2, 0}, "192.0.2.1", 1, 0));
  EXPECT_EQ(full.size(), MaxTrackedPlayers);
  EXPECT_EQ(full.list().size(), MaxListedPlayers);
  ASSERT_TRUE(full.leave({false, 1, 0}));
  EXPECT_TRUE(full.join({false, 2, 0}, "192.0.2.1", 1, 0));  // room again
}

TEST(PlayerTableTest, BlockedLogLimiterAndShownText) {
  using Clock = BlockedLogLimiter::Clock;
  BlockedLogLimiter lim;
  const Clock::time_point t0{std::chrono::hours(1)};
  EXPECT_TRUE(lim.shouldLog("192.0.2.1", t0));
  // A refused call must not restart the minute: if this one at 59 s did, the call at 60 s would be
  // refused too. The limit is inclusive, so exactly 60 s after the logged line the address may be
  // logged again, and each address has its own minute.
  EXPECT_FALSE(lim.shouldLog("192.0.2.1", t0 + 59s));
  EXPECT_TRUE(lim.shouldLog("192.0.2.2", t0 + 59s));
  EXPECT_TRUE(lim.shouldLog("192.0.2.1", t0 + 60s));
  // Full of recent addresses: new ones wait; aged ones make room.
  BlockedLogLimiter many;
  for (std::size_t i = 0; i < BlockedLogLimiter::MaxRemembered; ++i) {
    ASSERT_TRUE(many.shouldLog("a" + std::to_string(i), t0));
  }
  // "new" was never logged, yet it is refused, because at 1 s every remembered entry is still
  // within its minute and none may be dropped. The limiter prefers a missing line to growing past
  // MaxRemembered. At 61 s the old entries have aged out.
  EXPECT_FALSE(many.shouldLog("new", t0 + 1s));
  EXPECT_TRUE(many.shouldLog("new", t0 + 61s));

  EXPECT_EQ(shownText("a\nb\x7f"), "a?b?");
  // 30 one-byte characters leave 34 bytes for characters of three bytes each. Eleven fit, ending
  // at byte 63; a twelfth would end at 66, so it is dropped whole instead of being split. The
  // ellipsis comes on top of the 64 bytes.
  const std::string jp(30, 'x');
  EXPECT_EQ(shownText(jp + "ああああああああああああ"),
            jp + "あああああああああああ…");  // cut at 64 bytes, on a boundary
}

// App with a hand-made run of slot 0 (id 1), fed the driver's events
// directly, on timers the test moves.
class PlayerEventsTest : public AppTestBase {
 protected:
  // Puts App into the published state by writing its fields, with no login and no relay
  // connection. What the tests then see comes from the events they feed and the calls they make.
  void SetUp() override {
    AppServices services;
    services.stateSink = sink_;
    services.timers = timers;
    // The wall clock and the timers come from the same fake object, so advance() moves timestamps
    // and due timers together and the tests can expect exact milliseconds.
    services.now = [t = timers] { return t->wallNow(); };
    services.netChecks = netChecks_;
    app = NewApp(services);
    sink_->watch(app.get());
    app->startup(Context::background());
    AppTestAccess access(*app);
    // Startup work must be over before the fields are written by hand, or it could still change
    // them afterwards. The writes themselves are made under App's lock, which is held to the end
    // of SetUp.
    ASSERT_TRUE(access.waitTasksIdle());
    AppLock lock(access.mu());
    access.account().LoggedIn = true;
    access.fixedPorts() = {20001};
    access.publicHost() = "play.relay.test";
    access.slots()[0].Published = true;
    access.slots()[0].LocalPort = 25565;
    access.slots()[0].Mode = ModeTCPOnly;
    auto run = std::make_shared<slotRun>();
    // The id must match the one feed() passes, since App takes events and findings for a slot only
    // from its current run.
    run->id = 1;
    // The run shares the fixture's gate, so a test can look directly at the block list and the
    // probe that App sets on it.
    run->gate = gate;
    run->startedWall = timers->wallNow();
    run->startedSteady = timers->now();
    run->publicHost = "play.relay.test";
    run->publicPort = 20001;
    access.run(0) = run;
  }
  void TearDown() override { app->shutdown(); }

  // Calls the handler on the test's own thread as slot 0, run 1. Its effects on state and log are
  // there when it returns, so the tests check them without waiting.
  void feed(Event e) { AppTestAccess(*app).handleClientEvent(0, 1, e); }
  // The state lists the newest log entry first. Inserting each one at the front turns that round,
  // so expected lines read oldest first and back() is the latest.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (const auto& e : app->GetDesktopState().Logs) out.insert(out.begin(), e.Message);
    return out;
  }
  std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(timers->wallNow().time_since_epoch()).count();
  }

  // Members are destroyed in reverse order, so the fixture lets go of app before the gate and the
  // timers that App uses.
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  std::shared_ptr<relayclient::PlayerGate> gate = std::make_shared<relayclient::PlayerGate>();
  std::shared_ptr<App> app;
};

TEST_F(PlayerEventsTest, PlayersComeAndGoThroughTheOneSecondPush) {
  // Startup may have pushed states already, so pushes are counted from here on.
  const size_t base = sink_->count();
  const std::int64_t t0 = wallMs();
  feed({.Kind = EventKind::ConnectionOpened,
        .Protocol = "tcp",
        .SourceAddress = "203.0.113.9",
        .SourcePort = 40000,
        .RelayID = 1,
        .StreamID = 1});
  EXPECT_EQ(sink_->count(), base + 1);  // the first push goes at once
  timers->advance(100ms);
  feed({.Kind = EventKind::ConnectionOpened,
        .Protocol = "udp",
        .SourceAddress = "2001:db8::9",
        .SourcePort = 19132,
        .RelayID = 1,
        .StreamID = 1});
  feed({.Kind = EventKind::Transfer,
        .Protocol = "tcp",
        .Direction = "relay_to_local",
        .Bytes = 5,
        .RelayID = 1,
        .StreamID = 1});
  timers->advance(100ms);
  feed({.Kind = EventKind::Transfer,
        .Protocol = "tcp",
        .Direction = "local_to_relay",
        .Bytes = 7,
        .RelayID = 1,
        .StreamID = 1});
  // Timeline so far: the TCP player opens at 0 ms and is pushed, the UDP player and 5 bytes follow
  // at 100 ms, 7 bytes at 200 ms. The last three changes wait for one shared push, due at 1000 ms.
  EXPECT_EQ(sink_->count(), base + 1);  // held back
  timers->advance(800ms);
  ASSERT_EQ(sink_->count(), base + 2);  // one push a second after the first
  std::vector<PlayerState> shown = sink_->states().back().Slots[0].Players;
  ASSERT_EQ(shown.size(), 2u);
  // The TCP player's last activity is its second transfer, at 200 ms. The UDP player carried
  // nothing, so its last activity is still its join at 100 ms.
  EXPECT_EQ(shown[0], (PlayerState{"tcp", "203.0.113.9", 40000, t0, t0 + 200, 5, 7}));
  EXPECT_EQ(shown[1], (PlayerState{"udp", "2001:db8::9", 19132, t0 + 100, t0 + 100, 0, 0}));

  feed({.Kind = EventKind::ConnectionClosed, .Protocol = "tcp", .Reason = "relay_closed", .RelayID = 1, .StreamID = 1});
  // The push at 1000 ms began a new second, so a change at that same moment has to wait until 2000
  // ms.
  EXPECT_EQ(sink_->count(), base + 2);  // within a second of the last push
  timers->advance(1s);
  EXPECT_EQ(sink_->count(), base + 3);
  EXPECT_EQ(sink_->states().back().Slots[0].Players.size(), 1u);
  // Unknown streams and events without a protocol change nothing and push nothing.
  feed({.Kind = EventKind::ConnectionClosed, .Protocol = "tcp", .RelayID = 9, .StreamID = 9});
  feed({.Kind = EventKind::ConnectionOpened});
  EXPECT_EQ(sink_->count(), base + 3);

  // Player events are sent for each join and leave and are not merged like the state pushes: two
  // joins and one leave give three. The close of the unknown stream adds none. The leave carries
  // the close reason and the player's final byte counts.
  std::vector<PlayerEvent> events = sink_->playerEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].Joined);
  EXPECT_EQ(events[0].Player.Address, "203.0.113.9");
  EXPECT_TRUE(events[1].Joined);
  EXPECT_FALSE(events[2].Joined);
  EXPECT_EQ(events[2].Reason, "relay_closed");
  EXPECT_EQ(events[2].Player.BytesOut, 7);
  EXPECT_EQ(sink_->sentUnderLock, 0);

  // The players end with the run.
  ASSERT_EQ(app->StopSlot(0).ErrorCode, "");
  EXPECT_TRUE(app->GetDesktopState().Slots[0].Players.empty());
}

TEST_F(PlayerEventsTest, ASnapshotListsAThousandPlayers) {
  for (std::uint64_t i = 0; i < 1100; ++i) {
    feed({.Kind = EventKind::ConnectionOpened,
          .Protocol = "tcp",
          .SourceAddress = "192.0.2.1",
          .RelayID = 1,
          .StreamID = i});
  }
  // The limit shortens only the snapshot. The table holds all 1100 streams, and each join still
  // reached the sink as its own player event.
  std::vector<PlayerState> shown = app->GetDesktopState().Slots[0].Players;
  EXPECT_EQ(shown.size(), MaxListedPlayers);
  EXPECT_EQ(sink_->playerEvents().size(), 1100u);
}

TEST_F(PlayerEventsTest, BlockedPlayersAreLoggedOncePerAddressAMinute) {
  Event blocked{
      .Kind = EventKind::Blocked, .Protocol = "tcp", .SourceAddress = "198.51.100.4", .RelayID = 1, .StreamID = 3};
  feed(blocked);
  feed(blocked);
  timers->advance(59s);
  feed(blocked);
  timers->advance(1s);
  feed(blocked);
  const std::string line = "公開番号1: ブロック中の 198.51.100.4 からの接続を拒否しました。";
  // The event comes at 0 s twice, at 59 s and at 60 s. The first and the last are logged; the
  // repeat and the one at 59 s fall within the minute of the first line.
  EXPECT_EQ(logLines(), (std::vector<std::string>{line, line}));
}

TEST_F(PlayerEventsTest, TheRunsLocalConnectionsTellOfTheLocalServer) {
  const std::string refused =
      "公開番号1: "
      "ローカルサーバー(127.0.0.1:25565)に接続できません。ゲームサーバーが起動しているか、ポート番号が正しいか"
      "確認してください。";
  const std::string allFail =
      "公開番号1: プレイヤーが接続していますが、ローカルサーバーへの接続がすべて失敗しています。";
  const std::string udp =
      "公開番号1: "
      "ローカルのUDPポート25565で応答するサーバーがありません。ゲームサーバーが起動しているか確認してください。";
  // These events carry no stream ids. They tell of the run's local server and take no player off
  // the list.
  Event tcpRefused{.Kind = EventKind::Error, .Reason = "connection_refused", .Code = "local_tcp_unavailable"};
  Event tcpTimeout{.Kind = EventKind::Error, .Reason = "timeout", .Code = "local_tcp_unavailable"};
  // A stream whose local connect failed ends with its error alone.
  feed({.Kind = EventKind::ConnectionOpened, .Protocol = "tcp", .RelayID = 1, .StreamID = 7});
  // With the stream's ids set, the same error does two jobs: it takes the player off the list, as
  // no ConnectionClosed will follow, and it counts as the first failed local connection. The leave
  // event takes the error's code as its reason.
  Event failedStream = tcpRefused;
  failedStream.RelayID = 1;
  failedStream.StreamID = 7;
  feed(failedStream);
  EXPECT_TRUE(app->GetDesktopState().Slots[0].Players.empty());
  ASSERT_EQ(sink_->playerEvents().size(), 2u);
  EXPECT_EQ(sink_->playerEvents()[1].Reason, "local_tcp_unavailable");
  feed(tcpRefused);
  // Two refusals so far, one line: the refused message is not repeated until the local server has
  // answered. LocalCheck shows the same text without the slot's prefix.
  EXPECT_EQ(logLines(), std::vector<std::string>{refused});
  EXPECT_EQ(app->GetDesktopState().Slots[0].LocalCheck, refused.substr(std::string("公開番号1: ").size()));
  feed(tcpTimeout);  // the third failure in a row
  feed(tcpTimeout);
  EXPECT_EQ(logLines(), (std::vector<std::string>{refused, allFail}));

  // The local server answers a player: both may be said again.
  feed({.Kind = EventKind::Transfer, .Protocol = "tcp", .Direction = "local_to_relay", .Bytes = 1});
  EXPECT_EQ(app->GetDesktopState().Slots[0].LocalCheck, "");
  // The answer also set the failure count back to zero. Two timeouts make two failures, which says
  // nothing; the refusal after them is the third, so it brings both its own line and the line that
  // all connections fail.
  feed(tcpTimeout);
  feed(tcpTimeout);
  EXPECT_EQ(logLines().size(), 2u);
  feed(tcpRefused);
  EXPECT_EQ(logLines(), (std::vector<std::string>{refused, allFail, refused, allFail}));
  // So does a stream that the local server closed.
  feed({.Kind = EventKind::ConnectionClosed,
        .Protocol = "tcp",
        .Reason = "local_tcp_closed",
        .RelayID = 5,
        .StreamID = 5});
  // Stream 5 was never opened here, so there is no player to remove. The close still counts as a
  // sign of life, because a server has to accept a connection before it can close it.
  EXPECT_EQ(app->GetDesktopState().Slots[0].LocalCheck, "");

  // UDP: once per run; other failures say nothing.
  Event udpRefused{.Kind = EventKind::Error, .Reason = "connection_refused", .Code = "local_udp_read_failed"};
  // A failure for another reason comes first and must not use up the single UDP line of the run.
  // The refusal after it is logged and the repeat is not: four TCP lines and this one make five.
  feed({.Kind = EventKind::Error, .Reason = "other", .Code = "local_udp_read_failed"});
  feed(udpRefused);
  feed(udpRefused);
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), udp);
  // Failures of the local server have their own wording and must not also appear as relay errors,
  // which would send the user to look in the wrong place.
  for (const auto& l : lines) EXPECT_EQ(l.find("中継エラー"), std::string::npos) << l;
}

TEST_F(PlayerEventsTest, UDPWithoutSourcesIsSaidOnceWithV2Only) {
  Event unknown{.Kind = EventKind::Status, .Reason = "udp_source_unknown", .RelayID = 1, .StreamID = 9};
  const size_t base = sink_->count();
  feed(unknown);  // off: nothing to say
  EXPECT_EQ(sink_->count(), base);
  EXPECT_FALSE(app->GetDesktopState().Slots[0].UDPProxyUnavailable);
  {
    // The option is switched on while the run is going. App looks at the slot's setting when the
    // event arrives, and the event that came while it was off has not used up the one message.
    AppTestAccess access(*app);
    AppLock lock(access.mu());
    access.slots()[0].ProxyProtocol = ProxyProtocolV2;
  }
  feed(unknown);
  feed(unknown);
  EXPECT_TRUE(app->GetDesktopState().Slots[0].UDPProxyUnavailable);
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"公開番号1: 中継サーバーがUDPの送信元を知らせないため、UDPはPROXYヘッダーなしで"
                                     "ローカルサーバーに届きます。"});
  EXPECT_EQ(sink_->count(), base + 1);
}

TEST_F(PlayerEventsTest, TheLocalServerCheckAtTheStart) {
  struct Case {
    netcheck::LocalFinding found;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {{netcheck::LocalTCP::Listening, netcheck::LocalUDP::NoComplaint, ""}, {}},
      {{netcheck::LocalTCP::Refused, netcheck::LocalUDP::NotChecked, ""},
       {"公開番号1: "
        "ローカルサーバー(127.0.0.1:25565)に接続できません。ゲームサーバーが起動しているか、ポート番号が正しい"
        "か確認してください。"}},
      {{netcheck::LocalTCP::OtherFamilyOnly, netcheck::LocalUDP::NotChecked, "::1"},
       {"公開番号1: ローカルサーバーは ::1 だけで待ち受けています。127.0.0.1 でも待ち受けるように設定してください。"}},
      {{netcheck::LocalTCP::NotChecked, netcheck::LocalUDP::Unreachable, ""},
       {"公開番号1: "
        "ローカルのUDPポート25565で応答するサーバーがありません。ゲームサーバーが起動しているか確認してください"
        "。"}},
  };
  AppTestAccess access(*app);
  for (const auto& c : cases) {
    app->ClearLogs();
    netChecks_->setLocal(c.found);
    access.runLocalCheck(0, 1, "127.0.0.1", 25565, true, true);
    EXPECT_EQ(logLines(), c.logs);
    // A finding that is logged must also stay visible on the slot, because log lines can be
    // cleared and the slot's text outlives that.
    if (!c.logs.empty()) EXPECT_NE(app->GetDesktopState().Slots[0].LocalCheck, "");
  }
  // The run's own refused connections do not say it again; a success
  // clears it.
  app->ClearLogs();
  netChecks_->setLocal({netcheck::LocalTCP::Refused});
  access.runLocalCheck(0, 1, "127.0.0.1", 25565, true, false);
  feed({.Kind = EventKind::Error, .Reason = "connection_refused", .Code = "local_tcp_unavailable"});
  EXPECT_EQ(logLines().size(), 1u);
  feed({.Kind = EventKind::Transfer, .Protocol = "tcp", .Direction = "local_to_relay", .Bytes = 1});
  EXPECT_EQ(app->GetDesktopState().Slots[0].LocalCheck, "");

  // The finding of a run that is no longer current is dropped.
  app->ClearLogs();
  netChecks_->setLocal({netcheck::LocalTCP::Refused});
  // The slot's current run is 1, so a finding labelled 2 belongs to some other run. Comparing ids
  // keeps a slow check from putting its result on a run it never looked at.
  access.runLocalCheck(0, 2, "127.0.0.1", 25565, true, false);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(PlayerEventsTest, ReachabilityOutcomesSayWhereThePathBroke) {
  using netcheck::PathStage;
  // An outcome left at its default stands for a protocol that was not tested and does not count as
  // a failure: {ok, {}} is reachable, while {ok, failed(Timeout)} is failed and its text is marked
  // "UDP: ".
  auto failed = [](PathStage s, std::string detail = "") {
    return netcheck::ProtocolOutcome{true, false, s, std::move(detail)};
  };
  const netcheck::ProtocolOutcome ok{true, true, PathStage::None, ""};
  struct Case {
    netcheck::Reachability r;
    // Whether the driver reports the probe while the test is running. With NoAnswer this decides
    // the text: without a probe the path broke between the relay and this publication, with one
    // only the way back did.
    bool probeArrives;
    std::string state, detail;
  };
  const std::vector<Case> cases = {
      {{ok, {}}, false, "reachable", ""},
      {{failed(PathStage::Resolve), {}}, false, "failed", "公開ホスト名を解決できません。"},
      {{failed(PathStage::Connect, "Connection refused"), {}},
       false,
       "failed",
       "公開アドレスへの接続が拒否されました（Connection refused）。"},
      {{failed(PathStage::Timeout), {}}, false, "failed", "公開アドレスから応答がありません。"},
      {{failed(PathStage::NoAnswer), {}},
       false,
       "failed",
       "中継サーバーには届きましたが、この公開に届きませんでした。"},
      {{failed(PathStage::NoAnswer), {}}, true, "failed", "この公開には届きましたが、応答が戻りませんでした。"},
      {{failed(PathStage::WrongPeer), {}}, false, "failed", "公開アドレスで別のサーバーが応答しました。"},
      {{ok, failed(PathStage::Timeout)}, false, "failed", "UDP: 公開アドレスから応答がありません。"},
  };
  for (const auto& c : cases) {
    app->ClearLogs();
    netChecks_->setReach(c.r);
    // Stays empty unless the hook runs, so the comparison with the nonce below also proves that
    // the test took place.
    std::optional<std::string> armed;
    netChecks_->setOnTest([&](const Context&) {
      armed = gate->probeNonce();
      if (c.probeArrives) feed({.Kind = EventKind::Probe, .Protocol = "tcp"});
    });
    SlotActionResult r = app->CheckReachability(0);
    // A path that fails is a result and not an error of the action: ErrorCode stays empty and the
    // slot's state tells the outcome.
    ASSERT_EQ(r.ErrorCode, "");
    EXPECT_EQ(r.State.Slots[0].Reachability, c.state);
    EXPECT_EQ(r.State.Slots[0].ReachabilityDetail, c.detail);
    EXPECT_EQ(armed, netChecks_->reachCalls().back().nonce);  // armed during the test
    EXPECT_FALSE(gate->probeArmed());                         // and disarmed after
    EXPECT_EQ(logLines(),
              std::vector<std::string>{
                  c.state == "reachable" ? "公開番号1: play.relay.test:20001 は外部から到達できます。"
                                         : "公開番号1: play.relay.test:20001 への到達確認に失敗しました。" + c.detail});
  }
  auto call = netChecks_->reachCalls().back();
  EXPECT_EQ(call.host, "play.relay.test");
  EXPECT_EQ(call.port, 20001);
  // The slot is TCP only, so only TCP is asked for, even though this last case had the fake return
  // a UDP outcome as well.
  EXPECT_TRUE(call.tcp);
  EXPECT_FALSE(call.udp);

  // The run stopped during the test: its result is dropped.
  netChecks_->setOnTest([&](const Context&) { (void)app->StopSlot(0); });
  app->ClearLogs();
  SlotActionResult r = app->CheckReachability(0);
  EXPECT_EQ(r.State.Slots[0].Reachability, "");
  EXPECT_EQ(logLines(), std::vector<std::string>{"公開番号1 を停止しました。"});
  SlotActionResult idle = app->CheckReachability(0);
  EXPECT_EQ(idle.ErrorCode, "slot_not_published");
  EXPECT_EQ(idle.ErrorMessage, "公開中の公開番号ではありません。");
  EXPECT_EQ(app->CheckReachability(3).ErrorCode, "bad_slot");
}

TEST_F(PlayerEventsTest, BlockListChangesAndTheirErrors) {
  AppTestAccess access(*app);
  SlotActionResult r = app->BlockAddress(0, "203.0.113.9/24");
  ASSERT_EQ(r.ErrorCode, "") << r.ErrorMessage;
  EXPECT_EQ(r.State.Slots[0].BlockList, std::vector<std::string>{"203.0.113.0/24"});
  EXPECT_EQ(gate->blockList()->entries(), std::vector<std::string>{"203.0.113.0/24"});
  EXPECT_EQ(app->BlockAddress(0, "203.0.113.0/24").ErrorCode, "");  // listed already: no change
  ASSERT_EQ(app->BlockAddress(0, "2001:db8::1").ErrorCode, "");
  EXPECT_EQ(gate->blockList()->size(), 2u);
  // The file is read with no wait, so the change must have been saved by the time BlockAddress
  // returns. It holds the entries in their stored form.
  const std::string file = quorvel::testing::readText(dataDir() / "settings.json");
  EXPECT_NE(file.find("\"blockList\": [\n        \"203.0.113.0/24\",\n        \"2001:db8::1\"\n      ]"),
            std::string::npos)
      << file;

  struct Bad {
    bool block;
    std::string entry, code, message;
  };
  for (const Bad& b : std::vector<Bad>{
           {true, "nope", "bad_block_entry", "「nope」はIPアドレスまたはCIDR範囲ではありません。"},
           {true, "10.0.0.1/33", "bad_block_entry", "「10.0.0.1/33」はIPアドレスまたはCIDR範囲ではありません。"},
           {false, "bad\nentry", "bad_block_entry", "「bad?entry」はIPアドレスまたはCIDR範囲ではありません。"},
           {false, "198.51.100.1", "block_entry_not_found", "「198.51.100.1」はブロックリストにありません。"},
       }) {
    SlotActionResult e = b.block ? app->BlockAddress(0, b.entry) : app->UnblockAddress(0, b.entry);
    EXPECT_EQ(e.ErrorCode, b.code) << b.entry;
    EXPECT_EQ(e.ErrorMessage, b.message) << b.entry;
  }
  EXPECT_EQ(app->BlockAddress(4, "10.0.0.1").ErrorCode, "bad_slot");

  // Removing takes the entry as listed, in any spelling of it.
  ASSERT_EQ(app->UnblockAddress(0, "203.0.113.77/24").ErrorCode, "");
  EXPECT_EQ(gate->blockList()->entries(), std::vector<std::string>{"2001:db8::1"});
  std::vector<std::string> lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "公開番号1: 203.0.113.0/24 をブロックしました。"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "公開番号1: 203.0.113.0/24 のブロックを解除しました。"), lines.end());

  // A full list takes no more.
  {
    AppLock lock(access.mu());
    access.slots()[0].BlockList.clear();
    for (std::size_t i = 0; i < protocol::MaxBlockListEntries; ++i) {
      access.slots()[0].BlockList.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
  }
  SlotActionResult full = app->BlockAddress(0, "192.0.2.1");
  EXPECT_EQ(full.ErrorCode, "block_list_full");
  EXPECT_EQ(full.ErrorMessage, "ブロックリストは1024件までです。");
}

// A real run: the gate starts with the slot's list and the driver gets it;
// the local check and the self-test run beside the publication.
class PlayerRunsTest : public AppWorldTest {};

TEST_F(PlayerRunsTest, ARunStartsWithTheSlotsListAndChecksItsPaths) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  // Set before the start, because the self-test begins by itself once the slot is published;
  // nothing in this test calls CheckReachability.
  netChecks_->setReach({{true, true, netcheck::PathStage::None, ""}, {}});
  // No run exists yet, so the entry is kept with the slot and only reaches a gate when StartSlot
  // makes one.
  ASSERT_EQ(app->BlockAddress(0, "198.51.100.0/24").ErrorCode, "");
  SlotInput in = slotInput(tcp.port(), "tcp_only", "fixed", 0);
  in.ProxyProtocol = "v1";
  ASSERT_EQ(app->StartSlot(0, in).ErrorCode, "");
  auto conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Reachability == "reachable"; }));
  EXPECT_TRUE(hasLog("公開番号1: play.relay.test:20001 は外部から到達できます。"));
  EXPECT_EQ(app->GetDesktopState().Slots[0].ProxyProtocol, "v1");
  {
    AppTestAccess access(*app);
    AppLock lock(access.mu());
    ASSERT_TRUE(access.run(0) && access.run(0)->gate);
    EXPECT_EQ(access.run(0)->gate->blockList()->entries(), std::vector<std::string>{"198.51.100.0/24"});
  }
  // The local check ran beside the start (the publication did not wait for it).
  ASSERT_TRUE(waitState([&](const DesktopState&) { return !netChecks_->localCalls().empty(); }));
  EXPECT_EQ(netChecks_->localCalls(), std::vector<std::string>{"127.0.0.1:" + std::to_string(tcp.port()) + " tcp"});
  ASSERT_EQ(netChecks_->reachCalls().size(), 1u);
  EXPECT_EQ(netChecks_->reachCalls()[0].host, "play.relay.test");
  EXPECT_EQ(netChecks_->reachCalls()[0].port, 20001);
}

TEST_F(PlayerRunsTest, ShutdownEndsARunningSelfTest) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  std::promise<void> entered;
  std::atomic<bool> sawCancel{false};
  netChecks_->setOnTest([&](const Context& ctx) {
    // A promise can be set only once, so this hook is good for a single self-test.
    entered.set_value();
    // Bounded: a test that is never cancelled fails instead of hanging.
    sawCancel = ctx.waitFor(30s);
  });
  ASSERT_EQ(app->StartSlot(0, slotInput(tcp.port(), "tcp_only", "fixed", 0)).ErrorCode, "");
  auto conn = acceptPublication();
  ASSERT_TRUE(conn);
  // Shutdown must meet a self-test that is already running. Without this wait it could come first,
  // and there would be nothing to cancel.
  entered.get_future().wait();
  app->shutdown();
  // Read straight after shutdown, so it holds only if shutdown both cancels the test's context and
  // waits for the test to return.
  EXPECT_TRUE(sawCancel);
}

}  // namespace
}  // namespace quorvel::app
