// What the user does while background work is half-way: a recovery attempt
// in its refresh or token request, a saved-login restore in its request or
// retry wait, a replaced run that still reports, a relay that never answers
// the handshake. Each row holds the background work at a gate of the fake
// service (or on the test's clock), does the user's step, then lets the work
// go on and checks that the user's step won.
#include <gtest/gtest.h>

#include <future>

#include "app_persistence/saved_login.h"
#include "app_world.h"

namespace quorvel::app {
namespace {

namespace ap = app_persistence;
namespace fs = std::filesystem;

const char* const SubscriptionRoute = "GET /api/relay/subscription";
const char* const TokenRoute = "POST /api/relay/client-token";

class InterleavingTest;
struct InterleavingTestRow {
  const char* name;
  void (InterleavingTest::*play)();
};

class InterleavingTest : public AppWorldTest, public ::testing::WithParamInterface<InterleavingTestRow> {
 protected:
  InterleavingTest() {
    // Every start asks for a token of its own, so a start always has a token
    // request to be held in.
    tokenExpiresIn = 0;
  }
  ~InterleavingTest() override {
    openGates();
    if (restoreGate_) restoreGate_->open();
    if (app) app->shutdown();
  }

  SlotInput in() { return slotInput(tcp_.port(), "tcp_only", "fixed", 0); }

  // Slot 0 published, then its relay connection drops: a recovery attempt
  // waits 5 seconds, the slot shows "connecting".
  void publishThenDrop() {
    startApp();
    ASSERT_EQ(login().ErrorCode, "");
    ASSERT_EQ(app->StartSlot(0, in()).ErrorCode, "");
    auto conn = acceptPublication();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
    conn->drop();
    ASSERT_TRUE(timers->waitPendingDelay(5s));
    ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
  }

  // The recovery attempt, started on a thread of its own (the test's clock
  // runs the timer's callback inline), is held at `route`.
  std::thread attemptHeldAt(const char* route) {
    auto gate = closeGate(route);
    std::thread attempt([this] { timers->advance(5s); });
    EXPECT_TRUE(gate->waitArrived());
    // The page shows the slot connecting for the whole attempt.
    EXPECT_TRUE(app->GetDesktopState().Slots[0].Connecting);
    return attempt;
  }

  void stopDuringAttemptAt(const char* route) {
    publishThenDrop();
    if (HasFatalFailure()) return;
    std::thread attempt = attemptHeldAt(route);
    app->StopSlot(0);
    EXPECT_FALSE(app->GetDesktopState().Slots[0].Connecting);
    openGates();
    attempt.join();
    ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
    // The attempt gave way: nothing dials the relay, the slot stays idle.
    EXPECT_FALSE(relay.accept(300ms));
    DesktopState st = app->GetDesktopState();
    EXPECT_FALSE(st.Slots[0].Published);
    EXPECT_FALSE(st.Slots[0].Connecting);
    EXPECT_FALSE(AppTestAccess(*app).anyRecovery());
  }

  // A saved login of the restore's own service, which answers as the row
  // sets it up.
  void saveLoginOfRestoreService() {
    ASSERT_TRUE(ap::savePersistedSession({1, restoreService_.baseURL(), "player@example.com", "saved-session", {}}));
    restoreService_.route("GET /api/auth/csrf", ScriptedResponse::json(200, R"({"csrfToken":"r"})"));
    restoreService_.route(
        "GET /api/account/me",
        ScriptedResponse::json(
            200, R"({"user":{"accountUuid":"u-1","email":"player@example.com","displayName":"Player"}})"));
    restoreService_.route("GET /api/relay/subscription",
                          ScriptedResponse::json(200, accountclient::toJSON(activeSubscription({20001}, 1)).dump()));
  }

  // The rows.
  void stopDuringRefresh();
  void stopDuringToken();
  void startByHandDuringAttempt();
  void signInWhileRestoreAsks();
  void signOutWhileRestoreWaits();
  void lateStartOfReplacedRun();
  void quitDuringSilentHandshake();

  EchoTCPServer tcp_;
  FakeAccountServer restoreService_;
  std::shared_ptr<Gate> restoreGate_;

 public:
  static std::vector<InterleavingTestRow> rows() {
    return {
        {"StopDuringRecoveryRefresh", &InterleavingTest::stopDuringRefresh},
        {"StopDuringRecoveryToken", &InterleavingTest::stopDuringToken},
        {"StartByHandDuringRecoveryAttempt", &InterleavingTest::startByHandDuringAttempt},
        {"SignInWhileRestoreRequestAnswers401", &InterleavingTest::signInWhileRestoreAsks},
        {"SignOutWhileRestoreWaitsToRetry", &InterleavingTest::signOutWhileRestoreWaits},
        {"LateRelayStartedOfRepublishedRun", &InterleavingTest::lateStartOfReplacedRun},
        {"QuitDuringSilentRelayHandshake", &InterleavingTest::quitDuringSilentHandshake},
    };
  }
};

// A stop while the attempt waits for its before-start refresh.
void InterleavingTest::stopDuringRefresh() {
  stopDuringAttemptAt(SubscriptionRoute);
}

// A stop while the attempt waits for its relay token.
void InterleavingTest::stopDuringToken() {
  stopDuringAttemptAt(TokenRoute);
}

// A start by hand while the attempt waits for its token: the user's start
// publishes, once, as the user's (logged) run.
void InterleavingTest::startByHandDuringAttempt() {
  publishThenDrop();
  if (HasFatalFailure()) return;
  std::thread attempt = attemptHeldAt(TokenRoute);
  AppTestAccess access(*app);
  const std::uint64_t runsBefore = access.nextRunID();
  SlotActionResult byHand;
  std::thread user([&] { byHand = app->StartSlot(0, in()); });
  // The start took the slot over before its own requests (which wait for
  // the account client the attempt holds).
  EXPECT_TRUE(waitState([](const DesktopState& s) { return !s.Slots[0].Connecting; }));
  openGates();
  attempt.join();
  user.join();
  EXPECT_EQ(byHand.ErrorCode, "");
  auto conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  EXPECT_FALSE(relay.accept(300ms));  // one publication, not two
  EXPECT_EQ(access.nextRunID(), runsBefore + 1);
  AppLock lock(access.mu());
  ASSERT_TRUE(access.run(0));
  EXPECT_FALSE(access.run(0)->autoRecover);
  EXPECT_FALSE(access.run(0)->silentLogs);
}

// The restore's request is in flight when the user signs in by hand and
// publishes; then the service rejects the saved session.
void InterleavingTest::signInWhileRestoreAsks() {
  saveLoginOfRestoreService();
  restoreGate_ = std::make_shared<Gate>(false);
  restoreService_.route("GET /api/account/me", [gate = restoreGate_](const testsupport::SeenRequest&) {
    gate->pass();
    return ScriptedResponse::json(401, R"({"error":{"code":"unauthorized","message":"expired"}})");
  });
  startApp(/*waitRestore=*/false);
  ASSERT_TRUE(restoreGate_->waitArrived());

  ASSERT_EQ(login(true).ErrorCode, "");
  ASSERT_EQ(app->StartSlot(0, in()).ErrorCode, "");
  auto conn = acceptPublication();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));

  restoreGate_->open();
  // The restore's client is gone once the restore has ended.
  ASSERT_TRUE(restoreService_.waitForIdle());
  DesktopState st = app->GetDesktopState();
  EXPECT_TRUE(st.Account.LoggedIn);
  EXPECT_TRUE(st.Slots[0].Published);
  EXPECT_FALSE(hasLog("保存済みログインの有効期限が切れました。もう一度ログインしてください。"));
  auto saved = ap::loadPersistedSession();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->SessionToken, "sess-1");  // the user's, not deleted
  EXPECT_FALSE(conn->waitEnded(100ms).ended);
}

// The restore waits to retry an unreachable service; meanwhile the user
// signs in and out again. When the service is back, nobody is signed in.
void InterleavingTest::signOutWhileRestoreWaits() {
  saveLoginOfRestoreService();
  restoreService_.route("GET /api/auth/csrf", ScriptedResponse::json(503, ""));
  startApp(/*waitRestore=*/false);
  ASSERT_TRUE(timers->waitPendingDelay(3s));
  ASSERT_EQ(login(true).ErrorCode, "");
  ASSERT_EQ(app->LogoutAccount().ErrorCode, "");
  restoreService_.route("GET /api/auth/csrf", ScriptedResponse::json(200, R"({"csrfToken":"r"})"));
  timers->advance(3s);
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
  EXPECT_FALSE(app->GetDesktopState().Account.LoggedIn);
  EXPECT_FALSE(hasLog("保存済みログインで復帰しました。"));
}

// A changed fixed port replaces the slot's run; the replaced run's
// "relay_started" arrives late and must not show the old port published.
void InterleavingTest::lateStartOfReplacedRun() {
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  ASSERT_EQ(app->StartSlot(0, slotInput(tcp_.port(), "tcp_only", "fixed", 1)).ErrorCode, "");
  auto old = acceptPublication();
  ASSERT_TRUE(old);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  AppTestAccess access(*app);
  const std::uint64_t oldRun = access.runID(0);

  setSubscription(activeSubscription({20001, 20009}, 2));
  timers->advance(10s);  // the refresh republishes slot 0
  ASSERT_NE(access.runID(0), oldRun);
  ASSERT_TRUE(app->GetDesktopState().Slots[0].Connecting);
  const auto logVersion = app->GetDesktopState().LogVersion;
  access.handleClientEvent(0, oldRun,
                           clientcore::Event{.Kind = clientcore::EventKind::RelayStarted,
                                             .Relay = {.PublicHost = "play.relay.test", .PublicPort = 20002}});
  DesktopState st = app->GetDesktopState();
  EXPECT_FALSE(st.Slots[0].Published);
  EXPECT_TRUE(st.Slots[0].Connecting);
  EXPECT_EQ(st.LogVersion, logVersion);

  std::int64_t asked = 0;
  auto again = acceptPublication(0, &asked);
  ASSERT_TRUE(again);
  EXPECT_EQ(asked, 20009);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  EXPECT_EQ(app->GetDesktopState().Slots[0].PublicAddress, "play.relay.test:20009");
}

// The relay accepts the connection and never answers "auth"; the driver's
// time-out is an hour. Quitting ends the handshake at once.
void InterleavingTest::quitDuringSilentHandshake() {
  relayTimeout = std::chrono::hours(1);
  startApp();
  ASSERT_EQ(login().ErrorCode, "");
  ASSERT_EQ(app->StartSlot(0, in()).ErrorCode, "");
  auto conn = relay.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->expectControl("auth"));
  auto quitting = std::async(std::launch::async, [app = app] { app->shutdown(); });
  if (quitting.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "shutdown waits for the relay's answer";
    conn->drop();  // lets the shutdown end
  }
  quitting.wait();
  EXPECT_TRUE(conn->waitEnded().ended);
}

TEST_P(InterleavingTest, UserStepWins) {
  (this->*GetParam().play)();
}

INSTANTIATE_TEST_SUITE_P(Rows, InterleavingTest, ::testing::ValuesIn(InterleavingTest::rows()),
                         [](const ::testing::TestParamInfo<InterleavingTestRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorvel::app
