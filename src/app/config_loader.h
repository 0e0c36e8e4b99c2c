// The client configuration as the application sees it: the file named by
// QUORVEL_RELAY_CLIENT_CONFIG, or the built-in defaults.
#pragma once

#include "base/result.h"
#include "config/config.h"

namespace quorvel::app {

inline constexpr const char* ConfigEnvVar = "QUORVEL_RELAY_CLIENT_CONFIG";

// The host name of the service's public relay endpoint, shown in public
// addresses until a relay server reports its own. The page's default is the
// same.
inline constexpr const char* DefaultPublicHost = "relay.quorvel.example";

// With the variable set (trimmed, not blank): that file, loaded and
// validated; any failure is the coded error "config_load_failed". Otherwise
// the defaults, not validated.
Result<config::Config> loadConfig();

}  // namespace quorvel::app
