// The steps of replacing and creating files that each platform does its own
// way. Internal to app_persistence (files.cpp, files_posix.cpp,
// files_windows.cpp).
#pragma once

#include <filesystem>

#include "app_persistence/files.h"

namespace quorvel::app_persistence::detail {

// A new temporary file beside `path` (FileMode), open for writing, named
// ".<name>.tmp-" and six random characters.
struct TempFile {
  File file;
  std::filesystem::path path;
};
Result<TempFile> createTempBeside(const std::filesystem::path& path);

// Flushes a filled temporary file to disk and closes it; removes it on
// failure ("sync <tmp>: ...", "close <tmp>: ...").
Status finishTemp(TempFile& tmp);

// Gives the closed file `tmp` the name `path`, replacing a file of that name
// ("rename <path>: ...").
Status moveOver(const std::filesystem::path& tmp, const std::filesystem::path& path);

// Gives the closed file `tmp` the name `path` unless that name exists
// ("create <path>: File exists").
Status moveIfAbsent(const std::filesystem::path& tmp, const std::filesystem::path& path);

// Makes a rename in `dir` durable where the rename itself is not; a failure
// here leaves a complete file.
void syncDir(const std::filesystem::path& dir);

// Removes a temporary file, ignoring errors.
void discard(const std::filesystem::path& tmp);

}  // namespace quorvel::app_persistence::detail
