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
  EXPECT_EQ(*st, toJSON(app->GetDesktopState()));

  auto saved = callBound(*app, "SaveSlotName", R"([0, "ロビー"])");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(json::parse(*saved)["state"]["slots"][0]["name"], "ロビー");

  auto settings = callBound(*app, "SaveSlotSettings",
                            R"([0, {"name":"x","localPort":25565,"mode":"tcp_only","portKind":"random"}])");
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(app->GetDesktopState().Slots[0].LocalPort, 25565);

  // A failing operation is still an answered call.
  auto bad = callBound(*app, "SaveSlotName", R"([7, "x"])");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(json::parse(*bad)["errorCode"].get<std::string>().empty());
}

TEST_F(BindingsTest, CallsThatCannotBeMadeFail) {
  auto app = makeApp();
  struct Case {
    const char* name;
    const char* args;
  };
  for (const Case& c : {Case{"NoSuchOperation", "[]"}, Case{"GetDesktopState", "{"},
                        Case{"GetDesktopState", R"({"a":1})"}, Case{"SaveSlotName", R"(["0", "x"])"},
                        Case{"SaveSlotName", R"([0, 5])"}, Case{"SaveSlotName", "[]"},
                        Case{"SaveSlotSettings", R"([0, {"localPort":"x"}])"}}) {
    EXPECT_FALSE(callBound(*app, c.name, c.args)) << c.name << " " << c.args;
  }
  EXPECT_EQ(boundOperationNames().size(), 11u);
}

}  // namespace
}  // namespace quorvel::app
