// The saved login: the sealed file, the restore at start-up with its retries,
// expiry, and the repair of a rejected session before a relay token.
#include "app_persistence/saved_login.h"

#include <gtest/gtest.h>

#include "accountclient/client.h"
#include "app_world.h"
#include "clientcore/error.h"
#include "securestore/securestore.h"

namespace quorvel::app {
namespace {

namespace ap = app_persistence;
namespace fs = std::filesystem;

// One test may start several Apps in turn over the same data directory, so what one App sealed or
// saved is what the next one finds at start-up.
class SavedLoginTest : public AppWorldTest {
 protected:
  fs::path sessionFile() { return dataDir() / "account-session.dpapi"; }
  // Ends the running App as a quitting program does.
  void quit() {
    // shutdown() needs the App object, so it comes before the reset; afterwards app must not be
    // used until startApp() has filled it again.
    app->shutdown();
    app.reset();
    timers = std::make_shared<FakeTimers>();  // the old ones were shut down with it
  }
};

TEST_F(SavedLoginTest, RememberedLoginIsSealedAndForgottenWithoutRemember) {
  startApp();
  ASSERT_EQ(login(true).ErrorCode, "");
  ASSERT_TRUE(fs::exists(sessionFile()));
  const std::string bytes = quorvel::testing::readText(sessionFile());
  // A key name is searched for below as well as the values, so the whole record has to be
  // unreadable and not just the token and e-mail.
  EXPECT_EQ(bytes.find("sess-1"), std::string::npos);
  EXPECT_EQ(bytes.find("player@example.com"), std::string::npos);
  EXPECT_EQ(bytes.find("baseUrl"), std::string::npos);
  auto loaded = ap::loadPersistedSession();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->SessionToken, "sess-1");
  EXPECT_EQ(loaded->BaseURL, account.baseURL());
  EXPECT_EQ(loaded->Email, "player@example.com");
  EXPECT_EQ(loaded->Version, 1);

  ASSERT_EQ(login(false).ErrorCode, "");
  EXPECT_FALSE(fs::exists(sessionFile()));
  ASSERT_EQ(login(true).ErrorCode, "");
  app->LogoutAccount();
  EXPECT_FALSE(fs::exists(sessionFile()));
}

TEST_F(SavedLoginTest, RecordFormat) {
  // 1700000000 s plus 1500 ms is 1700000001.5 s, so half a second remains in the saved time. That
  // is why ".5" is searched for below.
  ap::persistedSession s{1, "https://a.example/", "a@b", "tok", SystemTime(std::chrono::seconds(1700000000)) + 1500ms};
  auto text = ap::encodePersistedSession(s);
  // rfind() from position 0 can match only at the start, so this is a prefix check: it fixes the
  // key order and leaves the time's text open.
  EXPECT_EQ(
      text.rfind(R"({"version":1,"baseUrl":"https://a.example/","email":"a@b","sessionToken":"tok","savedAt":")", 0),
      0u)
      << text;
  EXPECT_NE(text.find(".5"), std::string::npos) << text;
  auto back = ap::decodePersistedSession(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  for (const char* bad : {R"({"version":2,"baseUrl":"u","sessionToken":"t"})", R"({"version":1,"baseUrl":"u"})",
                          R"({"version":1,"sessionToken":"t"})"}) {
    auto r = ap::decodePersistedSession(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is(r.error(), ap::ErrPersistedSessionInvalid)) << bad;
  }
  EXPECT_FALSE(ap::decodePersistedSession("not json"));
}

TEST_F(SavedLoginTest, RestoreAtStartUpStartsOnlyTheMarkedSlots) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login(true).ErrorCode, "");
  ASSERT_EQ(app->SaveSlotSettings(0, slotInput(tcp.port(), "tcp_only", "fixed", 0, true, "auto")).ErrorCode, "");
  ASSERT_EQ(app->SaveSlotSettings(1, slotInput(tcp.port(), "tcp_only", "random", -1, false, "manual")).ErrorCode, "");
  quit();

  // The test plays the relay itself, so it needs control back while the restore is still running,
  // to accept the publication.
  startApp(/*waitRestore=*/false);
  std::int64_t asked = 0;
  auto conn = acceptPublication(0, &asked);
  ASSERT_TRUE(conn);
  EXPECT_EQ(asked, 20001);
  ASSERT_TRUE(waitState([](const DesktopState& s) { return s.Slots[0].Published; }));
  DesktopState st = app->GetDesktopState();
  EXPECT_TRUE(st.Account.LoggedIn);
  EXPECT_TRUE(st.Account.RememberLogin);
  EXPECT_EQ(st.Account.DisplayName, "Player");
  EXPECT_EQ(st.Slots[1].Name, "manual");
  EXPECT_FALSE(st.Slots[1].Connecting);
  EXPECT_TRUE(hasLog("保存済みログインで復帰しました。"));
  // Slot 0's connection has been taken already, so another one within 200 ms could only come from
  // the slot not marked for auto-start.
  EXPECT_FALSE(relay.accept(200ms));
  // The restored login refreshes its subscription like a form login.
  const int n = subscriptionCount();
  timers->advance(10s);
  EXPECT_EQ(subscriptionCount(), n + 1);
  quit();

  // Without an active subscription nothing starts.
  auto inactive = activeSubscription({20001, 20002}, 2);
  // The saved login and slot 0's auto-start mark are unchanged; the status alone differs, so
  // sign-in works and publishing is withheld.
  inactive.Status = "inactive";
  setSubscription(inactive);
  startApp();
  EXPECT_TRUE(app->GetDesktopState().Account.LoggedIn);
  EXPECT_FALSE(relay.accept(200ms));
}

// The terminal commands' App: it signs in from the saved login and shows the
// remembered slots, but publishes nothing, and says when the restore ended.
TEST_F(SavedLoginTest, RestoreWithoutAutoPublishSignsInButStartsNothing) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login(true).ErrorCode, "");
  ASSERT_EQ(app->SaveSlotSettings(0, slotInput(tcp.port(), "tcp_only", "fixed", 0, true, "auto")).ErrorCode, "");
  quit();

  autoPublish = false;
  startApp(/*waitRestore=*/false);
  ASSERT_TRUE(app->waitForSavedLoginRestore(std::chrono::seconds(30)));
  DesktopState st = app->GetDesktopState();
  EXPECT_TRUE(st.Account.LoggedIn);
  EXPECT_EQ(st.Slots[0].Name, "auto");
  EXPECT_TRUE(st.Slots[0].AutoStart);
  EXPECT_FALSE(st.Slots[0].Connecting);
  EXPECT_FALSE(relay.accept(200ms));
  quit();

  // Nothing saved: the restore ends at once, signed out.
  ASSERT_TRUE(ap::deletePersistedSession());
  // Only the login was deleted, not the settings. The wait has to return true here as well, not
  // run into its 30 s limit.
  startApp(/*waitRestore=*/false);
  ASSERT_TRUE(app->waitForSavedLoginRestore(std::chrono::seconds(30)));
  EXPECT_FALSE(app->GetDesktopState().Account.LoggedIn);
}

TEST_F(SavedLoginTest, AnExpiredSessionSignsOutAndDeletesTheFile) {
  startApp();
  ASSERT_EQ(login(true).ErrorCode, "");
  quit();
  {
    std::lock_guard<std::mutex> g(m_);
    meStatus = 401;
    meAnswer = R"({"error":{"code":"unauthorized","message":"expired"}})";
  }
  startApp();
  DesktopState st = app->GetDesktopState();
  EXPECT_FALSE(st.Account.LoggedIn);
  // A 401 is a final answer: the file goes at once, unlike the 503 in the next test, which leaves
  // it in place.
  EXPECT_FALSE(fs::exists(sessionFile()));
  EXPECT_EQ(st.Logs.front().Message, "保存済みログインの有効期限が切れました。もう一度ログインしてください。");
}

TEST_F(SavedLoginTest, AnUnreachableServiceIsRetriedThenGivenUp) {
  startApp();
  ASSERT_EQ(login(true).ErrorCode, "");
  quit();
  account.route("GET /api/auth/csrf", ScriptedResponse::json(503, ""));
  startApp(/*waitRestore=*/false);
  // Nine waits between ten tries: 3 + 5 + 10 + 20 + 30 + 4 × 60 = 308 s of fake time. Each delay
  // must be pending before the clock is advanced, or the step would pass before the App had set
  // its timer and the next wait would find nothing to fire.
  for (int delay : {3, 5, 10, 20, 30, 60, 60, 60, 60}) {
    ASSERT_TRUE(timers->waitPendingDelay(std::chrono::seconds(delay))) << delay;
    timers->advance(std::chrono::seconds(delay));
  }
  // After the tenth failure no wait is left; the tasks must be idle before the log is read, or the
  // last line might still be missing.
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
  auto lines = logLines();
  const std::string connecting =
      "Quorvelアカウントに接続できません。通信状態を確認しています。つながりしだい、保存済みログインで復帰します。";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), connecting), 1);
  EXPECT_EQ(lines.back(), "保存済みログインで復帰できませんでした。通信状態を確認して、もう一度ログインしてください。");
  EXPECT_TRUE(fs::exists(sessionFile()));
  size_t csrfCalls = 0;
  for (const auto& r : account.requests()) csrfCalls += r.path == "/api/auth/csrf";
  EXPECT_GE(csrfCalls, 10u);
}

TEST_F(SavedLoginTest, ASignInDuringTheRetryWaitEndsTheRestore) {
  startApp();
  ASSERT_EQ(login(true).ErrorCode, "");
  quit();
  account.route("GET /api/auth/csrf", ScriptedResponse::json(503, ""));
  startApp(/*waitRestore=*/false);
  // The pending 3 s delay shows that the first try has failed and the restore is waiting, so the
  // login below falls into that gap.
  ASSERT_TRUE(timers->waitPendingDelay(3s));
  account.route("GET /api/auth/csrf", ScriptedResponse::json(200, R"({"csrfToken":"c"})"));
  ASSERT_EQ(login(true).ErrorCode, "");
  // Taken after the login has written its own lines. If the woken retry logged a success or a
  // failure, the version would move.
  const auto v = app->GetDesktopState().LogVersion;
  timers->advance(3s);
  ASSERT_TRUE(AppTestAccess(*app).waitTasksIdle());
  EXPECT_EQ(app->GetDesktopState().LogVersion, v);
}

TEST_F(SavedLoginTest, CorruptedOrForeignFilesAreLeftAloneWithTheSettings) {
  startApp();
  ASSERT_EQ(login(true).ErrorCode, "");
  ASSERT_EQ(app->SaveSlotName(0, "ロビー").ErrorCode, "");
  quit();
  const std::string settings = quorvel::testing::readText(dataDir() / "settings.json");

  auto sealedJSON = [](const std::string& json) {
    auto b = securestore::Protect(json);
    EXPECT_TRUE(b);
    return std::string(b->begin(), b->end());
  };
  // Fails at three depths in turn: the seal does not open, the record has version 2, the opened
  // text is not JSON.
  for (const std::string& content :
       {std::string("garbage that no key opens"), sealedJSON(R"({"version":2,"baseUrl":"x","sessionToken":"t"})"),
        sealedJSON("{not json")}) {
    quorvel::testing::writeText(sessionFile(), content);
    startApp();
    EXPECT_FALSE(app->GetDesktopState().Account.LoggedIn);
    EXPECT_TRUE(app->GetDesktopState().Logs.empty());
    EXPECT_EQ(quorvel::testing::readText(sessionFile()), content);
    quit();
    // The signed-out App must not write its default slots over the remembered name.
    EXPECT_EQ(quorvel::testing::readText(dataDir() / "settings.json"), settings);
  }
  // An unusable base URL: the file goes.
  quorvel::testing::writeText(sessionFile(),
                              sealedJSON(R"({"version":1,"baseUrl":"::not a url::","sessionToken":"t"})"));
  // This record decodes, since version, base URL and token are present. It fails only when the URL
  // is used, and then the file is deleted instead of left alone.
  startApp();
  EXPECT_FALSE(fs::exists(sessionFile()));
  EXPECT_FALSE(app->GetDesktopState().Account.LoggedIn);
}

TEST_F(SavedLoginTest, ARejectedSessionIsRepairedFromTheSavedLogin) {
  EchoTCPServer tcp;
  startApp();
  ASSERT_EQ(login(true).ErrorCode, "");
  AppTestAccess access(*app);
  {
    std::lock_guard<std::mutex> g(m_);
    acceptedCookie = "sess-1";
  }
  // The client lost its session; the saved one still works.
  ASSERT_TRUE(access.accountClient()->RestoreSessionToken("stale"));
  // The first request goes out with the stale cookie; after the refusal the saved session is put
  // into the client and the request is repeated once. Hence the two cookies below, in that order.
  auto token = access.session().resolveRelayToken(Context::background(), access.accountClient(), true);
  ASSERT_TRUE(token) << token.error().text();
  {
    std::lock_guard<std::mutex> g(m_);
    ASSERT_EQ(tokenCookies.size(), 2u);
    EXPECT_EQ(tokenCookies[0], "quorvel_session=stale");
    EXPECT_EQ(tokenCookies[1], "quorvel_session=sess-1");
  }

  // A saved login of another account is not used.
  ASSERT_TRUE(ap::savePersistedSession({1, account.baseURL(), "OTHER@example.com", "sess-1", {}}));
  ASSERT_TRUE(access.accountClient()->RestoreSessionToken("stale"));
  // sess-1 would still be accepted, so the refusal can only come from the differing e-mail.
  auto other = access.session().resolveFreshRelayToken(Context::background(), access.accountClient(), true);
  ASSERT_FALSE(other);
  EXPECT_EQ(clientcore::asError(other.error())->Code, "login_required");
  EXPECT_TRUE(access.relayToken().token.empty());
  // The same e-mail in other letter case is the same account.
  ASSERT_TRUE(ap::savePersistedSession({1, account.baseURL(), "PLAYER@Example.com", "sess-1", {}}));
  EXPECT_TRUE(access.session().resolveFreshRelayToken(Context::background(), access.accountClient(), true));

  // Without remember-login there is nothing to repair from.
  ASSERT_EQ(login(false).ErrorCode, "");
  // The login without remember has deleted the sealed file, so the stale session has nothing to be
  // replaced with.
  ASSERT_TRUE(access.accountClient()->RestoreSessionToken("stale"));
  auto none = access.session().resolveFreshRelayToken(Context::background(), access.accountClient(), true);
  ASSERT_FALSE(none);
  EXPECT_EQ(clientcore::asError(none.error())->Message, "ログイン状態を確認できません。もう一度ログインしてください。");
}

}  // namespace
}  // namespace quorvel::app
