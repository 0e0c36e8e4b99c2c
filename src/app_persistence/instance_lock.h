// One program per data folder. Two copies on one folder (the window and the
// browser host, or the browser host twice) would both write the settings
// file, both restore the saved login and both start the same fixed ports.
// The first copy holds an exclusive lock on a file in the folder for as long
// as it runs and writes into it who it is; a later copy reads that instead
// of starting. On Windows the copy also holds a named mutex derived from the
// folder's path (instanceMutexName), the system's own sign of a running
// program, which other programs (an installer) can look for and which still
// refuses a second copy when the lock file was deleted under the first.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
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
  struct Held;  // what the platform holds while the lock is taken
  explicit InstanceLock(std::unique_ptr<Held> held);
  Status write();

  std::unique_ptr<Held> held_;
  InstanceInfo info_;
};

// The lock file's text for `info`, and back; unknown lines are skipped.
std::string formatInstanceInfo(const InstanceInfo& info);
InstanceInfo parseInstanceInfo(const std::string& text);

#ifdef _WIN32
// The name of the mutex a copy on `dir` holds (UTF-8):
// "Local\QuorvelPortRelay-" and 16 hexadecimal digits of a hash of the
// folder's full path in lower case, so that every spelling of one folder
// ("C:\Data\", "c:/data") gives the same name.
std::string instanceMutexName(const std::filesystem::path& dir);
#endif

}  // namespace quorvel::app_persistence
