/*
 * Holds the saved settings to one JSON format from both sides: structs are encoded and compared
 * byte for byte with literal text, and text is decoded and compared as whole structs. The decoder
 * is strict about the basic keys, lenient about the two player keys, and takes null as a value
 * that was not given. The last test covers a separate step on an in-memory slot list, which clears
 * local ports still at their old defaults. Each test builds its own values, so they can run in any
 * order.
 */
#include "app_persistence/settings_file.h"

#include <gtest/gtest.h>

#include "app_persistence/saved_login.h"

namespace quorvel::app_persistence {
namespace {

TEST(SettingsFileTest, EncodesTheExactFileFormat) {
  persistedSettings s;
  s.Version = 1;
  s.RememberLogin = true;
  // Both slots stop after six values, so the player settings keep their defaults and their keys
  // must be absent from the text.
  s.Slots.push_back({"公開設定1", 25565, "tcp_udp", false, "fixed", 0});
  s.Slots.push_back({"a<b>&c \"q\" \\ \n\t\x01", 7777, "udp_only", true, "random", -1});
  const std::string want =
      "{\n"
      "  \"version\": 1,\n"
      "  \"rememberLogin\": true,\n"
      "  \"slots\": [\n"
      "    {\n"
      "      \"name\": \"公開設定1\",\n"
      "      \"localPort\": 25565,\n"
      "      \"mode\": \"tcp_udp\",\n"
      "      \"autoStart\": false,\n"
      "      \"portKind\": \"fixed\",\n"
      "      \"portIndex\": 0\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ \\n\\t\\u0001\",\n"
      "      \"localPort\": 7777,\n"
      "      \"mode\": \"udp_only\",\n"
      "      \"autoStart\": true,\n"
      "      \"portKind\": \"random\",\n"
      "      \"portIndex\": -1\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(encodePersistedSettings(s), want);

  auto back = decodePersistedSettings(want);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(SettingsFileTest, PlayerSettingsFollowTheSixKeysOnlyWhenSet) {
  persistedSettings s;
  s.Version = 1;
  // The three slots show that each player key is written independently: "a" has both, "b" has
  // neither because "off" counts as unset, and "c" has a block list without a proxyProtocol key.
  s.Slots.push_back({"a", 1, "tcp_only", false, "random", -1, "v2", {"203.0.113.7", "2001:db8::/32"}});
  s.Slots.push_back({"b", 2, "udp_only", false, "random", -1, "off", {}});
  s.Slots.push_back({"c", 3, "udp_only", false, "random", -1, "", {"<x>"}});
  const std::string want =
      "{\n"
      "  \"version\": 1,\n"
      "  \"rememberLogin\": false,\n"
      "  \"slots\": [\n"
      "    {\n"
      "      \"name\": \"a\",\n"
      "      \"localPort\": 1,\n"
      "      \"mode\": \"tcp_only\",\n"
      "      \"autoStart\": false,\n"
      "      \"portKind\": \"random\",\n"
      "      \"portIndex\": -1,\n"
      "      \"proxyProtocol\": \"v2\",\n"
      "      \"blockList\": [\n"
      "        \"203.0.113.7\",\n"
      "        \"2001:db8::/32\"\n"
      "      ]\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"b\",\n"
      "      \"localPort\": 2,\n"
      "      \"mode\": \"udp_only\",\n"
      "      \"autoStart\": false,\n"
      "      \"portKind\": \"random\",\n"
      "      \"portIndex\": -1\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"c\",\n"
      "      \"localPort\": 3,\n"
      "      \"mode\": \"udp_only\",\n"
      "      \"autoStart\": false,\n"
      "      \"portKind\": \"random\",\n"
      "      \"portIndex\": -1,\n"
      "      \"blockList\": [\n"
      "        \"\\u003cx\\u003e\"\n"
      "      ]\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(encodePersistedSettings(s), want);
  auto back = decodePersistedSettings(want);
  ASSERT_TRUE(back) << back.error().text();
  // The round trip loses the difference between "off" and empty, so the expected value is adjusted
  // before the structs are compared.
  s.Slots[1].ProxyProtocol = "";  // "off" is not written
  EXPECT_EQ(*back, s);
}

TEST(SettingsFileTest, PlayerSettingsOfTheWrongKindNeverFailTheFile) {
  struct Case {
    std::string slot;
    slotSettings want;
  };
  // Values that do not fit are kept as text instead of being dropped. The number 2 becomes the
  // string "2", and an unknown "v9" passes unchanged. List entries that are not strings move to
  // BadBlockEntries as their JSON text, and a bare string in place of the list lands there with
  // its quotes.
  const std::vector<Case> cases = {
      {R"({"name":"old"})", {"old"}},
      {R"({"proxyProtocol":null,"blockList":null})", {}},
      {R"({"proxyProtocol":"v9"})", {.ProxyProtocol = "v9"}},
      {R"({"proxyProtocol":2})", {.ProxyProtocol = "2"}},
      {R"({"blockList":["1.2.3.4",5,{"a":1},"x"]})",
       {.BlockList = {"1.2.3.4", "x"}, .BadBlockEntries = {"5", R"({"a":1})"}}},
      {R"({"blockList":"1.2.3.4"})", {.BadBlockEntries = {R"("1.2.3.4")"}}},
  };
  for (const auto& c : cases) {
    auto got = decodePersistedSettings(R"({"version":1,"slots":[)" + c.slot + "]}");
    ASSERT_TRUE(got) << c.slot << ": " << got.error().text();
    ASSERT_EQ(got->Slots.size(), 1u) << c.slot;
    EXPECT_EQ(got->Slots[0], c.want) << c.slot;
  }
  // The six keys stay strict.
  EXPECT_FALSE(decodePersistedSettings(R"({"slots":[{"name":1,"blockList":[]}]})"));
}

// An empty list is written as null, not []. The decoder reads that null back as an empty list,
// which the "null slots" case below covers.
TEST(SettingsFileTest, EmptySlotListIsNull) {
  persistedSettings s;
  s.Version = 1;
  EXPECT_EQ(encodePersistedSettings(s), "{\n  \"version\": 1,\n  \"rememberLogin\": false,\n  \"slots\": null\n}");
}

TEST(SettingsFileTest, InvalidUTF8BecomesReplacementCharacter) {
  persistedSettings s;
  s.Slots.push_back(
      {"x\xff"
       "y\xe3\x81",
       0, "", false, "", 0});
  // Replacement goes byte by byte: \xff gives one U+FFFD and the cut-off sequence \xe3\x81 gives
  // two, so the five-byte name becomes eleven bytes.
  std::string out = encodePersistedSettings(s);
  EXPECT_NE(out.find("\"name\": \"x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << out;
  EXPECT_TRUE(decodePersistedSettings(out));
}

TEST(SettingsFileTest, DecodeAcceptsAnyJSONWithTheseKeys) {
  struct Case {
    const char* name;
    const char* text;
    persistedSettings want;
  };
  // A null inside the slots array still yields a slot with default values, so the slots after it
  // keep their positions. Version 2 is accepted as well: decoding does not refuse a file for that
  // number.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"null document", "null", {}},
      {"null slots", R"({"version":1,"rememberLogin":true,"slots":null})", {1, true, {}}},
      {"other keys ignored, missing ones zero",
       R"({"version":1,"extra":[1,2],"slots":[{"name":"n","other":true},null]})",
       {1, false, {{"n", 0, "", false, "", 0}, {}}}},
      {"nulls keep zero values", R"({"version":null,"slots":[{"localPort":null,"mode":null}]})", {0, false, {{}}}},
      {"compact form",
       R"({"version":2,"rememberLogin":false,"slots":[{"name":"s","localPort":1,"mode":"tcp_only","autoStart":true,"portKind":"fixed","portIndex":2}]})",
       {2, false, {{"s", 1, "tcp_only", true, "fixed", 2}}}},
  };
  for (const auto& c : cases) {
    auto got = decodePersistedSettings(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SettingsFileTest, DecodeRejectsWrongKinds) {
  // One wrong value in one slot fails the whole document. Numbers must be plain integers, so 1e2
  // is refused although it equals 100, and 18446744073709551615 does not fit a signed 64-bit
  // integer.
  const char* cases[] = {
      "",
      "{",
      "[1]",
      "\"text\"",
      R"({"version":"1"})",
      R"({"version":1.5})",
      R"({"version":1e2})",
      R"({"version":18446744073709551615})",
      R"({"rememberLogin":1})",
      R"({"slots":{}})",
      R"({"slots":[1]})",
      R"({"slots":[{"name":5}]})",
      R"({"slots":[{"localPort":"25565"}]})",
      R"({"slots":[{"autoStart":"true"}]})",
      R"({"slots":[{"portIndex":false}]})",
  };
  for (const char* text : cases) EXPECT_FALSE(decodePersistedSettings(text)) << text;
}

// Saved files are outside input too: nesting deeper than they ever hold is
// refused before it is parsed.
TEST(SettingsFileTest, DeeplyNestedFilesAreRefused) {
  // The brackets balance, so the text is well-formed JSON and depth is the only reason to refuse
  // it. The exact error texts prove that the depth check answered, not some later complaint about
  // the kind of value.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto settings = decodePersistedSettings(R"({"slots":)" + deep + "}");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text(), "decode settings: nested deeper than 64 levels");
  auto session = decodePersistedSession(R"({"version":1,"x":)" + deep + "}");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "decode persisted session: nested deeper than 64 levels");
}

TEST(SettingsFileTest, ClearsOnlyUntouchedLegacyDefaultPorts) {
  struct Case {
    const char* name;
    // Zero-based, whereas the number in a default name starts at one: index 8 goes with 公開設定9.
    size_t index;
    slotSettings slot;
    std::int64_t wantPort;
  };
  // A port becomes 0 only if every other field also matches the default of that position. The
  // second slot's default is 7777 with "random" and -1; the other positions tried use 25565 with
  // "fixed" and their own index. One differing field is enough to keep the port.
  const Case cases[] = {
      {"first slot as created", 0, {"公開設定1", 25565, "tcp_udp", false, "fixed", 0}, 0},
      {"second slot as created", 1, {"公開設定2", 7777, "tcp_udp", false, "random", -1}, 0},
      {"third slot as created", 2, {"公開設定3", 25565, "tcp_udp", false, "fixed", 2}, 0},
      {"ninth slot as created", 8, {"公開設定9", 25565, "tcp_udp", false, "fixed", 8}, 0},
      {"second slot, port changed", 1, {"公開設定2", 7778, "tcp_udp", false, "random", -1}, 7778},
      {"second slot with the other default", 1, {"公開設定2", 25565, "tcp_udp", false, "fixed", 1}, 25565},
      {"renamed", 0, {"サーバー", 25565, "tcp_udp", false, "fixed", 0}, 25565},
      {"name of another position", 0, {"公開設定2", 25565, "tcp_udp", false, "fixed", 0}, 25565},
      {"mode changed", 0, {"公開設定1", 25565, "tcp_only", false, "fixed", 0}, 25565},
      {"auto start on", 0, {"公開設定1", 25565, "tcp_udp", true, "fixed", 0}, 25565},
      {"other fixed choice", 0, {"公開設定1", 25565, "tcp_udp", false, "fixed", 1}, 25565},
      {"random instead of fixed", 0, {"公開設定1", 25565, "tcp_udp", false, "random", -1}, 25565},
      {"random with index 0", 1, {"公開設定2", 7777, "tcp_udp", false, "random", 0}, 7777},
  };
  for (const auto& c : cases) {
    // Default slots fill the places before the tested one, because the result depends on position.
    // For index 8 the list holds nine slots.
    std::vector<slotSettings> list(c.index + 1);
    list[c.index] = c.slot;
    auto out = migrateImplicitDefaultLocalPorts(list);
    ASSERT_EQ(out.size(), list.size());
    EXPECT_EQ(out[c.index].LocalPort, c.wantPort) << c.name;
    EXPECT_EQ(list[c.index].LocalPort, c.slot.LocalPort) << c.name << ": the input list changed";
    // Putting the old port back into a copy lets one comparison of the whole slot catch a change
    // to any other field.
    slotSettings rest = out[c.index];
    rest.LocalPort = c.slot.LocalPort;
    EXPECT_EQ(rest, c.slot) << c.name << ": more than the port changed";
  }
}

}  // namespace
}  // namespace quorvel::app_persistence
