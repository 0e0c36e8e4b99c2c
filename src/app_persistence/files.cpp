#include "app_persistence/files.h"

#include <string.h>

#include <cerrno>
#include <utility>

#include "app_persistence/files_platform.h"
#include "base/platform_text.h"

namespace quorvel::app_persistence {

namespace fs = std::filesystem;

const Err ErrNotExist = Err::New("file does not exist");

Err pathError(std::string_view op, const fs::path& path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(pathToUtf8(path)).append(": ").append(strerror(errnum));
  if (errnum == ENOENT) return Err::WithCause(std::move(text), ErrNotExist);
  return Err::New(std::move(text));
}

Err pathError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  std::string text;
  text.append(op).append(" ").append(pathToUtf8(path)).append(": ").append(ec.message());
  if (ec == std::errc::no_such_file_or_directory) return Err::WithCause(std::move(text), ErrNotExist);
  return Err::New(std::move(text));
}

File::File(File&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

File::~File() {
  (void)close();
}

Result<std::string> readFile(const fs::path& path, std::size_t maxBytes) {
  auto file = openForReading(path);
  if (!file) return fail(file.error());
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = readSome(*file, buf, sizeof buf, path);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // Counted while reading: the size the file claims says nothing about
    // devices, pipes or a file that grows meanwhile.
    if (*n > maxBytes - out.size()) return fail("read " + pathToUtf8(path) + ": file too large");
    out.append(buf, *n);
  }
  return out;
}

Status replaceFile(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  if (auto s = makeDirAll(dir); !s) return s;

  auto tmp = detail::createTempBeside(path);
  if (!tmp) return fail(tmp.error());
  if (auto s = writeAll(tmp->file, bytes, tmp->path); !s) {
    (void)tmp->file.close();
    detail::discard(tmp->path);
    return s;
  }
  if (auto s = detail::finishTemp(*tmp); !s) return s;
  if (auto s = detail::moveOver(tmp->path, path); !s) {
    detail::discard(tmp->path);
    return s;
  }
  detail::syncDir(dir);
  return {};
}

Status createFileExclusive(const fs::path& path, const std::function<Status(File& out)>& fill) {
  auto tmp = detail::createTempBeside(path);
  if (!tmp) return fail(tmp.error());
  if (auto s = fill(tmp->file); !s) {
    (void)tmp->file.close();
    detail::discard(tmp->path);
    return s;
  }
  if (auto s = detail::finishTemp(*tmp); !s) return s;
  if (auto s = detail::moveIfAbsent(tmp->path, path); !s) {
    detail::discard(tmp->path);
    return s;
  }
  detail::syncDir(path.parent_path());
  return {};
}

}  // namespace quorvel::app_persistence
