/*
 * Drives App through callBound, which takes an operation name and a JSON text of arguments and
 * gives back either the operation's record as JSON or an error. The tests keep two kinds of
 * failure apart: a call that can't be made yields the error, while an operation that refuses its
 * input still yields a record with its errorCode set. The JSON conversions for login input, slot
 * input and security state are also called directly, to pin their exact text and what they reject.
 */
#include "app/bindings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_test_support.h"

namespace quorvel::app {
namespace {

using nlohmann::json;

class BindingsTest : public AppTestBase {};

TEST_F(BindingsTest, CallsReachTheOperationAndAnswerWithItsRecord) {
  auto app = makeApp();
  auto st = callBound(*app, "GetDesktopState", "[]");
  ASSERT_TRUE(st) << st.error().text();
  // Compares whole JSON texts, so nothing may change the app's state between the bound call and
  // this direct read.
  EXPECT_EQ(*st, toJSON(app->GetDesktopState()));

  auto saved = callBound(*app, "SaveSlotName", R"([0, "ロビー"])");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(json::parse(*saved)["state"]["slots"][0]["name"], "ロビー");

  auto settings = callBound(*app, "SaveSlotSettings",
                            R"([0, {"name":"x","localPort":25565,"mode":"tcp_only","portKind":"random"}])");
  ASSERT_TRUE(settings) << settings.error().text();
  // Read from the app itself rather than from the answer, so the saved port must have reached the
  // app's state.
  EXPECT_EQ(app->GetDesktopState().Slots[0].LocalPort, 25565);

  // A failing operation is still an answered call.
  auto bad = callBound(*app, "SaveSlotName", R"([7, "x"])");
  // Slot index 7 is refused by the operation, not by the dispatch, so the call succeeds and the
  // refusal is in the record.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(json::parse(*bad)["errorCode"].get<std::string>().empty());
}

TEST_F(BindingsTest, EveryOperationIsDispatched) {
  auto app = makeApp();
  // Each name reaches its operation: the answer has that operation's shape.
  struct Case {
    const char* name;
    const char* args;
    const char* key;  // a key every answer of this operation carries
  };
  // Only the key's presence is checked, so a row passes whether its operation succeeds or reports
  // an error. The rows share one app and run in order. ClearLogs passes null to show that an
  // operation without arguments accepts it in place of an empty array.
  for (const Case& c :
       {Case{"GetDesktopState", "[]", "slots"}, Case{"ClearLogs", "null", "state"},
        Case{"GetLoginSecurityState", "[]", "recaptcha"},
        Case{"LoginAccount", R"([{"email":" ","password":"pw","rememberLogin":false}])", "state"},
        Case{"LogoutAccount", "[]", "state"}, Case{"RefreshAccountSubscription", "[]", "state"},
        Case{"SaveSlotName", R"([0, "a"])", "state"},
        Case{"SaveSlotSettings", R"([0, {"localPort":1,"mode":"tcp_only","portKind":"random"}])", "state"},
        Case{"StartSlot", R"([5, {}])", "errorCode"}, Case{"StopSlot", "[0]", "state"},
        Case{"OpenLogFolder", "[]", "path"}, Case{"BlockAddress", R"([0, "203.0.113.7"])", "state"},
        Case{"UnblockAddress", R"([0, "203.0.113.7"])", "state"}, Case{"CheckReachability", "[0]", "errorCode"}}) {
    auto r = callBound(*app, c.name, c.args);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    json j = json::parse(*r);
    EXPECT_TRUE(j.contains(c.key)) << c.name << ": " << *r;
  }
  // Matches the 14 rows above; a new operation needs a row here and a new count in both tests that
  // check it.
  EXPECT_EQ(boundOperationNames().size(), 14u);
}

TEST_F(BindingsTest, LoginInputJSON) {
  // The unknown key "x" is ignored, and the spaces around the password must survive decoding.
  auto in = accountLoginInputFromJSON(R"({"email":"a@b","password":" p ","rememberLogin":true,"x":1})");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(*in, (AccountLoginInput{"a@b", " p ", true, ""}));
  // An empty RecaptchaToken is left out of the text, so the token is set next to cover the round
  // trip with it present.
  EXPECT_EQ(toJSON(*in), R"({"email":"a@b","password":" p ","rememberLogin":true})");
  in->RecaptchaToken = "r";
  auto back = accountLoginInputFromJSON(toJSON(*in));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *in);
  for (const char* bad : {R"({"email":1})", R"({"rememberLogin":"yes"})", "[1]", "{"}) {
    EXPECT_FALSE(accountLoginInputFromJSON(bad)) << bad;
  }
  // While disabled, siteKey and mode are omitted altogether rather than written as empty strings.
  EXPECT_EQ(toJSON(LoginSecurityState{}), R"({"recaptcha":{"enabled":false}})");
  EXPECT_EQ(toJSON(LoginSecurityState{{true, "k", "checkbox"}}),
            R"({"recaptcha":{"enabled":true,"siteKey":"k","mode":"checkbox"}})");
}

// The page's text nested deeper than any input needs is refused before it
// is parsed; writing an argument back out would otherwise recurse per level.
TEST_F(BindingsTest, DeeplyNestedInputIsRefused) {
  auto app = makeApp();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The slot index 0 is valid, so the nesting of the second argument is the only reason to refuse
  // the call.
  auto call = callBound(*app, "StartSlot", "[0, " + deep + "]");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().text(), "StartSlot: arguments nested deeper than 64 levels");
  // The decoders can be called without callBound, so each applies the depth limit itself and names
  // itself in the message.
  auto slot = slotInputFromJSON(R"({"name":)" + deep + "}");
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().text(), "decode slot input: nested deeper than 64 levels");
  auto login = accountLoginInputFromJSON(R"({"email":)" + deep + "}");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(), "decode login input: nested deeper than 64 levels");
}

TEST_F(BindingsTest, CallsThatCannotBeMadeFail) {
  auto app = makeApp();
  struct Case {
    const char* name;
    const char* args;
  };
  // Values are not coerced: "0" is no slot index, null does not become 0, and 1.5 is not rounded.
  // Missing arguments, broken JSON and an object in place of the argument array fail as well.
  for (const Case& c : {Case{"NoSuchOperation", "[]"},
                        Case{"GetDesktopState", "{"},
                        Case{"GetDesktopState", R"({"a":1})"},
                        Case{"SaveSlotName", R"(["0", "x"])"},
                        Case{"SaveSlotName", R"([0, 5])"},
                        Case{"SaveSlotName", "[]"},
                        Case{"SaveSlotSettings", R"([0, {"localPort":"x"}])"},
                        Case{"LoginAccount", R"([{"password":5}])"},
                        Case{"LoginAccount", "[7]"},
                        Case{"StartSlot", R"([0, {"mode":1}])"},
                        Case{"StartSlot", R"([null, {}])"},
                        Case{"StopSlot", R"(["1"])"},
                        Case{"StopSlot", "[]"},
                        Case{"BlockAddress", R"(["0", "1.2.3.4"])"},
                        Case{"BlockAddress", "[0]"},
                        Case{"BlockAddress", R"([0, null])"},
                        Case{"UnblockAddress", R"([0, 7])"},
                        Case{"UnblockAddress", "[]"},
                        Case{"CheckReachability", "[]"},
                        Case{"CheckReachability", R"([1.5])"}}) {
    EXPECT_FALSE(callBound(*app, c.name, c.args)) << c.name << " " << c.args;
  }
  EXPECT_EQ(boundOperationNames().size(), 14u);
}

}  // namespace
}  // namespace quorvel::app
