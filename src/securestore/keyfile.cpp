#include "securestore/keyfile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quorvel::securestore::detail {

namespace fs = std::filesystem;

namespace {

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string quoted(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

std::string sysError(const std::string& what, const fs::path& p, int err) {
  return what + " " + quoted(p) + ": " + std::strerror(err);
}

std::string modeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

Err refused(const char* what, const fs::path& p, const std::string& why) {
  return Err::New(std::string("refusing the key ") + what + " " + quoted(p) + ": " + why);
}

// Why an object with this status may not hold (or contain) the key, if it
// may not: it must be this user's, and nobody else may change it (`othersMask`
// 022) or, for the key itself, have any access to it (077).
std::optional<std::string> unsafe(const struct stat& st, mode_t othersMask) {
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & othersMask) != 0) {
    return "other users have access to it (mode " + modeText(st.st_mode) + ", needs " +
           (othersMask == 077 ? "0600" : "no group or other write access") + ")";
  }
  return std::nullopt;
}

// The key folder opened without following a symbolic link at its last step;
// none when it does not exist.
Result<std::optional<int>> openFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<int>();
    if (err == ELOOP || err == ENOTDIR) {
      // O_NOFOLLOW with O_DIRECTORY reports a link as "not a folder".
      struct stat st {};
      const bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      return fail(refused("folder", dir, link ? "it is a symbolic link" : "it is not a folder"));
    }
    return fail(sysError("open the key folder", dir, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sysError("inspect the key folder", dir, err));
  }
  if (auto why = unsafe(st, 022)) {
    ::close(fd);
    return fail(refused("folder", dir, *why));
  }
  return std::optional<int>(fd);
}

// The key file in the open folder `dirFd`; none when there is none.
Result<std::optional<Key>> readIn(int dirFd, const fs::path& path) {
  // O_NONBLOCK: a FIFO put in the key's place must not hang the open.
  Fd fd(::openat(dirFd, KeyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) {
    const int err = errno;
    if (err == ENOENT) return std::optional<Key>();
    if (err == ELOOP) return fail(refused("file", path, "it is a symbolic link, not a regular file"));
    return fail(sysError("open the key file", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("inspect the key file", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(refused("file", path, "it is not a regular file"));
  if (auto why = unsafe(st, 077)) return fail(refused("file", path, *why));
  if (st.st_size != static_cast<off_t>(Key::Size)) {
    return fail(
        refused("file", path,
                "it holds " + std::to_string(st.st_size) + " bytes, not a " + std::to_string(Key::Size) + "-byte key"));
  }
  Key key;
  std::size_t got = 0;
  while (got < Key::Size) {
    ssize_t n = ::read(fd.get(), key.data() + got, Key::Size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read the key file", path, errno));
    if (n == 0) return fail(refused("file", path, "it ended early"));
    got += static_cast<std::size_t>(n);
  }
  return std::optional<Key>(key);
}

// Creates `dir` and any missing parents with mode 0700.
Status makeFolders(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT || dir == dir.parent_path()) return fail(sysError("create the key folder", dir, errno));
  if (auto st = makeFolders(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return fail(sysError("create the key folder", dir, errno));
}

Status writeAll(int fd, const std::uint8_t* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write the key file", path, errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes `key` to a new temporary file in the folder and gives it the key
// file's name only where no file has that name: a key that another process
// put there first wins, and ours is dropped.
Status placeNewKey(int dirFd, const fs::path& path, const Key& key) {
  std::array<std::uint8_t, 8> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return fail("no random name available");
  std::string tmpName = std::string(".") + KeyFileName + ".";
  for (std::uint8_t b : random) {
    static constexpr char hex[] = "0123456789abcdef";
    tmpName += hex[b >> 4];
    tmpName += hex[b & 15];
  }
  tmpName += ".tmp";
  const fs::path tmpPath = path.parent_path() / tmpName;

  // 0600 from the first instant; fchmod in case the umask took more away.
  Fd fd(::openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return fail(sysError("create the key file", tmpPath, errno));
  auto dropTemp = [&] { ::unlinkat(dirFd, tmpName.c_str(), 0); };
  const Status written = [&]() -> Status {
    if (::fchmod(fd.get(), 0600) != 0) return fail(sysError("set the mode of the key file", tmpPath, errno));
    if (auto st = writeAll(fd.get(), key.data(), Key::Size, tmpPath); !st) return st;
    if (::fsync(fd.get()) != 0) return fail(sysError("flush the key file", tmpPath, errno));
    return {};
  }();
  if (!written) {
    dropTemp();
    return fail(written.error());
  }

  // link() never replaces an existing name; where the file system has no
  // hard links, a rename that refuses to replace does the same.
  int rc = ::linkat(dirFd, tmpName.c_str(), dirFd, KeyFileName, 0);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && (err == EPERM || err == EOPNOTSUPP || err == ENOSYS)) {
    rc = ::renameat2(dirFd, tmpName.c_str(), dirFd, KeyFileName, RENAME_NOREPLACE);
    err = rc == 0 ? 0 : errno;
  }
  dropTemp();  // after a rename there is nothing left to drop
  if (rc != 0 && err == EEXIST) return {};
  if (rc != 0) return fail(sysError("put the key file in place at", path, err));
  // The new name survives a crash only once the folder is on disk too.
  if (::fsync(dirFd) != 0) return fail(sysError("flush the key folder", path.parent_path(), errno));
  return {};
}

}  // namespace

Result<fs::path> keyFilePath() {
  fs::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else {
    fs::path home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
      home = h;
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      std::vector<char> buf(16384);
      if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        home = found->pw_dir;
      }
    }
    if (home.empty()) return fail("no folder for the key file: neither XDG_STATE_HOME nor HOME is set");
    base = home / ".local" / "state";
  }
  return base.lexically_normal() / KeyFileFolderName / KeyFileName;
}

Result<std::optional<Key>> readKeyFile(const fs::path& path) {
  auto dir = openFolder(path.parent_path());
  if (!dir) return fail(dir.error());
  if (!*dir) return std::optional<Key>();
  Fd dirFd(**dir);
  return readIn(dirFd.get(), path);
}

Result<Key> readOrCreateKeyFile(const fs::path& path) {
  if (auto st = makeFolders(path.parent_path()); !st) return fail(st.error());
  auto dir = openFolder(path.parent_path());
  if (!dir) return fail(dir.error());
  if (!*dir) return fail(sysError("open the key folder", path.parent_path(), ENOENT));
  Fd dirFd(**dir);
  // Another process may put its key in place between our read and our
  // placing; then we read again and use that one. A key that keeps
  // vanishing (someone deleting it) ends the attempts.
  for (int attempt = 0;; ++attempt) {
    auto existing = readIn(dirFd.get(), path);
    if (!existing) return fail(existing.error());
    if (*existing) return **existing;
    if (attempt == 3) return fail("the key file " + quoted(path) + " disappeared again and again as it was created");
    Key fresh;
    if (RAND_priv_bytes(fresh.data(), Key::Size) != 1) return fail("no random key available");
    // Read back whoever placed it: the key in the file is the one everyone uses.
    if (auto st = placeNewKey(dirFd.get(), path, fresh); !st) return fail(st.error());
  }
}

}  // namespace quorvel::securestore::detail
