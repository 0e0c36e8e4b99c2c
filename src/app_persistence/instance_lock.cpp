#include "app_persistence/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <thread>
#include <utility>

#include "app_persistence/files.h"

namespace quorvel::app_persistence {

namespace {

// A holder that writes more than this is not one of ours.
constexpr std::size_t kMaxInfoBytes = 4096;

std::string readAll(int fd) {
  std::string text;
  char buf[512];
  off_t at = 0;
  while (text.size() < kMaxInfoBytes) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
    at += n;
  }
  return text;
}

}  // namespace

std::string formatInstanceInfo(const InstanceInfo& info) {
  std::string out = "pid=" + std::to_string(info.pid) + "\n";
  out += "mode=" + info.mode + "\n";
  out += "address=" + info.address + "\n";
  out += std::string("state=") + (info.stopping ? "stopping" : "running") + "\n";
  return out;
}

InstanceInfo parseInstanceInfo(const std::string& text) {
  InstanceInfo info;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "pid") {
      long pid = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
      if (ec == std::errc() && p == value.data() + value.size() && pid > 0) info.pid = pid;
    } else if (key == "mode") {
      info.mode = value;
    } else if (key == "address") {
      info.address = value;
    } else if (key == "state") {
      info.stopping = value == "stopping";
    }
  }
  return info;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_), info_(std::move(other.info_)) {
  other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    info_ = std::move(other.info_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // The text stays: it is read only by a copy that fails to take the lock,
  // and the next holder writes its own at once.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& dir,
                                                          std::chrono::milliseconds waitWhileStopping,
                                                          InstanceInfo* holder) {
  if (auto made = makeDirAll(dir); !made) return fail(made.error());
  const auto path = dir / InstanceLockFileName;
  // Close-on-exec: a program started from here (the file manager) must not
  // inherit the lock and keep the folder locked after we end.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FileMode);
  if (fd < 0) return fail(pathError("open", path, errno));
  const auto deadline = std::chrono::steady_clock::now() + waitWhileStopping;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      InstanceLock lock(fd);
      lock.info_.pid = static_cast<long>(::getpid());
      if (auto w = lock.write(); !w) return fail(w.error());
      return std::optional<InstanceLock>(std::move(lock));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return fail(pathError("lock", path, err));
    }
    InstanceInfo other = parseInstanceInfo(readAll(fd));
    if (!other.stopping || std::chrono::steady_clock::now() >= deadline) {
      if (holder) *holder = other;
      ::close(fd);
      return std::optional<InstanceLock>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status InstanceLock::describe(const std::string& mode, const std::string& address) {
  info_.mode = mode;
  info_.address = address;
  return write();
}

Status InstanceLock::markStopping() {
  info_.stopping = true;
  return write();
}

Status InstanceLock::write() {
  const std::string text = formatInstanceInfo(info_);
  // Overwritten in place, then cut to length: a reader at the same moment
  // never finds the file empty (which would read as "not stopping").
  if (::pwrite(fd_, text.data(), text.size(), 0) != ssize_t(text.size()) || ::ftruncate(fd_, off_t(text.size())) != 0) {
    return fail("write " + std::string(InstanceLockFileName) + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace quorvel::app_persistence
