// The console events that end a Windows console program: Ctrl-C,
// Ctrl-Break, the console window closing, logoff and shutdown. One handler
// (SetConsoleCtrlHandler) serves the whole process; every watcher hears
// each event until it lets go, and once nobody listens an event has its
// default effect, which ends the process at once (so a second Ctrl-C during
// a slow shutdown ends the program, as a second signal does on Linux).
//
// A program that has loaded user32 hears of logoff and shutdown only
// through a top-level window: a hidden one (class SessionWindowClass, on a
// thread of its own) passes its WM_ENDSESSION on to the same handler
// (not under wine, which has no session to end).
//
// For close, logoff and shutdown the system ends the process as soon as the
// handler returns. So the handler then waits for every watcher that heard
// the event to be destroyed, which its owner does once it has shut down,
// up to a grace period below the system's own limit (5 s for a closing
// console).
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>

namespace quorvel::host_web {

class ConsoleEvents {
 public:
  // Called on the system's handler thread with the event (CTRL_C_EVENT,
  // ...); must not block.
  using Callback = std::function<void(DWORD event)>;

  // How long the handler keeps the process alive after a close, logoff or
  // shutdown event for the watchers to finish.
  static constexpr auto CloseGrace = std::chrono::milliseconds(4500);
  // The hidden window's class.
  static constexpr const wchar_t* SessionWindowClass = L"QuorvelPortRelaySessionEnd";

  // Starts listening (registers the handler on first use).
  explicit ConsoleEvents(Callback callback);
  // Stops listening, and lets a handler that waits for this watcher return.
  ~ConsoleEvents();
  ConsoleEvents(const ConsoleEvents&) = delete;
  ConsoleEvents& operator=(const ConsoleEvents&) = delete;

  // Stops listening: later events go to the other watchers, or have their
  // default effect. A handler already waiting for this watcher still waits
  // for its destruction.
  void release();

  // The routine registered with SetConsoleCtrlHandler (tests call it as the
  // system would, on a thread of their own).
  static BOOL WINAPI routine(DWORD event);

  // The hidden window that hears of the session's end, once the first
  // watcher's thread has made it; null where there is none (wine, or a
  // system without windows).
  static HWND sessionWindow();

  // "Ctrl-C", "Ctrl-Break", "console closed", "logoff", "shutdown".
  static const char* name(DWORD event);

  struct Watcher;  // one listener, kept in the process's list

 private:
  std::shared_ptr<Watcher> watcher_;
};

}  // namespace quorvel::host_web
