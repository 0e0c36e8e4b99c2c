#include "app_logs/log_files.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <vector>

#include "app_persistence/data_dir.h"
#include "app_persistence/files.h"
#include "base/platform_text.h"
#include "base/strings.h"

namespace quorvel::app_logs {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// The caller must make sure that pos + 1 lies inside s; parseLogFileDate does so by checking for
// ten characters first.
bool twoDigits(std::string_view s, size_t pos, int& out) {
  if (s[pos] < '0' || s[pos] > '9' || s[pos + 1] < '0' || s[pos + 1] > '9') return false;
  out = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
  return true;
}

struct datedLogFile {
  fs::path path;
  SystemTime date;
};

}  // namespace

Result<fs::path> logDir() {
  std::string override = trimSpace(getEnv(LogDirEnvVar).value_or(""));
  if (!override.empty()) return pathFromUtf8(override);
  // Log lines are written under the application's lock: resolving their
  // folder must never copy (and sync) legacy files.
  auto data = app_persistence::dataDirPath();
  if (!data) return data;
  return *data / "logs";
}

Result<fs::path> ensureLogDir() {
  auto dir = logDir();
  if (!dir) return dir;
  if (auto s = app_persistence::makeDirAll(*dir); !s) return fail(s.error());
  return dir;
}

SystemTime midnight(SystemTime t) {
  return localMidnight(t);
}

std::string sanitizeLogMessage(std::string_view message) {
  std::string out(message);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  return out;
}

std::string logFileName(SystemTime t) {
  return formatLocal(t, "%Y-%m-%d") + ".log";
}

std::optional<SystemTime> parseLogFileDate(const fs::path& path) {
  std::string name = pathToUtf8(path.filename());
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  for (size_t i : {0u, 1u, 2u, 3u}) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  int year = std::atoi(name.substr(0, 4).c_str());
  int month = 0, day = 0;
  if (!twoDigits(name, 5, month) || !twoDigits(name, 8, day)) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  std::tm tmv{};
  tmv.tm_year = year - 1900;
  tmv.tm_mon = month - 1;
  tmv.tm_mday = day;
  tmv.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tmv));
}

void pruneLogFiles(const fs::path& dir, SystemTime now) {
  std::vector<fs::path> logs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = pathToUtf8(it->path().filename());
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0) logs.push_back(dir / pathFromUtf8(name));
  }
  if (logs.empty()) return;

  SystemTime cutoff = localMidnight(now, -(LogRetentionDays - 1));
  std::vector<datedLogFile> candidates;
  for (const fs::path& p : logs) {
    auto date = parseLogFileDate(p);
    if (!date) continue;
    // A folder that happens to carry a date name is not a log file.
    const app_persistence::EntryKind kind = app_persistence::entryKind(p);
    if (kind == app_persistence::EntryKind::folder || kind == app_persistence::EntryKind::missing ||
        kind == app_persistence::EntryKind::unknown) {
      continue;
    }
    if (*date < cutoff) {
      (void)app_persistence::removeFile(p);
      continue;
    }
    candidates.push_back({p, *date});
  }
  std::sort(candidates.begin(), candidates.end(), [](const datedLogFile& a, const datedLogFile& b) {
    return a.date != b.date ? a.date < b.date : a.path < b.path;
  });
  for (size_t i = 0; i + MaxDatedLogFiles < candidates.size(); ++i)
    (void)app_persistence::removeFile(candidates[i].path);
}

void appendLogFile(SystemTime at, std::string_view message) {
  auto dir = ensureLogDir();
  if (!dir) return;
  fs::path file = *dir / logFileName(at);
  auto out = app_persistence::openForAppend(file);
  if (!out) return;
  std::string line = formatLocal(at, "%Y-%m-%d %H:%M:%S");
  line += '\t';
  line += sanitizeLogMessage(message);
  line += '\n';
  (void)app_persistence::writeAll(*out, line, file);
  (void)out->close();
  pruneLogFiles(*dir, at);
}

}  // namespace quorvel::app_logs
