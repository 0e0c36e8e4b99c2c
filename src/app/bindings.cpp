#include "app/bindings.h"

#include <array>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/json_depth.h"

namespace quorvel::app {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 14> kOperations = {
    "GetDesktopState", "ClearLogs",         "GetLoginSecurityState",
    "LoginAccount",    "LogoutAccount",     "RefreshAccountSubscription",
    "SaveSlotName",    "SaveSlotSettings",  "StartSlot",
    "StopSlot",        "OpenLogFolder",     "BlockAddress",
    "UnblockAddress",  "CheckReachability",
};

Err bindError(std::string_view name, const std::string& what) {
  return Err::New(std::string(name) + ": " + what);
}

// Argument i of the call, null when absent.
const json& arg(const json& args, std::size_t i) {
  // Static because a reference is returned: a temporary null would be gone before the caller read
  // it. A null `args` has size 0, so each index gives this value.
  static const json null;
  return i < args.size() ? args[i] : null;
}

Result<std::int64_t> intArg(std::string_view name, const json& args, std::size_t i) {
  const json& v = arg(args, i);
  // A null or missing argument and a float such as 2.0 both fail here. The unsigned test must come
  // before the conversion: 9223372036854775808 would otherwise wrap to a negative number.
  if (!v.is_number_integer() ||
      (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return fail(bindError(name, "argument " + std::to_string(i + 1) + " is not an integer"));
  }
  return v.get<std::int64_t>();
}

Result<std::string> stringArg(std::string_view name, const json& args, std::size_t i) {
  const json& v = arg(args, i);
  // A missing or null text is the empty string, not a failure, so SaveSlotName called with only an
  // index passes on an empty name.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return fail(bindError(name, "argument " + std::to_string(i + 1) + " is not a string"));
  return v.get<std::string>();
}

Result<SlotInput> slotInputArg(std::string_view name, const json& args, std::size_t i) {
  // The value goes back to text because the decoder takes JSON text; a missing argument reaches it
  // as "null", and the decoder decides what that means.
  auto in = slotInputFromJSON(arg(args, i).dump());
  if (!in) return failWrap(std::string(name) + ": argument " + std::to_string(i + 1), in.error());
  return in;
}

Result<AccountLoginInput> loginInputArg(std::string_view name, const json& args, std::size_t i) {
  auto in = accountLoginInputFromJSON(arg(args, i).dump());
  if (!in) return failWrap(std::string(name) + ": argument " + std::to_string(i + 1), in.error());
  return in;
}

}  // namespace

std::span<const std::string_view> boundOperationNames() {
  return kOperations;
}

Result<std::string> callBound(App& app, std::string_view name, std::string_view argsJson) {
  // The page's text: deep nesting is refused unparsed, since copying or
  // writing the value (the argument readers do both) recurses once per level.
  if (!jsonDepthWithin(argsJson)) return fail(bindError(name, "arguments nested deeper than 64 levels"));
  json args = json::parse(argsJson.begin(), argsJson.end(), nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded() || !(args.is_array() || args.is_null())) {
    return fail(bindError(name, "arguments are not a JSON array"));
  }
  if (name == "GetDesktopState") return toJSON(app.GetDesktopState());
  if (name == "ClearLogs") return toJSON(app.ClearLogs());
  if (name == "OpenLogFolder") return toJSON(app.OpenLogFolder());
  if (name == "GetLoginSecurityState") return toJSON(app.GetLoginSecurityState());
  if (name == "LogoutAccount") return toJSON(app.LogoutAccount());
  if (name == "RefreshAccountSubscription") return toJSON(app.RefreshAccountSubscription());
  if (name == "LoginAccount") {
    auto in = loginInputArg(name, args, 0);
    if (!in) return fail(in.error());
    return toJSON(app.LoginAccount(*in));
  }
  if (name == "StopSlot") {
    auto index = intArg(name, args, 0);
    if (!index) return fail(index.error());
    return toJSON(app.StopSlot(*index));
  }
  if (name == "CheckReachability") {
    auto index = intArg(name, args, 0);
    if (!index) return fail(index.error());
    return toJSON(app.CheckReachability(*index));
  }
  if (name == "BlockAddress" || name == "UnblockAddress") {
    auto index = intArg(name, args, 0);
    if (!index) return fail(index.error());
    // An entry is required: an absent one is no empty entry.
    if (!arg(args, 1).is_string()) return fail(bindError(name, "argument 2 is not a string"));
    auto text = stringArg(name, args, 1);
    if (!text) return fail(text.error());
    return toJSON(name == "BlockAddress" ? app.BlockAddress(*index, *text) : app.UnblockAddress(*index, *text));
  }
  if (name == "StartSlot") {
    auto index = intArg(name, args, 0);
    if (!index) return fail(index.error());
    auto in = slotInputArg(name, args, 1);
    if (!in) return fail(in.error());
    return toJSON(app.StartSlot(*index, *in));
  }
  if (name == "SaveSlotName") {
    auto index = intArg(name, args, 0);
    if (!index) return fail(index.error());
    auto text = stringArg(name, args, 1);
    if (!text) return fail(text.error());
    return toJSON(app.SaveSlotName(*index, *text));
  }
  if (name == "SaveSlotSettings") {
    auto index = intArg(name, args, 0);
    if (!index) return fail(index.error());
    auto in = slotInputArg(name, args, 1);
    if (!in) return fail(in.error());
    return toJSON(app.SaveSlotSettings(*index, *in));
  }
  return fail(bindError(name, "not a bound operation"));
}

}  // namespace quorvel::app
