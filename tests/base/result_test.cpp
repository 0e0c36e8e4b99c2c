/*
 * Checks the error value type and the coded client error built on it. Causes form a chain:
 * wrapping joins the texts, sentinels are matched by identity and typed payloads are looked up by
 * type at any depth. The coded client error is tested through that same chain, so its code and
 * message must come back intact after two wraps.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include "clientcore/error.h"

namespace quorvel {
namespace {

// Matching is by identity, so the tests must share this one value; a second New with equal text
// would not match it.
const Err ErrSentinel = Err::New("sentinel happened");

struct CodeInfo {
  int code;
};

TEST(ErrTest, WrappedTextsComposeLikePercentW) {
  Err inner = Err::New("dial tcp: refused");
  Err mid = Err::Wrap("connect relay daemon", inner);
  Err outer = Err::Wrap("start", mid);
  EXPECT_EQ(mid.text(), "connect relay daemon: dial tcp: refused");
  EXPECT_EQ(outer.text(), "start: connect relay daemon: dial tcp: refused");
  ASSERT_TRUE(outer.cause());
  EXPECT_EQ(outer.cause()->text(), mid.text());
  EXPECT_FALSE(inner.cause());
  // Wrap appends the cause's text itself, while WithCause takes its text as given. The link is
  // kept either way, so is() still finds inner.
  Err custom = Err::WithCause("relay closed (" + inner.text() + ")", inner);
  EXPECT_EQ(custom.text(), "relay closed (dial tcp: refused)");
  EXPECT_TRUE(is(custom, inner));
}

TEST(ErrTest, SentinelsAreFoundByIdentityNotText) {
  Err twoDeep = Err::Wrap("outer", Err::Wrap("middle", ErrSentinel));
  EXPECT_TRUE(is(twoDeep, ErrSentinel));
  EXPECT_TRUE(is(ErrSentinel, ErrSentinel));
  // Same text, different value: not the sentinel.
  Err lookalike = Err::New("sentinel happened");
  EXPECT_FALSE(is(lookalike, ErrSentinel));
  EXPECT_FALSE(is(Err::Wrap("outer", lookalike), ErrSentinel));
  // A copy is the same value.
  Err copy = ErrSentinel;
  EXPECT_TRUE(is(copy, ErrSentinel));
}

TEST(ErrTest, PayloadsAreFoundAnywhereInTheChain) {
  Err base = Err::WithPayload("coded", CodeInfo{7});
  Err twoDeep = Err::Wrap("a", Err::Wrap("b", base));
  auto info = as<CodeInfo>(twoDeep);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 7);
  EXPECT_FALSE(as<std::string>(twoDeep));
  EXPECT_FALSE(as<CodeInfo>(Err::New("plain")));
  // The nearest payload wins.
  Err shadow = Err::WithCause("outer coded", base);
  // shadow has a text but no payload of its own, so the lookup passes over it and reaches the 7 in
  // base.
  EXPECT_EQ(as<CodeInfo>(shadow)->code, 7);
}

TEST(ClientErrorTest, TextRule) {
  struct Case {
    clientcore::Error err;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {{"relay_failed", "boom"}, "relay_failed: boom"},
           {{"", "only message"}, "only message"},
           {{"only_code", ""}, "only_code"},
           {{"", ""}, ""},
       }) {
    // The colon appears when both parts are filled; a lone part stands by itself.
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(clientcore::toErr(c.err).text(), c.text);
  }
  EXPECT_EQ(clientcore::errorText(nullptr), "");
}

TEST(ClientErrorTest, CodedErrorFoundTwoLevelsDeep) {
  Err coded = clientcore::makeError("config_load_failed", "Client設定を読み込めませんでした。");
  Err wrapped = Err::Wrap("start slot", Err::Wrap("load", coded));
  EXPECT_EQ(wrapped.text(), "start slot: load: config_load_failed: Client設定を読み込めませんでした。");
  auto rec = clientcore::asError(wrapped);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Code, "config_load_failed");
  EXPECT_EQ(rec->Message, "Client設定を読み込めませんでした。");
  EXPECT_FALSE(clientcore::asError(Err::New("plain")));
}

}  // namespace
}  // namespace quorvel
