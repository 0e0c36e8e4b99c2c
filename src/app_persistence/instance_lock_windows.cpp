// The data folder's lock on Windows: an exclusive byte-range lock on the lock
// file (the system drops it with the handle, also when the program crashes)
// and a named mutex for the folder. The locked byte lies far past the text,
// so that a later copy can still read who holds the lock: Windows refuses
// reads of a locked range. The mutex is taken only by the copy that got the
// file's lock, so it exists only while a copy runs on the folder.
#include <windows.h>

#include <cstdint>
#include <thread>
#include <utility>

#include "app_persistence/files.h"
#include "app_persistence/instance_lock.h"
#include "base/platform_text.h"

namespace quorvel::app_persistence {

namespace fs = std::filesystem;

namespace {

// A holder that writes more than this is not one of ours.
constexpr DWORD kMaxInfoBytes = 4096;
// The locked byte: at 4 GiB, beyond any text of the file.
constexpr DWORD kLockOffsetHigh = 1;

OVERLAPPED at(DWORD offset, DWORD offsetHigh = 0) {
  OVERLAPPED o{};
  o.Offset = offset;
  o.OffsetHigh = offsetHigh;
  return o;
}

std::string readAll(HANDLE file) {
  std::string text;
  char buf[512];
  while (text.size() < kMaxInfoBytes) {
    OVERLAPPED from = at(static_cast<DWORD>(text.size()));
    DWORD n = 0;
    if (!ReadFile(file, buf, sizeof buf, &n, &from) || n == 0) break;
    text.append(buf, n);
  }
  return text;
}

// The folder's full path, without a final separator, in lower case.
std::wstring folderKey(const fs::path& dir) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(dir.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      full = dir.wstring();
      break;
    }
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  if (full.empty()) return full;
  std::wstring lower(full.size(), L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, full.data(), static_cast<int>(full.size()),
                              lower.data(), static_cast<int>(lower.size()), nullptr, nullptr, 0);
  if (n <= 0) return full;
  lower.resize(static_cast<std::size_t>(n));
  return lower;
}

}  // namespace

std::string instanceMutexName(const fs::path& dir) {
  // FNV-1a over the UTF-16 code units: stable between versions and builds.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (wchar_t c : folderKey(dir)) {
    for (int shift : {0, 8}) {
      hash ^= (static_cast<std::uint16_t>(c) >> shift) & 0xFF;
      hash *= 0x100000001b3ull;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "Local\\QuorvelPortRelay-";
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(hash >> shift) & 0xF]);
  return name;
}

struct InstanceLock::Held {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mutex = nullptr;
  bool locked = false;

  void unlock() {
    if (!locked) return;
    OVERLAPPED where = at(0, kLockOffsetHigh);
    UnlockFileEx(file, 0, 1, 0, &where);
    locked = false;
  }
  ~Held() {
    // The mutex goes first: a copy that gets the file's lock next finds no
    // mutex left of this one. The text stays, as on Linux.
    if (mutex != nullptr) CloseHandle(mutex);
    unlock();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

Result<std::optional<InstanceLock>> InstanceLock::acquire(const fs::path& dir,
                                                          std::chrono::milliseconds waitWhileStopping,
                                                          InstanceInfo* holder) {
  if (auto made = makeDirAll(dir); !made) return fail(made.error());
  const auto path = dir / InstanceLockFileName;
  const std::wstring mutexName = widen(instanceMutexName(dir));
  // Not inheritable: a program started from here (the file manager) must not
  // keep the folder locked after we end.
  auto held = std::make_unique<Held>();
  held->file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held->file == INVALID_HANDLE_VALUE) return fail(pathErrorCode("open", path, GetLastError()));
  const auto deadline = std::chrono::steady_clock::now() + waitWhileStopping;
  for (;;) {
    OVERLAPPED where = at(0, kLockOffsetHigh);
    if (LockFileEx(held->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
      held->locked = true;
      HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
      if (mutex == nullptr) return fail(pathErrorCode("lock", path, GetLastError()));
      if (GetLastError() != ERROR_ALREADY_EXISTS) {
        held->mutex = mutex;
        InstanceLock lock(std::move(held));
        lock.info_.pid = static_cast<long>(GetCurrentProcessId());
        if (auto w = lock.write(); !w) return fail(w.error());
        return std::optional<InstanceLock>(std::move(lock));
      }
      // Another copy runs on this folder although its lock file is not this
      // one (deleted and made anew while it ran).
      CloseHandle(mutex);
      held->unlock();
    } else if (const DWORD e = GetLastError(); e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
      return fail(pathErrorCode("lock", path, e));
    }
    InstanceInfo other = parseInstanceInfo(readAll(held->file));
    if (!other.stopping || std::chrono::steady_clock::now() >= deadline) {
      if (holder) *holder = other;
      return std::optional<InstanceLock>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status InstanceLock::write() {
  const std::string prefix = "write " + std::string(InstanceLockFileName) + ": ";
  if (!held_) return fail(prefix + "the lock was moved away");
  const std::string text = formatInstanceInfo(info_);
  // Overwritten in place, then cut to length: a reader at the same moment
  // never finds the file empty (which would read as "not stopping").
  OVERLAPPED from = at(0);
  DWORD put = 0;
  if (!WriteFile(held_->file, text.data(), static_cast<DWORD>(text.size()), &put, &from) || put != text.size()) {
    return fail(prefix + windowsErrorText(GetLastError()));
  }
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(text.size());
  if (!SetFileInformationByHandle(held_->file, FileEndOfFileInfo, &end, sizeof end)) {
    return fail(prefix + windowsErrorText(GetLastError()));
  }
  return {};
}

}  // namespace quorvel::app_persistence
