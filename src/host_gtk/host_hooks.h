// The seam through which a driver outside the shipped program watches and
// steers the window: the window tests' build installs one (test_control.h);
// the shipped program has none and the host then does all of this itself.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "host_gtk/frame_rules.h"

namespace quorvel::host_gtk {

// The hooks and window operations a driver is told about.
enum class HostEvent { Startup, DomReady, Activate, Minimise, WebProcessRestarted, Shutdown };

// What a driver may do with the running window. Window thread only, between
// HostHooks::attach and HostHooks::detach.
class WindowControl {
 public:
  // The page's view; nullptr once the window is gone.
  virtual WebKitWebView* view() = 0;
  // The window's frame in device pixels; empty once the window is gone.
  virtual std::optional<nativeRect> windowRect() = 0;
  // Quits as the page's close button does.
  virtual void quit() = 0;

 protected:
  ~WindowControl() = default;
};

class HostHooks {
 public:
  virtual ~HostHooks() = default;
  // Window thread: the main loop starts running / has stopped for good.
  virtual void attach(WindowControl& window) = 0;
  virtual void detach() = 0;
  // Window thread: a lifecycle hook ran or the window did something.
  virtual void event(HostEvent what) = 0;
  // Window thread: the page asked to open a web address. True when the
  // driver took it, so that no browser is started.
  virtual bool openURL(const std::string& url) = 0;
  // Shutdown thread, before App shuts down; the window is already hidden.
  // A driver may hold shutdown here for as long as it needs.
  virtual void shutdownStarting() = 0;
};

}  // namespace quorvel::host_gtk
