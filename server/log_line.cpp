#include "log_line.h"

#include <nlohmann/json.hpp>

#include "base/timefmt.h"

namespace quorvel::server::detail {

std::string FormatLogLine(StartupOptions::LogFormat form, std::chrono::system_clock::time_point when,
                          const std::string& line, const LogFields& fields) {
  if (form == StartupOptions::LogFormat::JSON) {
    nlohmann::ordered_json j;
    j["time"] = formatRFC3339(when, std::chrono::minutes(0), true);
    j["msg"] = line;
    if (!fields.peer.empty()) j["peer"] = fields.peer;
    if (fields.relay != 0) j["relay"] = fields.relay;
    // Bytes that are not UTF-8 (from a peer's input) become U+FFFD rather
    // than losing the line.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  std::string text = formatRFC3339(when) + " " + line;
  if (!fields.peer.empty() && line.find(fields.peer) == std::string::npos) text += " peer=" + fields.peer;
  text += "\n";
  return text;
}

}  // namespace quorvel::server::detail
