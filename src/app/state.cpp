#include "app/state.h"

#include <nlohmann/json.hpp>

#include "base/json_depth.h"

namespace quorvel::app {

namespace {

using nlohmann::ordered_json;

// Leaves the key out altogether for an empty text, so a reader must take a missing key as empty.
void putIfNotEmpty(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// ordered_json keeps keys in the order they are first assigned, so moving a line here changes the
// output.
ordered_json accountJSON(const AccountState& a) {
  ordered_json j = ordered_json::object();
  j["loggedIn"] = a.LoggedIn;
  j["rememberLogin"] = a.RememberLogin;
  putIfNotEmpty(j, "accountId", a.AccountID);
  putIfNotEmpty(j, "email", a.Email);
  putIfNotEmpty(j, "displayName", a.DisplayName);
  putIfNotEmpty(j, "relayStatus", a.RelayStatus);
  putIfNotEmpty(j, "relayReason", a.RelayReason);
  putIfNotEmpty(j, "planKey", a.PlanKey);
  putIfNotEmpty(j, "planName", a.PlanName);
  j["freePlan"] = a.FreePlan;
  putIfNotEmpty(j, "effectiveUntil", a.EffectiveUntil);
  putIfNotEmpty(j, "lastErrorCode", a.LastErrorCode);
  putIfNotEmpty(j, "lastErrorMessage", a.LastErrorMessage);
  return j;
}

ordered_json playerJSON(const PlayerState& p) {
  ordered_json j = ordered_json::object();
  j["protocol"] = p.Protocol;
  j["address"] = p.Address;
  j["port"] = p.Port;
  j["sinceUnixMs"] = p.SinceUnixMs;
  j["lastActiveUnixMs"] = p.LastActiveUnixMs;
  j["bytesIn"] = p.BytesIn;
  j["bytesOut"] = p.BytesOut;
  return j;
}

ordered_json slotJSON(const SlotState& s) {
  ordered_json j = ordered_json::object();
  j["name"] = s.Name;
  j["localPort"] = s.LocalPort;
  j["mode"] = s.Mode;
  j["autoStart"] = s.AutoStart;
  j["portKind"] = s.PortKind;
  j["portIndex"] = s.PortIndex;
  j["published"] = s.Published;
  j["connecting"] = s.Connecting;
  j["randomPort"] = s.RandomPort;
  j["publicAddress"] = s.PublicAddress;
  j["canCopy"] = s.CanCopy;
  j["bytesSent"] = s.BytesSent;
  j["bytesReceived"] = s.BytesReceived;
  j["udpSent"] = s.UDPSent;
  j["udpReceived"] = s.UDPReceived;
  j["udpDropped"] = s.UDPDropped;
  j["udpDroppedBytes"] = s.UDPDroppedBytes;
  // The player settings and findings are left out while they hold nothing,
  // so a slot that uses none of them reads as it always has.
  if (!s.ProxyProtocol.empty() && s.ProxyProtocol != ProxyProtocolOff) j["proxyProtocol"] = s.ProxyProtocol;
  if (!s.BlockList.empty()) j["blockList"] = s.BlockList;
  if (!s.Players.empty()) {
    ordered_json players = ordered_json::array();
    for (const auto& p : s.Players) players.push_back(playerJSON(p));
    j["players"] = std::move(players);
  }
  if (s.UDPProxyUnavailable) j["udpProxyUnavailable"] = true;
  putIfNotEmpty(j, "reachability", s.Reachability);
  putIfNotEmpty(j, "reachabilityDetail", s.ReachabilityDetail);
  putIfNotEmpty(j, "localCheck", s.LocalCheck);
  return j;
}

ordered_json logJSON(const LogEntry& e) {
  ordered_json j = ordered_json::object();
  j["time"] = e.Time;
  j["message"] = e.Message;
  return j;
}

ordered_json inputJSON(const SlotInput& s) {
  ordered_json j = ordered_json::object();
  j["name"] = s.Name;
  j["localPort"] = s.LocalPort;
  j["mode"] = s.Mode;
  j["autoStart"] = s.AutoStart;
  j["portKind"] = s.PortKind;
  j["portIndex"] = s.PortIndex;
  putIfNotEmpty(j, "proxyProtocol", s.ProxyProtocol);
  return j;
}

ordered_json stateJSON(const DesktopState& s) {
  ordered_json j = ordered_json::object();
  j["appName"] = s.AppName;
  j["appVersion"] = s.AppVersion;
  j["account"] = accountJSON(s.Account);
  j["publicHost"] = s.PublicHost;
  j["planName"] = s.PlanName;
  // Assigned before the loop so that an empty list still gives [] rather than no key.
  j["fixedPorts"] = ordered_json::array();
  for (auto p : s.FixedPorts) j["fixedPorts"].push_back(p);
  j["connectionState"] = s.ConnectionState;
  j["slots"] = ordered_json::array();
  for (const auto& slot : s.Slots) j["slots"].push_back(slotJSON(slot));
  // An empty log is written as null, not [], so a reader must accept both null and an array.
  if (s.Logs.empty()) {
    j["logs"] = nullptr;
  } else {
    j["logs"] = ordered_json::array();
    for (const auto& e : s.Logs) j["logs"].push_back(logJSON(e));
  }
  j["logVersion"] = s.LogVersion;
  return j;
}

// Indent -1 puts everything on one line, and false leaves non-ASCII text such as Japanese
// unescaped. The replace handler is needed because nlohmann's dump throws on invalid UTF-8 by
// default.
std::string dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Err inputError(const std::string& what) {
  return Err::New("decode slot input: " + what);
}

}  // namespace

std::string toJSON(const AccountState& v) {
  return dump(accountJSON(v));
}
std::string toJSON(const SlotState& v) {
  return dump(slotJSON(v));
}
std::string toJSON(const PlayerState& v) {
  return dump(playerJSON(v));
}
std::string toJSON(const LogEntry& v) {
  return dump(logJSON(v));
}
std::string toJSON(const SlotInput& v) {
  return dump(inputJSON(v));
}
std::string toJSON(const DesktopState& v) {
  return dump(stateJSON(v));
}

std::string toJSON(const DesktopStateResult& v) {
  ordered_json j = ordered_json::object();
  j["state"] = stateJSON(v.State);
  return dump(j);
}

// The state goes out on failure as well; a success shows by the missing errorCode key.
std::string toJSON(const SlotActionResult& v) {
  ordered_json j = ordered_json::object();
  j["state"] = stateJSON(v.State);
  putIfNotEmpty(j, "errorCode", v.ErrorCode);
  putIfNotEmpty(j, "errorMessage", v.ErrorMessage);
  return dump(j);
}

// The inner object is finished first and then moved in, which gives
// {"recaptcha":{"enabled":false}} for a default value.
std::string toJSON(const LoginSecurityState& v) {
  ordered_json r = ordered_json::object();
  r["enabled"] = v.Recaptcha.Enabled;
  putIfNotEmpty(r, "siteKey", v.Recaptcha.SiteKey);
  putIfNotEmpty(r, "mode", v.Recaptcha.Mode);
  ordered_json j = ordered_json::object();
  j["recaptcha"] = std::move(r);
  return dump(j);
}

std::string toJSON(const AccountLoginInput& v) {
  ordered_json j = ordered_json::object();
  j["email"] = v.Email;
  j["password"] = v.Password;
  j["rememberLogin"] = v.RememberLogin;
  putIfNotEmpty(j, "recaptchaToken", v.RecaptchaToken);
  return dump(j);
}

std::string toJSON(const LogFolderActionResult& v) {
  ordered_json j = ordered_json::object();
  putIfNotEmpty(j, "path", v.Path);
  putIfNotEmpty(j, "errorCode", v.ErrorCode);
  putIfNotEmpty(j, "errorMessage", v.ErrorMessage);
  return dump(j);
}

Result<SlotInput> slotInputFromJSON(std::string_view text) {
  using nlohmann::json;
  // The page's text: deep nesting is refused unparsed, since copying the
  // value would recurse once per level.
  if (!jsonDepthWithin(text)) return fail(inputError("nested deeper than 64 levels"));
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail(inputError("not valid JSON"));
  SlotInput in;
  if (doc.is_null()) return in;
  if (!doc.is_object()) return fail(inputError("not a JSON object"));
  for (const char* key : {"name", "mode", "portKind", "proxyProtocol"}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(inputError(std::string("\"") + key + "\" is not a string"));
    std::string v = it->get<std::string>();
    if (std::string_view(key) == "name") in.Name = std::move(v);
    if (std::string_view(key) == "mode") in.Mode = std::move(v);
    if (std::string_view(key) == "portKind") in.PortKind = std::move(v);
    if (std::string_view(key) == "proxyProtocol") in.ProxyProtocol = std::move(v);
  }
  for (const char* key : {"localPort", "portIndex"}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      return fail(inputError(std::string("\"") + key + "\" is not an integer"));
    }
    (std::string_view(key) == "localPort" ? in.LocalPort : in.PortIndex) = it->get<std::int64_t>();
  }
  if (auto it = doc.find("autoStart"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(inputError("\"autoStart\" is not a boolean"));
    in.AutoStart = it->get<bool>();
  }
  return in;
}

}  // namespace quorvel::app

namespace quorvel::app {

// Takes the same steps as slotInputFromJSON. An object without any known key decodes to empty
// texts and RememberLogin false, not to an error.
Result<AccountLoginInput> accountLoginInputFromJSON(std::string_view text) {
  using nlohmann::json;
  // Errors are built from fixed words and key names, with none of the input's values, because the
  // input can contain the password.
  auto bad = [](const std::string& what) { return fail(Err::New("decode login input: " + what)); };
  if (!jsonDepthWithin(text)) return bad("nested deeper than 64 levels");
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return bad("not valid JSON");
  AccountLoginInput in;
  if (doc.is_null()) return in;
  if (!doc.is_object()) return bad("not a JSON object");
  for (const char* key : {"email", "password", "recaptchaToken"}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return bad(std::string("\"") + key + "\" is not a string");
    std::string v = it->get<std::string>();
    std::string_view k(key);
    if (k == "email") in.Email = std::move(v);
    if (k == "password") in.Password = std::move(v);
    if (k == "recaptchaToken") in.RecaptchaToken = std::move(v);
  }
  if (auto it = doc.find("rememberLogin"); it != doc.end() && !it->is_null()) {
    // Nothing is converted: 1 or "true" is refused.
    if (!it->is_boolean()) return bad("\"rememberLogin\" is not a boolean");
    in.RememberLogin = it->get<bool>();
  }
  return in;
}

}  // namespace quorvel::app
