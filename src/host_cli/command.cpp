/*
 * Turns terminal words into a Request, carries requests and replies as JSON, and performs a
 * request on an App. parseCommand and requestFromJSON are two ways to the same Request, and both
 * pass block list entries through addEntry, so the limit and canonical form hold for either.
 * execute then calls the App and builds a Reply from the state that comes back. Slot numbers count
 * from 1 in requests and text but from 0 in App calls and lists, so each crossing adds or
 * subtracts one.
 */
#include "host_cli/command.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/app.h"
#include "app/messages.h"
#include "app_persistence/data_dir.h"
#include "host_cli/player_text.h"
#include "protocol/address_range.h"

namespace quorvel::host_cli {

namespace {

using json = nlohmann::json;

constexpr const char* NotSignedIn = "not signed in: run `quorvel-port-relay login` first";

Err usage(const std::string& text) {
  return Err::New(text + " (see --help)");
}

// Accepts a decimal number only if it fills the whole text: "12x", " 12", "+12" and an empty
// string give none, as does a value too large for 64 bits. "-5" parses, so callers check the
// range.
std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The reverse of the words --protocol takes; a mode outside the three known ones shows as "?".
const char* protocolWord(const std::string& mode) {
  if (mode == app::ModeTCPOnly) return "tcp";
  if (mode == app::ModeUDPOnly) return "udp";
  if (mode == app::ModeTCPUDP) return "both";
  return "?";
}

// Reads "--flag VALUE" or "--flag=VALUE" at words[i]; advances i past it.
// None when words[i] is not this flag; fails when the value is missing.
Result<std::optional<std::string>> flagValue(const std::vector<std::string>& words, std::size_t& i,
                                             std::string_view flag) {
  const std::string& w = words[i];
  if (w == flag) {
    // The following word is taken as the value whatever it looks like: "--name --port" sets the
    // name to "--port". On return i stands on the last word used, and the caller's loop steps past
    // it.
    if (i + 1 >= words.size()) return fail(usage(std::string(flag) + " needs a value"));
    i += 1;
    return std::optional<std::string>(words[i]);
  }
  // Requiring "=" right after the flag keeps a longer word that merely begins with it from
  // matching. "--name=" is a match with an empty value, which differs from no match.
  if (w.size() > flag.size() && w.compare(0, flag.size(), flag) == 0 && w[flag.size()] == '=') {
    return std::optional<std::string>(w.substr(flag.size() + 1));
  }
  return std::optional<std::string>();
}

// One block list entry of --block/--unblock (or of a request), in
// canonical form; at most MaxBlockListEntries of each per command.
Status addEntry(std::vector<std::string>& list, std::string_view flag, const std::string& text) {
  auto range = protocol::ParseAddressRange(text);
  if (!range) {
    return fail(usage(std::string(flag) + " takes an address or a CIDR range (ADDR[/LEN]): " + range.error().text()));
  }
  // Counted per list before adding, so exactly MaxBlockListEntries fit. Repeated entries count
  // too, as nothing removes duplicates.
  if (list.size() >= protocol::MaxBlockListEntries) {
    return fail(
        usage(std::string(flag) + " is given more than " + std::to_string(protocol::MaxBlockListEntries) + " times"));
  }
  list.push_back(range->text());
  return {};
}

// An absent --email leaves the field empty, which tells the caller to ask for it; an explicitly
// empty one is refused so that the two aren't confused. If the flag is repeated, the last one
// wins.
Result<Request> parseLogin(const std::vector<std::string>& words) {
  Request r;
  r.op = Op::Login;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--password-stdin") {
      r.passwordFromStdin = true;
      continue;
    }
    auto email = flagValue(words, i, "--email");
    if (!email) return fail(email.error());
    if (*email) {
      if ((*email)->empty()) return fail(usage("--email needs an address"));
      r.email = **email;
      continue;
    }
    // Caught ahead of the general error below, which repeats the unknown word and would print the
    // password given in "--password=...".
    if (words[i] == "--password" || words[i].starts_with("--password=")) {
      return fail(
          usage("the password is never taken from the command line; type it when asked, or use --password-stdin"));
    }
    return fail(usage("login: unknown argument " + words[i]));
  }
  return r;
}

Result<Request> parseSlot(const std::vector<std::string>& words) {
  Request r;
  r.op = Op::Slot;
  // The number must come right after the command word; flags are read from the third word on.
  if (words.size() < 2) return fail(usage("slot needs the slot's number"));
  auto n = parseInt(words[1]);
  if (!n || *n < app::MinSlots || *n > app::MaxSlots) {
    return fail(usage("slot: the slot's number is 1 to " + std::to_string(app::MaxSlots) + ", not " + words[1]));
  }
  r.slot = *n;
  SlotChanges& c = r.changes;
  for (std::size_t i = 2; i < words.size(); ++i) {
    // One row per flag: the name that flagValue looks for, and a handler that checks the value and
    // writes it into the changes. A new flag needs a row here, a field in SlotChanges, and
    // handling in both JSON functions and in mergeSlotChanges.
    struct Flag {
      const char* name;
      std::function<Status(const std::string&)> apply;
    };
    const Flag flags[] = {
        {"--name",
         [&](const std::string& v) -> Status {
           c.name = v;
           return {};
         }},
        {"--local-port",
         [&](const std::string& v) -> Status {
           auto p = parseInt(v);
           if (!p || *p < 0 || *p > 65535) return fail(usage("--local-port takes a port number 1 to 65535, not " + v));
           c.localPort = *p;
           return {};
         }},
        {"--protocol",
         [&](const std::string& v) -> Status {
           if (v == "tcp")
             c.mode = app::ModeTCPOnly;
           else if (v == "udp")
             c.mode = app::ModeUDPOnly;
           else if (v == "both")
             c.mode = app::ModeTCPUDP;
           else
             return fail(usage("--protocol takes tcp, udp or both, not " + v));
           return {};
         }},
        {"--port",
         [&](const std::string& v) -> Status {
           if (v == "random") {
             c.portKind = app::PortKindRandom;
             // Drops the choice of an earlier "--port fixed:B" in the same command, which would
             // otherwise travel along with a random port.
             c.portIndex.reset();
             return {};
           }
           if (v == "fixed") {
             // No index is set, so mergeSlotChanges decides: the slot's own fixed port, or the
             // default when it had a random one.
             c.portKind = app::PortKindFixed;
             return {};
           }
           // "fixed:B": the plan's second fixed port, as the window names them.
           if (v.size() == 7 && v.starts_with("fixed:") && std::isalpha(static_cast<unsigned char>(v[6]))) {
             c.portKind = app::PortKindFixed;
             // Letters become zero-based indexes without regard to case: "fixed:B" and "fixed:b"
             // both give 1. Whether the plan has that many fixed ports isn't known at this point.
             c.portIndex = std::toupper(static_cast<unsigned char>(v[6])) - 'A';
             return {};
           }
           return fail(usage("--port takes random, fixed or fixed:LETTER (fixed:A is the first fixed port), not " + v));
         }},
        {"--auto-publish",
         [&](const std::string& v) -> Status {
           if (v == "on")
             c.autoStart = true;
           else if (v == "off")
             c.autoStart = false;
           else
             return fail(usage("--auto-publish takes on or off, not " + v));
           return {};
         }},
        {"--proxy-protocol",
         [&](const std::string& v) -> Status {
           if (v != app::ProxyProtocolOff && v != app::ProxyProtocolV1 && v != app::ProxyProtocolV2) {
             return fail(usage("--proxy-protocol takes off, v1 or v2, not " + v));
           }
           c.proxyProtocol = v;
           return {};
         }},
        {"--block", [&](const std::string& v) { return addEntry(c.block, "--block", v); }},
        {"--unblock", [&](const std::string& v) { return addEntry(c.unblock, "--unblock", v); }},
    };
    bool matched = false;
    for (const Flag& f : flags) {
      // Trying the names in turn works because flagValue moves i only on a match. The result has
      // two levels: a failure means a missing value, and an empty optional means some other flag.
      auto v = flagValue(words, i, f.name);
      if (!v) return fail(v.error());
      if (!*v) continue;
      if (auto st = f.apply(**v); !st) return fail(st.error());
      matched = true;
      break;
    }
    if (!matched) return fail(usage("slot: unknown argument " + words[i]));
  }
  // Comparing with a default-built value covers the block lists as well as the settings, so "slot
  // 2 --unblock ADDR" is enough of a change while "slot 2" alone is not.
  if (c == SlotChanges{}) {
    return fail(
        usage("slot " + words[1] +
              ": nothing to change (--name, --local-port, --protocol, --port, --auto-publish, --proxy-protocol, "
              "--block, --unblock)"));
  }
  return r;
}

std::string slotLine(std::size_t i, const app::SlotState& s) {
  // The name is written as a JSON string, so quotes and line breaks in it are escaped and can't
  // split the line.
  std::string line = "slot " + std::to_string(i + 1) + ": name " + json(s.Name).dump() + ", local port ";
  line += s.LocalPort > 0 ? std::to_string(s.LocalPort) : std::string("not set");
  line += std::string(", protocol ") + protocolWord(s.Mode) + ", port ";
  if (s.PortKind == app::PortKindFixed) {
    line += "fixed " + app::fixedPortLetter(s.PortIndex);
  } else {
    line += "random";
  }
  line += std::string(", auto-publish ") + (s.AutoStart ? "on" : "off");
  // Published is tested first, so a slot with both flags set reads "published".
  line += std::string(", state ") + (s.Published ? "published" : s.Connecting ? "connecting" : "stopped");
  // The address is shown only when the state says it can be copied; otherwise a dash holds its
  // place.
  line += ", address " + (s.CanCopy ? s.PublicAddress : std::string("-"));
  line += proxySuffix(s);
  return line + "\n" + slotDetailLines(s);
}

// The message supplied with the result wins; the code is turned into text only when there is no
// message.
std::string errorText(const app::SlotActionResult& r) {
  if (!r.ErrorMessage.empty()) return r.ErrorMessage;
  return app::publicRelayErrorText(r.ErrorCode, r.ErrorMessage);
}

Reply failed(std::string text) {
  return Reply{ExitFailed, {}, std::move(text) + "\n"};
}

// status --check: the self-test of every published slot, one after the
// other, then the status. Fails (exit 1, the reason on standard error) when
// no slot is published or a slot's check did not reach it.
Reply checkAndShowStatus(app::App& app) {
  // This snapshot fixes which slots are checked. The status printed at the end is fetched anew, so
  // it includes what the checks changed.
  const app::DesktopState before = app.GetDesktopState();
  std::string err;
  std::size_t checked = 0;
  for (std::size_t i = 0; i < before.Slots.size(); ++i) {
    if (!before.Slots[i].Published) continue;
    ++checked;
    auto res = app.CheckReachability(static_cast<std::int64_t>(i));
    // A failing slot adds its line and the loop goes on, so one run reports on all published
    // slots. A check that could not run is worded apart from one that ran and found the slot
    // unreachable.
    if (!res.ErrorCode.empty()) {
      err += "slot " + std::to_string(i + 1) + ": the check could not run: " + errorText(res) + "\n";
    } else if (i < res.State.Slots.size() && res.State.Slots[i].Reachability != app::ReachabilityReachable) {
      err += "slot " + std::to_string(i + 1) + " is not reachable from outside\n";
    }
  }
  if (checked == 0) err = "no slot is published: there is nothing to check\n";
  // The status goes to standard output even on failure, with the reasons kept apart on standard
  // error.
  return Reply{err.empty() ? ExitOk : ExitFailed, formatStatus(app.GetDesktopState()), err};
}

}  // namespace

// These words must stay in step with the ones parseCommand handles. ShowWindow has no word here
// because it arrives only as JSON.
bool isCommandName(std::string_view word) {
  return word == "login" || word == "logout" || word == "status" || word == "slot";
}

Result<Request> parseCommand(const std::vector<std::string>& words) {
  if (words.empty()) return fail(usage("no command"));
  const std::string& cmd = words[0];
  if (cmd == "login") return parseLogin(words);
  if (cmd == "slot") return parseSlot(words);
  if (cmd == "status") {
    Request r;
    r.op = Op::Status;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] != "--check") return fail(usage("status: unknown argument " + words[i] + " (it takes --check)"));
      r.check = true;
    }
    return r;
  }
  if (cmd == "logout") {
    if (words.size() > 1) return fail(usage(cmd + " takes no arguments"));
    Request r;
    r.op = Op::Logout;
    return r;
  }
  return fail(usage("unknown command " + cmd));
}

// The passwordFromStdin flag isn't written: it concerns the sending side, which must have filled
// in the password by now. A request that had it set therefore doesn't compare equal after a round
// trip.
std::string requestToJSON(const Request& r) {
  json j = json::object();
  switch (r.op) {
    case Op::Status:
      j["op"] = "status";
      // Only when asked: a running copy that does not know it shows the status.
      if (r.check) j["check"] = true;
      break;
    case Op::Logout:
      j["op"] = "logout";
      break;
    case Op::ShowWindow:
      j["op"] = "show-window";
      break;
    case Op::Login:
      j["op"] = "login";
      j["email"] = r.email;
      j["password"] = r.password;
      break;
    case Op::Slot: {
      j["op"] = "slot";
      j["slot"] = r.slot;
      // Only given changes get a key, since the receiver reads a missing key as "leave as it is".
      // Turning auto-publish off sends {"autoStart":false}, while not mentioning it sends nothing.
      json c = json::object();
      if (r.changes.name) c["name"] = *r.changes.name;
      if (r.changes.localPort) c["localPort"] = *r.changes.localPort;
      if (r.changes.mode) c["mode"] = *r.changes.mode;
      if (r.changes.portKind) c["portKind"] = *r.changes.portKind;
      if (r.changes.portIndex) c["portIndex"] = *r.changes.portIndex;
      if (r.changes.autoStart) c["autoStart"] = *r.changes.autoStart;
      if (r.changes.proxyProtocol) c["proxyProtocol"] = *r.changes.proxyProtocol;
      if (!r.changes.block.empty()) c["block"] = r.changes.block;
      if (!r.changes.unblock.empty()) c["unblock"] = r.changes.unblock;
      j["changes"] = std::move(c);
      break;
    }
  }
  // Bad UTF-8 in a name travels as U+FFFD rather than failing the request.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Two kinds of bad input are handled apart: text that isn't JSON yields a discarded value instead
// of an exception, while missing required keys and wrong types throw and are caught at the end.
// Either way the caller gets an error value.
Result<Request> requestFromJSON(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("request is not a JSON object");
  try {
    Request r;
    const std::string op = j.at("op").get<std::string>();
    if (op == "status") {
      r.op = Op::Status;
      // A missing key counts as false, matching the sender, which leaves it out unless the check
      // was asked for.
      r.check = j.value("check", false);
    } else if (op == "logout") {
      r.op = Op::Logout;
    } else if (op == "show-window") {
      r.op = Op::ShowWindow;
    } else if (op == "login") {
      r.op = Op::Login;
      r.email = j.value("email", "");
      r.password = j.value("password", "");
    } else if (op == "slot") {
      r.op = Op::Slot;
      r.slot = j.at("slot").get<std::int64_t>();
      const json& c = j.at("changes");
      if (!c.is_object()) return fail("request: changes is not an object");
      // Each key is tested before use because indexing a const JSON object with a missing key is
      // undefined rather than an error.
      if (c.contains("name")) r.changes.name = c["name"].get<std::string>();
      if (c.contains("localPort")) r.changes.localPort = c["localPort"].get<std::int64_t>();
      if (c.contains("mode")) r.changes.mode = c["mode"].get<std::string>();
      if (c.contains("portKind")) r.changes.portKind = c["portKind"].get<std::string>();
      if (c.contains("portIndex")) r.changes.portIndex = c["portIndex"].get<std::int64_t>();
      if (c.contains("autoStart")) r.changes.autoStart = c["autoStart"].get<bool>();
      if (c.contains("proxyProtocol")) r.changes.proxyProtocol = c["proxyProtocol"].get<std::string>();
      for (const char* key : {"block", "unblock"}) {
        if (!c.contains(key)) continue;
        const json& list = c[key];
        if (!list.is_array()) return fail(std::string("request: ") + key + " is not a list");
        auto& into = std::string_view(key) == "block" ? r.changes.block : r.changes.unblock;
        for (const json& entry : list) {
          // Entries are parsed and counted again here, so the stored text is canonical whatever
          // form the sender used. The first bad entry fails the whole request before anything is
          // carried out.
          if (auto st = addEntry(into, std::string("request: ") + key, entry.get<std::string>()); !st) {
            return fail(st.error());
          }
        }
      }
    } else {
      return fail("request: unknown op " + json(op).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return r;
  } catch (const json::exception& e) {
    return fail(std::string("request: ") + e.what());
  }
}

// Line breaks inside the output are escaped by the JSON encoding, so a status of several lines
// still travels as one.
std::string replyToJSON(const Reply& r) {
  json j = {{"exit", r.exitCode}, {"out", r.out}, {"err", r.err}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Reply> replyFromJSON(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("answer is not a JSON object");
  try {
    Reply r;
    // The exit status is required, as a reply without one couldn't tell success from failure;
    // missing texts are read as empty.
    r.exitCode = j.at("exit").get<int>();
    r.out = j.value("out", "");
    r.err = j.value("err", "");
    return r;
  } catch (const json::exception& e) {
    return fail(std::string("answer: ") + e.what());
  }
}

app::SlotInput mergeSlotChanges(const app::SlotState& slot, const SlotChanges& c, std::int64_t defaultFixedIndex) {
  // The input's PROXY setting is empty for off (SlotInput's own convention).
  const auto proxyInput = [](const std::string& v) { return v == app::ProxyProtocolOff ? std::string() : v; };
  // Starts from the slot's present settings, in SlotInput's field order, so that whatever the
  // command leaves out is saved back unchanged.
  app::SlotInput in{slot.Name,
                    slot.LocalPort,
                    slot.Mode,
                    slot.AutoStart,
                    slot.PortKind,
                    slot.PortIndex,
                    proxyInput(slot.ProxyProtocol)};
  if (c.name) in.Name = *c.name;
  if (c.localPort) in.LocalPort = *c.localPort;
  if (c.mode) in.Mode = *c.mode;
  if (c.autoStart) in.AutoStart = *c.autoStart;
  if (c.portKind) {
    if (*c.portKind == app::PortKindRandom) {
      in.PortKind = app::PortKindRandom;
      // A random port carries no index, so the old fixed choice is replaced with -1.
      in.PortIndex = -1;
    } else {
      // The old kind must be read before the next line overwrites it. With a default of 1, "--port
      // fixed" gives index 1 to a slot that was random, but a slot already fixed at index 2 keeps
      // 2.
      if (in.PortKind != app::PortKindFixed) in.PortIndex = defaultFixedIndex;
      in.PortKind = *c.portKind;
    }
  }
  // Comes after the kind so that an explicit letter beats both the kept and the default index:
  // "fixed:A" ends at 0 in either case.
  if (c.portIndex) in.PortIndex = *c.portIndex;
  if (c.proxyProtocol) in.ProxyProtocol = proxyInput(*c.proxyProtocol);
  return in;
}

// Slots are listed whether or not anyone is signed in; signing out changes only the first line.
std::string formatStatus(const app::DesktopState& st) {
  std::string out;
  if (st.Account.LoggedIn) {
    out += "signed in as " + st.Account.Email;
    if (!st.Account.DisplayName.empty()) out += " (" + st.Account.DisplayName + ")";
    out += ", plan " + st.PlanName + "\n";
  } else {
    out += std::string(NotSignedIn) + "\n";
  }
  for (std::size_t i = 0; i < st.Slots.size(); ++i) out += slotLine(i, st.Slots[i]);
  return out;
}

// Failures reported by the App come back as a Reply with exit status 1, not as an error value, so
// callers can print or send any outcome in the same way.
Reply execute(app::App& app, const Request& r) {
  switch (r.op) {
    case Op::Status:
      if (r.check) return checkAndShowStatus(app);
      return Reply{ExitOk, formatStatus(app.GetDesktopState()), {}};
    case Op::Logout: {
      auto res = app.LogoutAccount();
      if (!res.ErrorCode.empty()) return failed(errorText(res));
      return Reply{ExitOk, "signed out\n", {}};
    }
    case Op::Login: {
      auto res = app.LoginAccount(app::AccountLoginInput{r.email, r.password, /*RememberLogin=*/true, {}});
      if (!res.ErrorCode.empty()) return failed(errorText(res));
      Reply reply{ExitOk, {}, {}};
      const app::AccountState& a = res.State.Account;
      reply.out = "signed in as " + a.Email + (a.DisplayName.empty() ? "" : " (" + a.DisplayName + ")") + ", plan " +
                  res.State.PlanName + "\n";
      // The point of a terminal sign-in is the next start: say so when the
      // login could not be kept.
      std::error_code ec;
      auto path = app_persistence::sessionPath();
      // The error code overload doesn't throw; a path that can't be examined is treated like a
      // missing file. The sign-in itself still holds for this App, so its line stays on standard
      // output although the exit status becomes a failure.
      if (!path || !std::filesystem::exists(*path, ec)) {
        reply.exitCode = ExitFailed;
        reply.err = "the login could not be saved: a later start will not be signed in (see the log folder)\n";
      }
      return reply;
    }
    case Op::Slot: {
      const app::DesktopState st = app.GetDesktopState();
      if (!st.Account.LoggedIn) return failed(NotSignedIn);
      // Checked against the current plan before the subtraction below: with three slots, 1 to 3
      // become indexes 0 to 2, and 0 or 4 stops here.
      if (r.slot < 1 || r.slot > static_cast<std::int64_t>(st.Slots.size())) {
        return failed("there is no slot " + std::to_string(r.slot) + ": the plan has " +
                      std::to_string(st.Slots.size()));
      }
      const auto index = static_cast<std::size_t>(r.slot - 1);
      std::int64_t defaultFixed = app::defaultSlotState(static_cast<int>(index)).PortIndex;
      // A slot's built-in default may lie outside the fixed ports this plan has: a default of 3
      // with two ports falls back to 0. With no fixed ports at all it is also 0.
      if (defaultFixed < 0 || defaultFixed >= static_cast<std::int64_t>(st.FixedPorts.size())) defaultFixed = 0;
      // Holds the newest state; each successful step below replaces it, so the printed line
      // reflects the last change made.
      app::DesktopState now = st;
      // Settings are saved only if one was given. A pure block list command skips the save and so
      // can work on a published slot, whose settings may not change.
      if (r.changes.changesSettings()) {
        const app::SlotInput input = mergeSlotChanges(st.Slots[index], r.changes, defaultFixed);
        auto res = app.SaveSlotSettings(r.slot - 1, input);
        if (!res.ErrorCode.empty()) return failed(errorText(res));
        now = std::move(res.State);
      }
      // Removals first, so that one command can replace an entry with a
      // range that covers it. A failure stops there; what was done stays.
      for (const auto& entry : r.changes.unblock) {
        auto res = app.UnblockAddress(r.slot - 1, entry);
        if (!res.ErrorCode.empty()) return failed("--unblock " + entry + ": " + errorText(res));
        now = std::move(res.State);
      }
      for (const auto& entry : r.changes.block) {
        auto res = app.BlockAddress(r.slot - 1, entry);
        if (!res.ErrorCode.empty()) return failed("--block " + entry + ": " + errorText(res));
        now = std::move(res.State);
      }
      // The last returned state may list fewer slots than the one checked at the start, so the
      // index is tested again before use.
      if (index >= now.Slots.size()) return failed("slot " + std::to_string(r.slot) + " is gone");
      return Reply{ExitOk, slotLine(index, now.Slots[index]), {}};
    }
    case Op::ShowWindow:
      return failed("this copy has no window to show");
  }
  // Reached when op holds a value outside the enumerators, since each case above returns.
  return failed("unknown request");
}

}  // namespace quorvel::host_cli
