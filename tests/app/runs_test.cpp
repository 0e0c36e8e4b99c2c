// Slot runs against the fake account service and relay server, with a real
// local TCP echo server and UDP echo socket as the game server.
#include <gtest/gtest.h>

#include <future>

#include "app_world.h"
#include "protocol/data.h"

namespace quorvel::app {
namespace {

class RunsTest : public AppWorldTest {};

TEST_F(RunsTest, SignInPublishCarryTrafficStopAndSignOut) {
  EchoTCPServer tcp;
  EchoUDPSocket udp;
  startApp();
  AccountActionResult in = login();
  ASSERT_EQ(in.ErrorCode, "") << in.ErrorMessage;
  EXPECT_TRUE(in.State.Account.LoggedIn);
  EXPECT_EQ(in.State.Account.Email, "player@example.com");
  EXPECT_EQ(in.State.PlanName, "Standard");
  EXPECT_EQ(in.State.FixedPorts, (std::vector<std::int64_t>{20001, 20002}));
  ASSERT_EQ(in.State.Slots.size(), 2u);

  // A fixed-port TCP slot.
  SlotActionResult r0 = app->StartSlot(0, slotInput(tcp.port(), "tcp_only", "fixed", 0, false, "game"));
  ASSERT_EQ(r0.ErrorCode, "") << r0.ErrorMessage;
  // StartSlot returns before the relay has answered. The slot counts as connecting until
  // acceptPublication has played the relay's side of the exchange.
  EXPECT_TRUE(r0.State.Slots[0].Connecting);
  EXPECT_EQ(r0.State.ConnectionState, "connecting");
  std::int64_t asked = -1;
  auto conn0 = acceptPublication(0, &asked);
  ASSERT_TRUE(conn0);
  EXPECT_EQ(asked, 20001);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));

  // A random-port UDP slot.
  SlotActionResult r1 = app->StartSlot(1, slotInput(udp.port(), "udp_only", "random", -1));
  ASSERT_EQ(r1.ErrorCode, "") << r1.ErrorMessage;
  // A random-port slot asks for port 0 and takes what the relay grants, here 31000. That port then
  // appears in both RandomPort and the public address.
  auto conn1 = acceptPublication(31000, &asked);
  ASSERT_TRUE(conn1);
  EXPECT_EQ(asked, 0);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[1].Published; }));

  DesktopState st = app->GetDesktopState();
  EXPECT_EQ(st.ConnectionState, "published");
  EXPECT_EQ(st.PublicHost, "play.relay.test");
  EXPECT_EQ(st.Slots[0].PublicAddress, "play.relay.test:20001");
  EXPECT_EQ(st.Slots[1].PublicAddress, "play.relay.test:31000");
  EXPECT_EQ(st.Slots[1].RandomPort, 31000);
  EXPECT_TRUE(st.Slots[1].CanCopy);
  EXPECT_TRUE(hasLog("公開番号1 play.relay.test:20001 を公開しました。"));
  EXPECT_TRUE(hasLog("公開番号2 play.relay.test:31000 を公開しました。"));

  // Bytes pass through both publications and are counted.
  conn0->sendControl("tcp_open", "", protocol::TCPOpenPayload{1, 1, "203.0.113.9", 40000, 1700000000});
  conn0->sendData(protocol::DataKindTCP, 1, 1, "hello");
  auto back = conn0->expectData();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Payload, "hello");
  conn1->sendData(protocol::DataKindUDP, 2, 1, "ping!!");
  auto pong = conn1->expectData();
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_EQ(pong->Payload, "ping!!");
  // "hello" counts 5 bytes each way on slot 0; "ping!!" counts one datagram each way and 6 bytes
  // sent on slot 1. The echo can arrive before the counters show it, so the state is polled
  // instead of read once.
  ASSERT_TRUE(waitState([](const DesktopState& s) {
    return s.Slots[0].BytesReceived == 5 && s.Slots[0].BytesSent == 5 && s.Slots[1].UDPReceived == 1 &&
           s.Slots[1].UDPSent == 1 && s.Slots[1].BytesSent == 6;
  })) << toJSON(app->GetDesktopState());
  EXPECT_EQ(app->GetDesktopState().Slots[0].UDPSent, 0);

  // Stop both, then sign out.
  SlotActionResult s0 = app->StopSlot(0);
  // The returned state already shows the slot as unpublished, while the connection itself may take
  // a moment longer to end.
  EXPECT_FALSE(s0.State.Slots[0].Published);
  EXPECT_TRUE(conn0->waitEnded().ended);
  app->StopSlot(1);
  EXPECT_TRUE(conn1->waitEnded().ended);
  EXPECT_TRUE(hasLog("公開番号1 を停止しました。"));
  EXPECT_TRUE(hasLog("公開番号2 を停止しました。"));
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
  EXPECT_EQ(app->GetDesktopState().ConnectionState, "idle");
  AccountActionResult out = app->LogoutAccount();
  EXPECT_EQ(out.ErrorCode, "");
  EXPECT_FALSE(out.State.Account.LoggedIn);
  EXPECT_EQ(out.State.PlanName, "未ログイン");
  // The two slots came with the plan. Signed out, App falls back to one.
  EXPECT_EQ(out.State.Slots.size(), 1u);
  EXPECT_EQ(sink_->sentUnderLock.load(), 0);
}

TEST_F(RunsTest, TwoConcurrentStartsOfOneSlotGiveOneRun) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  // A slow token answer keeps the first start between its checks and its
  // commitment while the second one passes its checks too.
  account.route("POST /api/relay/client-token", [this](const testsupport::SeenRequest&) {
    // The delay comes before the lock, so m_ is not held for 300 ms while others may need it.
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> g(m_);
    ++tokenRequests;
    return ScriptedResponse::json(200, R"({"token":"t","expiresInSeconds":3600})");
  });
  SlotInput in = slotInput(tcp.port(), "tcp_only", "fixed", 0);
  // launch::async makes both starts run on threads of their own. Under the default policy they
  // could be put off until get() and run one after the other, which would never bring them
  // together.
  auto a = std::async(std::launch::async, [&] { return app->StartSlot(0, in); });
  auto b = std::async(std::launch::async, [&] { return app->StartSlot(0, in); });
  SlotActionResult ra = a.get(), rb = b.get();
  std::vector<std::string> codes = {ra.ErrorCode, rb.ErrorCode};
  std::sort(codes.begin(), codes.end());
  // The loser is refused by the re-check after its token ("already_published")
  // or, when the winner committed first, by the busy check.
  EXPECT_EQ(codes[0], "");
  EXPECT_TRUE(codes[1] == "already_published" || codes[1] == "slot_busy") << codes[1];
  // A run id is taken only when a start commits, so the loser has used none.
  EXPECT_EQ(AppTestAccess(*app).nextRunID(), 1u);
  EXPECT_LE(tokenCount(), 1);  // a second start that got that far took the cached token
  auto conn = acceptPublication();
  ASSERT_TRUE(conn);
  // One run must mean one relay connection; a second one would show up within this wait.
  EXPECT_FALSE(relay.accept(300ms));
}

TEST_F(RunsTest, AStartDuringASubscriptionRefreshUsesTheNewPlan) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  account.route("GET /api/relay/subscription", [&, this](const testsupport::SeenRequest&) {
    {
      std::unique_lock<std::mutex> g(gateMu);
      // Holds the answer until the test opens the gate. The limit of 10 s keeps the service's
      // thread from waiting for good if the test fails first. The body is read only afterwards, so
      // the answer carries the plan set in the meantime.
      gateCv.wait_for(g, 10s, [&] { return open; });
    }
    std::lock_guard<std::mutex> g(m_);
    ++subscriptionRequests;
    return ScriptedResponse::json(200, subscriptionBody);
  });
  // Login made requests of its own, so the refresh is recognised by one request beyond this count.
  const size_t seen = account.requests().size();
  auto refresh = std::async(std::launch::async, [&] { return app->RefreshAccountSubscription(); });
  ASSERT_TRUE(account.waitForRequests(seen + 1));
  auto start =
      std::async(std::launch::async, [&] { return app->StartSlot(0, slotInput(tcp.port(), "tcp_only", "fixed", 0)); });
  setSubscription(activeSubscription({20005, 20002}, 2));
  {
    // The flag changes under the mutex the handler waits with, so the wake-up cannot fall between
    // its check of the flag and its sleep.
    std::lock_guard<std::mutex> g(gateMu);
    open = true;
  }
  gateCv.notify_all();
  EXPECT_EQ(refresh.get().ErrorCode, "");
  SlotActionResult r = start.get();
  ASSERT_EQ(r.ErrorCode, "") << r.ErrorMessage;
  std::int64_t asked = 0;
  auto conn = acceptPublication(0, &asked);
  ASSERT_TRUE(conn);
  // The old plan had 20001 at index 0. Asking for 20005 shows that the start waited for the
  // refresh in flight and did not use the ports it already had.
  EXPECT_EQ(asked, 20005);
  EXPECT_EQ(app->GetDesktopState().FixedPorts, (std::vector<std::int64_t>{20005, 20002}));
}

TEST_F(RunsTest, LogoutIsRefusedWhileConnectingAndStopsPublishedSlots) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  ASSERT_EQ(app->StartSlot(0, slotInput(tcp.port(), "tcp_only", "fixed", 0, false, "ロビー")).ErrorCode, "");
  // A refused logout must leave no trace: the log version and the number of pushes are compared
  // with these values afterwards.
  const std::uint64_t logsBefore = app->GetDesktopState().LogVersion;
  const size_t eventsBefore = sink_->count();
  AccountActionResult refused = app->LogoutAccount();
  EXPECT_EQ(refused.ErrorCode, "publish_starting");
  EXPECT_EQ(refused.ErrorMessage, "公開開始中はログアウトできません。公開完了または失敗後にもう一度お試しください。");
  EXPECT_TRUE(refused.State.Account.LoggedIn);
  EXPECT_EQ(refused.State.LogVersion, logsBefore);
  EXPECT_EQ(sink_->count(), eventsBefore);

  // Once the relay has answered, the slot is published and no longer connecting, and the same
  // logout now goes through and stops it.
  auto conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  AccountActionResult out = app->LogoutAccount();
  EXPECT_EQ(out.ErrorCode, "");
  EXPECT_FALSE(out.State.Account.LoggedIn);
  EXPECT_EQ(out.State.Slots.size(), 1u);
  EXPECT_FALSE(out.State.Slots[0].Published);
  // Signed out, the plan's ports give way to a built-in list.
  EXPECT_EQ(out.State.FixedPorts, (std::vector<std::int64_t>{10000, 10001, 10002}));
  EXPECT_TRUE(conn->waitEnded().ended);
  EXPECT_TRUE(account.requests().back().path == "/api/auth/logout");
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());

  // The next login brings the slot's settings back.
  AccountActionResult again = login();
  ASSERT_EQ(again.ErrorCode, "");
  EXPECT_EQ(again.State.Slots[0].Name, "ロビー");
  EXPECT_EQ(again.State.Slots[0].LocalPort, tcp.port());
  EXPECT_EQ(again.State.Slots[0].Mode, "tcp_only");
}

TEST_F(RunsTest, RelayFailuresReachTheSlotInJapanese) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  SlotInput in = slotInput(tcp.port(), "tcp_only", "fixed", 0);

  // Refused at registration: a failed start, not retried.
  ASSERT_EQ(app->StartSlot(0, in).ErrorCode, "");
  // The relay's side is played by hand here, since the refusal has to come at registration: auth
  // is accepted, then relay_register gets an error. Each reply repeats the request's id, which
  // ties it to the request it answers.
  auto conn = relay.accept();
  ASSERT_TRUE(conn);
  auto auth = conn->expectControl("auth");
  ASSERT_TRUE(auth);
  conn->sendControl("auth_ok", auth->RequestID, protocol::AuthOKPayload{});
  auto reg = conn->expectControl("relay_register");
  ASSERT_TRUE(reg);
  conn->sendControl("relay_error", reg->RequestID, protocol::ErrorPayload{"public_port_in_use", "port in use"});
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.ConnectionState == "error"; }));
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
  auto lines = logLines();
  // Guards the index below: size() is unsigned, so size() - 2 on a shorter log would wrap round to
  // a huge number.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(
      lines[lines.size() - 2],
      "公開番号1 の公開に失敗しました。選択した公開ポートは現在使用中です。ほかの公開や別端末で同じ固定ポートを公開して"
      "いないか確認してください。");
  EXPECT_EQ(lines.back(), "公開番号1 の停止理由詳細: public_port_in_use: port in use");
  EXPECT_FALSE(AppTestAccess(*app).anyRecovery());
  EXPECT_FALSE(app->GetDesktopState().Slots[0].Connecting);

  // Published, then the relay says goodbye: the stop lines, then recovery.
  ASSERT_EQ(app->StartSlot(0, in).ErrorCode, "");
  conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  // A relay error event of the session is logged without ending the run.
  AppTestAccess(*app).handleClientEvent(
      0, AppTestAccess(*app).runID(0),
      clientcore::Event{.Kind = clientcore::EventKind::Error, .Code = "relay_limit_reached"});
  EXPECT_TRUE(hasLog(
      "公開番号1 で中継エラーが発生しました。同時公開数の上限に達しています。使用していない公開を停止してください。"));
  conn->close(1001);
  // Not published but connecting is how a slot waiting for its automatic retry looks. A refused
  // registration ends in "error" instead, with no recovery planned.
  ASSERT_TRUE(waitState([](const DesktopState& s) { return !s.Slots[0].Published && s.Slots[0].Connecting; }));
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
  lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      lines[lines.size() - 3],
      "公開番号1 の公開が停止しました。中継サーバーとの接続が切れました。インターネット接続を確認してください。しばらく"
      "待っても直らないときは、お知らせをご確認ください。");
  EXPECT_EQ(lines[lines.size() - 2],
            "公開番号1 の停止理由詳細: relay_failed: relay connection closed by server: websocket: close 1001 (going "
            "away)");
  EXPECT_EQ(lines.back(), "公開番号1 の自動復帰を5秒後に試行します。");
}

TEST_F(RunsTest, StartRefusalsAndStopOfAWindingDownRun) {
  EchoTCPServer tcp;
  startApp();
  // Signed out: no request at all.
  SlotActionResult r = app->StartSlot(0, slotInput(tcp.port(), "tcp_only", "fixed", 0));
  EXPECT_EQ(r.ErrorCode, "login_required");
  EXPECT_EQ(r.ErrorMessage, "公開するにはQuorvelアカウントへのログインが必要です。");
  EXPECT_EQ(tokenCount(), 0);

  ASSERT_EQ(login().ErrorCode, "");
  EXPECT_EQ(app->StartSlot(0, slotInput(0, "tcp_only", "fixed", 0)).ErrorCode, "bad_local_port");
  EXPECT_EQ(app->StartSlot(5, slotInput(1, "tcp_only", "fixed", 0)).ErrorCode, "bad_slot");
  EXPECT_EQ(app->StopSlot(-1).ErrorCode, "bad_slot");
  // An idle slot stops silently.
  const auto v = app->GetDesktopState().LogVersion;
  // Stopping a slot that has no run succeeds but logs nothing, as the unchanged log version shows.
  EXPECT_EQ(app->StopSlot(1).ErrorCode, "");
  EXPECT_EQ(app->GetDesktopState().LogVersion, v);

  ASSERT_EQ(app->StartSlot(0, slotInput(tcp.port(), "tcp_only", "fixed", 0)).ErrorCode, "");
  auto conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  // Another published slot holds fixed port A.
  SlotActionResult clash = app->StartSlot(1, slotInput(tcp.port(), "tcp_only", "fixed", 0));
  EXPECT_EQ(clash.ErrorCode, "fixed_port_in_use");
  EXPECT_EQ(clash.ErrorMessage, "固定ポートAは公開番号1で使用中です。");
  // Not yet wound down: the run is still in the table.
  {
    AppTestAccess access(*app);
    AppLock lock(access.mu());
    // Builds the short moment in which a run has been told to stop but is still in the table. A
    // real stop could pass through it too quickly for the test to catch.
    access.run(0)->stopping = true;
    access.slots()[0].Published = false;
  }
  EXPECT_EQ(app->StartSlot(0, slotInput(tcp.port(), "tcp_only", "fixed", 0)).ErrorCode, "slot_stopping");
  app->StopSlot(0);
  ASSERT_TRUE(conn->waitEnded().ended);
  // The slot is free only when its old run has left the table. Without this wait the next start
  // could still be refused with "slot_stopping".
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
  EXPECT_EQ(app->StartSlot(0, slotInput(tcp.port(), "tcp_only", "fixed", 0)).ErrorCode, "");
  // Two starts went through, so two ids were used; the refused ones took none.
  EXPECT_EQ(AppTestAccess(*app).nextRunID(), 2u);
  EXPECT_TRUE(acceptPublication());
}

TEST_F(RunsTest, ShutdownEndsRunsAndJoinsEveryThread) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  ASSERT_EQ(app->StartSlot(0, slotInput(tcp.port(), "tcp_only", "fixed", 0)).ErrorCode, "");
  auto conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  app->shutdown();
  EXPECT_TRUE(conn->waitEnded(1s).ended);  // already gone: shutdown waited for the run
  // A wait of zero only looks: every task must have ended before shutdown returned.
  EXPECT_TRUE(AppTestAccess(*app).waitTasksIdle(0ms));
  // Still answers, starts nothing.
  EXPECT_NE(app->StartSlot(0, slotInput(tcp.port(), "tcp_only", "fixed", 0)).ErrorCode, "");
  EXPECT_FALSE(relay.accept(200ms));
  app.reset();  // destroying after shutdown is fine too
}

}  // namespace
}  // namespace quorvel::app
