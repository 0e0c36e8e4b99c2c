// Files on Linux: descriptors opened close-on-exec, modes 0700 and 0600, and
// fsync before every rename (and of the folder after it).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "app_persistence/files.h"
#include "app_persistence/files_platform.h"

namespace quorvel::app_persistence {

namespace fs = std::filesystem;

int File::close() {
  if (native_ == -1) return 0;
  const int fd = static_cast<int>(native_);
  native_ = -1;
  return ::close(fd) == 0 ? 0 : errno;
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

Result<File> openForReading(const fs::path& path, bool noFollow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return fail(pathError("open", path, errno));
  return File(fd);
}

Result<std::size_t> readSome(File& file, char* buf, std::size_t size, const fs::path& path) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(file.native()), buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(pathError("read", path, errno));
  }
}

Status writeAll(File& file, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(file.native()), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<File> openForAppend(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, FileMode);
  if (fd < 0) return fail(pathError("open", path, errno));
  return File(fd);
}

Status removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  return {};
}

EntryKind entryKind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? EntryKind::missing : EntryKind::unknown;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  return EntryKind::other;  // links, devices, pipes, sockets
}

namespace detail {

Result<TempFile> createTempBeside(const fs::path& path) {
  fs::path dir = path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp creates the file exclusively with mode 0600.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(pathError("create", tmpl, errno));
  TempFile tmp{File(fd), fs::path(name.data())};
  if (::fchmod(fd, FileMode) != 0) {
    int e = errno;
    (void)tmp.file.close();
    ::unlink(tmp.path.c_str());
    return fail(pathError("chmod", tmp.path, e));
  }
  return tmp;
}

Status finishTemp(TempFile& tmp) {
  if (::fsync(static_cast<int>(tmp.file.native())) != 0) {
    int e = errno;
    (void)tmp.file.close();
    ::unlink(tmp.path.c_str());
    return fail(pathError("sync", tmp.path, e));
  }
  if (int e = tmp.file.close(); e != 0) {
    ::unlink(tmp.path.c_str());
    return fail(pathError("close", tmp.path, e));
  }
  return {};
}

Status moveOver(const fs::path& tmp, const fs::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(pathError("rename", path, errno));
  return {};
}

Status moveIfAbsent(const fs::path& tmp, const fs::path& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return fail(pathError("create", path, e));
  // File systems without that rename flag: a hard link fails just as well
  // when the name exists.
  if (::link(tmp.c_str(), path.c_str()) != 0) return fail(pathError("create", path, errno));
  ::unlink(tmp.c_str());
  return {};
}

void syncDir(const fs::path& dir) {
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void discard(const fs::path& tmp) {
  ::unlink(tmp.c_str());
}

}  // namespace detail

}  // namespace quorvel::app_persistence
