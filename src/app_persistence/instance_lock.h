// One program per data folder. Two copies on one folder (the window and the
// browser host, or the browser host twice) would both write the settings
// file, both restore the saved login and both start the same fixed ports.
// The first copy holds an exclusive lock on a file in the folder for as long
// as it runs and writes into it who it is; a later copy reads that instead
// of starting.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::app_persistence {

inline constexpr const char* InstanceLockFileName = "instance.lock";

// What the running copy says of itself.
struct InstanceInfo {
  long pid = 0;
  std::string mode;     // "window", "web", ...; empty while it starts
  std::string address;  // the browser host's address, without its token
  bool stopping = false;
};

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();  // releases the lock

  // Takes the lock of `dir` (created when missing). When another copy holds
  // it and says it is stopping, waits up to `waitWhileStopping` for it to
  // go. Returns the lock, or none with `*holder` filled in when the other
  // copy keeps it; fails only when the lock file cannot be opened.
  static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& dir,
                                                     std::chrono::milliseconds waitWhileStopping, InstanceInfo* holder);

  // Records who holds the lock, for a later copy to show.
  Status describe(const std::string& mode, const std::string& address = {});
  // Records that this copy is shutting down: a copy launched now waits for it.
  Status markStopping();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  Status write();

  int fd_ = -1;
  InstanceInfo info_;
};

// The lock file's text for `info`, and back; unknown lines are skipped.
std::string formatInstanceInfo(const InstanceInfo& info);
InstanceInfo parseInstanceInfo(const std::string& text);

}  // namespace quorvel::app_persistence
