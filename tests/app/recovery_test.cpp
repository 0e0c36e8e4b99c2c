// Automatic recovery, the free plan's 30 minutes and fixed-port
// republishing, on the test's clock, against the fakes and a real echo server.
#include <gtest/gtest.h>

#include "app_world.h"
#include "clientcore/error.h"
#include "protocol/data.h"

namespace quorvel::app {
namespace {

// Plays the relay's side by hand. The app's retry and plan timers run on the test's clock and fire
// inside timers->advance, while work on the connections goes on in the background. That is why
// checks are often preceded by waitTasksIdle or waitState.
class RecoveryTest : public AppWorldTest {
 protected:
  // A relay that accepts the connection and refuses the token.
  void refuseNextConnection(const std::string& code) {
    // Answers the token with auth_error under the same request ID, then waits for the client to
    // hang up, so the refused connection is finished before the caller goes on. A failed ASSERT
    // leaves only this helper, not the test that called it.
    auto conn = relay.accept();
    ASSERT_TRUE(conn);
    auto auth = conn->expectControl("auth");
    ASSERT_TRUE(auth);
    conn->sendControl("auth_error", auth->RequestID, protocol::ErrorPayload{code, "down"});
    ASSERT_TRUE(conn->waitEnded().ended);
  }
  // Acts as a remote player: opens a TCP stream, sends five bytes and expects them back from the
  // local echo server, which proves both directions. relayID must belong to the publication on
  // conn, so callers read lastRelayID() after accepting it.
  void echoOnce(FakeRelayConnection& conn, std::uint64_t relayID, std::uint64_t stream) {
    conn.sendControl("tcp_open", "", protocol::TCPOpenPayload{relayID, stream, "203.0.113.9", 40000, 1700000000});
    conn.sendData(protocol::DataKindTCP, relayID, stream, "again");
    auto back = conn.expectData();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Payload, "again");
  }
  // The log is newest first, so front() is the latest entry. It needs at least one entry, as
  // front() on an empty vector is undefined.
  std::string lastLog() { return app->GetDesktopState().Logs.front().Message; }
};

TEST_F(RecoveryTest, ADroppedPublicationComesBackWithGrowingDelays) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  SlotInput in = slotInput(tcp.port(), "tcp_only", "fixed", 0);

  // A user's start that never came up is not retried.
  ASSERT_EQ(app->StartSlot(0, in).ErrorCode, "");
  refuseNextConnection("relay_connection_failed");
  // The refused run ends in the background. Without this wait the absence of a recovery could be
  // seen before the run had a chance to schedule one.
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
  EXPECT_FALSE(AppTestAccess(*app).anyRecovery());
  EXPECT_EQ(app->GetDesktopState().Slots[0].Connecting, false);

  ASSERT_EQ(app->StartSlot(0, in).ErrorCode, "");
  auto conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  conn->drop();
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
  EXPECT_EQ(lastLog(), "公開番号1 の自動復帰を5秒後に試行します。");
  DesktopState st = app->GetDesktopState();
  EXPECT_TRUE(st.Slots[0].Connecting);
  EXPECT_EQ(st.ConnectionState, "connecting");

  // Attempts that fail again wait 15, 30, 60, 60 seconds.
  timers->advance(5s);
  // Each turn refuses the attempt that the previous advance set off, the first one by the 5
  // seconds above. The second 60 shows that the delay has stopped growing.
  for (int delay : {15, 30, 60, 60}) {
    refuseNextConnection("relay_connection_failed");
    ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
    EXPECT_EQ(lastLog(), "公開番号1 の自動復帰を" + std::to_string(delay) + "秒後に試行します。");
    // One millisecond short of the delay nothing may dial; the last millisecond starts the
    // attempt. For 15 seconds that means silence at 14.999 and a connection at 15.
    timers->advance(std::chrono::seconds(delay) - 1ms);
    EXPECT_FALSE(relay.accept(50ms));
    timers->advance(1ms);
  }
  // This attempt comes up, on the same address, and traffic flows again.
  conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  EXPECT_EQ(app->GetDesktopState().Slots[0].PublicAddress, "play.relay.test:20001");
  // A successful publication clears the count of tries, which is why the drop below waits 5
  // seconds again and not 60.
  EXPECT_EQ(AppTestAccess(*app).recovery(0).tries, 0);
  echoOnce(*conn, lastRelayID(), 1);
  // "again" is five bytes long. The counter is updated in the background, so the test waits for
  // it.
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].BytesSent == 5; }));

  // The next failure starts again at 5 seconds; a stop cancels it for good.
  conn->drop();
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
  EXPECT_EQ(lastLog(), "公開番号1 の自動復帰を5秒後に試行します。");
  app->StopSlot(0);
  st = app->GetDesktopState();
  EXPECT_FALSE(st.Slots[0].Connecting);
  EXPECT_FALSE(AppTestAccess(*app).anyRecovery());
  // Goes well past the 5 seconds of the cancelled retry, so a timer left behind would dial here.
  timers->advance(10s);
  EXPECT_FALSE(relay.accept(200ms));
}

TEST_F(RecoveryTest, TokenRenewalFailuresRecoverSilently) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  AppTestAccess access(*app);
  SlotInput in = slotInput(tcp.port(), "tcp_only", "fixed", 0);
  {
    // A published run as the driver leaves it.
    AppLock lock(access.mu());
    // The run is put into the slot by hand, without a driver. Its id is the 99 given to
    // finishSlotRun below, so that call concerns this very run.
    auto run = std::make_shared<slotRun>();
    run->id = 99;
    run->cancel = [] {};
    access.run(0) = run;
    access.slots()[0].LocalPort = tcp.port();
    access.slots()[0].Mode = "tcp_only";
    access.slots()[0].Published = true;
  }
  // Any new log line would change this version, so comparing against it later proves silence over
  // the whole sequence.
  const auto v = app->GetDesktopState().LogVersion;
  // Unlike a dropped connection, an end with reauth_token_failed schedules its retry without a log
  // line, though the slot still shows as connecting.
  access.finishSlotRun(0, 99, Context::background(),
                       clientcore::makeError("reauth_token_failed", "relay token refresh failed"));
  EXPECT_EQ(app->GetDesktopState().LogVersion, v);
  EXPECT_TRUE(app->GetDesktopState().Slots[0].Connecting);
  EXPECT_EQ(access.recovery(0).tries, 1);

  // A passing refusal of the silent attempt schedules the next one silently.
  {
    // The lock is released before the clock moves, because the attempt started by advance makes
    // the fake service read these fields.
    std::lock_guard<std::mutex> g(m_);
    tokenStatus = 503;
    tokenErrorBody = R"({"error":{"code":"busy","message":"later"}})";
  }
  // The attempt runs inside advance and gets the 503, so the second try is already counted when
  // the call returns.
  timers->advance(5s);
  EXPECT_EQ(access.recovery(0).tries, 2);
  EXPECT_FALSE(access.recovery(0).logs);
  {
    std::lock_guard<std::mutex> g(m_);
    tokenStatus = 200;
  }
  // 15 seconds is the second step of the growing delays. The token request now succeeds and the
  // slot is published.
  timers->advance(15s);
  auto conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  EXPECT_EQ(app->GetDesktopState().LogVersion, v);  // nothing logged all along
  (void)in;
}

TEST_F(RecoveryTest, FreePlanStopsThirtyMinutesAfterPublication) {
  EchoTCPServer tcp;
  auto freePlan = activeSubscription({}, 1, "relay_free", "Free");
  freePlan.Limits.Bandwidth.Value = 0.2;
  setSubscription(freePlan);
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  EXPECT_TRUE(app->GetDesktopState().Account.FreePlan);
  // This subscription lists no fixed ports, so the slot asks for a random one.
  SlotInput in = slotInput(tcp.port(), "tcp_only", "random", -1);

  ASSERT_EQ(app->StartSlot(0, in).ErrorCode, "");
  auto conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  // The limit is armed when the slot is published, in the background. The clock must not move
  // before the timer is pending, or the time skipped would not count towards it.
  ASSERT_TRUE(timers->waitPendingDelay(30min));
  timers->advance(30min - 1s);
  EXPECT_TRUE(app->GetDesktopState().Slots[0].Published);
  timers->advance(1s);
  EXPECT_FALSE(app->GetDesktopState().Slots[0].Published);
  EXPECT_EQ(lastLog(), "公開番号1 はFreeプランの30分制限に達したため自動停止しました。");
  EXPECT_TRUE(conn->waitEnded().ended);
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());

  // A new run has its own 30 minutes; plan updates re-arm without extending.
  ASSERT_EQ(app->StartSlot(0, in).ErrorCode, "");
  conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  ASSERT_TRUE(timers->waitPendingDelay(30min));
  timers->advance(20min);
  // 20 of the 30 minutes are used up and the refreshes in between have re-armed the timer, so 10
  // must remain. A timer restarted from the full span would show 30.
  ASSERT_TRUE(timers->waitPendingDelay(10min));
  // Upgraded: disarmed.
  setSubscription(activeSubscription({}, 1));
  // The app sees a changed subscription at its next refresh, which 10 seconds bring about.
  timers->advance(10s);
  EXPECT_FALSE(app->GetDesktopState().Account.FreePlan);
  // Were the limit still armed, about 9 minutes 50 seconds would be pending: 30 minutes less the
  // 20 minutes and 10 seconds gone by.
  EXPECT_LT(timers->pendingDelays().back(), 1min);
  timers->advance(11min);
  EXPECT_TRUE(app->GetDesktopState().Slots[0].Published);
  // Free again after more than 30 minutes: stopped at once.
  setSubscription(freePlan);
  // By now 31 minutes and 20 seconds have passed since publication. The limit counts from that
  // moment and not from the change of plan, so nothing remains and the refresh stops the slot.
  timers->advance(10s);
  EXPECT_FALSE(app->GetDesktopState().Slots[0].Published);
  EXPECT_EQ(lastLog(), "公開番号1 はFreeプランの30分制限に達したため自動停止しました。");
  EXPECT_TRUE(conn->waitEnded().ended);
}

TEST_F(RecoveryTest, AChangedFixedPortIsRepublished) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  ASSERT_EQ(app->StartSlot(0, slotInput(tcp.port(), "tcp_only", "fixed", 1)).ErrorCode, "");
  std::int64_t asked = 0;
  auto onB = acceptPublication(0, &asked);
  ASSERT_TRUE(onB);
  // The last argument of slotInput picks from the account's list of fixed ports: index 1 asks for
  // 20002, index 0 for 20001.
  EXPECT_EQ(asked, 20002);
  ASSERT_EQ(app->StartSlot(1, slotInput(tcp.port(), "tcp_only", "fixed", 0)).ErrorCode, "");
  auto onA = acceptPublication(0, &asked);
  ASSERT_TRUE(onA);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published && s.Slots[1].Published; }));

  // The same list again: nothing happens.
  timers->advance(10s);
  EXPECT_FALSE(relay.accept(100ms));

  // Only the second entry changes, from 20002 to 20009. Slot 0 uses index 1 and has to move; slot
  // 1 uses index 0 and must be left alone.
  setSubscription(activeSubscription({20001, 20009}, 2));
  timers->advance(10s);
  EXPECT_TRUE(onB->waitEnded().ended);
  auto again = acceptPublication(0, &asked);
  ASSERT_TRUE(again);
  EXPECT_EQ(asked, 20009);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  EXPECT_EQ(app->GetDesktopState().Slots[0].PublicAddress, "play.relay.test:20009");
  auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "固定ポート番号が変更されたため、公開中の固定ポートを再公開します。"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "公開番号1 を新しい固定ポートで再公開します。"), lines.end());
  // Log lines number the slots from 1, so this one would be about slot 1, whose port did not
  // change. It must be absent.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "公開番号2 を新しい固定ポートで再公開します。"), lines.end());
  // The slot on the unchanged port kept its connection.
  EXPECT_FALSE(onA->waitEnded(100ms).ended);
  // The republished slot was accepted last, so lastRelayID() is the ID of its new publication.
  echoOnce(*again, lastRelayID(), 1);
}

}  // namespace
}  // namespace quorvel::app
