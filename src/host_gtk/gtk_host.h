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

struct Options {
  // Test control (QUORVEL_GTK_TEST_CONTROL=1 in main, for the window tests
  // only): the host reports its hooks and window operations as "event ..."
  // lines on standard output, answers commands read from standard input
  // ("eval <script>", "snapshot <file.png>", "geometry", "quit"), and
  // reports BrowserOpenURL instead of starting a browser.
  bool testControl = false;
};

// Runs the window until the user quits. Fails without showing anything when
// the window cannot be created (no display). On a second launch in the same
// session the running window is presented and this returns at once.
Status run(std::shared_ptr<app::App> app, std::shared_ptr<WindowStateSink> sink, const Options& opts);

}  // namespace quorvel::host_gtk
