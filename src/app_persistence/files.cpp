#include "app_persistence/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace quorvel::app_persistence {

namespace fs = std::filesystem;

const Err ErrNotExist = Err::New("file does not exist");

Err pathError(std::string_view op, const fs::path& path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path.string()).append(": ").append(strerror(errnum));
  if (errnum == ENOENT) return Err::WithCause(std::move(text), ErrNotExist);
  return Err::New(std::move(text));
}

Status makeDirAll(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // Stop at the root and at the last element of a relative path.
  if (!parent.empty() && parent != dir) {
    if (auto s = makeDirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), DirMode) != 0) {
    int e = errno;
    // Another thread or process may have made it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, e));
  }
  return {};
}

Result<std::string> readFile(const fs::path& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(pathError("read", path, e));
    }
    if (n == 0) break;
    // Counted while reading: the size the file claims says nothing about
    // devices, pipes or a file that grows meanwhile.
    if (static_cast<size_t>(n) > maxBytes - out.size()) {
      ::close(fd);
      return fail("read " + path.string() + ": file too large");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// A new temporary file beside `path` (FileMode), open for writing.
struct TempFile {
  int fd = -1;
  fs::path path;
};

Result<TempFile> createTempBeside(const fs::path& path) {
  fs::path dir = path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp creates the file exclusively with mode 0600.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(pathError("create", tmpl, errno));
  TempFile tmp{fd, fs::path(name.data())};
  if (::fchmod(fd, FileMode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.path.c_str());
    return fail(pathError("chmod", tmp.path, e));
  }
  return tmp;
}

// Flushes and closes a filled temporary file; removes it on failure.
Status finishTemp(TempFile& tmp) {
  if (::fsync(tmp.fd) != 0) {
    int e = errno;
    ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return fail(pathError("sync", tmp.path, e));
  }
  if (::close(tmp.fd) != 0) {
    int e = errno;
    ::unlink(tmp.path.c_str());
    return fail(pathError("close", tmp.path, e));
  }
  return {};
}

// Makes a rename in `dir` durable; a failure here leaves a complete file.
void syncDir(const fs::path& dir) {
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Gives `tmp` the name `path` unless that name exists. The error is errno.
int moveIntoPlaceNoReplace(const fs::path& tmp, const fs::path& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // File systems without that rename flag: a hard link fails just as well
  // when the name exists.
  if (::link(tmp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

}  // namespace

Status replaceFile(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  if (auto s = makeDirAll(dir); !s) return s;

  auto tmp = createTempBeside(path);
  if (!tmp) return fail(tmp.error());
  if (auto s = writeAll(tmp->fd, bytes, tmp->path); !s) {
    ::close(tmp->fd);
    ::unlink(tmp->path.c_str());
    return s;
  }
  if (auto s = finishTemp(*tmp); !s) return s;
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->path.c_str());
    return fail(pathError("rename", path, e));
  }
  syncDir(dir);
  return {};
}

Status createFileExclusive(const fs::path& path, const std::function<Status(int fd)>& fill) {
  auto tmp = createTempBeside(path);
  if (!tmp) return fail(tmp.error());
  if (auto s = fill(tmp->fd); !s) {
    ::close(tmp->fd);
    ::unlink(tmp->path.c_str());
    return s;
  }
  if (auto s = finishTemp(*tmp); !s) return s;
  if (int e = moveIntoPlaceNoReplace(tmp->path, path); e != 0) {
    ::unlink(tmp->path.c_str());
    return fail(pathError("create", path, e));
  }
  syncDir(path.parent_path());
  return {};
}

}  // namespace quorvel::app_persistence
