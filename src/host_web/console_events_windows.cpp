#include "host_web/console_events_windows.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host_web/wine_windows.h"

namespace quorvel::host_web {

struct ConsoleEvents::Watcher {
  Callback callback;
  bool listening = true;  // guarded by registryMutex
  bool gone = false;      // guarded by registryMutex
};

namespace {

std::mutex registryMutex;
std::condition_variable registryChanged;
// Never destroyed: the handler may run while the process exits.
std::vector<std::shared_ptr<ConsoleEvents::Watcher>>& watchers() {
  static auto* list = new std::vector<std::shared_ptr<ConsoleEvents::Watcher>>();
  return *list;
}
bool registered = false;

bool endsProcessOnReturn(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// A process that has loaded user32 (OpenSSL and the shell do) hears of
// logoff and shutdown through its top-level windows only, never through the
// console handler. So a hidden window on a thread of its own passes
// WM_ENDSESSION on to the routine; the session ends once that returns.
LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    if (wParam) ConsoleEvents::routine((lParam & ENDSESSION_LOGOFF) ? CTRL_LOGOFF_EVENT : CTRL_SHUTDOWN_EVENT);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Set once the window thread has made its window, or failed to.
std::mutex windowMutex;
std::condition_variable windowSettled;
bool windowDone = false;
HWND sessionWindowHandle = nullptr;

void settleWindow(HWND window) {
  std::lock_guard<std::mutex> g(windowMutex);
  sessionWindowHandle = window;
  windowDone = true;
  windowSettled.notify_all();
}

// Wine has no session to end, and without a display its first window waits
// for a desktop that never comes (and holds up the process's exit), so it
// gets none.
void startSessionWindow() {
  if (runningUnderWine()) {
    settleWindow(nullptr);
    return;
  }
  std::thread([] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = sessionWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = ConsoleEvents::SessionWindowClass;
    // Top-level (message-only windows hear no session messages), never shown.
    HWND window = RegisterClassW(&wc) ? CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                                        nullptr, wc.hInstance, nullptr)
                                      : nullptr;
    settleWindow(window);
    if (!window) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }).detach();
}

}  // namespace

ConsoleEvents::ConsoleEvents(Callback callback) : watcher_(std::make_shared<Watcher>()) {
  watcher_->callback = std::move(callback);
  std::lock_guard<std::mutex> g(registryMutex);
  watchers().push_back(watcher_);
  if (!registered) {
    registered = SetConsoleCtrlHandler(&ConsoleEvents::routine, TRUE) != FALSE;
    startSessionWindow();
  }
}

ConsoleEvents::~ConsoleEvents() {
  std::lock_guard<std::mutex> g(registryMutex);
  watcher_->listening = false;
  watcher_->gone = true;
  auto& list = watchers();
  list.erase(std::remove(list.begin(), list.end(), watcher_), list.end());
  registryChanged.notify_all();
}

void ConsoleEvents::release() {
  std::lock_guard<std::mutex> g(registryMutex);
  watcher_->listening = false;
}

BOOL WINAPI ConsoleEvents::routine(DWORD event) {
  std::vector<std::shared_ptr<Watcher>> heard;
  {
    std::lock_guard<std::mutex> g(registryMutex);
    for (const auto& w : watchers()) {
      if (w->listening) heard.push_back(w);
    }
  }
  if (heard.empty()) return FALSE;  // the default: the process ends
  for (const auto& w : heard) w->callback(event);
  if (endsProcessOnReturn(event)) {
    std::unique_lock<std::mutex> g(registryMutex);
    registryChanged.wait_for(
        g, CloseGrace, [&] { return std::all_of(heard.begin(), heard.end(), [](const auto& w) { return w->gone; }); });
  }
  return TRUE;
}

HWND ConsoleEvents::sessionWindow() {
  std::unique_lock<std::mutex> g(windowMutex);
  windowSettled.wait(g, [] { return windowDone; });
  return sessionWindowHandle;
}

const char* ConsoleEvents::name(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "console closed";
    case CTRL_LOGOFF_EVENT:
      return "logoff";
    case CTRL_SHUTDOWN_EVENT:
      return "shutdown";
    default:
      return "console event";
  }
}

}  // namespace quorvel::host_web
