/*
 * Pins the exact JSON text exchanged with the page. The first tests turn state and result records
 * into text and compare every byte, so key order, omitted fields and null against an empty list
 * all count. The last test goes the other way and reads a slot input, checking what is ignored,
 * defaulted or refused. Adding, renaming or moving a field means changing the expected strings
 * here.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/state.h"
#include "app_test_support.h"

namespace quorvel::app {
namespace {

class StateJSONTest : public AppTestBase {};

// The app is built but not started, so this is the state before startup has run. Empty account
// texts such as accountId are left out, while false flags and zero counters are written.
TEST_F(StateJSONTest, NewAppStateIsPinned) {
  auto app = makeApp();
  EXPECT_EQ(toJSON(app->GetDesktopState()),
            R"({"appName":"Quorvel Port Relay","appVersion":"1.0.2",)"
            R"("account":{"loggedIn":false,"rememberLogin":true,"freePlan":false},)"
            R"("publicHost":"relay.quorvel.example","planName":"未ログイン","fixedPorts":[10000,10001,10002],)"
            R"("connectionState":"idle","slots":[{"name":"公開設定1","localPort":0,"mode":"tcp_udp",)"
            R"("autoStart":false,"portKind":"fixed","portIndex":0,"published":false,"connecting":false,)"
            R"("randomPort":0,"publicAddress":"relay.quorvel.example:?????","canCopy":false,"bytesSent":0,)"
            R"("bytesReceived":0,"udpSent":0,"udpReceived":0,"udpDropped":0,"udpDroppedBytes":0}],)"
            R"("logs":null,"logVersion":0})");
  // Building the app and reading its state must not send an event.
  EXPECT_EQ(sink_->count(), 0u);
}

// Fills every account field first, so each key shows up once in its place; the records after it
// show which keys disappear when empty.
TEST(StateRecordsJSONTest, KeyOrderAndOmittedFields) {
  AccountState full{
      true,   false, "id", "e@x", "名前", "active", "why", "relay_free", "Free", true, "2030-01-01T00:00:00Z",
      "code", "msg"};
  EXPECT_EQ(toJSON(full),
            R"({"loggedIn":true,"rememberLogin":false,"accountId":"id","email":"e@x","displayName":"名前",)"
            R"("relayStatus":"active","relayReason":"why","planKey":"relay_free","planName":"Free","freePlan":true,)"
            R"("effectiveUntil":"2030-01-01T00:00:00Z","lastErrorCode":"code","lastErrorMessage":"msg"})");

  DesktopState st;
  st.Logs = {{"12:00:01", "b"}, {"12:00:00", "a"}};
  // The largest unsigned 64-bit value has to come out with all its digits; a signed or
  // floating-point conversion would change it.
  st.LogVersion = 18446744073709551615ull;
  EXPECT_EQ(toJSON(st),
            R"({"appName":"","appVersion":"","account":{"loggedIn":false,"rememberLogin":false,"freePlan":false},)"
            R"("publicHost":"","planName":"","fixedPorts":[],"connectionState":"","slots":[],)"
            R"("logs":[{"time":"12:00:01","message":"b"},{"time":"12:00:00","message":"a"}],)"
            R"("logVersion":18446744073709551615})");

  // Without entries, logs is null, while fixedPorts and slots are empty lists. A reader has to
  // handle both forms.
  const std::string emptyState =
      R"({"appName":"","appVersion":"","account":{"loggedIn":false,"rememberLogin":false,"freePlan":false},)"
      R"("publicHost":"","planName":"","fixedPorts":[],"connectionState":"","slots":[],"logs":null,"logVersion":0})";
  EXPECT_EQ(toJSON(DesktopStateResult{}), R"({"state":)" + emptyState + "}");
  EXPECT_EQ(toJSON(SlotActionResult{}), R"({"state":)" + emptyState + "}");
  // The code and the message are left out independently, so an error without a message still
  // carries its code.
  EXPECT_EQ(toJSON(SlotActionResult{{}, "bad_local_port", ""}),
            R"({"state":)" + emptyState + R"(,"errorCode":"bad_local_port"})");
  EXPECT_EQ(toJSON(SlotActionResult{{}, "c", "m"}),
            R"({"state":)" + emptyState + R"(,"errorCode":"c","errorMessage":"m"})");
  EXPECT_EQ(toJSON(LogFolderActionResult{}), "{}");
  EXPECT_EQ(toJSON(LogFolderActionResult{"/p", "", ""}), R"({"path":"/p"})");
  EXPECT_EQ(toJSON(LogFolderActionResult{"", "log_folder_unavailable", "x"}),
            R"({"errorCode":"log_folder_unavailable","errorMessage":"x"})");
  EXPECT_EQ(toJSON(SlotInput{"n", 1, "tcp_only", true, "random", -1}),
            R"({"name":"n","localPort":1,"mode":"tcp_only","autoStart":true,"portKind":"random","portIndex":-1})");
  // The byte FF is not valid UTF-8. It is replaced by U+FFFD, bytes EF BF BD, so the output stays
  // valid text.
  EXPECT_EQ(toJSON(LogEntry{"01:02:03", "bad \xff"}), "{\"time\":\"01:02:03\",\"message\":\"bad \xEF\xBF\xBD\"}");
}

// Reading checks types, not meaning. The unknown key x is ignored, and the angle brackets in the
// name stay as they are.
TEST(StateRecordsJSONTest, SlotInputFromThePage) {
  auto in = slotInputFromJSON(
      R"({"name":"<s>","localPort":25565,"mode":"tcp_udp","autoStart":true,"portKind":"fixed","portIndex":2,"x":1})");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(*in, (SlotInput{"<s>", 25565, "tcp_udp", true, "fixed", 2}));
  // Missing keys keep the defaults of SlotInput and are no error.
  EXPECT_EQ(*slotInputFromJSON("{}"), SlotInput{});
  // This port is too large even for 32 bits but is read without loss; refusing ports above 65535
  // is left to SaveSlotSettings.
  EXPECT_EQ(slotInputFromJSON(R"({"localPort":99999999999})")->LocalPort, 99999999999);
  // Wrong types are refused instead of converted, and so are the fraction 1.5 and a number above
  // the signed 64-bit limit.
  for (const char* bad : {"", "[]", R"({"name":1})", R"({"localPort":"1"})", R"({"localPort":1.5})",
                          R"({"autoStart":1})", R"({"portIndex":18446744073709551615})"}) {
    EXPECT_FALSE(slotInputFromJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvel::app
