// What App needs from the program around it, kept behind small interfaces so
// that App knows nothing of the window toolkit or the web host, and tests can
// stand in for them.
#pragma once

#include <filesystem>

#include "app/state.h"
#include "base/result.h"

namespace quorvel::app {

// The one event App sends to the page.
inline constexpr const char* DesktopStateEvent = "desktop-state";

// Delivers "desktop-state" with the whole screen state to the page. Called
// from whichever thread changed the state, never while App's lock is held.
class StateSink {
 public:
  virtual ~StateSink() = default;
  virtual void emitDesktopState(const DesktopState& state) = 0;
};

// Desktop services of the platform.
class PlatformServices {
 public:
  virtual ~PlatformServices() = default;
  // Shows the folder in the desktop's file manager without waiting for it;
  // fails when the file manager cannot be started.
  virtual Status openFolder(const std::filesystem::path& dir) = 0;
};

// A pending one-shot timer owned by App. stop() keeps a callback that has not
// started from running; it does not wait for one that is already running, so
// callbacks check their own preconditions again under App's lock.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void stop() = 0;
};

}  // namespace quorvel::app
