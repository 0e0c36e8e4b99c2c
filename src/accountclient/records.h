// Records exchanged with the account service.
//
// Reading ignores unknown keys; an absent or null key leaves a field empty.
// Fields the application reads as "maybe present" are std::optional so that
// absent/null stays apart from a present zero or empty value. A value of the
// wrong JSON kind fails the whole answer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::accountclient {

struct RecaptchaConfig {
  bool Enabled = false;
  std::string SiteKey;  // left out of the JSON when empty
  std::string Mode;     // left out of the JSON when empty; empty means "invisible"
  bool operator==(const RecaptchaConfig&) const = default;
};

struct CSRFResponse {
  std::string CSRFToken;
  accountclient::RecaptchaConfig Recaptcha;
  bool operator==(const CSRFResponse&) const = default;
};

struct User {
  std::string AccountUUID;
  std::string Email;
  std::string DisplayName;
  std::string Status;
  bool EmailVerified = false;
  bool operator==(const User&) const = default;
};

struct LoginResponse {
  accountclient::User User;
  std::string CSRFToken;
  bool operator==(const LoginResponse&) const = default;
};

struct MeResponse {
  accountclient::User User;
  bool operator==(const MeResponse&) const = default;
};

struct ServiceInfo {
  std::string Key;
  std::string DisplayName;
  bool operator==(const ServiceInfo&) const = default;
};

struct PlanInfo {
  std::string Key;
  std::string DisplayName;
  bool operator==(const PlanInfo&) const = default;
};

struct NumberLimit {
  std::optional<double> Value;
  std::string Unit;  // left out of the JSON when empty
  bool Unlimited = false;
  bool operator==(const NumberLimit&) const = default;
};

struct CountLimit {
  std::optional<std::int64_t> Value;
  bool Unlimited = false;
  bool operator==(const CountLimit&) const = default;
};

struct Limits {
  NumberLimit Bandwidth;
  CountLimit RelayCount;      // number of slots
  CountLimit FixedPortCount;  // number of fixed public ports
  bool operator==(const Limits&) const = default;
};

struct FixedPort {
  std::string Label;
  std::optional<std::int64_t> Port;
  std::string Status;
  bool operator==(const FixedPort&) const = default;
};

struct SubscriptionResponse {
  ServiceInfo Service;
  std::string Status;
  std::optional<std::string> Reason;
  std::optional<PlanInfo> Plan;
  std::optional<std::string> SourceType;
  std::optional<std::string> EffectiveUntil;
  accountclient::Limits Limits;
  std::vector<FixedPort> FixedPorts;  // in the service's order
  bool operator==(const SubscriptionResponse&) const = default;
};

struct ClientTokenResponse {
  std::string TokenType;
  std::string Token;
  std::string ExpiresAt;  // RFC 3339
  std::int64_t ExpiresInSeconds = 0;
  bool operator==(const ClientTokenResponse&) const = default;
};

// Reading records from a parsed JSON value (one overload per record). A null
// value gives the empty record; any other kind than an object fails.
Status fromJSON(const nlohmann::json& j, CSRFResponse& out);
Status fromJSON(const nlohmann::json& j, LoginResponse& out);
Status fromJSON(const nlohmann::json& j, MeResponse& out);
Status fromJSON(const nlohmann::json& j, SubscriptionResponse& out);
Status fromJSON(const nlohmann::json& j, ClientTokenResponse& out);

// Writing records, keys in field order. Optional fields without a value are
// written as null.
nlohmann::ordered_json toJSON(const RecaptchaConfig& v);
nlohmann::ordered_json toJSON(const CSRFResponse& v);
nlohmann::ordered_json toJSON(const User& v);
nlohmann::ordered_json toJSON(const LoginResponse& v);
nlohmann::ordered_json toJSON(const MeResponse& v);
nlohmann::ordered_json toJSON(const SubscriptionResponse& v);
nlohmann::ordered_json toJSON(const ClientTokenResponse& v);

}  // namespace quorvel::accountclient
