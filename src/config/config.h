// Client configuration: the account service, the relay server and one
// publication. Built-in defaults apply unless a TOML file replaces them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::config {

inline constexpr const char* DefaultAccountBaseURL = "https://account.quorvel.example";
inline constexpr const char* DefaultRelayURL = "wss://relay.quorvel.example/v1/client";
inline constexpr const char* DefaultLocalHost = "127.0.0.1";
inline constexpr std::int64_t DefaultLocalPort = 25565;
inline constexpr const char* DefaultProtocolMode = "tcp_only";

struct AccountConfig {
  std::string BaseURL = DefaultAccountBaseURL;
  bool operator==(const AccountConfig&) const = default;
};

struct RelayConfig {
  std::string URL = DefaultRelayURL;
  std::string LocalHost = DefaultLocalHost;
  std::int64_t LocalPort = DefaultLocalPort;
  std::string ProtocolMode = DefaultProtocolMode;
  std::int64_t PublicPort = 0;
  bool operator==(const RelayConfig&) const = default;
};

struct Config {
  AccountConfig Account;
  RelayConfig Relay;

  // The first failed check, in a fixed order, or success.
  Status Validate() const;

  bool operator==(const Config&) const = default;
};

// The defaults with the TOML file at `path` decoded over them, validated.
Result<Config> Load(const std::string& path);

// The same for TOML text already in memory (`source` names it in errors).
Result<Config> LoadFromString(std::string_view toml, std::string_view source = "config");

}  // namespace quorvel::config
