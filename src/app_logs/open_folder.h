// Showing a folder in the desktop's file manager.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::app_logs {

// Starts `program` (looked up in PATH unless it contains a "/", on Windows
// also a "\\") with `args` as its arguments, without a shell and without
// waiting for it to finish. Fails when the program cannot be started. The
// started program is not a child of this process, so it never lingers as a
// zombie, and inherits no open file of ours. On Windows each argument is
// quoted so that the program's command-line parser gives it back unchanged.
Status launchDetached(const std::string& program, const std::vector<std::string>& args);

// Opens `dir` in the desktop's file manager: xdg-open on Linux, the
// system's explorer.exe on Windows. The folder is passed as an absolute
// path, so it can never be read as an option or a URL.
Status openFolder(const std::filesystem::path& dir);

}  // namespace quorvel::app_logs
