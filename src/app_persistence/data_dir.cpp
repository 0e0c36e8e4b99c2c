#include "app_persistence/data_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app_persistence/files.h"

namespace quorvel::app_persistence {

namespace fs = std::filesystem;

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The current folder and, without the override, the legacy one.
struct Folders {
  fs::path current;
  fs::path legacy;
};

Result<Folders> resolveFolders() {
  std::string override = envValue(DataDirEnvVar);
  if (!override.empty()) return Folders{fs::path(override), {}};
  auto base = userConfigDir();
  if (!base) return fail(base.error());
  fs::path vendor = *base / VendorFolderName;
  return Folders{vendor / DataFolderName, vendor / LegacyDataFolderName};
}

// Names of a folder's entries, sorted; "." and ".." left out.
Result<std::vector<std::string>> listNames(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(pathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Status walk(const fs::path& legacyRoot, const fs::path& rel, const fs::path& current, bool currentExisted) {
  auto names = listNames(legacyRoot / rel);
  if (!names) return {};  // an unreadable folder is skipped
  for (const std::string& name : *names) {
    fs::path childRel = rel / name;
    if (currentExisted && childRel == fs::path(SessionFileName)) continue;
    fs::path src = legacyRoot / childRel;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) continue;  // unreadable entry: skipped
    fs::path dst = current / childRel;
    if (S_ISDIR(st.st_mode)) {
      if (auto s = makeDirAll(dst); !s) return s;
      if (auto s = walk(legacyRoot, childRel, current, currentExisted); !s) return s;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links, devices, pipes, sockets
    struct stat dstSt {};
    if (::lstat(dst.c_str(), &dstSt) == 0 || errno != ENOENT) continue;  // exists, or unknown
    if (auto s = copyFile(src, dst); !s) return s;
  }
  return {};
}

}  // namespace

Result<fs::path> userConfigDir() {
  std::string xdg = envValue("XDG_CONFIG_HOME");
  // Relative values are invalid by the XDG rules and are ignored.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  std::string home = envValue("HOME");
  if (home.empty()) return fail("$XDG_CONFIG_HOME and $HOME are not defined");
  return fs::path(home) / ".config";
}

Result<fs::path> dataDir() {
  auto folders = resolveFolders();
  if (!folders) return fail(folders.error());
  if (!folders->legacy.empty()) {
    // Once per process and pair of folders; the lock also keeps two first
    // callers from copying the same files at once.
    static std::mutex migratedMu;
    static std::set<std::pair<std::string, std::string>> migrated;
    std::lock_guard<std::mutex> g(migratedMu);
    if (migrated.emplace(folders->legacy.string(), folders->current.string()).second) {
      struct stat st {};
      bool existed = ::stat(folders->current.c_str(), &st) == 0;
      (void)migrateLegacyDataDir(folders->legacy, folders->current, existed);
    }
  }
  return folders->current;
}

Result<fs::path> dataDirPath() {
  auto folders = resolveFolders();
  if (!folders) return fail(folders.error());
  return folders->current;
}

Result<fs::path> settingsPath() {
  auto dir = dataDir();
  if (!dir) return dir;
  return *dir / SettingsFileName;
}

Result<fs::path> sessionPath() {
  auto dir = dataDir();
  if (!dir) return dir;
  return *dir / SessionFileName;
}

fs::path legacySessionPath() {
  auto folders = resolveFolders();
  if (!folders || folders->legacy.empty()) return {};
  return folders->legacy / SessionFileName;
}

Status migrateLegacyDataDir(const fs::path& legacy, const fs::path& current, bool currentExisted) {
  if (legacy.empty() || current.empty() || legacy == current) return {};
  struct stat st {};
  if (::stat(legacy.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(pathError("stat", legacy, errno));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  return walk(legacy, fs::path(), current, currentExisted);
}

Status copyFile(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fail(pathError("open", src, errno));
  if (auto s = makeDirAll(dst.parent_path()); !s) {
    ::close(in);
    return s;
  }
  // The copy is written under a temporary name and takes its real name only
  // when complete: a copy cut short (a crash, a full disk) never leaves a
  // file that a later migration would take for a finished one.
  Status result = createFileExclusive(dst, [&](int out) -> Status {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(pathError("read", src, errno));
      }
      if (n == 0) return {};
      if (auto s = writeAll(out, std::string_view(buf, static_cast<size_t>(n)), dst); !s) return s;
    }
  });
  ::close(in);
  return result;
}

}  // namespace quorvel::app_persistence
