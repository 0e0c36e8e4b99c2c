/*
 * Turns one subscription answer into the counts, names and texts the rest of the program asks for;
 * the functions keep no state and need no order of calls. An inactive subscription gets the
 * smallest count and is never a free plan, while its scope text is built like that of an active
 * one. fixedPortList stands in for both counts when the service sends no limit, and also feeds the
 * scope text. The scope functions join raw values into one string, so a plain string comparison
 * shows whether anything changed.
 */
#include "app/plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace quorvel::app {

namespace {

bool active(const accountclient::SubscriptionResponse& sub) {
  return sub.Status == "active";
}

std::string lower(std::string s) {
  // The bytes pass through unsigned char because std::tolower is undefined for negative values,
  // which UTF-8 bytes of a Japanese name can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The shortest decimal text that reads back as the same number, in the
// common "%g" layout: an exponent form below 1e-4 and from 1e6 on.
std::string shortestNumber(double v) {
  // NaN and infinity leave first: to_chars writes them without an exponent, and std::stoi below
  // would throw on that text.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  auto e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  // 1500000 gives "1.5e+06", exponent 6, and is returned as it is; 0.2 gives "2e-01", exponent -1,
  // and becomes "0.2" below.
  if (exp < -4 || exp >= 6) return s;
  char fixed[512];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, f.ptr);
}

}  // namespace

std::vector<std::int64_t> fixedPortList(const accountclient::SubscriptionResponse& sub) {
  std::vector<std::int64_t> out;
  for (const auto& p : sub.FixedPorts) {
    if (p.Port) out.push_back(*p.Port);
  }
  return out;
}

int expectedFixedPortCount(const accountclient::SubscriptionResponse& sub) {
  if (!active(sub)) return 0;
  const auto& c = sub.Limits.FixedPortCount;
  if (c.Unlimited) return 9;
  // Clamped as a 64-bit number before narrowing, so a huge value cannot wrap: 12 gives 9 and -1
  // gives 0.
  if (c.Value) return static_cast<int>(std::clamp<std::int64_t>(*c.Value, 0, 9));
  return static_cast<int>(fixedPortList(sub).size());
}

// Never returns 0: an inactive subscription, a limit of 0 and an empty port list each still give
// one slot.
int slotCountFromSubscription(const accountclient::SubscriptionResponse& sub) {
  if (!active(sub)) return 1;
  const auto& c = sub.Limits.RelayCount;
  if (c.Unlimited) return 9;
  if (c.Value) return static_cast<int>(std::clamp<std::int64_t>(*c.Value, 1, 9));
  return static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(fixedPortList(sub).size()), 1, 9));
}

std::string planNameFromSubscription(const accountclient::SubscriptionResponse& sub) {
  if (sub.Plan && !sub.Plan->DisplayName.empty()) return sub.Plan->DisplayName;
  return active(sub) ? "契約情報取得済み" : "未契約";
}

bool numberLimitEqualsMBPerSecond(const accountclient::NumberLimit& limit, double x) {
  if (limit.Unlimited || !limit.Value) return false;
  std::string unit = lower(trimSpace(limit.Unit));
  if (!unit.empty() && unit != "mb/s") return false;
  return *limit.Value >= x - 0.000001 && *limit.Value <= x + 0.000001;
}

bool isFreePlanSubscription(const accountclient::SubscriptionResponse& sub) {
  if (!active(sub)) return false;
  std::string key, name;
  if (sub.Plan) {
    key = lower(trimSpace(sub.Plan->Key));
    name = lower(trimSpace(sub.Plan->DisplayName));
  }
  // The key alone is enough. The name or the bandwidth counts only together with exactly one relay
  // and zero fixed ports, and a limit that was not sent matches neither.
  if (key == "relay_free" || contains(key, "free")) return true;
  const auto& relay = sub.Limits.RelayCount;
  const auto& fixed = sub.Limits.FixedPortCount;
  const bool singleRelay = !relay.Unlimited && relay.Value && *relay.Value == 1;
  const bool noFixedPorts = !fixed.Unlimited && fixed.Value && *fixed.Value == 0;
  if ((name == "free" || contains(name, "無料")) && singleRelay && noFixedPorts) return true;
  return numberLimitEqualsMBPerSecond(sub.Limits.Bandwidth, 0.2) && singleRelay && noFixedPorts;
}

std::string numberLimitScope(const accountclient::NumberLimit& limit) {
  // A limit of 0.2 MB/s reads "0.2:MB/s:false". The unit is not normalised here, so a change of
  // its case changes the scope.
  return (limit.Value ? shortestNumber(*limit.Value) : std::string("<nil>")) + ":" + limit.Unit + ":" +
         (limit.Unlimited ? "true" : "false");
}

std::string countLimitScope(const accountclient::CountLimit& limit) {
  return (limit.Value ? std::to_string(*limit.Value) : std::string("<nil>")) + ":" +
         (limit.Unlimited ? "true" : "false");
}

std::string relayTokenScopeFromSubscription(const accountclient::SubscriptionResponse& sub) {
  std::string ports;
  for (auto p : fixedPortList(sub)) {
    if (!ports.empty()) ports += ",";
    ports += std::to_string(p);
  }
  return "status=" + sub.Status + "|reason=" + sub.Reason.value_or("") + "|plan=" + (sub.Plan ? sub.Plan->Key : "") +
         "|until=" + sub.EffectiveUntil.value_or("") + "|bandwidth=" + numberLimitScope(sub.Limits.Bandwidth) +
         "|relay=" + countLimitScope(sub.Limits.RelayCount) +
         "|fixedLimit=" + countLimitScope(sub.Limits.FixedPortCount) + "|ports=" + ports;
}

SystemTime relayTokenExpiresAt(SystemTime now, const accountclient::ClientTokenResponse& response) {
  if (!response.ExpiresAt.empty()) {
    // A text that does not parse falls through to the seconds; one that parses wins even if it
    // lies in the past.
    if (auto t = parseRFC3339(response.ExpiresAt)) return *t;
  }
  if (response.ExpiresInSeconds > 0) return now + std::chrono::seconds(response.ExpiresInSeconds);
  return now;
}

}  // namespace quorvel::app
