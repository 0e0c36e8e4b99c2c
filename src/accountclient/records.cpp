/*
 * Converts the account service's JSON answers into records, and records back into JSON. Each
 * fromJSON gives decodeTop a function that fills a fresh record through the field, nested and read
 * helpers; a value of the wrong kind throws DecodeError deep in those helpers, and decodeTop turns
 * it into a failed Status. The path text passed down the calls serves only the error messages. The
 * toJSON side spells out its keys separately, so a key renamed in a reader must be renamed in the
 * matching writer too. No state is kept between calls.
 */
#include "accountclient/records.h"

#include <limits>

namespace quorvel::accountclient {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Thrown inside this file only; fromJSON turns it into an Err.
struct DecodeError {
  // The finished message, handed unchanged to the caller as the error text.
  std::string text;
};

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    // Binary and discarded values, the library's remaining kinds, end up here.
    default:
      return "value";
  }
}

// A number under "email" of "user" gives: "user.email": expected string, found number. Being
// noreturn, it lets readInt end without a return statement.
[[noreturn]] void wrongKind(const std::string& path, const char* want, const json& got) {
  throw DecodeError{"\"" + path + "\": expected " + want + ", found " + kindName(got)};
}

// Top-level readers pass an empty path, so "user" stays "user"; one level down, "user" and "email"
// become "user.email".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// A field's value, or nullptr when the key is absent or null.
const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into obj, so the result is valid only while that JSON value lives unchanged.
  return &*it;
}

// A record's object, or nullptr for null; other kinds fail.
const json* object(const json& v, const std::string& path) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) wrongKind(path.empty() ? "(document)" : path, "object", v);
  return &v;
}

std::string readString(const json& v, const std::string& path) {
  if (!v.is_string()) wrongKind(path, "string", v);
  return v.get<std::string>();
}

bool readBool(const json& v, const std::string& path) {
  if (!v.is_boolean()) wrongKind(path, "boolean", v);
  return v.get<bool>();
}

std::int64_t readInt(const json& v, const std::string& path) {
  // The unsigned test must come first: is_number_integer() is true for unsigned values as well,
  // and a plain get would turn 9223372036854775808 into a negative number. The largest value
  // accepted is 9223372036854775807.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw DecodeError{"\"" + path + "\": number out of range"};
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // The parser's notation decides, not the value: 5.0 and 1e3 are stored as floats and fail
  // although they are whole. Integers too large for 64 bits are also parsed as floats and get this
  // message.
  if (v.is_number_float()) throw DecodeError{"\"" + path + "\": expected integer, found fraction or exponent"};
  wrongKind(path, "integer", v);
}

double readDouble(const json& v, const std::string& path) {
  // Integers pass too, so 10 is read as 10.0; beyond 2^53 they may be rounded.
  if (!v.is_number()) wrongKind(path, "number", v);
  return v.get<double>();
}

// Field readers: absent/null leaves `out` as it is (empty).
void field(const json& obj, const std::string& path, std::string_view key, std::string& out) {
  if (const json* v = member(obj, key)) out = readString(*v, join(path, key));
}
// The type of `out` selects the overload and thereby the accepted JSON kind. Since it is a
// non-const reference, nothing is converted: a record field of another type needs an overload of
// its own.
void field(const json& obj, const std::string& path, std::string_view key, bool& out) {
  if (const json* v = member(obj, key)) out = readBool(*v, join(path, key));
}
void field(const json& obj, const std::string& path, std::string_view key, std::int64_t& out) {
  if (const json* v = member(obj, key)) out = readInt(*v, join(path, key));
}
void field(const json& obj, const std::string& path, std::string_view key, std::optional<std::string>& out) {
  if (const json* v = member(obj, key)) out = readString(*v, join(path, key));
}
void field(const json& obj, const std::string& path, std::string_view key, std::optional<std::int64_t>& out) {
  if (const json* v = member(obj, key)) out = readInt(*v, join(path, key));
}
void field(const json& obj, const std::string& path, std::string_view key, std::optional<double>& out) {
  if (const json* v = member(obj, key)) out = readDouble(*v, join(path, key));
}

// The read overloads throw at the first bad field and may leave `out` half filled. That does no
// harm, because decodeTop drops the whole record on failure.
void read(const json& v, const std::string& path, RecaptchaConfig& out) {
  const json* o = object(v, path);
  if (!o) return;
  field(*o, path, "enabled", out.Enabled);
  field(*o, path, "siteKey", out.SiteKey);
  field(*o, path, "mode", out.Mode);
}

void read(const json& v, const std::string& path, User& out) {
  const json* o = object(v, path);
  if (!o) return;
  field(*o, path, "accountUuid", out.AccountUUID);
  field(*o, path, "email", out.Email);
  field(*o, path, "displayName", out.DisplayName);
  field(*o, path, "status", out.Status);
  field(*o, path, "emailVerified", out.EmailVerified);
}

void read(const json& v, const std::string& path, ServiceInfo& out) {
  const json* o = object(v, path);
  if (!o) return;
  field(*o, path, "key", out.Key);
  field(*o, path, "displayName", out.DisplayName);
}

void read(const json& v, const std::string& path, PlanInfo& out) {
  const json* o = object(v, path);
  if (!o) return;
  field(*o, path, "key", out.Key);
  field(*o, path, "displayName", out.DisplayName);
}

void read(const json& v, const std::string& path, NumberLimit& out) {
  const json* o = object(v, path);
  if (!o) return;
  field(*o, path, "value", out.Value);
  field(*o, path, "unit", out.Unit);
  field(*o, path, "unlimited", out.Unlimited);
}

// Unlike NumberLimit, the value goes through readInt: 2.5 is accepted for "bandwidth" but fails
// for "relayCount".
void read(const json& v, const std::string& path, CountLimit& out) {
  const json* o = object(v, path);
  if (!o) return;
  field(*o, path, "value", out.Value);
  field(*o, path, "unlimited", out.Unlimited);
}

void read(const json& v, const std::string& path, Limits& out) {
  const json* o = object(v, path);
  if (!o) return;
  // Nested paths build up here, so an error below reads like "limits.bandwidth.value". The
  // overloads for both limit kinds must be declared above this one.
  if (const json* m = member(*o, "bandwidth")) read(*m, join(path, "bandwidth"), out.Bandwidth);
  if (const json* m = member(*o, "relayCount")) read(*m, join(path, "relayCount"), out.RelayCount);
  if (const json* m = member(*o, "fixedPortCount")) read(*m, join(path, "fixedPortCount"), out.FixedPortCount);
}

void read(const json& v, const std::string& path, FixedPort& out) {
  const json* o = object(v, path);
  if (!o) return;
  field(*o, path, "label", out.Label);
  field(*o, path, "port", out.Port);
  field(*o, path, "status", out.Status);
}

// A nested record under `key`, left empty when absent or null.
template <typename T>
void nested(const json& obj, const std::string& path, std::string_view key, T& out) {
  // The read overload for T must be declared above this template: argument-dependent lookup does
  // not search the unnamed namespace at instantiation.
  if (const json* m = member(obj, key)) read(*m, join(path, key), out);
}

template <typename T>
Status decodeTop(const json& j, T& out, void (*body)(const json&, T&)) {
  // Decoding goes into a fresh value that is moved to `out` only at the end. A failure therefore
  // leaves `out` untouched, and a success leaves none of its old fields behind. `body` is a plain
  // function pointer, so the lambdas passed in cannot capture, and callers name T explicitly
  // because a lambda would defeat its deduction.
  try {
    const json* o = object(j, "");
    T value{};
    if (o) body(*o, value);
    out = std::move(value);
    return {};
  } catch (const DecodeError& e) {
    return fail(e.text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

void putIfNotEmpty(ordered_json& j, const char* key, const std::string& v) {
  // Leaving the key out loses nothing on reading back, since an absent key gives an empty string
  // again.
  if (!v.empty()) j[key] = v;
}

template <typename T>
ordered_json optionalValue(const std::optional<T>& v) {
  // A present zero is written as 0 and only a missing value as null, which keeps the two apart
  // when read back.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
ordered_json toJSONLimits(const Limits& v) {
  ordered_json bandwidth = ordered_json::object();
  bandwidth["value"] = optionalValue(v.Bandwidth.Value);
  putIfNotEmpty(bandwidth, "unit", v.Bandwidth.Unit);
  bandwidth["unlimited"] = v.Bandwidth.Unlimited;
  auto count = [](const CountLimit& c) {
    ordered_json j = ordered_json::object();
    j["value"] = optionalValue(c.Value);
    j["unlimited"] = c.Unlimited;
    return j;
  };
  ordered_json j = ordered_json::object();
  j["bandwidth"] = std::move(bandwidth);
  j["relayCount"] = count(v.RelayCount);
  j["fixedPortCount"] = count(v.FixedPortCount);
  return j;
}

}  // namespace

Status fromJSON(const json& j, CSRFResponse& out) {
  return decodeTop<CSRFResponse>(j, out, [](const json& o, CSRFResponse& r) {
    field(o, "", "csrfToken", r.CSRFToken);
    nested(o, "", "recaptcha", r.Recaptcha);
  });
}

Status fromJSON(const json& j, LoginResponse& out) {
  return decodeTop<LoginResponse>(j, out, [](const json& o, LoginResponse& r) {
    nested(o, "", "user", r.User);
    field(o, "", "csrfToken", r.CSRFToken);
  });
}

Status fromJSON(const json& j, MeResponse& out) {
  return decodeTop<MeResponse>(j, out, [](const json& o, MeResponse& r) { nested(o, "", "user", r.User); });
}

Status fromJSON(const json& j, SubscriptionResponse& out) {
  return decodeTop<SubscriptionResponse>(j, out, [](const json& o, SubscriptionResponse& r) {
    nested(o, "", "service", r.Service);
    field(o, "", "status", r.Status);
    field(o, "", "reason", r.Reason);
    // Plan is set only when the key holds an object: null or no key leaves it without a value,
    // while {} gives a PlanInfo with empty texts.
    if (const json* m = member(o, "plan")) {
      const json* plan = object(*m, "plan");
      if (plan) {
        PlanInfo p;
        read(*plan, "plan", p);
        r.Plan = std::move(p);
      }
    }
    field(o, "", "sourceType", r.SourceType);
    field(o, "", "effectiveUntil", r.EffectiveUntil);
    nested(o, "", "limits", r.Limits);
    if (const json* m = member(o, "fixedPorts")) {
      if (!m->is_array()) wrongKind("fixedPorts", "array", *m);
      for (std::size_t i = 0; i < m->size(); ++i) {
        FixedPort port;
        // A null element yields an empty FixedPort instead of being skipped, so positions match
        // the service's array. An error in the third entry is reported as "fixedPorts[2].port".
        read((*m)[i], "fixedPorts[" + std::to_string(i) + "]", port);
        r.FixedPorts.push_back(std::move(port));
      }
    }
  });
}

Status fromJSON(const json& j, ClientTokenResponse& out) {
  return decodeTop<ClientTokenResponse>(j, out, [](const json& o, ClientTokenResponse& r) {
    field(o, "", "tokenType", r.TokenType);
    field(o, "", "token", r.Token);
    // Kept as text; its date format is not checked here.
    field(o, "", "expiresAt", r.ExpiresAt);
    field(o, "", "expiresInSeconds", r.ExpiresInSeconds);
  });
}

ordered_json toJSON(const RecaptchaConfig& v) {
  ordered_json j = ordered_json::object();
  j["enabled"] = v.Enabled;
  putIfNotEmpty(j, "siteKey", v.SiteKey);
  putIfNotEmpty(j, "mode", v.Mode);
  return j;
}

ordered_json toJSON(const CSRFResponse& v) {
  ordered_json j = ordered_json::object();
  j["csrfToken"] = v.CSRFToken;
  j["recaptcha"] = toJSON(v.Recaptcha);
  return j;
}

ordered_json toJSON(const User& v) {
  ordered_json j = ordered_json::object();
  j["accountUuid"] = v.AccountUUID;
  j["email"] = v.Email;
  j["displayName"] = v.DisplayName;
  j["status"] = v.Status;
  j["emailVerified"] = v.EmailVerified;
  return j;
}

ordered_json toJSON(const LoginResponse& v) {
  ordered_json j = ordered_json::object();
  // The user object is written even if the answer had none, with empty texts and false.
  j["user"] = toJSON(v.User);
  j["csrfToken"] = v.CSRFToken;
  return j;
}

ordered_json toJSON(const MeResponse& v) {
  ordered_json j = ordered_json::object();
  j["user"] = toJSON(v.User);
  return j;
}

ordered_json toJSON(const SubscriptionResponse& v) {
  ordered_json j = ordered_json::object();
  // The braces become an object because each inner pair starts with a string; an inner list of any
  // other shape would turn the whole into an array.
  j["service"] = ordered_json{{"key", v.Service.Key}, {"displayName", v.Service.DisplayName}};
  j["status"] = v.Status;
  j["reason"] = optionalValue(v.Reason);
  j["plan"] = v.Plan ? ordered_json{{"key", v.Plan->Key}, {"displayName", v.Plan->DisplayName}} : ordered_json(nullptr);
  j["sourceType"] = optionalValue(v.SourceType);
  j["effectiveUntil"] = optionalValue(v.EffectiveUntil);
  j["limits"] = toJSONLimits(v.Limits);
  // Created as an array up front, so that no ports are written as [] and not as null.
  ordered_json ports = ordered_json::array();
  for (const auto& p : v.FixedPorts) {
    ports.push_back(ordered_json{{"label", p.Label}, {"port", optionalValue(p.Port)}, {"status", p.Status}});
  }
  j["fixedPorts"] = std::move(ports);
  return j;
}

ordered_json toJSON(const ClientTokenResponse& v) {
  ordered_json j = ordered_json::object();
  j["tokenType"] = v.TokenType;
  j["token"] = v.Token;
  j["expiresAt"] = v.ExpiresAt;
  // A plain integer, so a lifetime absent from the answer is written as 0, not as null.
  j["expiresInSeconds"] = v.ExpiresInSeconds;
  return j;
}

}  // namespace quorvel::accountclient
