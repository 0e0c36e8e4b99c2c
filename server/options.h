// The command line of quorvel-server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "service.h"

namespace quorvel::server {

struct CommandLine {
  enum class Mode { Serve, HashPassword, Help, Command };
  Mode Action = Mode::Serve;
  ServiceOptions Service;
  std::string WriteClientConfig;  // path, or empty
  // --config: the configuration file Service was read from, or empty.
  std::string ConfigFile;

  // --- operator commands (Mode::Command): the words from "user" or
  // "backup" on, for commands.h.
  std::vector<std::string> Command;
};

// The flags in `args` over the configuration file named by --config (if
// any) over the built-in defaults: a flag wins over the file wherever it
// stands. Reads the file each time it is called, so calling it again with
// the same arguments is how the settings are re-read.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);
std::string UsageText();

// "90", "90s", "1500ms", "15m", "2h": a duration; plain numbers are seconds.
Result<Millis> ParseDuration(std::string_view text);
// "65536", "512K", "4M", "1G" (binary units; "KiB", "MiB", "GiB" too): a
// size in bytes, at least 1.
Result<std::size_t> ParseByteSize(std::string_view text);
// "FIRST-LAST" or one port, within 1-65535, FIRST not above LAST.
std::optional<PortRange> ParsePortRange(std::string_view text);
// "text" or "json": the form of the log lines.
Result<ServiceOptions::LogFormat> ParseLogFormat(std::string_view text);
// "host:port", "[v6]:port" or ":port" (every interface, 0.0.0.0).
Status ParseHostPort(std::string_view text, std::string& host, std::uint16_t& port);
// The metrics listener's address: as ParseHostPort, but ":port" is
// 127.0.0.1, since the metrics are for this machine's scraper unless an
// address is named.
Status ParseMetricsAddress(std::string_view text, std::string& host, std::uint16_t& port);

}  // namespace quorvel::server
