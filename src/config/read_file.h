// Reading the configuration file, the one thing each platform does its own
// way. Internal to config (config.cpp, read_file_posix.cpp,
// read_file_windows.cpp).
#pragma once

#include <string>

#include "base/result.h"

namespace quorvel::config::detail {

// The whole file at `path` (UTF-8): "open <path>: ..." when it cannot be
// opened, "read <path>: ..." when reading fails (a folder, for one).
Result<std::string> readConfigFile(const std::string& path);

}  // namespace quorvel::config::detail
