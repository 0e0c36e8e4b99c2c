// The default mode on Windows: no window host of our own yet, so the browser
// host serves the page on 127.0.0.1 and the user's default browser opens it
// (with its access token in the fragment). The console window stays the
// program's: closing it, or Ctrl-C, ends the program, as does the page's
// own close button. A second launch asks this copy, over the control pipe,
// to open the page again: the address with its token never leaves it.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "base/platform_text.h"
#include "host_cli/command.h"
#include "host_cli/control_socket.h"
#include "host_web/web_host.h"
#include "shell/shell.h"

namespace quorvel::shell {

namespace {

// How long a second launch waits for the running copy to answer.
constexpr auto ShowWindowTimeout = std::chrono::seconds(10);

// Opens `url` in the user's default browser. The address is the file that
// "open" is given, never a command line, so nothing in it is ever run.
bool openInBrowser(const std::string& url) {
  // The shell wants COM on the calling thread (some handlers use it).
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring target = widen(url);
  const auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  return result > 32;
}

}  // namespace

Status runWindow(LockOutcome& locked) {
  auto* lock = locked.lock ? &*locked.lock : nullptr;
  if (lock) lock->describe("window");
  auto events = std::make_shared<host_web::EventHub>();
  auto application = app::NewApp({.stateSink = events});
  // The page's address, known once the host listens; a second launch opens
  // it again.
  auto page = std::make_shared<std::pair<std::mutex, std::string>>();
  auto control = serveControlSocket(application, locked.dir, [page] {
    std::string url;
    {
      std::lock_guard<std::mutex> g(page->first);
      url = page->second;
    }
    return !url.empty() && openInBrowser(url);
  });
  host_web::Options opts;
  opts.events = std::move(events);
  // The browser is started beside the host, which serves meanwhile: the
  // shell can take its time (seconds, the first time under wine). Nothing
  // waits for it at the end either; it holds only its own copies.
  opts.onListening = [lock, page](const std::string& url) {
    const std::string address = url.substr(0, url.find('#'));
    if (lock) lock->describe("window", address);
    {
      std::lock_guard<std::mutex> g(page->first);
      page->second = url;
    }
    std::thread([url, address] {
      if (openInBrowser(url)) {
        std::printf(
            "Quorvel Port Relay is open in your web browser (%s).\n"
            "Closing this window, or the page's close button, ends it.\n",
            address.c_str());
      } else {
        // No browser to hand it to: the address to open by hand.
        std::printf("Quorvel Port Relay: open %s in a browser on this machine\n", url.c_str());
      }
      std::fflush(stdout);
    }).detach();
  };
  opts.onStopping = [lock] {
    if (lock) lock->markStopping();
  };
  return host_web::run(std::move(application), opts);
}

const char* const PresentedRunningWindow = "its page was opened again in the browser.";

bool presentRunningWindow(const std::filesystem::path& dir) {
  host_cli::Request show;
  show.op = host_cli::Op::ShowWindow;
  auto answer = host_cli::askControlSocket(dir, host_cli::requestToJSON(show), ShowWindowTimeout);
  if (!answer || !*answer) return false;
  auto reply = host_cli::replyFromJSON(**answer);
  return reply && reply->exitCode == host_cli::ExitOk;
}

}  // namespace quorvel::shell
