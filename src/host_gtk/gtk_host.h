// The desktop window host: a frameless GTK window with a WebKitGTK view that
// shows the embedded page, binds App's operations to it and delivers App's
// state events. One instance per desktop session: a second launch brings the
// running window forward and ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/services.h"
#include "base/result.h"

namespace quorvel::app {
class App;
}

namespace quorvel::host_gtk {

inline constexpr const char* ApplicationId = "com.quorvelsoft.PortRelay";
inline constexpr const char* WindowTitle = "Quorvel Port Relay";
inline constexpr const char* WindowClass = "QuorvelRelayClientWindow";

// App's state events on their way to the window. Created before App (App
// takes it as its StateSink) and handed to run(), which connects it to the
// page. Safe from any thread; events before the window exists or after it is
// gone are dropped, which is harmless because the page asks for the whole
// state when it loads.
class WindowStateSink final : public app::StateSink {
 public:
  void emitDesktopState(const app::DesktopState& state) override;

 private:
  friend class Host;
  std::mutex mu_;
  std::function<void(std::string json)> deliver_;  // set while a window shows the page
};

class HostHooks;  // host_gtk/host_hooks.h

struct Options {
  // A driver that watches and steers the window: only the window tests'
  // build of the program installs one (host_gtk/test_control.h). Without
  // it the host reports nothing and opens web addresses in the browser.
  std::shared_ptr<HostHooks> hooks;
  // Called once when quitting begins (before App shuts down), on the
  // window's thread.
  std::function<void()> onStopping;
};

// Runs the window until the user quits. Fails without showing anything when
// the window cannot be created (no display). On a second launch in the same
// session the running window is presented and this returns at once.
//
// Quitting (the page's close button, closing the window, SIGINT, SIGTERM,
// SIGHUP) hides the window at once and shuts App down off the window's
// thread; run() returns when that is done. A second signal while App shuts
// down ends the process at once with status 128 + the signal's number.
Status run(std::shared_ptr<app::App> app, std::shared_ptr<WindowStateSink> sink, const Options& opts);

// Asks the window of this program that runs in this desktop session to come
// forward, as a second launch does. True when a running window took the
// request; false when none runs or the session bus cannot be reached. Needs
// no display and never becomes the session's running instance itself.
bool presentRunningWindow();

}  // namespace quorvel::host_gtk
