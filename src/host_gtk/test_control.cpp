/*
 * Turns the host's callbacks into lines on standard output, and lines from standard input into
 * calls on the window. attach() puts a watch on descriptor 0, after which onInput() reads a line
 * at a time on the main loop and command() dispatches it. Evaluation and snapshots answer later,
 * from their completion callbacks, so a following command may be answered first. The shutdown
 * thread waits on held_, which is guarded by mu_, so the main loop has to keep running for a
 * release command to be read.
 */
#include "host_gtk/test_control.h"

#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "host_gtk/host_hooks.h"

namespace quorvel::host_gtk {

namespace {

// One whole line on standard output; lines come from the window's thread
// and the shutdown thread.
void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a pipe is normally block-buffered; without the flush a driver waiting for this line
  // could wait indefinitely.
  std::fflush(stdout);
}

const char* eventName(HostEvent what) {
  switch (what) {
    case HostEvent::Startup:
      return "startup";
    case HostEvent::DomReady:
      return "dom-ready";
    case HostEvent::Activate:
      return "activate";
    case HostEvent::Minimise:
      return "minimise";
    case HostEvent::WebProcessRestarted:
      return "web-process-restarted";
    case HostEvent::Shutdown:
      return "shutdown";
  }
  return "unknown";
}

class TestControl final : public HostHooks {
 public:
  void attach(WindowControl& window) override {
    window_ = &window;
    input_ = g_io_channel_unix_new(0);
    watch_ = g_io_add_watch(input_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, this);
  }

  // The watch carries a raw pointer to this object, so it is removed before anything else is torn
  // down. After end of input watch_ is already 0, which avoids removing the source twice. The
  // final release() frees a waiting shutdown thread, since no further command can arrive.
  void detach() override {
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
    if (input_) g_io_channel_unref(input_);
    input_ = nullptr;
    window_ = nullptr;
    release();
  }

  void event(HostEvent what) override { say(std::string("event ") + eventName(what)); }

  bool openURL(const std::string& url) override {
    say("event open-url " + url);
    return true;
  }

  // The line is printed before waiting, so the driver knows shutdown has reached this point and
  // can send its release. If nothing is held, the predicate is already true and the call returns
  // at once.
  void shutdownStarting() override {
    say("event shutdown-started");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !held_; });
  }

 private:
  static gboolean onInput(GIOChannel* ch, GIOCondition cond, gpointer self);
  void command(const std::string& line);
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  WindowControl* window_ = nullptr;
  GIOChannel* input_ = nullptr;
  guint watch_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // the next shutdown waits in shutdownStarting()
};

gboolean TestControl::onInput(GIOChannel* ch, GIOCondition cond, gpointer self) {
  auto* c = static_cast<TestControl*>(self);
  // Input is tried before a hangup is acted on, because both conditions can be reported together
  // while unread lines remain.
  if (cond & G_IO_IN) {
    gchar* line = nullptr;
    gsize len = 0;
    const GIOStatus st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
    if (st == G_IO_STATUS_NORMAL && line) {
      // The length includes the line terminator, which is stripped next: "quit\r\n" becomes
      // "quit".
      std::string cmd(line, len);
      g_free(line);
      while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
      c->command(cmd);
      return G_SOURCE_CONTINUE;
    }
    g_free(line);
    if (st == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  // End of input: stop listening and keep running, but hold nothing back,
  // since no one is left to release it.
  c->watch_ = 0;
  c->release();
  return G_SOURCE_REMOVE;
}

// Splits at the first space only, so "eval return 1 + 1" gives the command "eval" and the argument
// "return 1 + 1". A known command whose window or view is absent falls through to the last branch
// and gets the unknown-command error.
void TestControl::command(const std::string& line) {
  const auto space = line.find(' ');
  const std::string cmd = line.substr(0, space);
  const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
  WebKitWebView* view = window_ ? window_->view() : nullptr;
  if (cmd == "eval" && view) {
    // The argument is the body of an async function.
    webkit_web_view_call_async_javascript_function(
        view, arg.c_str(), gssize(arg.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
          if (!v) {
            say(std::string("error ") + (err ? err->message : "failed"));
            if (err) g_error_free(err);
            return;
          }
          // JSON has no form for undefined, so a function body that returns nothing is answered
          // with "result null".
          char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          say(std::string("result ") + (json ? json : "null"));
          g_free(json);
          g_object_unref(v);
        },
        nullptr);
  } else if (cmd == "snapshot" && view) {
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer p) {
          // Takes back the file name allocated when the snapshot was requested, so it is freed on
          // the error path as well.
          std::unique_ptr<std::string> file(static_cast<std::string*>(p));
          GError* err = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
          if (!surface) {
            say(std::string("error ") + (err ? err->message : "snapshot failed"));
            if (err) g_error_free(err);
            return;
          }
          say(cairo_surface_write_to_png(surface, file->c_str()) == CAIRO_STATUS_SUCCESS ? "snapshot ok"
                                                                                         : "error write failed");
          cairo_surface_destroy(surface);
        },
        new std::string(arg));
  } else if (cmd == "geometry" && window_ && window_->windowRect()) {
    const nativeRect r = *window_->windowRect();
    say("geometry " + std::to_string(r.Left) + " " + std::to_string(r.Top) + " " + std::to_string(r.width()) + " " +
        std::to_string(r.height()));
  } else if (cmd == "hold-shutdown") {
    {
      std::lock_guard lock(mu_);
      held_ = true;
    }
    say("ok");
  } else if (cmd == "release-shutdown") {
    release();
    say("ok");
  } else if (cmd == "quit" && window_) {
    window_->quit();
  } else {
    say("error unknown command");
  }
}

}  // namespace

// Replaces any hooks already in opts, so call it before opts is handed to run().
void enableTestControl(Options& opts) {
  opts.hooks = std::make_shared<TestControl>();
}

}  // namespace quorvel::host_gtk
