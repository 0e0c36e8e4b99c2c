// Daily log files: every on-screen log line is also appended to a file named
// by its local date, and files older than 30 calendar days (or beyond the
// newest 30) are removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/timefmt.h"

namespace quorvel::app_logs {

// Moves the log folder when set (surrounding white space removed, not blank).
inline constexpr const char* LogDirEnvVar = "QUORVEL_RELAY_CLIENT_LOG_DIR";

inline constexpr int LogRetentionDays = 30;
inline constexpr std::size_t MaxDatedLogFiles = 30;

// The log folder: the override, or the data folder joined with "logs".
Result<std::filesystem::path> logDir();
// logDir, created with its parents (mode 0700).
Result<std::filesystem::path> ensureLogDir();

// Appends "<date> <time>\t<cleaned message>\n" to the file of the entry's
// local date, then prunes the folder as of `at`. Failures are silent: the
// caller's log must not depend on the disk.
void appendLogFile(SystemTime at, std::string_view message);

// Deletes dated files of `dir` from before the 29th local day before `now`,
// then the oldest while more than 30 dated files remain. Files whose names
// are not "YYYY-MM-DD.log" are left alone.
void pruneLogFiles(const std::filesystem::path& dir, SystemTime now);

// The local midnight that starts the date a file name "YYYY-MM-DD.log" (or a
// name with another extension) encodes; none for any other name or an
// impossible date.
std::optional<SystemTime> parseLogFileDate(const std::filesystem::path& path);

// Local midnight starting the calendar day of `t`.
SystemTime midnight(SystemTime t);

// CR, LF and TAB each replaced by one space.
std::string sanitizeLogMessage(std::string_view message);

// The daily file's name for the local date of `t`: "YYYY-MM-DD.log".
std::string logFileName(SystemTime t);

}  // namespace quorvel::app_logs
