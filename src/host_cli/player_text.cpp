/*
 * Turns the app's player and slot state into plain text lines for people to read. The small
 * formatters for times, byte counts and addresses feed the player summary and the event line, and
 * the slot details place those summaries beside block list, reachability and local server notes.
 * No state is kept between calls.
 */
#include "host_cli/player_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/timefmt.h"

namespace quorvel::host_cli {

namespace {

std::string localTime(std::int64_t unixMs) {
  if (unixMs <= 0) return "-";
  return formatLocalTimeOfDay(SystemTime(std::chrono::milliseconds(unixMs)));
}

// A full block list of every slot would not fit the control channel's
// answer line (MaxControlLine); the status shows its start.
constexpr std::size_t kBlockEntriesShown = 64;

// Keeps a line a line: a text from elsewhere may hold line breaks.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

// Below 1024 the count is shown whole, with a negative one shown as 0 B. Otherwise it is divided
// by 1024 until it is under 1024: 1572864 becomes 1536, then 1.5, shown as 1.5 MB.
std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so 5120 TB stays 5120.0 TB.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// A colon in the address marks it as IPv6, whose brackets keep the port apart: ::1 with port 80
// gives [::1]:80.
std::string playerEndpoint(const app::PlayerState& p) {
  if (p.Address.empty()) return "unknown address";
  const bool v6 = p.Address.find(':') != std::string::npos;
  return (v6 ? "[" + p.Address + "]" : p.Address) + ":" + std::to_string(p.Port);
}

std::string playerSummary(const app::PlayerState& p) {
  return p.Protocol + " " + playerEndpoint(p) + ", since " + localTime(p.SinceUnixMs) + ", " + formatBytes(p.BytesIn) +
         " in, " + formatBytes(p.BytesOut) + " out, last active " + localTime(p.LastActiveUnixMs);
}

std::string playerEventLine(const app::PlayerEvent& e) {
  // Slots count from 0 in the event and from 1 in the text.
  std::string line = "slot " + std::to_string(e.Slot + 1) + (e.Joined ? " player joined: " : " player left: ") +
                     e.Player.Protocol + " " + playerEndpoint(e.Player);
  if (e.Joined) return line;
  if (!e.Reason.empty()) line += " (" + e.Reason + ")";
  return line + ", " + formatBytes(e.Player.BytesIn) + " in, " + formatBytes(e.Player.BytesOut) + " out";
}

// Starts with a comma so that it can follow other text; empty when the slot has no proxy protocol
// or it is off.
std::string proxySuffix(const app::SlotState& slot) {
  if (slot.ProxyProtocol.empty() || slot.ProxyProtocol == app::ProxyProtocolOff) return {};
  return ", proxy protocol " + slot.ProxyProtocol;
}

std::string slotDetailLines(const app::SlotState& s) {
  std::string out;
  if (!s.BlockList.empty()) {
    out += "  blocked:";
    // With 70 entries, 64 are listed, followed by "and 6 more".
    const std::size_t shown = std::min(s.BlockList.size(), kBlockEntriesShown);
    for (std::size_t i = 0; i < shown; ++i) out += (i == 0 ? " " : ", ") + s.BlockList[i];
    if (shown < s.BlockList.size()) out += " and " + std::to_string(s.BlockList.size() - shown) + " more";
    out += "\n";
  }
  for (const auto& p : s.Players) out += "  player " + playerSummary(p) + "\n";
  if (s.UDPProxyUnavailable) {
    out += "  note: UDP reaches the local server without PROXY headers (the relay gives no player addresses for UDP)\n";
  }
  // Any other value adds no line.
  if (s.Reachability == app::ReachabilityChecking) {
    out += "  reachability: checking\n";
  } else if (s.Reachability == app::ReachabilityReachable) {
    out += "  reachability: reachable from outside\n";
  } else if (s.Reachability == app::ReachabilityFailed) {
    out += "  reachability: failed" + (s.ReachabilityDetail.empty() ? "" : ": " + oneLine(s.ReachabilityDetail)) + "\n";
  }
  if (!s.LocalCheck.empty()) out += "  local server: " + oneLine(s.LocalCheck) + "\n";
  return out;
}

}  // namespace quorvel::host_cli
