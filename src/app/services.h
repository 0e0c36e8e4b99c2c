// What App needs from the program around it, kept behind small interfaces so
// that App knows nothing of the window toolkit or the web host, and tests can
// stand in for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/state.h"
#include "base/context.h"
#include "base/result.h"
#include "netcheck/netcheck.h"

namespace quorvel::app {

// The one event App sends to the page.
inline constexpr const char* DesktopStateEvent = "desktop-state";

// Delivers "desktop-state" with the whole screen state to the page. Called
// from whichever thread changed the state, never while App's lock is held.
class StateSink {
 public:
  virtual ~StateSink() = default;
  virtual void emitDesktopState(const DesktopState& state) = 0;
  // A player joined or left a published slot. Called without App's lock,
  // from the thread that saw it; hosts that do not show it ignore it.
  virtual void emitPlayerEvent(const PlayerEvent& event) { (void)event; }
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

// The clock and one-shot timers of App. The real service runs each callback
// on a thread of its own, so a callback may make network requests; a test
// service fires them when the test moves its clock.
class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TimerService() = default;
  virtual Clock::time_point now() = 0;
  // Runs `fn` once, `delay` from now, unless the returned timer is stopped
  // first. After shutdown it returns a timer that never fires.
  virtual std::shared_ptr<Timer> afterFunc(Clock::duration delay, std::function<void()> fn) = 0;
  // Stops every pending timer, refuses new ones and waits for callbacks that
  // are running.
  virtual void shutdown() = 0;
};

// The checks of the paths around a publication, made with real sockets by
// netcheck (see netcheck/netcheck.h for what each one does). Each blocks its
// caller for a bounded time; App calls them without any of its locks.
class NetChecks {
 public:
  virtual ~NetChecks() = default;
  virtual netcheck::LocalFinding probeLocalServer(const Context& ctx, const std::string& host, std::int64_t port,
                                                  bool tcp, bool udp, std::chrono::milliseconds timeout) = 0;
  virtual netcheck::Reachability testReachability(const Context& ctx, const std::string& publicHost,
                                                  std::int64_t publicPort, bool tcp, bool udp, const std::string& nonce,
                                                  std::chrono::milliseconds timeout) = 0;
  virtual std::string newProbeNonce() = 0;
};

// The real checks.
std::shared_ptr<NetChecks> newRealNetChecks();

// The real service: a dispatcher thread and one short-lived thread per fired
// callback, all joined by shutdown (and by the destructor).
std::shared_ptr<TimerService> newThreadTimerService();

}  // namespace quorvel::app
