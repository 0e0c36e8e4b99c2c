// Files on Windows: handles that are never inherited and that let others
// read, rename and delete the file meanwhile (so that a reader never keeps
// the settings file from being replaced), FlushFileBuffers before every move,
// and moves that return only once they are on disk (MOVEFILE_WRITE_THROUGH).
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "app_persistence/files.h"
#include "app_persistence/files_platform.h"
#include "base/platform_text.h"

namespace quorvel::app_persistence {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(const File& file) {
  return reinterpret_cast<HANDLE>(file.native());
}

File fileOf(HANDLE h) {
  return File(reinterpret_cast<std::intptr_t>(h));
}

bool isNotFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool isFolder(const fs::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Err pathErrorCode(std::string_view op, const fs::path& path, unsigned long code) {
  std::string text;
  text.append(op).append(" ").append(pathToUtf8(path)).append(": ");
  // The same words as on Linux for the one refusal callers tell apart.
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    text.append("File exists");
  } else {
    text.append(windowsErrorText(code));
  }
  if (isNotFound(code)) return Err::WithCause(std::move(text), ErrNotExist);
  return Err::New(std::move(text));
}

int File::close() {
  if (native_ == -1) return 0;
  HANDLE h = reinterpret_cast<HANDLE>(native_);
  native_ = -1;
  return CloseHandle(h) ? 0 : static_cast<int>(GetLastError());
}

Status makeDirAll(const fs::path& dir) {
  if (dir.empty()) return {};
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // Stop at the root (a drive or a share) and at the last element of a
  // relative path.
  if (!parent.empty() && parent != dir) {
    if (auto s = makeDirAll(parent); !s) return s;
  }
  if (!CreateDirectoryW(dir.c_str(), nullptr)) {
    const DWORD e = GetLastError();
    // Another thread or process may have made it meanwhile.
    if (e == ERROR_ALREADY_EXISTS && isFolder(dir)) return {};
    return fail(pathErrorCode("mkdir", dir, e));
  }
  return {};
}

Result<File> openForReading(const fs::path& path, bool noFollow) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(pathErrorCode("open", path, GetLastError()));
  File file = fileOf(h);
  if (noFollow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return fail(pathErrorCode("open", path, GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return fail("open " + pathToUtf8(path) + ": a link, not a file");
    }
  }
  return file;
}

Result<std::size_t> readSome(File& file, char* buf, std::size_t size, const fs::path& path) {
  DWORD got = 0;
  const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (!ReadFile(handleOf(file), buf, want, &got, nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(pathErrorCode("read", path, e));
  }
  return static_cast<std::size_t>(got);
}

Status writeAll(File& file, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD want = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    if (!WriteFile(handleOf(file), bytes.data(), want, &put, nullptr)) {
      return fail(pathErrorCode("write", path, GetLastError()));
    }
    bytes.remove_prefix(put);
  }
  return {};
}

Result<File> openForAppend(const fs::path& path) {
  // Only the right to append: every write goes to the file's end, even with
  // another writer at the same time.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(pathErrorCode("open", path, GetLastError()));
  return fileOf(h);
}

Status removeFile(const fs::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD e = GetLastError();
    if (!isNotFound(e)) return fail(pathErrorCode("remove", path, e));
  }
  return {};
}

EntryKind entryKind(const fs::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return isNotFound(GetLastError()) ? EntryKind::missing : EntryKind::unknown;
  // Symbolic links and junctions are not followed.
  if (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return EntryKind::other;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
  return EntryKind::regular;
}

namespace detail {

Result<TempFile> createTempBeside(const fs::path& path) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  const fs::path dir = path.parent_path();
  const std::wstring prefix = L"." + path.filename().wstring() + L".tmp-";
  for (int attempt = 0;; ++attempt) {
    std::wstring name = prefix;
    for (int i = 0; i < 6; ++i) name.push_back(static_cast<wchar_t>(kChars[random() % (sizeof kChars - 1)]));
    fs::path tmp = dir / name;
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TempFile{fileOf(h), std::move(tmp)};
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS || attempt >= 100) return fail(pathErrorCode("create", tmp, e));
  }
}

Status finishTemp(TempFile& tmp) {
  if (!FlushFileBuffers(handleOf(tmp.file))) {
    const DWORD e = GetLastError();
    (void)tmp.file.close();
    DeleteFileW(tmp.path.c_str());
    return fail(pathErrorCode("sync", tmp.path, e));
  }
  if (int e = tmp.file.close(); e != 0) {
    DeleteFileW(tmp.path.c_str());
    return fail(pathErrorCode("close", tmp.path, static_cast<DWORD>(e)));
  }
  return {};
}

Status moveOver(const fs::path& tmp, const fs::path& path) {
  // Another program that opened the old file without sharing its deletion
  // (a virus scanner, a backup, the search indexer) holds up the move for a
  // moment: it is tried again for about half a second.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD e = GetLastError();
    const bool held = e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED;
    if (!held || attempt >= 20 || isFolder(path)) return fail(pathErrorCode("rename", path, e));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

Status moveIfAbsent(const fs::path& tmp, const fs::path& path) {
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return fail(pathErrorCode("create", path, GetLastError()));
  }
  return {};
}

void syncDir(const fs::path&) {
  // MOVEFILE_WRITE_THROUGH has made the move durable already.
}

void discard(const fs::path& tmp) {
  DeleteFileW(tmp.c_str());
}

}  // namespace detail

}  // namespace quorvel::app_persistence
