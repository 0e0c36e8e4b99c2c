// The data folder's lock on Linux: flock on the lock file, which the system
// releases when the descriptor closes, also when the program crashes.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

#include "app_persistence/files.h"
#include "app_persistence/instance_lock.h"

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

struct InstanceLock::Held {
  int fd = -1;
  ~Held() {
    // The text stays: it is read only by a copy that fails to take the lock,
    // and the next holder writes its own at once.
    if (fd >= 0) ::close(fd);
  }
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept = default;
InstanceLock::~InstanceLock() = default;

Result<std::optional<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& dir,
                                                          std::chrono::milliseconds waitWhileStopping,
                                                          InstanceInfo* holder) {
  if (auto made = makeDirAll(dir); !made) return fail(made.error());
  const auto path = dir / InstanceLockFileName;
  // Close-on-exec: a program started from here (the file manager) must not
  // inherit the lock and keep the folder locked after we end.
  auto held = std::make_unique<Held>();
  held->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FileMode);
  if (held->fd < 0) return fail(pathError("open", path, errno));
  const auto deadline = std::chrono::steady_clock::now() + waitWhileStopping;
  for (;;) {
    if (::flock(held->fd, LOCK_EX | LOCK_NB) == 0) {
      InstanceLock lock(std::move(held));
      lock.info_.pid = static_cast<long>(::getpid());
      if (auto w = lock.write(); !w) return fail(w.error());
      return std::optional<InstanceLock>(std::move(lock));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(pathError("lock", path, errno));
    InstanceInfo other = parseInstanceInfo(readAll(held->fd));
    if (!other.stopping || std::chrono::steady_clock::now() >= deadline) {
      if (holder) *holder = other;
      return std::optional<InstanceLock>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status InstanceLock::write() {
  if (!held_) return fail("write " + std::string(InstanceLockFileName) + ": the lock was moved away");
  const std::string text = formatInstanceInfo(info_);
  const int fd = held_->fd;
  // Overwritten in place, then cut to length: a reader at the same moment
  // never finds the file empty (which would read as "not stopping").
  if (::pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size()) || ::ftruncate(fd, off_t(text.size())) != 0) {
    return fail("write " + std::string(InstanceLockFileName) + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace quorvel::app_persistence
