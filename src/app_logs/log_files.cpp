/*
 * Appends log entries to one text file per local day and keeps the folder small. An append
 * resolves and creates the folder, writes a single line to the file named after the entry's date,
 * and then prunes. Pruning reads the dates back from the file names, not from file times, so the
 * name format and its parser must change together. No state is kept between calls: the folder is
 * resolved and listed again for each entry written.
 */
#include "app_logs/log_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "app_persistence/data_dir.h"
#include "app_persistence/files.h"
#include "base/strings.h"

namespace quorvel::app_logs {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Local midnight of the day of `t` moved by `dayShift` calendar days.
SystemTime localMidnight(SystemTime t, int dayShift) {
  time_t tt = system_clock::to_time_t(t);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  tmv.tm_hour = 0;
  tmv.tm_min = 0;
  tmv.tm_sec = 0;
  // mktime normalizes a day outside the month: 1 March shifted by -29 becomes day -28, which is 31
  // January in a common year. With tm_isdst at -1 it also works out daylight saving for the target
  // day, so the result stays at local midnight across a clock change.
  tmv.tm_mday += dayShift;
  tmv.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tmv));
}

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
  const char* raw = std::getenv(LogDirEnvVar);
  std::string override = trimSpace(raw ? raw : "");
  if (!override.empty()) return fs::path(override);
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
  return localMidnight(t, 0);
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
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  // Only the last extension is cut off, so "2024-05-01.1.log" leaves twelve characters and is
  // refused.
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  for (size_t i : {0u, 1u, 2u, 3u}) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  int year = std::atoi(name.substr(0, 4).c_str());
  int month = 0, day = 0;
  if (!twoDigits(name, 5, month) || !twoDigits(name, 8, day)) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // Without this check mktime would turn 2023-02-29 into 1 March instead of refusing it.
  if (!ymd.ok()) return std::nullopt;
  struct tm tmv {};
  tmv.tm_year = year - 1900;
  tmv.tm_mon = month - 1;
  tmv.tm_mday = day;
  tmv.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tmv));
}

void pruneLogFiles(const fs::path& dir, SystemTime now) {
  std::vector<fs::path> logs;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0) logs.push_back(dir / name);
    }
    ::closedir(d);
  }
  if (logs.empty()) return;

  // Today counts as one of the 30 days, hence the shift of -29: on 30 June the cutoff is 1 June,
  // so that day's file stays and the one of 31 May goes.
  SystemTime cutoff = localMidnight(now, -(LogRetentionDays - 1));
  std::vector<datedLogFile> candidates;
  for (const fs::path& p : logs) {
    auto date = parseLogFileDate(p);
    if (!date) continue;
    struct stat st {};
    // A folder that happens to carry a date name is not a log file.
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (*date < cutoff) {
      ::unlink(p.c_str());
      continue;
    }
    candidates.push_back({p, *date});
  }
  std::sort(candidates.begin(), candidates.end(), [](const datedLogFile& a, const datedLogFile& b) {
    return a.date != b.date ? a.date < b.date : a.path < b.path;
  });
  // Files dated after today can push the count past the limit. The list is sorted oldest first, so
  // 32 files lose the first two. Adding to i, rather than subtracting from size(), avoids unsigned
  // wraparound with fewer than 30.
  for (size_t i = 0; i + MaxDatedLogFiles < candidates.size(); ++i) ::unlink(candidates[i].path.c_str());
}

void appendLogFile(SystemTime at, std::string_view message) {
  auto dir = ensureLogDir();
  if (!dir) return;
  fs::path file = *dir / logFileName(at);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, app_persistence::FileMode);
  if (fd < 0) return;
  std::string line = formatLocal(at, "%Y-%m-%d %H:%M:%S");
  line += '\t';
  // Tabs in the message become spaces, so the line's only tab is the one after the time.
  line += sanitizeLogMessage(message);
  line += '\n';
  (void)app_persistence::writeAll(fd, line, file);
  ::close(fd);
  pruneLogFiles(*dir, at);
}

}  // namespace quorvel::app_logs
