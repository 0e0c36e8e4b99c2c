#include "host_web/console_events_windows.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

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

}  // namespace

ConsoleEvents::ConsoleEvents(Callback callback) : watcher_(std::make_shared<Watcher>()) {
  watcher_->callback = std::move(callback);
  std::lock_guard<std::mutex> g(registryMutex);
  watchers().push_back(watcher_);
  if (!registered) registered = SetConsoleCtrlHandler(&ConsoleEvents::routine, TRUE) != FALSE;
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
