// The browser host (--web): serves the embedded page on a loopback address
// to any browser on this machine and carries the page's calls and the state
// events over one WebSocket per tab. For machines without a display, and for
// driving the real program from a browser in tests.
//
// The page itself holds no secret; the program's operations are reached only
// over the WebSocket, after its first message presented this run's random
// token, which the printed address carries in its fragment
// ("http://127.0.0.1:PORT/#token=..."; browsers send a fragment to no
// server). The Host header must name the loopback address itself (no DNS
// rebinding) and an Origin, when sent (always with a WebSocket), must be the
// page's own (no foreign page driving the client).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/services.h"
#include "base/context.h"
#include "base/result.h"

namespace quorvel::app {
class App;
}

namespace quorvel::host_web {

// Carries App's "desktop-state" events to every open tab. Make one before the
// App, give it to NewApp as AppServices::stateSink and to run() through
// Options::events. Events sent while no host runs are dropped.
class EventHub final : public app::StateSink {
 public:
  void emitDesktopState(const app::DesktopState& state) override;

 private:
  friend struct EventHubAccess;
  std::mutex mu_;
  std::function<void(std::string)> target_;  // set while run() serves
};

struct Options {
  // Loopback address and port to listen on; port 0 picks a free one.
  // Anything but a loopback address is refused.
  std::string listen = "127.0.0.1:0";
  // Where App's state events come from; required.
  std::shared_ptr<EventHub> events;
  // Called once the host listens, with the address to open (token included).
  // None: the address is printed on standard output.
  std::function<void(const std::string& url)> onListening;
  // Called once when the host starts to end (before App shuts down), on the
  // host's thread.
  std::function<void()> onStopping;
  // run() also returns when this is done.
  Context stop;
};

// Calls app->startup, serves until the page quits (App::shutdown runs once
// then), SIGINT, SIGTERM or SIGHUP arrives, or opts.stop is done, and
// returns. Once it is ending, those signals have their default effect again,
// so a second Ctrl-C ends a slow shutdown at once. Fails
// when the address is refused or cannot be listened on.
Status run(std::shared_ptr<app::App> app, const Options& opts);

}  // namespace quorvel::host_web
