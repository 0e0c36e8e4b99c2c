// The default mode on Linux: the GTK window.
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "host_cli/control_socket.h"
#include "host_gtk/gtk_host.h"
#include "shell/shell.h"
#ifdef QUORVEL_GTK_TEST_CONTROL
#include "host_gtk/test_control.h"
#endif

namespace quorvel::shell {

namespace {

#ifdef QUORVEL_GTK_TEST_CONTROL
bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}
#endif

}  // namespace

Status runWindow(LockOutcome& locked) {
  auto* lock = locked.lock ? &*locked.lock : nullptr;
  if (lock) lock->describe("window");
  auto sink = std::make_shared<host_gtk::WindowStateSink>();
  auto application = app::NewApp({.stateSink = sink});
  auto control = serveControlSocket(application, locked.dir);
  host_gtk::Options opts;
  opts.onStopping = [lock] {
    if (lock) lock->markStopping();
  };
#ifdef QUORVEL_GTK_TEST_CONTROL
  // Only the window tests' build of the program has the test interpreter.
  if (envFlag("QUORVEL_GTK_TEST_CONTROL")) host_gtk::enableTestControl(opts);
#endif
  return host_gtk::run(std::move(application), std::move(sink), opts);
}

const char* const PresentedRunningWindow = "its window was brought to the front.";

// The window answers on the session bus, as GTK applications do.
bool presentRunningWindow(const std::filesystem::path&) {
  return host_gtk::presentRunningWindow();
}

}  // namespace quorvel::shell
