// Owner-only files and folders: folder creation with parents, whole-file
// reads, and replacing a file so that readers see the old or the new bytes,
// never a mix or a truncated file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::app_persistence {

// Folders are created for the current user only, files are readable and
// writable by the current user only.
inline constexpr mode_t DirMode = 0700;
inline constexpr mode_t FileMode = 0600;

// "file does not exist": found (with is()) in the errors of readFile and of
// the other operations here when the cause was a missing file or folder.
extern const Err ErrNotExist;

// The error of a failed system call: "<op> <path>: <strerror>", wrapping
// ErrNotExist for ENOENT.
Err pathError(std::string_view op, const std::filesystem::path& path, int errnum);

// Creates the folder and every missing parent with DirMode. An existing
// folder is no error; an existing non-folder is.
Status makeDirAll(const std::filesystem::path& dir);

// The files read whole are small (the settings file is a few hundred bytes):
// anything longer than this is refused rather than held in memory.
inline constexpr std::size_t MaxReadFileBytes = 1024 * 1024;

// The whole content of a file. A file longer than `maxBytes` (or a source
// that never ends) fails with "read <path>: file too large".
Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes = MaxReadFileBytes);

// Writes `bytes` to a temporary file beside `path` (FileMode), flushes it to
// disk and renames it over `path`. The folder is created first (DirMode). On
// any failure the temporary file is removed and `path` is left as it was.
Status replaceFile(const std::filesystem::path& path, std::string_view bytes);

// Creates `path`, which must not exist yet, with what `fill` writes to the
// descriptor it is given, so that `path` never names a partial file: `fill`
// writes a temporary file beside `path` (FileMode), which is flushed to disk
// and moved to `path` only when complete and only if `path` still does not
// exist. The folder must exist. On any failure the temporary file is removed
// and an existing `path` is left as it was ("create <path>: File exists").
// A crash part-way leaves at most a hidden temporary file.
Status createFileExclusive(const std::filesystem::path& path, const std::function<Status(int fd)>& fill);

// Writes all of `bytes` to an open descriptor, retrying short writes.
Status writeAll(int fd, std::string_view bytes, const std::filesystem::path& path);

}  // namespace quorvel::app_persistence
