// Owner-only files and folders: folder creation with parents, whole-file
// reads, and replacing a file so that readers see the old or the new bytes,
// never a mix or a truncated file.
//
// Linux gives folders mode 0700 and files 0600. On Windows the files live in
// the user's profile, whose folders already keep other users out; files and
// folders take the access rules of the folder they are made in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace quorvel::app_persistence {

// Folders are created for the current user only, files are readable and
// writable by the current user only (the modes Linux gives them).
inline constexpr unsigned DirMode = 0700;
inline constexpr unsigned FileMode = 0600;

// "file does not exist": found (with is()) in the errors of readFile and of
// the other operations here when the cause was a missing file or folder.
extern const Err ErrNotExist;

// The error of a failed system call: "<op> <path>: <strerror>", wrapping
// ErrNotExist for ENOENT.
Err pathError(std::string_view op, const std::filesystem::path& path, int errnum);
// The same for an error of the standard library's file functions.
Err pathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec);
#ifdef _WIN32
// The same for a Windows error code (GetLastError), wrapping ErrNotExist for
// a missing file or folder.
Err pathErrorCode(std::string_view op, const std::filesystem::path& path, unsigned long code);
#endif

// An open file: a descriptor on Linux, a handle on Windows. Closed when
// dropped.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t native) noexcept : native_(native) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return native_ != -1; }
  std::intptr_t native() const { return native_; }
  // Closes the file; the system's error code (errno, or GetLastError on
  // Windows) when that fails, else 0.
  int close();

 private:
  std::intptr_t native_ = -1;
};

// Creates the folder and every missing parent with DirMode. An existing
// folder is no error; an existing non-folder is.
Status makeDirAll(const std::filesystem::path& dir);

// The files read whole are small (the settings file is a few hundred bytes):
// anything longer than this is refused rather than held in memory.
inline constexpr std::size_t MaxReadFileBytes = 1024 * 1024;

// The whole content of a file. A file longer than `maxBytes` (or a source
// that never ends) fails with "read <path>: file too large".
Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes = MaxReadFileBytes);

// Opens a file for reading ("open <path>: ..."). With `noFollow`, a symbolic
// link (on Windows any reparse point) at `path` is refused rather than
// followed. On Windows others may still read, change, rename or delete the
// file while it is open, so a reader never keeps a file from being replaced.
Result<File> openForReading(const std::filesystem::path& path, bool noFollow = false);
// Reads up to `size` bytes into `buf`; 0 at the end ("read <path>: ...").
Result<std::size_t> readSome(File& file, char* buf, std::size_t size, const std::filesystem::path& path);

// Writes `bytes` to a temporary file beside `path` (FileMode), flushes it to
// disk and renames it over `path`. The folder is created first (DirMode). On
// any failure the temporary file is removed and `path` is left as it was.
// On Windows another program that holds the old file open holds up the
// rename; it is tried again for about half a second before it fails.
Status replaceFile(const std::filesystem::path& path, std::string_view bytes);

// Creates `path`, which must not exist yet, with what `fill` writes to the
// file it is given, so that `path` never names a partial file: `fill`
// writes a temporary file beside `path` (FileMode), which is flushed to disk
// and moved to `path` only when complete and only if `path` still does not
// exist. The folder must exist. On any failure the temporary file is removed
// and an existing `path` is left as it was ("create <path>: File exists").
// A crash part-way leaves at most a hidden temporary file.
Status createFileExclusive(const std::filesystem::path& path, const std::function<Status(File& out)>& fill);

// Writes all of `bytes` to an open file, retrying short writes.
Status writeAll(File& file, std::string_view bytes, const std::filesystem::path& path);

// Opens `path` for appending ("open <path>: ..."), creating it (FileMode)
// when missing: every write goes to the file's end, also with other writers
// at the same time. The folder must exist.
Result<File> openForAppend(const std::filesystem::path& path);

// Removes a file; a missing one is no error ("remove <path>: ...").
Status removeFile(const std::filesystem::path& path);

// What a folder entry is, without following a symbolic link (nor, on
// Windows, any other reparse point, which counts as `other`).
enum class EntryKind { missing, folder, regular, other, unknown };
EntryKind entryKind(const std::filesystem::path& path);

}  // namespace quorvel::app_persistence
