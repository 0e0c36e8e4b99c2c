#include "app_persistence/data_dir.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app_persistence/files.h"
#include "base/platform_text.h"

namespace quorvel::app_persistence {

namespace fs = std::filesystem;

namespace {

// The current folder and, without the override, the legacy one.
struct Folders {
  fs::path current;
  fs::path legacy;
};

Result<Folders> resolveFolders() {
  std::string override = getEnv(DataDirEnvVar).value_or("");
  if (!override.empty()) return Folders{pathFromUtf8(override), {}};
  auto base = userConfigDir();
  if (!base) return fail(base.error());
  fs::path vendor = *base / VendorFolderName;
  return Folders{vendor / DataFolderName, vendor / LegacyDataFolderName};
}

// Names of a folder's entries (UTF-8), sorted.
Result<std::vector<std::string>> listNames(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(pathError("open", dir, ec));
  std::vector<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(pathToUtf8(it->path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

Status walk(const fs::path& legacyRoot, const fs::path& rel, const fs::path& current, bool currentExisted) {
  auto names = listNames(legacyRoot / rel);
  if (!names) return {};  // an unreadable folder is skipped
  for (const std::string& name : *names) {
    fs::path childRel = rel / pathFromUtf8(name);
    if (currentExisted && childRel == fs::path(SessionFileName)) continue;
    fs::path src = legacyRoot / childRel;
    const EntryKind kind = entryKind(src);
    if (kind == EntryKind::missing || kind == EntryKind::unknown) continue;  // unreadable entry: skipped
    fs::path dst = current / childRel;
    if (kind == EntryKind::folder) {
      if (auto s = makeDirAll(dst); !s) return s;
      if (auto s = walk(legacyRoot, childRel, current, currentExisted); !s) return s;
      continue;
    }
    if (kind != EntryKind::regular) continue;            // links, devices, pipes, sockets
    if (entryKind(dst) != EntryKind::missing) continue;  // exists, or unknown
    if (auto s = copyFile(src, dst); !s) return s;
  }
  return {};
}

}  // namespace

Result<fs::path> dataDir() {
  auto folders = resolveFolders();
  if (!folders) return fail(folders.error());
  if (!folders->legacy.empty()) {
    // Once per process and pair of folders; the lock also keeps two first
    // callers from copying the same files at once.
    static std::mutex migratedMu;
    static std::set<std::pair<std::string, std::string>> migrated;
    std::lock_guard<std::mutex> g(migratedMu);
    if (migrated.emplace(pathToUtf8(folders->legacy), pathToUtf8(folders->current)).second) {
      std::error_code ec;
      bool existed = fs::exists(folders->current, ec);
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
  std::error_code ec;
  const fs::file_status st = fs::status(legacy, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return fail(pathError("stat", legacy, ec));
  if (st.type() != fs::file_type::directory) return {};
  return walk(legacy, fs::path(), current, currentExisted);
}

Status copyFile(const fs::path& src, const fs::path& dst) {
  auto in = openForReading(src, /*noFollow=*/true);
  if (!in) return fail(in.error());
  if (auto s = makeDirAll(dst.parent_path()); !s) return s;
  // The copy is written under a temporary name and takes its real name only
  // when complete: a copy cut short (a crash, a full disk) never leaves a
  // file that a later migration would take for a finished one.
  return createFileExclusive(dst, [&](File& out) -> Status {
    char buf[16384];
    for (;;) {
      auto n = readSome(*in, buf, sizeof buf, src);
      if (!n) return fail(n.error());
      if (*n == 0) return {};
      if (auto s = writeAll(out, std::string_view(buf, *n), dst); !s) return s;
    }
  });
}

}  // namespace quorvel::app_persistence
