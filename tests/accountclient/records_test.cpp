/*
 * Checks how account records are turned from JSON into structs and back, and how API errors become
 * text. Most decoding tests go through one helper that parses a literal, fills a
 * SubscriptionResponse and reports a failed decode. The cases separate missing or null values from
 * zero ones, and demand that a value of the wrong kind fails with the path of its field. The last
 * tests build errors directly, wrap them and look them up again.
 */
#include "accountclient/records.h"

#include <gtest/gtest.h>

#include "accountclient/api_error.h"

namespace quorvel::accountclient {
namespace {

using nlohmann::json;

SubscriptionResponse decodeSubscription(const char* text) {
  SubscriptionResponse out;
  auto st = fromJSON(json::parse(text), out);
  // EXPECT is used because the fatal ASSERT macros need a function returning void. After a failed
  // decode the caller still receives whatever was filled in. Malformed JSON does not get this far,
  // since json::parse throws.
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
  return out;
}

// The document also holds an "unknown" member, which decoding must skip, and a fixedPortCount
// without a value, which must stay empty while its unlimited flag is read.
TEST(Records, SubscriptionReadsEveryField) {
  auto s = decodeSubscription(R"({
    "service": {"key": "relay", "displayName": "Relay"},
    "status": "active", "reason": "promo", "plan": {"key": "pro", "displayName": "Pro"},
    "sourceType": "stripe", "effectiveUntil": "2030-01-01T00:00:00Z",
    "limits": {"bandwidth": {"value": 12.5, "unit": "Mbps", "unlimited": false},
               "relayCount": {"value": 3, "unlimited": false},
               "fixedPortCount": {"unlimited": true}},
    "fixedPorts": [{"label": "B", "port": 20001, "status": "active"},
                   {"label": "A", "port": 20000, "status": "active"}],
    "unknown": [1, 2, 3]})");
  EXPECT_EQ(s.Service.Key, "relay");
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(s.Reason, std::optional<std::string>("promo"));
  ASSERT_TRUE(s.Plan.has_value());
  EXPECT_EQ(s.Plan->DisplayName, "Pro");
  EXPECT_EQ(s.SourceType, std::optional<std::string>("stripe"));
  EXPECT_EQ(s.EffectiveUntil, std::optional<std::string>("2030-01-01T00:00:00Z"));
  EXPECT_EQ(s.Limits.Bandwidth.Value, std::optional<double>(12.5));
  EXPECT_EQ(s.Limits.Bandwidth.Unit, "Mbps");
  EXPECT_EQ(s.Limits.RelayCount.Value, std::optional<std::int64_t>(3));
  EXPECT_FALSE(s.Limits.FixedPortCount.Value.has_value());
  EXPECT_TRUE(s.Limits.FixedPortCount.Unlimited);
  ASSERT_EQ(s.FixedPorts.size(), 2u);
  // The service's order is kept: it is the order of the fixed-port choices.
  EXPECT_EQ(s.FixedPorts[0].Port, std::optional<std::int64_t>(20001));
  EXPECT_EQ(s.FixedPorts[1].Label, "A");
}

// Three documents describe the same fields: left out, set to null, and set to an empty or zero
// value. The first two must decode alike to empty optionals, while the third must give optionals
// that hold something, such as a port of 0.
TEST(Records, OptionalFieldsKeepAbsentAndNullApartFromZero) {
  auto absent = decodeSubscription(R"({"limits": {"relayCount": {}}, "fixedPorts": [{}]})");
  auto null = decodeSubscription(
      R"({"reason": null, "plan": null, "effectiveUntil": null, "limits": {"relayCount": {"value": null}},
          "fixedPorts": [{"port": null}]})");
  auto zero = decodeSubscription(
      R"({"reason": "", "plan": {}, "effectiveUntil": "", "limits": {"relayCount": {"value": 0}},
          "fixedPorts": [{"port": 0}]})");
  // A pointer list lets one set of checks run over both documents without copying the records.
  for (const auto* s : {&absent, &null}) {
    EXPECT_FALSE(s->Reason.has_value());
    EXPECT_FALSE(s->Plan.has_value());
    EXPECT_FALSE(s->EffectiveUntil.has_value());
    EXPECT_FALSE(s->Limits.RelayCount.Value.has_value());
    ASSERT_EQ(s->FixedPorts.size(), 1u);
    EXPECT_FALSE(s->FixedPorts[0].Port.has_value());
  }
  EXPECT_EQ(zero.Reason, std::optional<std::string>(""));
  // An empty plan object yields a present plan with default fields, which differs from having no
  // plan.
  EXPECT_EQ(zero.Plan, std::optional<PlanInfo>(PlanInfo{}));
  EXPECT_EQ(zero.EffectiveUntil, std::optional<std::string>(""));
  EXPECT_EQ(zero.Limits.RelayCount.Value, std::optional<std::int64_t>(0));
  EXPECT_EQ(zero.FixedPorts[0].Port, std::optional<std::int64_t>(0));
}

// Null is accepted in place of the whole document and in place of nested records, lists and plain
// texts. Each leaves the default value, so both results equal a fresh SubscriptionResponse.
TEST(Records, NullDocumentAndNullRecordsAreEmpty) {
  EXPECT_EQ(decodeSubscription("null"), SubscriptionResponse{});
  EXPECT_EQ(decodeSubscription(R"({"service": null, "limits": null, "fixedPorts": null, "status": null})"),
            SubscriptionResponse{});
}

// Nothing is converted between kinds. 1e3 is a whole number, but the JSON parser stores it as
// floating point, so an integer field refuses it just like 1.5. The port 18446744073709551615 is
// 2^64-1, which parses as unsigned but does not fit the signed 64-bit field. Errors in nested
// values name the full path, with an index for list items.
TEST(Records, WrongKindsFail) {
  struct Case {
    const char* body;
    const char* mentions;
  } cases[] = {
      {R"([])", "object"},
      {R"("text")", "object"},
      {R"({"status": 5})", "status"},
      {R"({"reason": false})", "reason"},
      {R"({"plan": "pro"})", "plan"},
      {R"({"limits": {"bandwidth": {"value": "10"}}})", "limits.bandwidth.value"},
      {R"({"limits": {"relayCount": {"value": 1.5}}})", "limits.relayCount.value"},
      {R"({"limits": {"relayCount": {"value": 1e3}}})", "limits.relayCount.value"},
      {R"({"limits": {"fixedPortCount": {"unlimited": "yes"}}})", "limits.fixedPortCount.unlimited"},
      {R"({"fixedPorts": {}})", "fixedPorts"},
      {R"({"fixedPorts": [{"port": "20000"}]})", "fixedPorts[0].port"},
      {R"({"fixedPorts": [{"port": 18446744073709551615}]})", "fixedPorts[0].port"},
  };
  for (const auto& c : cases) {
    SubscriptionResponse out;
    auto st = fromJSON(json::parse(c.body), out);
    ASSERT_FALSE(st.has_value()) << c.body;
    // A substring match leaves the rest of the wording free and pins just the field path.
    EXPECT_NE(st.error().text().find(c.mentions), std::string::npos) << c.body << " -> " << st.error().text();
  }
  ClientTokenResponse token;
  EXPECT_FALSE(fromJSON(json::parse(R"({"expiresInSeconds": "600"})"), token).has_value());
  // 600.0 is refused for the same reason as 1e3 above: it is held as floating point.
  EXPECT_FALSE(fromJSON(json::parse(R"({"expiresInSeconds": 600.0})"), token).has_value());
  LoginResponse login;
  EXPECT_FALSE(fromJSON(json::parse(R"({"user": {"emailVerified": "true"}})"), login).has_value());
}

// Comparing dumped text also fixes the key order. siteKey comes before mode, which a plain
// nlohmann::json, sorting its keys, would not produce.
TEST(Records, RecaptchaConfigLeavesOutEmptyTexts) {
  EXPECT_EQ(toJSON(RecaptchaConfig{}).dump(), R"({"enabled":false})");
  EXPECT_EQ(toJSON(RecaptchaConfig{true, "site", "checkbox"}).dump(),
            R"({"enabled":true,"siteKey":"site","mode":"checkbox"})");
}

// The record mixes values that are easily lost in writing: a present but empty EffectiveUntil, a
// bandwidth of 0.0, and a port with no value. Leaving out the empty text would bring back an empty
// optional and break the equality.
TEST(Records, WrittenRecordsReadBackTheSame) {
  SubscriptionResponse s;
  s.Service = {"relay", "Relay"};
  s.Status = "inactive";
  s.Reason = "not_subscribed";
  s.EffectiveUntil = "";
  s.Limits.Bandwidth = {0.0, "", true};
  s.Limits.RelayCount.Value = 2;
  s.FixedPorts = {{"A", 20000, "active"}, {"B", std::nullopt, "pending"}};
  SubscriptionResponse back;
  ASSERT_TRUE(fromJSON(json::parse(toJSON(s).dump()), back).has_value());
  EXPECT_EQ(back, s);
}

// Code and message are joined with ": " when both are there. With one of them empty the other
// stands alone, without a separator, and a null error gives empty text.
TEST(APIErrorText, JoinsCodeAndMessage) {
  EXPECT_EQ((APIError{401, "unauthorized", "Unauthorized"}).text(), "unauthorized: Unauthorized");
  EXPECT_EQ((APIError{500, "", "boom"}).text(), "boom");
  EXPECT_EQ((APIError{599, "http_599", ""}).text(), "http_599");
  EXPECT_EQ(apiErrorText(nullptr), "");
}

// The lookup goes by the wrapped APIError and not by text: a plain Err reading "csrf_mismatch" is
// not a CSRF error. The code is compared with case, so "CSRF_MISMATCH" does not match either.
TEST(APIErrorText, FoundThroughWrapping) {
  Err inner = toErr(APIError{403, "csrf_mismatch", "bad token"});
  Err wrapped = Err::Wrap("issue relay token", inner);
  ASSERT_TRUE(asAPIError(wrapped).has_value());
  EXPECT_EQ(asAPIError(wrapped)->StatusCode, 403);
  EXPECT_TRUE(isCSRFError(wrapped));
  EXPECT_FALSE(isCSRFError(Err::Wrap("x", toErr(APIError{403, "CSRF_MISMATCH", ""}))));
  EXPECT_FALSE(isCSRFError(Err::New("csrf_mismatch")));
}

}  // namespace
}  // namespace quorvel::accountclient
